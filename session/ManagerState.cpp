/*
 * Reads the device key from the logger server, or gives empty text without one.
 */
#include "session/ManagerState.h"

#include "device/DeviceIdentity.h"

namespace ORQM {

std::string CurrentDeviceKey() {
    CLoggerServer* provider = GetLoggerServer();
    return provider ? provider->GetDeviceKey() : std::string();
}

}  // namespace ORQM
