#include "session/orq.h"

namespace ORQM {

CManagerState* LiveManager() { return nullptr; }

}  // namespace ORQM
