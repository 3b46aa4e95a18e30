// The event commit object handed to the host: it fills one record and queues it with
// the manager that made it.
#pragma once

#include <memory>

#include "ORQPort.h"
#include "business/BusinessState.h"

namespace ORQM {

class CEvtCommit : public IEvtCommit {
public:
    explicit CEvtCommit(BusinessRef managerValue);
    virtual ~CEvtCommit();
    void Release() override;
    bool SetValue(const char* key, const char* value) override;
    bool Commit(int reserved) override;

private:
    const BusinessRef manager_;
    std::unique_ptr<EventRecord> record_;
};

}  // namespace ORQM
