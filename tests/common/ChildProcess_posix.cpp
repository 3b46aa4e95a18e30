#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ChildProcess.h"
#include "common/Fixtures.h"

extern char** environ;

namespace orqtest {

struct ChildProcess::Handle {
    pid_t pid = 0;
};

namespace {
std::atomic<unsigned> g_children{0};
}

ChildProcess::~ChildProcess() {
    if (handle_) {
        kill(handle_->pid, SIGKILL);
        waitpid(handle_->pid, nullptr, 0);
        delete handle_;
    }
    if (!outputFile_.empty()) unlink(outputFile_.c_str());
}

bool ChildProcess::Start(const std::vector<std::string>& command) {
    outputFile_ = TempDir() + "/child-" + std::to_string(getpid()) + "-" + std::to_string(g_children++) + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        how_ = "posix_spawn failed";
        return false;
    }
    handle_ = new Handle{pid};
    how_ = "running";
    return true;
}

void ChildProcess::Wait(int limitMs) {
    if (!handle_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(handle_->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(handle_->pid, SIGKILL);
        waitpid(handle_->pid, &status, 0);
        how_ = "killed after the time limit";
    } else if (WIFEXITED(status)) {
        exited_ = true;
        exitCode_ = WEXITSTATUS(status);
        how_ = "exit code " + std::to_string(exitCode_);
    } else if (WIFSIGNALED(status)) {
        how_ = "signal " + std::to_string(WTERMSIG(status));
    }
    delete handle_;
    handle_ = nullptr;
    std::ifstream in(outputFile_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    output_ = text.str();
}

}  // namespace orqtest
