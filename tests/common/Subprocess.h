// Runs a program as a user would: with its own environment, standard input given,
// standard output and error caught, ended at a deadline. POSIX only: the tools' tests
// and the host tests that start a program with a changed environment.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orqtest {

struct RunResult {
    int exitCode = -1;    // -1 when it did not end by itself before the deadline
    std::string out, err;
    double seconds = 0;
};

using Environment = std::map<std::string, std::string>;

// The environment of a tool under test: PATH and the given variables, nothing else of
// the test's own.
Environment BaseEnvironment(const std::string& home);

RunResult Run(const std::vector<std::string>& argv, const Environment& env, const std::string& input = "",
              int deadlineSeconds = 90);

// A program left running (the development service): its first lines of standard
// output are read as it prints them; ended with SIGTERM when destroyed.
class CBackground {
public:
    CBackground(const std::vector<std::string>& argv, const Environment& env);
    // Its standard output goes to `stdoutFd` (the caller keeps the other end of it)
    // instead of a pipe read here.
    CBackground(const std::vector<std::string>& argv, const Environment& env, int stdoutFd);
    ~CBackground();
    CBackground(const CBackground&) = delete;
    CBackground& operator=(const CBackground&) = delete;

    // Reads standard output until a line starting with `prefix` arrives (its rest is
    // returned) or the program ends or the deadline passes (then "").
    std::string WaitForLine(const std::string& prefix, int deadlineSeconds = 30);
    // What it wrote to standard output so far (all of it, after Wait).
    const std::string& Output() const { return outText_; }
    // Sends SIGINT, as Ctrl-C in the program's terminal does.
    void Interrupt();
    pid_t Pid() const { return pid_; }
    // Waits for the end; the exit code, or -1 at the deadline. Standard error so far
    // goes to `err`.
    int Wait(int deadlineSeconds, std::string* err = nullptr);

private:
    void Pump(int timeoutMs);
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outText_, errText_;
    int exitCode_ = -1;
    bool ended_ = false;
};

std::string MakeTempFolder(const std::string& what);

}  // namespace orqtest
