// How a command of orq fails: with a message for its one error line and the exit code
// the run ends with; main() catches it, so nothing else has to carry a result back.
#pragma once

#include <stdexcept>
#include <string>

#include "Cli.h"

namespace orqhost {

struct Failure : std::runtime_error {
    int exitCode;
    explicit Failure(const std::string& message, int code = kExitFailed) : std::runtime_error(message), exitCode(code) {}
};
[[noreturn]] inline void Fail(const std::string& message, int code = kExitFailed) { throw Failure(message, code); }

}  // namespace orqhost
