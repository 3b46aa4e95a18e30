#include "ORQPort.h"
