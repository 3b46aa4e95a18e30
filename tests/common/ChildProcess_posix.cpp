// Running another program of the build on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/ChildProcess.h"
#include "common/Fixtures.h"

extern char** environ;

namespace orqtest {

struct ChildProcess::Handle {
    pid_t pid = 0;
};

std::string ChildProcess::OutputFile(unsigned serial) {
    return TempDir() + "/child-" + std::to_string(getpid()) + "-" + std::to_string(serial) + ".out";
}

void ChildProcess::RemoveFile(const std::string& path) { unlink(path.c_str()); }

ChildProcess::Handle* ChildProcess::Spawn(const std::vector<std::string>& command, const std::string& outputFile,
                                          std::string& how) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened first and then duplicated onto standard error, so both streams share one
    // file offset and neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is taken as a path: posix_spawn does not search PATH.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        how = "posix_spawn failed";
        return nullptr;
    }
    return new Handle{pid};
}

bool ChildProcess::Ended(Handle& handle, int limitMs, Ending& ending) {
    int status = 0;
    // No wait with a limit for a child on POSIX: look again every few milliseconds.
    if (waitpid(handle.pid, &status, WNOHANG) == 0) {
        // With 3 ms left this sleeps 3, with 0 it returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(limitMs, 5)));
        return false;
    }
    if (WIFEXITED(status)) {
        ending.normal = true;
        ending.code = WEXITSTATUS(status);
        ending.how = "exit code " + std::to_string(ending.code);
    } else if (WIFSIGNALED(status)) {
        ending.how = "signal " + std::to_string(WTERMSIG(status));
    }
    return true;
}

void ChildProcess::Kill(Handle& handle) {
    kill(handle.pid, SIGKILL);
    // Collects the status, so the killed child does not stay behind as a zombie.
    waitpid(handle.pid, nullptr, 0);
}

void ChildProcess::Release(Handle* handle) { delete handle; }

}  // namespace orqtest
