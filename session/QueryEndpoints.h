// Coupons, the member profile and the file-hash key store.
#pragma once

#include <string>

#include "session/RequestCycle.h"

namespace ORQM {

class CCoupons : public CSession {
public:
    // `couponIdsValue`: ids separated by commas (required).
    CCoupons(ManagerRef managerValue, const std::string& couponIdsValue);
    bool Request(std::string& response) override;

    std::string couponIds;
};

class CCouponsQuery : public CQuerySession {
public:
    // An empty status sends no filter.
    CCouponsQuery(ManagerRef managerValue, const std::string& memberCouponStatusValue);
    bool Request(std::string& response) override;

    std::string memberCouponStatus;
};

class CCustomInfo : public CSession {
public:
    explicit CCustomInfo(ManagerRef managerValue);
    bool Request(std::string& response) override;
};

class CHashStore : public CSession {
public:
    // Key A to key B; sent in the map's (byte) order. An empty map is reported and
    // still sent, as an empty list.
    CHashStore(ManagerRef managerValue, FieldMap hashKeysValue);
    bool Request(std::string& response) override;

    FieldMap hashKeys;
};

class CHashQuery : public CSession {
public:
    CHashQuery(ManagerRef managerValue, const std::string& hashKeyAValue);
    bool Request(std::string& response) override;

    std::string hashKeyA;
};

}  // namespace ORQM
