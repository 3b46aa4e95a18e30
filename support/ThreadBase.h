// The thread base: a named thread created suspended, resumed by its owner and joined
// by its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/platform/Platform.h"

namespace ZelLib {

// Runs in place of Run when set (never set in this module, kept for the layout).
class IZelRunner {
public:
    virtual int32_t RunThread() = 0;

protected:
    ~IZelRunner() = default;
};

// A thread created suspended by the constructor. The owner resumes it once the
// object is ready (Resume); the destructor resumes a thread that never ran, waits for
// it and closes it. A derived class whose Run loops must end that loop before this
// destructor runs; from the destructor on, a thread that has not started yet runs the
// base Run, never the derived one.
class CZelThread {
public:
    explicit CZelThread(const char* name);
    virtual ~CZelThread();
    CZelThread(const CZelThread&) = delete;
    CZelThread& operator=(const CZelThread&) = delete;

    virtual int32_t Run();

    // True when the thread exists and was resumed.
    bool Resume();
    bool HasThread() const { return threadHandle != nullptr; }

protected:
    IZelRunner* runner = nullptr;
    std::unique_ptr<platform::Thread> threadHandle;
    std::string threadName;

private:
    static int ThreadProc(void* self);
    // Set when the destructor starts: the procedure then calls the base body.
    std::atomic<bool> dying_{false};
};

}  // namespace ZelLib
