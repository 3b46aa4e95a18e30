#include "module/AppManager.h"

#include <json/json.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "business/Boundary.h"
#include "business/Business.h"
#include "device/DeviceIdentity.h"
#include "session/Outcome.h"
#include "support/Text.h"
#include "transport/ExchangeGate.h"

namespace ORQM {

CAppManager* g_appManager = nullptr;

CManagerState* LiveManager() { return g_appManager; }

namespace {

constexpr long kStopCounts = 100;

// The texts of the lines that count what was given up (one place each).
const char kQueueFullText[] = "[WARN] Event queue full (%zu events): giving up the oldest";
const char kQueueLossText[] = "[WARN] Gave up the %llu oldest events: the event queue was full";
const char kStopLossText[] = "[WARN] Gave up %llu events at stop: %s";
const char kStopNoAnswer[] = "the service did not answer";
const char kStopNoTime[] = "no time left to send";
const char kStopProcessEnding[] = "the process is ending";

// The C library's decimal rule (leading blanks, optional sign, digits up to the first
// other character, 0 when none), saturated to 32 bits instead of overflowing.
int32_t DecimalToInt32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            value = static_cast<int64_t>(INT32_MAX) + 1;
        }
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

bool HasKeyIgnoringCase(const std::map<std::string, std::string>& values, const char* key) {
    for (const auto& entry : values) {
        if (ZelLib::SameNameIgnoringCase(entry.first, key)) return true;
    }
    return false;
}

Json::Value RecordToJson(const EventRecord& record, uint32_t sendTick, const std::string& appId) {
    ZASSERT(static_cast<int32_t>(sendTick - record.createTick) >= 0);
    Json::Value object(Json::objectValue);
    object["timeDiff"] = Json::UInt(sendTick - record.createTick);
    object["appId"] = Json::Int(DecimalToInt32(appId));
    for (const auto& entry : record.values) {
        object[entry.first] = entry.second;
    }
    static const char* const kTextDefaults[] = {"category", "eventDesc", "pageKey", "straceKey"};
    for (const char* key : kTextDefaults) {
        if (!HasKeyIgnoringCase(record.values, key)) object[key] = "";
    }
    if (!HasKeyIgnoringCase(record.values, "deviceKey")) {
        object["deviceKey"] = CurrentDeviceKey();
    }
    if (!HasKeyIgnoringCase(record.values, "extendInfo")) {
        object["extendInfo"] = std::string("macAddress=") + GetMacAddress();
    }
    return object;
}

int32_t TicksUntil(uint32_t deadline) { return static_cast<int32_t>(deadline - ZelLib::platform::TickCount()); }

}  // namespace

std::string EventBatchBody(const std::list<std::unique_ptr<EventRecord>>& batch, uint32_t sendTick,
                           const std::string& appId) {
    Json::Value array(Json::arrayValue);
    for (const auto& record : batch) {
        array.append(RecordToJson(*record, sendTick, appId));
    }
    return ZelLib::WriteCompactJson(array);
}

bool CEventPusher::Request(std::string& response) {
    return Send(BuildUrl("api/common/point/save"), response, &body);
}

// ---- Commit objects -------------------------------------------------------------------

CEvtCommit::CEvtCommit() : record_(new EventRecord{ZelLib::platform::TickCount(), {}}) {}
CEvtCommit::~CEvtCommit() = default;

void CEvtCommit::Release() { delete this; }

