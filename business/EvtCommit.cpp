// The event commit object: the record the host fills, queued with its manager on commit.
#include "business/EvtCommit.h"

#include "business/Boundary.h"
#include "business/Business.h"

namespace ORQM {

CEvtCommit::CEvtCommit(BusinessRef managerValue)
    : manager_(std::move(managerValue)), record_(new EventRecord{ZelLib::platform::TickCount(), {}}) {}
CEvtCommit::~CEvtCommit() = default;

void CEvtCommit::Release() {
    const ZelLib::HostCall call;
    delete this;
}

bool CEvtCommit::SetValue(const char* key, const char* value) {
    return BoundaryCall("SetValue", false, [&] {
        if (!key || !value) {
            ZASSERT(0);
            ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "SetValue: a null key or value");
            return false;
        }
        auto result = record_->values.insert_or_assign(key, value);
        return result.second;
    });
}

bool CEvtCommit::Commit(int /*reserved*/) {
    std::unique_ptr<EventRecord> next;
    const bool queued = BoundaryCall("Commit", false, [&] {
        next.reset(new EventRecord{ZelLib::platform::TickCount(), {}});
        const std::shared_ptr<IBusinessState> live = manager_.lock();
        if (!live) {
            // The host released (or replaced) the manager first: nothing to queue for.
            ZASSERT(0);
            ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "Commit: the manager has ended, the event is given up");
            return true;
        }
        live->QueueEvent(std::move(record_));
        return true;
    });
    if (next) {
        record_ = std::move(next);
    } else {
        // No room for a new record: this one is given up and serves as the next.
        record_->values.clear();
        record_->createTick = ZelLib::platform::TickCount();
    }
    return queued;
}

IEvtCommit* NewEvtCommit(BusinessRef manager) { return new CEvtCommit(std::move(manager)); }

}  // namespace ORQM
