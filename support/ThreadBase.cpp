// The thread base: the thread procedure that names the thread, logs its start and end
// and keeps an exception from leaving it.
#include "support/ThreadBase.h"

#include <exception>

#include "support/Logger.h"
#include "support/ScratchAllocator.h"

namespace ZelLib {

// ---- CZelThread ----------------------------------------------------------------

CZelThread::CZelThread(const char* name) : threadName(name ? name : "") {
    threadHandle = platform::CreateSuspendedThread(&CZelThread::ThreadProc, this);
}

CZelThread::~CZelThread() {
    dying_ = true;
    if (threadHandle) {
        threadHandle->Resume();
        threadHandle->Join();
        threadHandle.reset();
    }
}

int32_t CZelThread::Run() { return 0; }

bool CZelThread::Resume() { return threadHandle && threadHandle->Resume(); }

int CZelThread::ThreadProc(void* arg) {
    auto* self = static_cast<CZelThread*>(arg);
    int32_t exitCode = -1;
    if (!self->runner && self->threadName.empty()) {
        CZelGc gc;
        const char* name = gc.printf("ZelThread:%lu", platform::CurrentThreadId());
        self->threadName = name ? name : "";
    }
    ZLOG_INFO("Info: UserThread %s startup", self->threadName.c_str());
    try {
        if (self->runner) {
            exitCode = self->runner->RunThread();
        } else if (self->dying_) {
            // The derived part is gone or going: run the base body, never the override.
            exitCode = self->CZelThread::Run();
        } else {
            exitCode = self->Run();
        }
    } catch (...) {
        ZLOG_ERROR("Error: UserThread %s except", self->threadName.c_str());
        return -1;
    }
    ZLOG_INFO("Info: UserThread %s cleanup", self->threadName.c_str());
    return exitCode;
}

}  // namespace ZelLib