bool CEvtCommit::SetValue(const char* key, const char* value) {
    return BoundaryCall("SetValue", false, [&] {
        if (!key || !value) {
            ZASSERT(0);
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
        if (!g_appManager) {
            // The host released the manager first: nothing to queue for.
            ZASSERT(0);
            return true;
        }
        g_appManager->QueueEvent(std::move(record_));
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

void CAppManager::QueueEvent(std::unique_ptr<EventRecord> record) {
    if (!queueLock || !eventSignal) {
        ZASSERT(0);
        return;
    }
    bool lossesStart = false;
    {
        ZelLib::platform::LockGuard guard(*queueLock);
        if (eventQueue.size() >= kEventQueueMax) {
            // Full: the oldest record goes, and the count (or the uncounted place) it
            // held stands for the new one, so counts and records stay one to one.
            eventQueue.pop_front();
            eventQueue.push_back(std::move(record));
            lossesStart = queueLosses++ == 0;
        } else {
            eventQueue.push_back(std::move(record));
            // Raising the count inside the lock keeps "a count never arrives before
            // its record" and lets a refused count be recorded with its record.
            if (!eventSignal->Release(1)) {
                ++uncountedEvents;
            }
        }
    }
    if (lossesStart) {
        // Once when the losses start; the worker counts them when it next takes.
        ZLOG_WARN(kQueueFullText, kEventQueueMax);
    }
}

void CAppManager::ReportQueueLosses() {
    uint64_t lost = 0;
    {
        ZelLib::platform::LockGuard guard(*queueLock);
        lost = queueLosses;
        queueLosses = 0;
    }
    if (lost > 0) {
        ZLOG_WARN(kQueueLossText, static_cast<unsigned long long>(lost));
    }
}

size_t CAppManager::QueuedEvents() {
    if (!queueLock) {
        return 0;
    }
    ZelLib::platform::LockGuard guard(*queueLock);
    return eventQueue.size();
}

// ---- Manager ----------------------------------------------------------------------------

CAppManager::CAppManager(const char* name, std::string serviceUrlValue)
    : CZelThread("appManager"), CManagerState(std::move(serviceUrlValue)) {
    appName = name ? name : "";
    ZASSERT(!appName.empty());
}

CAppManager::~CAppManager() {
    if (eventSignal) {
        stopTick.store(ZelLib::platform::TickCount());
        stopRequested.store(1);
        ZLOG_INFO("[INFO] Wait for evtTrack thread exit");
        if (!eventSignal->Release(kStopCounts)) {
            // Near the maximum there are counts enough to wake the worker already.
            eventSignal->Release(1);
        }
        if (threadHandle) {
            threadHandle->Join();
        }
        eventSignal.reset();
    }
    loginSession.Reset();
    productInfo.reset();
    eventQueue.clear();
    queueLock.reset();
    if (g_appManager == this) {
        g_appManager = nullptr;
    }
}

bool CAppManager::Startup() {
    ZASSERT(!productInfo);
    productInfo = std::make_unique<CProductInfo>(appName);
    const CallOutcome outcome = productInfo->Execute();
    if (!Succeeded(outcome, Require::kCode200Or0)) {
        ZASSERT(0);
        ZLOG_ERROR("[EROR] ProductInfo section failed");
        productInfo.reset();
        return false;
    }
    if (!Succeeded(outcome, Require::kCode200)) {
        ZASSERT(0);
        ZLOG_ERROR("[EROR] ProductInfo wrong code %d", productInfo->resultCode);
        productInfo.reset();
        return false;
    }
    appId = productInfo->FindText("result/appId");
    // Everything that can throw comes before the signal: once it exists the destructor
    // waits for the worker, which must then have been resumed.
    queueLock = std::make_unique<ZelLib::platform::Lock>();
    eventSignal = ZelLib::platform::MakeSemaphore(0, kEventSignalMaximum);
    if (!eventSignal) {
        // Running on without the signal would leave a worker that cannot wait.
        ZASSERT(0);
        return false;
    }
    if (!HasThread() || !Resume()) {
        ZASSERT(0);
        eventSignal.reset();  // the worker never ran: nothing to stop
        return false;
    }
    return true;
}

bool CAppManager::TakeExtraCount() {
    if (eventSignal->TryTake()) {
        return true;
    }
    if (uncountedEvents > 0) {
        --uncountedEvents;
        return true;
    }
    return false;
}

bool CAppManager::TakeEvents(Batch& batch, uint32_t& batchDeadline) {
    ReportQueueLosses();
    {
        ZelLib::platform::LockGuard guard(*queueLock);
        for (;;) {
            if (eventQueue.empty()) {
                return !batch.empty();
            }
            batch.push_back(std::move(eventQueue.front()));
            eventQueue.pop_front();
            if (batch.size() == 1) {
                batchDeadline = ZelLib::platform::TickCount() + kBatchWaitMs;
            }
            if (batch.size() >= kBatchMax || !TakeExtraCount()) {
                break;
            }
        }
    }
    return batch.size() >= kBatchSendAt || TicksUntil(batchDeadline) <= 0;
}

bool CAppManager::SendBatch(Batch& batch) {
    const uint32_t sendTick = ZelLib::platform::TickCount();
    std::string body = EventBatchBody(batch, sendTick, appId);
    const bool any = !batch.empty();
    batch.clear();
    if (!any) {
        return true;
    }
    CEventPusher pusher(std::move(body));
    const CallOutcome outcome = pusher.Execute();
    if (!Succeeded(outcome, Require::kCode200Or0)) {
        // The batch is not kept for a later try.
        ZASSERT(0);
    }
    // An envelope whose code is -2 counts as no answer too, as it always has.
    return outcome.kind != Outcome::kUnreachable && !(outcome.kind == Outcome::kServiceCode && outcome.code == -2);
}

void CAppManager::DrainOnStop(Batch& batch, bool unanswered) {
    ReportQueueLosses();
    const char* reason = unanswered ? kStopNoAnswer : nullptr;
    uint64_t givenUp = 0;
    while (!reason) {
        {
            ZelLib::platform::LockGuard guard(*queueLock);
            while (batch.size() < kBatchMax && !eventQueue.empty()) {
                batch.push_back(std::move(eventQueue.front()));
                eventQueue.pop_front();
            }
        }
        if (batch.empty()) {
            return;  // everything reached the service
        }
        if (!ExchangesOpen()) {
            // A release from a global destructor: the HTTP library is gone or going.
            reason = kStopProcessEnding;
            break;
        }
        // The window bounds when a batch may start; the one started last runs its
        // request cycle to the end.
        if (ZelLib::platform::TickCount() - stopTick.load() >= kStopSendWindowMs) {
            reason = kStopNoTime;
            break;
        }
        const size_t sending = batch.size();
        if (!SendBatch(batch)) {
            givenUp += sending;
            reason = kStopNoAnswer;
        }
    }
    {
        ZelLib::platform::LockGuard guard(*queueLock);
        givenUp += batch.size() + eventQueue.size();
        eventQueue.clear();
    }
    batch.clear();
    if (givenUp > 0) {
        ZLOG_WARN(kStopLossText, static_cast<unsigned long long>(givenUp), reason);
    }
}

int32_t CAppManager::Run() {
    Batch batch;
    uint32_t batchDeadline = 0;
    bool unansweredAtStop = false;
    for (;;) {
        if (stopRequested.load()) {
            // What was committed before Release goes to the service while it answers:
            // the batch held from an earlier pass and what is still queued, in batches
            // of at most eleven, oldest first, within the stop's time.
            DrainOnStop(batch, unansweredAtStop);
            ZLOG_INFO("[INFO] AppManager Thread exiting");
            return 0;
        }
        bool surplus = false;
        {
            ZelLib::platform::LockGuard guard(*queueLock);
            if (uncountedEvents > 0) {
                --uncountedEvents;
                surplus = true;
            }
        }
        const ZelLib::platform::WaitResult waited =
            surplus          ? ZelLib::platform::WaitResult::kTaken
            : batch.empty() ? eventSignal->WaitReal(ZelLib::platform::kWaitForever)
                            : ZelLib::platform::WaitUntil(*eventSignal, batchDeadline);
        bool send = false;
        if (waited == ZelLib::platform::WaitResult::kTaken) {
            send = TakeEvents(batch, batchDeadline);
        } else {
            send = !batch.empty();
            if (waited == ZelLib::platform::WaitResult::kFailed && batch.empty()) {
                // A wait that fails at once must not turn the loop into a spin.
                ZelLib::platform::SleepMs(100);
            }
        }
        // Once the stop is requested the next pass sends what is held, under the
        // stop's rules.
        if (send && !stopRequested.load() && !SendBatch(batch) && stopRequested.load()) {
            // The service went unanswered while the stop waited for this send.
            unansweredAtStop = true;
        }
    }
}

// ---- IORQManager ----------------------------------------------------------------------

void CAppManager::Release() { delete this; }

// Every slot runs its work at the host boundary (business/Boundary.h).
IWeChatLogin* CAppManager::CreateWeChatLogin() {
    return BoundaryCall("CreateWeChatLogin", static_cast<IWeChatLogin*>(nullptr), [] { return NewWeChatLogin(); });
}

ISmsLogin* CAppManager::CreateSmsLogin(const char* mobile) {
    return BoundaryCall("CreateSmsLogin", static_cast<ISmsLogin*>(nullptr), [&] { return NewSmsLogin(mobile); });
}

IOrder* CAppManager::CreateOrder(const char* skuId) {
    return BoundaryCall("CreateOrder", static_cast<IOrder*>(nullptr), [&] { return NewOrder(skuId); });
}

IDataAgent* CAppManager::GetProductInfo() {
    return BoundaryCall("GetProductInfo", static_cast<IDataAgent*>(nullptr),
                        [&] { return MakeBorrowingDataAgent(productInfo.get()); });
}

IDataAgent* CAppManager::QueryProductInfoV2(const char* ct) {
    return BoundaryCall("QueryProductInfoV2", static_cast<IDataAgent*>(nullptr),
                        [&] { return RunQueryProductInfoV2(ct); });
}

IDataAgent* CAppManager::GetLoginInfo() {
    // The agent shares the login: a later login on another thread cannot destroy
    // what it reads.
    return BoundaryCall("GetLoginInfo", static_cast<IDataAgent*>(nullptr),
                        [&] { return MakeSharedDataAgent(loginSession.Share()); });
}

IDataAgent* CAppManager::ReceiveCoupons(const char* couponIds) {
    return BoundaryCall("ReceiveCoupons", static_cast<IDataAgent*>(nullptr),
                        [&] { return RunReceiveCoupons(couponIds); });
}

ISearchAgent* CAppManager::QueryCoupons(const char* status) {
    return BoundaryCall("QueryCoupons", static_cast<ISearchAgent*>(nullptr),
                        [&] { return NewCouponsSearch(status); });
}

ISearchAgent* CAppManager::QueryOrders(const char* orderSn) {
    return BoundaryCall("QueryOrders", static_cast<ISearchAgent*>(nullptr), [&] { return NewOrdersSearch(orderSn); });
}

IEvtCommit* CAppManager::CreateEvtCommit() {
    return BoundaryCall("CreateEvtCommit", static_cast<IEvtCommit*>(nullptr), [] { return new CEvtCommit(); });
}

ILoginBusiness* CAppManager::CreateAutoLogin(const char* loginToken) {
    return BoundaryCall("CreateAutoLogin", static_cast<ILoginBusiness*>(nullptr),
                        [&] { return NewAutoLogin(loginToken); });
}

IDataAgent* CAppManager::QueryMemberInfo(int /*reserved*/) {
    return BoundaryCall("QueryMemberInfo", static_cast<IDataAgent*>(nullptr), [] { return RunQueryMemberInfo(); });
}

bool CAppManager::StoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count) {
    return BoundaryCall("StoreHashKeys", false, [&] { return RunStoreHashKeys(hashKeysA, hashKeysB, count); });
}

// Guards itself: its failure value is the calling thread's last text.
const char* CAppManager::QueryHashKey(const char* hashKeyA) { return RunQueryHashKey(hashKeyA); }

}  // namespace ORQM
