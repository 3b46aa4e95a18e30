// The module's log handler export, found by name at run time. Declared here, with
// the names and types the public header gives them, for a header that does not have
// them yet; once include/ORQPort.h declares them this file can go (a typedef may be
// declared twice with the same type, so both compile meanwhile).
#pragma once

#include "ORQPort.h"

typedef void(ORQ_CALL* ORQLogHandler)(void* context, int level, const char* line);
typedef void(ORQ_CALL* ORQSetLogHandlerFn)(ORQLogHandler handler, void* context);
