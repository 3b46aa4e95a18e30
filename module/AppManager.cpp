// The manager behind IORQManager: start-up, the worker thread and event tracking.
#include "module/AppManager.h"

#include <json/json.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "business/Boundary.h"
#include "business/Business.h"
#include "device/DeviceIdentity.h"
#include "session/EventEndpoints.h"
#include "session/Outcome.h"
#include "support/CallBounds.h"
#include "support/Text.h"
#include "transport/ExchangeGate.h"

namespace ORQM {

CAppManager* g_appManager = nullptr;

namespace {

constexpr long kStopCounts = 100;

// The texts of the lines that count what was given up (one place each).
const char kQueueFullText[] = "[WARN] Event queue full (%llu events): giving up the oldest";
const char kQueueLossText[] = "[WARN] Gave up the %llu oldest events: the event queue was full";
const char kStopLossText[] = "[WARN] Gave up %llu events at stop: %s";
const char kStopNoAnswer[] = "the service did not answer";
const char kStopNoTime[] = "no time left to send";
const char kStopProcessEnding[] = "the process is ending";
const char kBatchLossText[] = "[WARN] Gave up %llu events: %s";
const char kOutOfMemory[] = "out of memory";
const char kSendError[] = "the batch could not be sent";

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
        ZLOG_WARN(kQueueFullText, static_cast<unsigned long long>(kEventQueueMax));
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

namespace {

void KeepManager(CAppManager*) {}

}  // namespace

CAppManager::CAppManager(const char* name, std::string serviceUrlValue)
    : CZelThread("appManager"),
      serviceUrl(std::move(serviceUrlValue)),
      appName(name ? name : ""),
      forHost_(this, KeepManager),
      forOwnSessions_(this, KeepManager) {
    ZASSERT(!appName.empty());
}

CAppManager::~CAppManager() {
    // From here on the host's objects find no manager.
    forHost_.reset();
    StopWorker();
    if (eventSignal) {
        // Committed after the process's exit stopped the worker: nothing sends them.
        uint64_t late = 0;
        {
            ZelLib::platform::LockGuard guard(*queueLock);
            late = eventQueue.size();
            eventQueue.clear();
        }
        if (late > 0) {
            ZLOG_WARN(kStopLossText, static_cast<unsigned long long>(late), kStopProcessEnding);
        }
        eventSignal.reset();
    }
    forOwnSessions_.reset();
    loginSession.Reset();
    productInfo.reset();
    eventQueue.clear();
    queueLock.reset();
    if (g_appManager == this) {
        g_appManager = nullptr;
    }
}

void CAppManager::StopWorker() {
    if (!eventSignal || workerStopped) {
        return;
    }
    workerStopped = true;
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
}

namespace {

// The module's exit handler. A host that loads the module at run time made its global
// objects before the module's, so their destructors (a Release among them) run after
// the HTTP library's statics are gone and the exchanges are closed. This handler was
// registered after those statics and the exchanges' own handler, so it runs before
// both: a manager still live at that point sends what is queued, as Release would,
// and a Release that follows finds nothing left to send.
void SendQueuedEventsAtExit() {
    if (ZelLib::OtherThreadsStopped()) {
        return;  // stopped threads never unwind: no worker to wait for
    }
    if (CAppManager* manager = g_appManager) {
        manager->StopWorker();
    }
}

// Registered once the first start-up has made an answered exchange, which has
// registered the exchanges' exit handler if the module's load had not.
void SendQueuedEventsAtExitOnce() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(SendQueuedEventsAtExit); });
}

}  // namespace

