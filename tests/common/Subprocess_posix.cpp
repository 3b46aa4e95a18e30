// Runs a program as a user would, ended at a deadline (POSIX).
#include "common/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace orqtest {

namespace {

using Clock = std::chrono::steady_clock;

// The pointer lists refer to the strings in the stores, so a Prepared must outlive the Spawn call
// and its strings must not be changed after Prepare.
struct Prepared {
    std::vector<std::string> argStore, envStore;
    std::vector<char*> argv, envp;
};

Prepared Prepare(const std::vector<std::string>& args, const Environment& env) {
    Prepared p;
    p.argStore = args;
    for (const auto& kv : env) p.envStore.push_back(kv.first + "=" + kv.second);
    // Pointers are taken only once the store is complete; a later push_back could move the
    // strings.
    for (std::string& a : p.argStore) p.argv.push_back(&a[0]);
    p.argv.push_back(nullptr);
    for (std::string& e : p.envStore) p.envp.push_back(&e[0]);
    p.envp.push_back(nullptr);
    return p;
}

// Forks and runs the program with the three pipes (standard output to `outFd`
// instead when it is given; `out` is then -1); everything the child needs was made
// before the fork, so the child only calls what is safe there.
pid_t Spawn(Prepared& p, int& in, int& out, int& err, int outFd = -1) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outFd >= 0 ? outFd : outPipe[1], 1);
        dup2(errPipe[1], 2);
        execve(p.argv[0], p.argv.data(), p.envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    if (outFd >= 0) {
        close(out);
        out = -1;
    }
    err = errPipe[0];
    return pid;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a program killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Moves what is readable from `fd` into `text`; false at the end of the stream.
bool Drain(int fd, std::string& text) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        return true;
    }
    // An interrupted or empty read is not the end; the caller polls again.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

Environment BaseEnvironment(const std::string& home) {
    Environment env;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home;
    env["XDG_CONFIG_HOME"] = home + "/config";
    // Only the CA a case names is trusted.
    env["SSL_CERT_DIR"] = home + "/no-cert-dir";
    env["LANG"] = "C.UTF-8";
    // ORQ_LIB lets the same tests run orq with another build of the module.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "ORQ_LIB"}) {
        if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    return env;
}

RunResult Run(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
              int deadlineSeconds) {
    RunResult result;
    Prepared p = Prepare(argv, env);
    int in = -1, out = -1, err = -1;
    const auto start = Clock::now();
    const pid_t pid = Spawn(p, in, out, err);
    if (pid < 0) return result;
    size_t written = 0;
    // With no input, closing the pipe at once lets the child read end of file.
    if (input.empty()) {
        close(in);
        in = -1;
    }
    const auto deadline = start + std::chrono::seconds(deadlineSeconds);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
        const nfds_t count = in >= 0 ? 3 : 2;
        // poll skips entries with a negative descriptor, so a finished stream does not wake the
        // loop again.
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        if (poll(fds, count, 100) <= 0) continue;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = Drain(out, result.out);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = Drain(err, result.err);
        if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A write error means that the child no longer reads its input; its output is still
            // collected.
            if (n < 0 || written == input.size()) {
                close(in);
                in = -1;
            }
        }
    }
    if (in >= 0) close(in);
    close(out);
    close(err);
    int status = 0;
    // A stream still open here means that the deadline passed, so the partial output is kept and
    // the code is -1.
    if (outOpen || errOpen) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.exitCode = -1;
    } else {
        waitpid(pid, &status, 0);
        result.exitCode = ExitCodeOf(status);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

CBackground::CBackground(const std::vector<std::string>& argv, const Environment& env) {
    Prepared p = Prepare(argv, env);
    int in = -1;
    pid_ = Spawn(p, in, out_, err_);
    if (in >= 0) close(in);
}

CBackground::CBackground(const std::vector<std::string>& argv, const Environment& env, int stdoutFd) {
    Prepared p = Prepare(argv, env);
    int in = -1;
    pid_ = Spawn(p, in, out_, err_, stdoutFd);
    if (in >= 0) close(in);
}

CBackground::~CBackground() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGTERM);
        // Ten seconds to end after SIGTERM. A signal death gives 128 or more, so a negative result
        // means still running.
        if (Wait(10) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

// Does one poll round over both streams. A stream that ends is closed and set to -1; with both at
// -1, poll merely sleeps for the timeout, which paces the loop in Wait.
void CBackground::Pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) && !Drain(out_, outText_)) {
        close(out_);
        out_ = -1;
    }
    if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) && !Drain(err_, errText_)) {
        close(err_);
        err_ = -1;
    }
}

std::string CBackground::WaitForLine(const std::string& prefix, int deadlineSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
    while (Clock::now() < deadline) {
        size_t start = 0;
        // Each round scans all the text from the start, so a line printed before the call is found
        // too. Only complete lines count: for prefix "port=", the line "port=8080" gives "8080".
        for (size_t nl; (nl = outText_.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (outText_.compare(start, prefix.size(), prefix) == 0) {
                return outText_.substr(start + prefix.size(), nl - start - prefix.size());
            }
        }
        if (out_ < 0) return "";
        Pump(100);
    }
    return "";
}

void CBackground::Interrupt() {
    if (pid_ > 0 && !ended_) kill(pid_, SIGINT);
}

int CBackground::Wait(int deadlineSeconds, std::string* err) {
    const auto deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
    while (!ended_ && Clock::now() < deadline) {
        Pump(50);
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            exitCode_ = ExitCodeOf(status);
        }
    }
    // The last error output may still sit in the pipe after the exit. The time limit is for a
    // descendant that keeps the pipe open.
    while (err_ >= 0 && ended_ && Clock::now() < deadline + std::chrono::seconds(2)) {
        Pump(50);
    }
    if (err) *err = errText_;
    return ended_ ? exitCode_ : -1;
}

std::string MakeTempFolder(const std::string& what) {
    std::string pattern = "/tmp/orq-" + what + "-XXXXXX";
    const char* made = mkdtemp(&pattern[0]);
    return made ? made : "";
}

}  // namespace orqtest
