// Runs another program of the build (a host that loads the module) and reports how it
// ended. Its output goes to a file, so a child that writes much never blocks on it.
#pragma once

#include <string>
#include <vector>

namespace orqtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // a child still running is killed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `command` (program first) with this process's environment.
    bool Start(const std::vector<std::string>& command);
    // Waits at most `limitMs` for the end; a child that is still running then is
    // killed and counts as not ended normally.
    void Wait(int limitMs);

    bool ExitedNormally() const { return exited_; }
    int ExitCode() const { return exitCode_; }
    // "exit code N", "signal N", "killed after the time limit", ...
    std::string How() const { return how_; }
    // What the child wrote to standard output and error (after Wait).
    std::string Output() const { return output_; }

private:
    struct Handle;
    Handle* handle_ = nullptr;
    std::string outputFile_;
    bool exited_ = false;
    int exitCode_ = -1;
    std::string how_ = "not started";
    std::string output_;
};

}  // namespace orqtest
