// POSIX implementation of the platform layer.
#include "support/platform/Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "support/Lifetime.h"
#include "support/platform/UrlRules.h"

namespace ZelLib {
namespace platform {

// ---- Threads ------------------------------------------------------------------
namespace {

// A pthread cannot be created suspended: the new thread parks on a gate until
// Resume opens it.
class PosixThread final : public Thread {
public:
    PosixThread(ThreadProc proc, void* arg) : proc_(proc), arg_(arg) {}
    ~PosixThread() override {
        // A started thread must be either joined or detached, or the system keeps its resources.
        // After Join the handle is spent and must not be used again.
        if (started_ && !joined_) {
            pthread_detach(thread_);
        }
    }

    // Kept apart from the constructor so that a refused creation can be returned. started_ then
    // stays false, and neither Join nor the destructor touches the handle.
    bool Start() {
        started_ = pthread_create(&thread_, nullptr, &PosixThread::Entry, this) == 0;
        return started_;
    }
    bool Resume() override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Setting the flag under the mutex means no wake-up is lost: if the new thread has not
        // reached the gate yet, it finds resumed_ already true and does not wait.
        resumed_ = true;
        gate_.notify_all();
        return true;
    }
    int Join() override {
        // Joining a pthread twice is undefined, so a repeated call returns the stored code. A
        // thread that never started gives -1.
        if (!started_ || joined_) {
            return exitCode_;
        }
        pthread_join(thread_, nullptr);
        joined_ = true;
        return exitCode_;
    }

private:
    static void* Entry(void* self) {
        auto* t = static_cast<PosixThread*>(self);
        {
            // The inner scope releases the mutex before proc runs; otherwise a second Resume would
            // block for as long as proc does.
            std::unique_lock<std::mutex> lock(t->mutex_);
            t->gate_.wait(lock, [t] { return t->resumed_; });
        }
        // Written without the lock: Join reads it only after pthread_join, which makes everything
        // the thread wrote visible to the joiner.
        t->exitCode_ = t->proc_(t->arg_);
        return nullptr;
    }

    ThreadProc proc_;
    void* arg_;
    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
    int exitCode_ = -1;
    std::mutex mutex_;
    std::condition_variable gate_;
    bool resumed_ = false;
};

// count_ stays between 0 and maximum_ and is touched only under mutex_ once the object is built.
class PosixSemaphore final : public Semaphore {
public:
    PosixSemaphore(long initial, long maximum) : count_(initial), maximum_(maximum) {}

    WaitResult WaitReal(uint32_t limitMs) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate absorbs spurious wake-ups and lost races for a count. A limit of 0 tests
        // the count and returns without sleeping. The outcome here is kTaken or kTimedOut, not
        // kFailed.
        if (limitMs == kWaitForever) {
            ready_.wait(lock, [this] { return count_ > 0; });
        } else if (!ready_.wait_for(lock, std::chrono::milliseconds(limitMs),
                                    [this] { return count_ > 0; })) {
            return WaitResult::kTimedOut;
        }
        --count_;
        return WaitResult::kTaken;
    }
    bool TryTake() override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ == 0) {
            return false;
        }
        --count_;
        return true;
    }
    bool Release(long count) override {
        // A negative count would pass the maximum check below and lower count_, so it is refused
        // here along with zero.
        if (count <= 0) {
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Comparing with the room left avoids the overflow that count_ + count could have.
            // With maximum 10 and count_ 8, Release(3) fails because 3 > 2, while Release(2) fills
            // it to 10.
            if (count > maximum_ - count_) {
                return false;
            }
            count_ += count;
        }
        // One release may satisfy several waiters, so all are woken; those that find the count
        // used up go back to waiting. Notifying after the unlock spares them from blocking on the
        // mutex at once.
        ready_.notify_all();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    long count_;
    long maximum_;
};

}  // namespace

std::unique_ptr<Thread> CreateSuspendedThread(ThreadProc proc, void* arg) {
    auto thread = std::make_unique<PosixThread>(proc, arg);
    if (!thread->Start()) {
        return nullptr;
    }
    return thread;
}

