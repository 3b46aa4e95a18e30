// The event batch session the manager's worker sends.
#include "session/EventEndpoints.h"

namespace ORQM {

bool CEventPusher::Request(std::string& response) {
    return Send(BuildUrl("api/common/point/save"), response, &body);
}

}  // namespace ORQM
