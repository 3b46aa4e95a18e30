// orq: a command-line host of the module. It includes only the public header and
// loads the library at run time, as any host does. Each run is one process: the
// whole command line is checked first, then ORQInit, one operation, Release of
// everything it got.
// This file is main(); the command table is in Cli.cpp, the commands in *Commands.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Cli.h"
#include "Failure.h"
#include "Host.h"
#include "HostPlatform.h"
#include "Interrupt.h"
#include "ModuleLog.h"
#include "ORQPort.h"
#include "Output.h"

namespace {

using namespace orqhost;

int ShowVersion(const Invocation& inv) {
    std::printf("orq %s\n", ORQPORT_VERSION_STRING);
    const char* fromEnv = std::getenv("ORQ_LIB");
    std::string error;
    std::unique_ptr<CModuleLibrary> library = CModuleLibrary::Open(inv.Value("--lib", fromEnv ? fromEnv : ""), error);
    auto version = library ? reinterpret_cast<ORQGetVersionFn>(library->Find("ORQGetVersion")) : nullptr;
    const char* text = version ? version() : nullptr;
    if (text) {
        std::printf("module: %s (%s)\n", text, library->Path().c_str());
    } else {
        std::printf("module: not loaded (%s)\n", library ? "no ORQGetVersion" : error.c_str());
    }
    return kExitDone;
}

// Parse has failed when this is asked, so there is no Invocation to read the flag from. It scans
// the raw arguments and stops at "--", so "-- --json" gives false.
bool AskedForJson(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Invocation inv;
    try {
        inv = Parse(argc, argv);
    } catch (const UsageError& e) {
        const std::string see = e.topic.empty() ? "orq help" : "orq help " + e.topic;
        const std::string line = std::string(e.what()) + " (see " + see + ")";
        COutput(AskedForJson(argc, argv)).Failed(line, kExitUsage);
        return kExitUsage;
    }
    if (inv.kind == Invocation::kHelp) {
        std::fputs(inv.helpText.c_str(), stdout);
        return kExitDone;
    }
    if (inv.kind == Invocation::kVersion) return ShowVersion(inv);

    modulelog::Prepare(inv.Flag("--verbose"));
    COutput out(inv.Flag("--json"));
    int code = kExitDone;
    try {
        {
            CHost host(inv);
            code = inv.command->run(host, inv, out);
            // A call Ctrl-C cut whose failure the command did not look at.
            if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        }
        out.Finish();
        // A Ctrl-C while the result was written, or after it: the run was interrupted
        // (and the result may be cut).
        return Interrupted() ? kExitInterrupted : code;
    } catch (const Failure& f) {
        // Whatever failed after Ctrl-C (the prompt's read, above all) failed because of it.
        const int exitCode = Interrupted() ? kExitInterrupted : f.exitCode;
        out.Failed(Interrupted() ? InterruptedLine() : std::string(f.what()), exitCode);
        return exitCode;
    } catch (const std::exception& e) {
        out.Failed(std::string("unexpected failure: ") + e.what(), kExitFailed);
        return kExitFailed;
    }
}
