// The manager behind IORQManager: start-up, the worker thread and event tracking.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "ORQPort.h"
#include "business/BusinessState.h"
#include "session/ProductEndpoints.h"
#include "session/RequestCycle.h"
#include "support/Lifetime.h"
#include "support/ThreadBase.h"

namespace ORQM {

class CAppManager : public ZelLib::CZelThread, public IORQManager, public IBusinessState {
public:
    // `serviceUrlValue`: the checked service base URL, kept for the manager's life.
    CAppManager(const char* name, std::string serviceUrlValue);
    ~CAppManager() override;

    bool Startup();
    int32_t Run() override;
    // Stops the worker and waits for it: it first sends what it holds and what is
    // queued, within the stop's bounds, and counts the rest. Once; later calls return
    // at once. The destructor calls it, and so does the module's exit handler when the
    // process ends with the manager still live. Commits after it are given up (and
    // counted) when the manager ends.
    void StopWorker();

    // IBusinessState
    const std::string& ServiceUrl() const override { return serviceUrl; }
    const std::string& AppName() const override { return appName; }
    CLoginSlot& LoginSlot() override { return loginSession; }
    void QueueEvent(std::unique_ptr<EventRecord> record) override;
    ZelLib::CThreadTexts& LastHashKeyB() override { return lastHashKeyB; }

    // The reference the objects handed to the host keep; it expires first thing in
    // the destructor.
    BusinessRef State() const { return forHost_; }
    // Records committed and not yet taken by the worker (for tests and diagnostics).
    size_t QueuedEvents();

    // IORQManager
    void Release() override;
    IWeChatLogin* CreateWeChatLogin() override;
    ISmsLogin* CreateSmsLogin(const char* mobile) override;
    IOrder* CreateOrder(const char* skuId) override;
    IDataAgent* GetProductInfo() override;
    IDataAgent* QueryProductInfoV2(const char* ct) override;
    IDataAgent* GetLoginInfo() override;
    IDataAgent* ReceiveCoupons(const char* couponIds) override;
    ISearchAgent* QueryCoupons(const char* memberCouponStatus) override;
    ISearchAgent* QueryOrders(const char* orderSn) override;
    IEvtCommit* CreateEvtCommit() override;
    ILoginBusiness* CreateAutoLogin(const char* loginToken) override;
    IDataAgent* QueryMemberInfo(int reserved) override;
    bool StoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count) override;
    const char* QueryHashKey(const char* hashKeyA) override;

    // What IBusinessState hands out; the name and URL never change after construction,
    // so any thread reads them without a lock.
    const std::string serviceUrl;
    const std::string appName;
    std::string appId;  // set once by Startup, before the worker runs
    CLoginSlot loginSession;
    ZelLib::CThreadTexts lastHashKeyB;
    std::unique_ptr<CProductInfo> productInfo;

private:
    using Batch = std::list<std::unique_ptr<EventRecord>>;

    // One taking step after the wait took a count: moves records from the queue to
    // the batch; true when the batch is to be sent now.
    bool TakeEvents(Batch& batch, uint32_t& batchDeadline);
    // Takes one count, or one of the commits the semaphore could not count.
    bool TakeExtraCount();
    enum class Sent { kAnswered, kUnanswered, kGivenUp };
    // Sends the batch and empties it. kGivenUp: the batch could not be built or sent
    // for a failure inside this process (memory ran out), and all of it counts as
    // given up; `cause` then says why, for the line that counts it. No exception leaves: one batch's failure never ends the
    // worker.
    Sent SendBatch(Batch& batch, const char*& cause);
    // At the stop request: sends the held batch and what is still queued while the
    // service answers and the stop's time lasts, and counts the rest in one line.
    // `unanswered`: a send already went unanswered after the stop was requested.
    void DrainOnStop(Batch& batch, bool unanswered);
    // Logs how many records a full queue gave up since the last such line.
    void ReportQueueLosses();

    // While the manager lives its worker and the host's threads may be inside an
    // exchange at any moment, process exit included.
    ZelLib::ModuleInUse inUse;
    // Views of this manager that own nothing (their deleter does nothing): each lets
    // what holds a weak reference see whether the manager is still there. forHost_
    // goes to everything the host can keep and expires as the destructor begins, so
    // an object kept past the manager, or made by a manager since replaced, finds no
    // manager. forOwnSessions_ goes to the start-up and worker sessions, which run only
    // within the manager's life; it expires once the worker has stopped, so the
    // batches sent at the stop still use this manager's URL.
    std::shared_ptr<CAppManager> forHost_;
    std::shared_ptr<CAppManager> forOwnSessions_;
    std::atomic<int32_t> stopRequested{0};
    bool workerStopped = false;  // on the thread that stops it (Release's, or the exit's)
    std::atomic<uint32_t> stopTick{0};  // when the stop was requested; set before the flag
    std::unique_ptr<ZelLib::platform::Semaphore> eventSignal;
    std::unique_ptr<ZelLib::platform::Lock> queueLock;
    std::list<std::unique_ptr<EventRecord>> eventQueue;
    // Commits queued while the semaphore was at its maximum; guarded by queueLock. The
    // worker takes them like counts, so no record is stranded behind the limit.
    uint64_t uncountedEvents = 0;
    // Records a full queue gave up since the worker last reported them; guarded by
    // queueLock.
    uint64_t queueLosses = 0;
};

extern CAppManager* g_appManager;

constexpr long kEventSignalMaximum = 65536;
// Records the queue holds at most; a commit beyond that gives up the oldest.
constexpr size_t kEventQueueMax = 100000;
// At the stop, no batch is started later than this after the stop request.
constexpr uint32_t kStopSendWindowMs = 30000;
constexpr uint32_t kBatchWaitMs = 600000;
constexpr size_t kBatchSendAt = 10;
constexpr size_t kBatchMax = 11;

// Converts one record to its JSON object text members (exposed for tests).
std::string EventBatchBody(const std::list<std::unique_ptr<EventRecord>>& batch, uint32_t sendTick,
                           const std::string& appId);

}  // namespace ORQM
