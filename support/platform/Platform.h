// The platform layer: the few operating-system services the module needs, declared
// once here and implemented once per platform (Platform_posix.cpp, Platform_win32.cpp).
// Logic above this layer never asks which platform it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ZelLib {
namespace platform {

// ---- Threads ------------------------------------------------------------------
using ThreadProc = int (*)(void* arg);

class Thread {
public:
    virtual ~Thread() = default;  // closes the handle; does not wait
    virtual bool Resume() = 0;
    // Waits without limit and returns the thread's exit code.
    virtual int Join() = 0;
};

// Creates a thread that does not run `proc` until Resume. Null when the system
// refuses to create it.
std::unique_ptr<Thread> CreateSuspendedThread(ThreadProc proc, void* arg);
unsigned long CurrentThreadId();

// ---- Breaking off an exchange ------------------------------------------------------
// A second handle on a connection's socket, for a thread that must break an exchange
// off from outside: shutting the connection down through it wakes the thread blocked
// on the socket, and the handle stays valid whatever the exchange does with its own.
// kNoSocketDuplicate where the platform needs none (Windows stops the other threads
// itself before the module's end at process exit).
constexpr intptr_t kNoSocketDuplicate = -1;
intptr_t DuplicateSocket(intptr_t socket);
void ShutDownSocket(intptr_t duplicate);
void CloseSocketDuplicate(intptr_t duplicate);

// ---- Counting semaphore with a maximum count ------------------------------------
enum class WaitResult { kTaken, kTimedOut, kFailed };
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class Semaphore {
public:
    virtual ~Semaphore() = default;
    // Waits at most `limitMs` real milliseconds (kWaitForever: no limit).
    virtual WaitResult WaitReal(uint32_t limitMs) = 0;
    virtual bool TryTake() = 0;
    // Adds `count`; fails and adds nothing when that would pass the maximum.
    virtual bool Release(long count) = 0;
};
// (Not "CreateSemaphore": <windows.h> makes that name a macro.)
std::unique_ptr<Semaphore> MakeSemaphore(long initial, long maximum);

// Waits on the semaphore with a limit measured on the layer's clock, so that a test
// clock governs time-outs as well.
WaitResult Wait(Semaphore& semaphore, uint32_t limitMs);
// Waits until the layer's tick count reaches `deadline` (signed 32-bit difference, so
// the counter's wrap-around does not stretch the wait).
WaitResult WaitUntil(Semaphore& semaphore, uint32_t deadline);

// ---- Lock (critical section) ---------------------------------------------------
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void Enter();
    void Leave();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Enter(); }
    ~LockGuard() { lock_.Leave(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

// ---- Time ------------------------------------------------------------------------
// The millisecond tick count since boot, wrapping at 2^32.
uint32_t TickCount();
void SleepMs(uint32_t ms);

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime LocalNow();

// Test seam: a test clock replaces the system's ticks and sleeps (and the time-outs of
// Wait). Production code never installs one. Null restores the system clock.
class ITestClock {
public:
    virtual uint32_t Ticks() = 0;
    virtual void Sleep(uint32_t ms) = 0;

protected:
    ~ITestClock() = default;
};
void SetTestClock(ITestClock* clock);
ITestClock* CurrentTestClock();
uint32_t SystemTickCount();
void SystemSleepMs(uint32_t ms);

// ---- Files -----------------------------------------------------------------------
bool FileExists(const char* path);
// Appends to a file that already exists and never creates one. Line feeds are
// written the platform's text way. False when the file cannot be opened.
bool AppendToExistingFile(const char* path, const std::string& text);
// Where the request trace goes when a file is there.
std::string TraceFilePath();

// ---- Text ------------------------------------------------------------------------
// UTF-8 <-> UTF-16; invalid input becomes U+FFFD instead of failing.
std::u16string Utf8ToUtf16(const char* text, size_t length);
std::string Utf16ToUtf8(const char16_t* text, size_t length);

// ---- URL splitting ---------------------------------------------------------------
struct UrlComponents {
    std::u16string scheme, host, user, password, path, extra;  // extra: "?..." / "#..."
    uint16_t port = 0;     // the written port, else the scheme's default
    bool isHttps = false;
};
// Splits an absolute URL; escapes stay as written. Fails when any component has more
// than kUrlComponentMax units.
constexpr size_t kUrlComponentMax = 259;
bool SplitUrl(const std::u16string& url, UrlComponents& out);

}  // namespace platform
}  // namespace ZelLib