// The kernel's thread id, the number that system tools such as ps and debuggers show, and not the
// pthread_t.
unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::unique_ptr<Semaphore> MakeSemaphore(long initial, long maximum) {
    // Establishes the range that Release relies on when it subtracts count_ from maximum_.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        return nullptr;
    }
    return std::make_unique<PosixSemaphore>(initial, maximum);
}

// ---- Lock ----------------------------------------------------------------------
struct Lock::Impl {
    pthread_mutex_t mutex;
};

Lock::Lock() : impl_(new Impl) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Critical sections are re-entrant; keep the same contract.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&impl_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}
Lock::~Lock() { pthread_mutex_destroy(&impl_->mutex); }
void Lock::Enter() { pthread_mutex_lock(&impl_->mutex); }
void Lock::Leave() { pthread_mutex_unlock(&impl_->mutex); }

// ---- Time ------------------------------------------------------------------------
uint32_t SystemTickCount() {
    timespec ts{};
    // The monotonic clock does not jump when someone sets the wall clock, so deadlines built on
    // ticks hold.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Dropping the upper bits produces the wrap at 2^32 ms, after about 49.7 days; compare ticks
    // by signed difference, as WaitUntil does.
    return static_cast<uint32_t>(ms);
}

void SystemSleepMs(uint32_t ms) {
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in its second argument, so the next round
    // sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

LocalTime LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min,         parts.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

// ---- Files -----------------------------------------------------------------------
bool FileExists(const char* path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as a file; a directory or a
    // device does not.
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool AppendToExistingFile(const char* path, const std::string& text) {
    if (!path || !*path) {
        return false;
    }
    // No O_CREAT: a file that vanished between the test and the open stays absent.
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // One write per record, so concurrent records do not interleave.
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped. After an
    // error, what was already written stays in the file and the result is false.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

std::string TraceFilePath() {
    const char* home = std::getenv("HOME");
    // Without a home folder the path is empty, which FileExists and AppendToExistingFile both turn
    // down.
    if (!home || !*home) {
        return std::string();
    }
    return std::string(home) + "/devroot/result.log";
}

// ---- Diagnostics -------------------------------------------------------------------
void DebuggerOutput(const char*) {}

// ---- Text ------------------------------------------------------------------------
std::u16string Utf8ToUtf16(const char* text, size_t length) {
    std::u16string out;
    if (!text) {
        return out;
    }
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes (four bytes
    // give two units).
    out.reserve(length);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        // Bytes that cannot start a sequence (0x80 to 0xC1, 0xF5 to 0xFF) match no branch below,
        // so each is consumed alone and becomes U+FFFD.
        char32_t cp = 0xFFFD;
        size_t need = 0;
        char32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // min is the smallest code point that needs this length. For C3 A9, cp starts as 3 and
            // the loop makes it (3 << 6) | 0x29 = 0xE9.
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3, cp = c & 0x07, min = 0x10000;
        }
        size_t j = 1;
        if (need) {
            for (; j <= need; ++j) {
                if (i + j >= length || (s[i + j] & 0xC0) != 0x80) {
                    break;
                }
                cp = (cp << 6) | (s[i + j] & 0x3F);
            }
            // Besides truncated sequences this rejects overlong forms (E0 80 80 decodes to 0,
            // below 0x800), encoded surrogates (ED A0 80 gives 0xD800) and values past Unicode's
            // end.
            if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                // A broken sequence becomes one replacement character; resume after
                // the bytes that still looked like its continuation.
                cp = 0xFFFD;
                if (j > need) {
                    j = need + 1;
                }
            }
        }
        // j counts the lead byte and the continuations accepted. In E2 82 41 the loop stops at j =
        // 2, so E2 82 becomes one U+FFFD and 41 is then read as "A".
        i += j;
        if (cp >= 0x10000) {
            // UTF-16 needs a surrogate pair here: U+1F600 leaves 0xF600, whose upper ten bits give
            // D83D and lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
    std::string out;
    if (!text) {
        return out;
    }
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t cp = text[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end is treated as unpaired. D83D DE00 joins to 0x1F600, and the extra increment skips
        // the low half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // An unpaired surrogate has no valid UTF-8 form.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---- Connections -------------------------------------------------------------------
// A write to a dropped connection raises SIGPIPE at the writing thread. Blocked in this
// thread's mask it stays pending instead of being delivered, and the one this thread
// raised is taken off again before the mask goes back, so neither the host's handler
// nor the default disposition ever sees it. A SIGPIPE already pending when the guard
// began (the host had it blocked) is not ours and is left where it is.
struct QuietBrokenPipes::Impl {
    sigset_t pipe;
    // The whole mask from before the guard, so a SIGPIPE the host had blocked stays blocked
    // afterwards.
    sigset_t previousMask;
    bool pendingBefore = false;
};

QuietBrokenPipes::QuietBrokenPipes() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->pipe);
    sigaddset(&impl_->pipe, SIGPIPE);
    sigset_t pending;
    impl_->pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &impl_->pipe, &impl_->previousMask);
}

QuietBrokenPipes::~QuietBrokenPipes() {
    // The calls below may change errno, and the caller may still want the error its failed write
    // left there.
    const int savedErrno = errno;
    sigset_t pending;
    if (!impl_->pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout takes the pending signal without ever waiting. If it is gone by now, the
        // call fails with EAGAIN and the loop ends; only an interruption repeats it.
        const timespec noWait{0, 0};
        while (sigtimedwait(&impl_->pipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    // This puts back the entire mask, so a change to other signals made on this thread while the
    // guard lived is undone too.
    pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
    errno = savedErrno;
}

namespace {

// The descriptor is open from the reservation on: a placeholder until the first Take,
// then a duplicate of the socket taken. dup3 puts the duplicate in its place at once,
// so a Take needs no descriptor of its own and the number never passes to another
// file in between.
class PosixSocketHold final : public SocketHold {
public:
    explicit PosixSocketHold(int descriptor) : descriptor_(descriptor) {}
    ~PosixSocketHold() override { ::close(descriptor_); }
    bool Take(uintptr_t socket) override {
        // Close-on-exec: a program the host starts meanwhile must not inherit the connection.
        for (;;) {
            if (::dup3(static_cast<int>(socket), descriptor_, O_CLOEXEC) >= 0) {
                return true;
            }
            if (errno != EINTR && errno != EBUSY) {
                return false;
            }
        }
    }
    void ShutDown() override { ::shutdown(descriptor_, SHUT_RDWR); }

private:
    const int descriptor_;
};

}  // namespace

std::unique_ptr<SocketHold> ReserveSocketHold() {
    // The placeholder is a local socket with no name: a cut that comes before the first
    // Take shuts down nothing that matters.
    const int placeholder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0) {
        return nullptr;
    }
    // The socket itself needs a descriptor too: without one free now, the exchange is
    // told so here rather than by a connection that fails for a reason of its own.
    const int probe = fcntl(placeholder, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) {
        ::close(placeholder);
        return nullptr;
    }
    ::close(probe);
    std::unique_ptr<SocketHold> hold(new (std::nothrow) PosixSocketHold(placeholder));
    if (!hold) {
        ::close(placeholder);
    }
    return hold;
}

bool ThreadsRunDuringExit() { return true; }

bool MakeLocalSocketPair(uintptr_t (&ends)[2]) {
    int made[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made) != 0) {
        return false;
    }
    ends[0] = static_cast<uintptr_t>(made[0]);
    ends[1] = static_cast<uintptr_t>(made[1]);
    return true;
}

bool WaitReadable(uintptr_t socket, uint32_t limitMs) {
    pollfd entry{static_cast<int>(socket), POLLIN, 0};
    // A fixed end time keeps repeated interruptions from stretching the wait: each round polls
    // only for what is left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        // poll takes a negative timeout as no limit, so a passed deadline is turned into 0, one
        // last look without waiting.
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        // Only an interruption goes round again; a time-out (0) and any other failure of poll both
        // return false.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// ---- URL splitting ---------------------------------------------------------------
// No system cracker here: the portable rules are the splitter.
bool SplitUrl(const std::string& url, UrlComponents& out) { return SplitUrlByRules(url, out); }

}  // namespace platform
}  // namespace ZelLib

namespace {

// The library's unload hook. It runs at dlclose, and at process exit only after every
// exit handler and global destructor of the host, so a host that releases the manager
// from one still finds the module whole.
__attribute__((destructor)) void LibraryUnloading() { ZelLib::ModuleUnloading(false); }

}  // namespace
