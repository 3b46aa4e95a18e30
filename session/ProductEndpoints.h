// The product record of the application: read at start-up, and on request with a
// "ct" text.
#pragma once

#include "session/RequestCycle.h"

namespace ORQM {

class CProductInfo : public CSession {
public:
    CProductInfo(ManagerRef managerValue, const std::string& goodsIdValue);
    bool Request(std::string& response) override;

    std::string goodsId;
};

class CProductInfoV2 : public CSession {
public:
    // `ctValue` null is reported and taken as empty.
    CProductInfoV2(ManagerRef managerValue, const char* ctValue, const std::string& goodsIdValue);
    bool Request(std::string& response) override;

    std::string ct;
    std::string goodsId;
};

}  // namespace ORQM
