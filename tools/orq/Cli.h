// orq's command line: every command with its arguments, options, help and the code that
// runs it, one parser that checks all of it before anything runs, and the help texts
// made from the same table, so what the help says is what the parser takes and runs.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orqhost {

// Exit codes, as orq --help states them.
enum ExitCode {
    kExitDone = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNotSignedIn = 3,
    kExitNotPaid = 4,
    kExitNoSuchOrder = 5,
    kExitInterrupted = 130,  // Ctrl-C, as a shell reports a program that SIGINT ended
};

class CHost;
class COutput;
struct Invocation;

// Runs a command: returns its exit code; a failure throws Failure.
using CommandRun = int (*)(CHost& host, const Invocation& inv, COutput& out);
// A command's checks beyond its options' own; throws UsageError.
using CommandCheck = void (*)(Invocation& inv);

struct OptionSpec {
    const char* name;   // "--timeout"
    const char* value;  // "SEC"; null for a flag
    const char* help;   // for this command, with its default
};

struct CommandSpec {
    const char* group;      // heading in orq help
    const char* name;       // one or two words: "login wechat"
    const char* arguments;  // as shown after the name: "SKU", "[SCENE]", ""
    int minArgs;
    int maxArgs;            // -1: any number
    const char* summary;    // one line
    std::vector<OptionSpec> options;
    const char* details;    // more lines for its help; may be ""
    const char* example;    // a command line (without "orq ")
    CommandRun run;
    CommandCheck check = nullptr;
};

// A usage error: exit 2 with one line.
struct UsageError : std::runtime_error {
    std::string topic;  // the command whose help tells more; "" for orq help
    UsageError(const std::string& message, std::string helpTopic)
        : std::runtime_error(message), topic(std::move(helpTopic)) {}
};

struct Invocation {
    enum Kind { kRun, kHelp, kVersion } kind = kRun;
    std::string helpText;             // for kHelp
    const CommandSpec* command = nullptr;
    std::vector<std::string> args;    // after the command's words
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool Flag(const char* name) const { return flags.count(name) != 0; }
    bool Has(const char* name) const { return values.count(name) != 0; }
    std::string Value(const char* name, const std::string& fallback = std::string()) const;
    // A number option, checked by Parse already.
    int Number(const char* name, int fallback) const;
};

// Parses and checks the whole command line; throws UsageError.
Invocation Parse(int argc, char** argv);
const std::vector<CommandSpec>& Commands();
std::string MainHelp();

}  // namespace orqhost
