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
    // The system's side, one file per platform (ChildProcess_posix.cpp,
    // ChildProcess_win32.cpp); the waiting, the killing at the deadline and the output
    // are ChildProcess.cpp's.
    struct Handle;
    struct Ending {
        bool normal = false;  // ended by itself rather than by a signal or an exception
        int code = -1;
        std::string how;
    };
    // A file of its own in TempDir for the child numbered `serial` in this process.
    static std::string OutputFile(unsigned serial);
    static void RemoveFile(const std::string& path);
    // The child running with its output into `outputFile`; null with `how` saying why not.
    static Handle* Spawn(const std::vector<std::string>& command, const std::string& outputFile, std::string& how);
    // True once the child has ended, waiting at most `limitMs` for that.
    static bool Ended(Handle& handle, int limitMs, Ending& ending);
    // Kills the child and waits until it is gone.
    static void Kill(Handle& handle);
    static void Release(Handle* handle);

    Handle* handle_ = nullptr;
    std::string outputFile_;
    bool exited_ = false;
    int exitCode_ = -1;
    std::string how_ = "not started";
    std::string output_;
};

}  // namespace orqtest
