// orq: a command-line host of the module. It includes only the public header and
// loads the library at run time, as any host does. Each run is one process: the
// whole command line is checked first, then ORQInit, one operation, Release of
// everything it got.
// This file is its command table and main(); the commands are in *Commands.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Cli.h"
#include "Commands.h"
#include "Failure.h"
#include "Host.h"
#include "HostPlatform.h"
#include "Interrupt.h"
#include "ModuleLog.h"
#include "ORQPort.h"
#include "Output.h"

namespace {

using namespace orqhost;

struct Handler {
    const char* name;
    int (*run)(CHost&, const Invocation&, COutput&);
};

const Handler kHandlers[] = {
    {"version", CmdVersion},     {"device-key", CmdDeviceKey}, {"product", CmdProduct},
    {"login sms", CmdLoginSms},  {"login wechat", CmdLoginWeChat}, {"login token", CmdLoginToken},
    {"member", CmdMember},       {"order", CmdOrder},          {"paid", CmdPaid},
    {"orders", CmdOrders},       {"coupons", CmdCoupons},      {"claim", CmdClaim},
    {"event", CmdEvent},         {"hash store", CmdHashStore}, {"hash get", CmdHashGet},
    {"dev sms-code", CmdDev},    {"dev wechat-confirm", CmdDev}, {"dev pay", CmdDev},
    {"dev events", CmdDev},      {"dev requests", CmdDev},     {"dev fault", CmdDev},
    {"dev faults", CmdDev},      {"dev trust", CmdDev},        {"dev untrust", CmdDev},
};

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
        int (*run)(CHost&, const Invocation&, COutput&) = nullptr;
        for (const Handler& h : kHandlers) {
            if (std::strcmp(h.name, inv.command->name) == 0) run = h.run;
        }
        if (!run) Fail(std::string("no handler for ") + inv.command->name);
        {
            CHost host(inv);
            code = run(host, inv, out);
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
