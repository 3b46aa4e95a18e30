// The exchange's watchdog under the process's descriptor limit: an exchange that its
// cut could not reach makes no connection. Each case runs its exchange in a child
// process whose limit leaves a given number of descriptors free, against a parent
// that trickles an answer's head for as long as the child listens.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/RawServer.h"
#include "transport/ExchangeDeadline.h"
#include "transport/Network.h"

namespace {

using orqtest::RawConnection;
using orqtest::RawServer;

// Lowers the soft descriptor limit so that exactly `wanted` descriptors below it are
// free (the system hands out the lowest free number first).
bool LeaveFree(int wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    int seen = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF && ++seen == wanted) {
            limit.rlim_cur = fd + 1;
            return setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }
    }
    return false;
}

// Runs one GET of `url` in a child with `freeDescriptors` free and returns its failure
// cause, or what went wrong with the child. The child is killed after `limit`.
std::string CauseInChild(const std::string& url, int freeDescriptors, std::chrono::seconds limit) {
    int channel[2];
    if (pipe(channel) != 0) return "<no pipe>";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        ORQM::SetAttemptDeadlineMs(1500);
        std::string cause = "<limit not set>";
        if (LeaveFree(freeDescriptors)) {
            CHttp http;
            const ResponseBlock* block = http.Get(url.c_str(), nullptr);
            cause = !block ? "<no block>" : block->length ? "<an answer>" : http.Failure().cause;
        }
        const ssize_t written = write(channel[1], cause.data(), cause.size());
        _exit(written == static_cast<ssize_t>(cause.size()) ? 0 : 1);
    }
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        return "<no child>";
    }
    std::string cause;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd entry{channel[0], POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
            cause = "<child still running after " + std::to_string(limit.count()) + " s>";
            kill(child, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n <= 0) break;
        cause.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return cause;
}

TEST(ExchangeWatchdog, NoConnectionWithoutRoomForTheCut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes open descriptors of their own while the module runs (a
    // pipe to test whether memory can be read, for one), so no count of free ones is
    // the module's alone there.
    GTEST_SKIP() << "counts descriptors; run in the plain build";
#endif
    struct Case {
        const char* name;
        int freeDescriptors;
        const char* cause;
        size_t connections;
    } cases[] = {
        // The socket takes the last descriptor and its duplicate fails: unwatched, the
        // exchange would follow the trickle for minutes.
        {"one free: no hold, no connection", 1, "no handle left for the connection and its watchdog", 0},
        {"two free: the socket and its hold, cut at the deadline", 2, "deadline of 1500 ms passed", 1},
    };
    for (const Case& c : cases) {
        RawServer server([](RawConnection& connection) {
            if (connection.ReadUntil("\r\n\r\n") && connection.Write("HTTP/1.1 200 OK\r\n")) {
                connection.Trickle("X-Slow: a\r\n", std::chrono::milliseconds(100));
            }
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x";
        // Many times the deadline: the wait is for the child's end, not a timing.
        EXPECT_EQ(c.cause, CauseInChild(url, c.freeDescriptors, std::chrono::seconds(30))) << c.name;
        EXPECT_EQ(c.connections, server.Connections()) << c.name;
    }
}

}  // namespace