bool CAppManager::Startup() {
    ZASSERT(!productInfo);
    productInfo = std::make_unique<CProductInfo>(forOwnSessions_, appName);
    const CallOutcome outcome = productInfo->Execute();
    if (!Succeeded(outcome, Require::kCode200Or0)) {
        if (!CutByHost(outcome)) {
            ZASSERT(0);
            ZLOG_ERROR("[EROR] ProductInfo section failed");
        }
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
    if (ZelLib::platform::ThreadsRunDuringExit()) {
        // Elsewhere the host's exit code runs before the module's end, with the
        // worker still running: a Release from it sends the events itself.
        SendQueuedEventsAtExitOnce();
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
            // A splice moves the node itself: taking allocates nothing, so it cannot
            // fail and strand a record whose count was taken.
            batch.splice(batch.end(), eventQueue, eventQueue.begin());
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

CAppManager::Sent CAppManager::SendBatch(Batch& batch, const char*& cause) {
    if (batch.empty()) {
        return Sent::kAnswered;
    }
    try {
        const uint32_t sendTick = ZelLib::platform::TickCount();
        std::string body = EventBatchBody(batch, sendTick, appId);
        batch.clear();
        CEventPusher pusher(forOwnSessions_, std::move(body));
        const CallOutcome outcome = pusher.Execute();
        if (!Succeeded(outcome, Require::kCode200Or0)) {
            // The batch is not kept for a later try.
            ZASSERT(0);
        }
        // An envelope whose code is -2 counts as no answer too, as it always has.
        const bool unanswered =
            outcome.kind == Outcome::kUnreachable || (outcome.kind == Outcome::kServiceCode && outcome.code == -2);
        return unanswered ? Sent::kUnanswered : Sent::kAnswered;
    } catch (const std::bad_alloc&) {
        cause = kOutOfMemory;
    } catch (...) {
        cause = kSendError;
    }
    // Whether or not the body was built, the service may not have it: the whole batch
    // counts as given up.
    batch.clear();
    return Sent::kGivenUp;
}

void CAppManager::DrainOnStop(Batch& batch, bool unanswered) {
    ReportQueueLosses();
    const char* reason = unanswered ? kStopNoAnswer : nullptr;
    // Why the latest batch given up within the drain was, while the drain goes on: a
    // batch that could not be built does not stop the ones behind it.
    const char* batchCause = nullptr;
    uint64_t givenUp = 0;
    while (!reason) {
        {
            ZelLib::platform::LockGuard guard(*queueLock);
            while (batch.size() < kBatchMax && !eventQueue.empty()) {
                batch.splice(batch.end(), eventQueue, eventQueue.begin());
            }
        }
        if (batch.empty()) {
            reason = batchCause;  // null when everything reached the service
            break;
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
        const char* cause = nullptr;
        switch (SendBatch(batch, cause)) {
            case Sent::kAnswered:
                break;
            case Sent::kUnanswered:
                givenUp += sending;
                reason = kStopNoAnswer;
                break;
            case Sent::kGivenUp:
                givenUp += sending;
                batchCause = cause;
                break;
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
    // The host's cancels and call time limits are for its own calls: the batches, and
    // the sending of what is still queued at Release, go on under the module's bounds.
    ZelLib::ExemptThisThreadFromHostBounds();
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
        if (!send || stopRequested.load()) {
            continue;
        }
        const size_t sending = batch.size();
        const char* cause = nullptr;
        switch (SendBatch(batch, cause)) {
            case Sent::kAnswered:
                break;
            case Sent::kUnanswered:
                // The service went unanswered while the stop waited for this send.
                unansweredAtStop = stopRequested.load() != 0;
                break;
            case Sent::kGivenUp:
                ZLOG_WARN(kBatchLossText, static_cast<unsigned long long>(sending), cause);
                break;
        }
    }
}

// ---- IORQManager ----------------------------------------------------------------------

void CAppManager::Release() {
    const ZelLib::HostCall call;
    delete this;
}

// Every slot runs its work at the host boundary (business/Boundary.h).
IWeChatLogin* CAppManager::CreateWeChatLogin() {
    return BoundaryCall("CreateWeChatLogin", static_cast<IWeChatLogin*>(nullptr),
                        [&] { return MadeOrNoted(NewWeChatLogin(forHost_), "CreateWeChatLogin"); });
}

ISmsLogin* CAppManager::CreateSmsLogin(const char* mobile) {
    return BoundaryCall("CreateSmsLogin", static_cast<ISmsLogin*>(nullptr),
                        [&] { return MadeOrNoted(NewSmsLogin(forHost_, mobile), "CreateSmsLogin"); });
}

IOrder* CAppManager::CreateOrder(const char* skuId) {
    return BoundaryCall("CreateOrder", static_cast<IOrder*>(nullptr), [&] { return MadeOrNoted(NewOrder(forHost_, skuId), "CreateOrder"); });
}

IDataAgent* CAppManager::GetProductInfo() {
    return BoundaryCall("GetProductInfo", static_cast<IDataAgent*>(nullptr),
                        [&] { return MadeOrNoted(MakeBorrowingDataAgent(productInfo.get()), "GetProductInfo"); });
}

IDataAgent* CAppManager::QueryProductInfoV2(const char* ct) {
    return BoundaryCall("QueryProductInfoV2", static_cast<IDataAgent*>(nullptr),
                        [&] { return RunQueryProductInfoV2(forHost_, ct); });
}

IDataAgent* CAppManager::GetLoginInfo() {
    // The agent shares the login: a later login on another thread cannot destroy
    // what it reads.
    return BoundaryCall("GetLoginInfo", static_cast<IDataAgent*>(nullptr),
                        [&] { return MakeSharedDataAgent(loginSession.Share()); });
}

IDataAgent* CAppManager::ReceiveCoupons(const char* couponIds) {
    return BoundaryCall("ReceiveCoupons", static_cast<IDataAgent*>(nullptr),
                        [&] { return RunReceiveCoupons(forHost_, couponIds); });
}

ISearchAgent* CAppManager::QueryCoupons(const char* status) {
    return BoundaryCall("QueryCoupons", static_cast<ISearchAgent*>(nullptr),
                        [&] { return NewCouponsSearch(forHost_, status); });
}

ISearchAgent* CAppManager::QueryOrders(const char* orderSn) {
    return BoundaryCall("QueryOrders", static_cast<ISearchAgent*>(nullptr),
                        [&] { return NewOrdersSearch(forHost_, orderSn); });
}

IEvtCommit* CAppManager::CreateEvtCommit() {
    return BoundaryCall("CreateEvtCommit", static_cast<IEvtCommit*>(nullptr), [&] { return MadeOrNoted(NewEvtCommit(forHost_), "CreateEvtCommit"); });
}

ILoginBusiness* CAppManager::CreateAutoLogin(const char* loginToken) {
    return BoundaryCall("CreateAutoLogin", static_cast<ILoginBusiness*>(nullptr),
                        [&] { return MadeOrNoted(NewAutoLogin(forHost_, loginToken), "CreateAutoLogin"); });
}

IDataAgent* CAppManager::QueryMemberInfo(int /*reserved*/) {
    return BoundaryCall("QueryMemberInfo", static_cast<IDataAgent*>(nullptr),
                        [&] { return RunQueryMemberInfo(forHost_); });
}

bool CAppManager::StoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count) {
    return BoundaryCall("StoreHashKeys", false,
                        [&] { return RunStoreHashKeys(forHost_, hashKeysA, hashKeysB, count); });
}

// Guards itself: its failure value is the calling thread's last text.
const char* CAppManager::QueryHashKey(const char* hashKeyA) { return RunQueryHashKey(forHost_, hashKeyA); }

}  // namespace ORQM
