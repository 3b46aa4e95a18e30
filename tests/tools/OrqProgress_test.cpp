// orq's progress line on a terminal, as a person sees it: orq runs under a pseudo-
// terminal of a given width through a whole failing request cycle, and what it wrote
// is laid out as the terminal lays it out.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ToolsFixtures.h"

namespace {

using orqtest::COrqUser;
using orqtest::CServiceUnderTest;
using Clock = std::chrono::steady_clock;

struct TerminalRun {
    int exitCode = -1;
    std::string written;  // everything orq wrote to the terminal
};

// Runs orq with standard input, output and error on a terminal `columns` wide.
TerminalRun RunOnTerminal(const COrqUser& user, const std::vector<std::string>& args, int columns,
                          int deadlineSeconds) {
    std::vector<std::string> argStore = {orqtest::ToolsFolder() + "/orq"};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& kv : user.env) envStore.push_back(kv.first + "=" + kv.second);
    envStore.push_back("TERM=xterm");
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : envStore) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    TerminalRun run;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return run;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (Clock::now() >= deadline) break;
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.written.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;  // EIO: the terminal's last user has gone
        }
    }
    close(master);
    int status = 0;
    if (Clock::now() >= deadline) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// How many rows the text takes on a terminal `columns` wide that wraps long lines:
// a carriage return goes back to the row's start, a line feed to the next row, a
// character past the last column to the next row; control sequences take no room.
int RowsOnTerminal(const std::string& text, int columns) {
    int rows = 1, column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++rows;
            column = 0;
        } else if (c == 0x1b) {
            // CSI: ESC [ parameters, then one final byte from @ to ~.
            if (i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && (text[i] < '@' || text[i] > '~')) ++i;
            }
        } else if (c >= 0x20 && (c & 0xC0) != 0x80) {  // a character's first byte
            if (column == columns) {
                ++rows;
                column = 0;
            }
            ++column;
        }
    }
    return rows;
}

TEST(OrqProgressTest, RowsOnTerminalLaysTextOutAsATerminalDoes) {
    struct Case {
        const char* what;
        std::string text;
        int rows;
    } cases[] = {
        {"a redraw in place", "\r\033[Kabc\r\033[Kdef", 1},
        {"a full row does not wrap yet", std::string(10, 'x'), 1},
        {"one more character wraps", std::string(11, 'x'), 2},
        {"a line feed", "a\nb\n", 3},
        {"UTF-8 is one column a character", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rows, RowsOnTerminal(c.text, 10)) << c.what;
}

// A whole failing cycle (five attempts, each connection dropped, 5-s pauses between)
// redraws the line some two hundred times: each redraw stays on its row.
TEST(OrqProgressTest, AFailingCycleRedrawsOneRowThatFitsTheTerminal) {
    CServiceUnderTest service;
    ASSERT_TRUE(service.Started()) << service.Error();
    COrqUser user("progress", service);
    ASSERT_EQ(0, user.Orq({"dev", "fault", "drop", "--route", "goods/get/v2"}).exitCode);
    const int widths[] = {80, 40};
    std::vector<TerminalRun> runs(std::size(widths));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(widths); ++i) {
        threads.emplace_back([&, i] { runs[i] = RunOnTerminal(user, {"product", "--v2", "r"}, widths[i], 120); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < std::size(widths); ++i) {
        SCOPED_TRACE(std::to_string(widths[i]) + " columns");
        const TerminalRun& run = runs[i];
        EXPECT_EQ(1, run.exitCode) << run.written;
        ASSERT_NE(std::string::npos, run.written.find("attempt 2 of 5 failed")) << "no progress was shown";
        // The spinner's rows are gone; what stays is the failure line, which may wrap.
        const std::string failure = run.written.substr(run.written.rfind("orq: "));
        EXPECT_LE(RowsOnTerminal(run.written, widths[i]), RowsOnTerminal(failure, widths[i]) + 1) << run.written;
    }
}

}  // namespace
