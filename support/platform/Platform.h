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

// Waits on the semaphore until the layer's tick count reaches `deadline`, so that a
// test clock governs the wait as well (signed 32-bit difference, so the counter's
// wrap-around does not stretch the wait).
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

// Test seam: a test clock replaces the system's ticks and sleeps (and the deadlines of
// WaitUntil). Production code never installs one. Null restores the system clock.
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

// ---- Diagnostics -------------------------------------------------------------------
// Hands one log line to the debugger's output, where a developer looks when the host
// has no console: OutputDebugStringA on Windows; nothing on POSIX, whose hosts have
// standard error.
void DebuggerOutput(const char* line);

// ---- Text ------------------------------------------------------------------------
// UTF-8 <-> UTF-16; invalid input becomes U+FFFD instead of failing.
std::u16string Utf8ToUtf16(const char* text, size_t length);
std::string Utf16ToUtf8(const char16_t* text, size_t length);

// ---- Connections -------------------------------------------------------------------
// While one lives, a write on this thread to a connection the peer has dropped fails
// with an error, where it would otherwise raise a signal whose default ends the
// process. The process's signal dispositions belong to the host and stay as the host
// set them; other threads are not affected. One per exchange, on its own thread.
class QuietBrokenPipes {
public:
    QuietBrokenPipes();
    ~QuietBrokenPipes();
    QuietBrokenPipes(const QuietBrokenPipes&) = delete;
    QuietBrokenPipes& operator=(const QuietBrokenPipes&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A second handle on a socket, so that another thread can cut the connection while
// the owner is blocked on it. The owner may close its own handle at any moment: the
// socket lives on until this is destroyed or takes another, so the cut never meets a
// closed handle or one the system has given to another socket.
class SocketHold {
public:
    virtual ~SocketHold() = default;
    // Makes this the hold of `socket` (the system's handle: a descriptor, or a SOCKET on
    // Windows), in place of the one it held before. False when the system gives no
    // second handle: nothing is held then, and nothing may be sent or awaited on the
    // socket, since no cut could reach it.
    virtual bool Take(uintptr_t socket) = 0;
    // Shuts the held connection down both ways: the owner's waits, reads and writes on
    // it fail at once. A socket whose connect has not begun yet is not affected.
    virtual void ShutDown() = 0;
};
// A hold made before its socket, so that an exchange knows before it opens a connection
// that the cut will reach it. On POSIX it reserves the descriptor that Take turns into
// the duplicate (which then needs no other), and sees that one more is free for the
// socket itself; Windows duplicates a socket only from the socket (Take), which fails
// only when the system is out of handles or memory. Null when the system cannot give
// what the hold needs.
std::unique_ptr<SocketHold> ReserveSocketHold();
// Whether other threads still run while the process's exit handlers do, so that an
// exchange blocked on its connection must be cut for the exit to go on: true on POSIX;
// false on Windows, which stops the other threads itself before the module's end.
bool ThreadsRunDuringExit();
// A connected pair of local stream sockets with no name or address, so nothing outside
// the process reaches them; the caller closes both. False where the system makes no such
// pair (Windows), or cannot now.
bool MakeLocalSocketPair(uintptr_t (&ends)[2]);

// ---- Proxy settings ----------------------------------------------------------------
// The current user's proxy settings as the system's own HTTP stack reads them (WinHTTP's
// view of the user's settings on Windows). Texts are in the system's list forms:
// `proxies` entries such as "host:port" or "https=host:port", separated by ";" or
// spaces; `bypass` patterns separated by ";", "<local>" among them.
struct SystemProxySettings {
    std::string proxies;  // the fixed proxy, empty for none
    std::string bypass;   // the hosts that go around the fixed proxy
    bool autoDetect = false;
    std::string scriptUrl;  // the automatic configuration script, empty for none
};
// False when the system keeps no such settings: POSIX, whose convention is the
// environment, which the caller reads itself.
bool ReadSystemProxySettings(SystemProxySettings& out);

enum class AutoProxyAnswer { kProxies, kDirect, kNoAnswer };
// Runs the automatic configuration of `settings` (detection, then the script) for
// `url`, which should carry no path or query: the script may come from anywhere. The
// call waits at most kAutoProxyWaitMs of real time; kNoAnswer when the system found no
// answer by then (the resolution goes on, and a late answer serves later calls).
// Answers are kept for kAutoProxyCacheMs per URL and settings, so a change of the
// settings takes effect at once, a change inside the script within that time.
constexpr uint32_t kAutoProxyWaitMs = 3000;
constexpr uint32_t kAutoProxyCacheMs = 60000;
AutoProxyAnswer ResolveAutoProxy(const std::string& url, const SystemProxySettings& settings, std::string& proxies,
                                 std::string& bypass);

// Waits at most `limitMs` of real time until data or the end of the stream can be read
// from `socket` (the system's handle). False on a time-out or an error.
bool WaitReadable(uintptr_t socket, uint32_t limitMs);

// ---- URL splitting ---------------------------------------------------------------
struct UrlComponents {
    std::string scheme, host, user, password, path, extra;  // extra: "?..." / "#..."
    uint16_t port = 0;     // the written port, else the scheme's default
    bool isHttps = false;
};
// Splits an absolute URL, UTF-8 text that ends at its first NUL; the components are
// UTF-8 too, with escapes as written and the scheme in lower case. Fails when any
// component has more than kUrlComponentMax UTF-16 units. The system's cracker where
// there is one (Windows), else the portable rules of UrlRules.h.
constexpr size_t kUrlComponentMax = 259;
bool SplitUrl(const std::string& url, UrlComponents& out);

}  // namespace platform
}  // namespace ZelLib
