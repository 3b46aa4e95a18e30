// orq-devservice: runs the development service on loopback until SIGINT or SIGTERM.
//
// First lines on standard output, flushed, for a shell to take as they are and for
// scripts to read:
//   export ORQ_SERVICE_URL=https://localhost:PORT/
//   export SSL_CERT_FILE=DIR/ca.pem          (quoted for the shell when DIR needs it)
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "DevServer.h"

namespace {

void Usage(FILE* to) {
    const orqdev::Limits limits;
    std::fprintf(
        to,
        "usage: orq-devservice [--state DIR] [--port N] [--catalogue FILE] [--long-poll-seconds N]\n"
        "                      [--listen-any] [--quiet]\n"
        "A local stand-in for the member-and-shop service, for hosts and orq on this machine.\n"
        "  --state DIR       folder of its CA and certificates, made with its parents (mode 0700);\n"
        "                    default $HOME/.cache/orq-devservice. A folder or file there that\n"
        "                    another user owns or can write, or a key others can read, is refused.\n"
        "  --port N          port to listen on (default: a free port, printed); a port in use is refused\n"
        "  --catalogue FILE  products and coupons as JSON (default: one application \"orq-demo\")\n"
        "  --long-poll-seconds N\n"
        "                    how long the long scan poll is held while its scan is not confirmed,\n"
        "                    0 to %d (default %d, below the module's 5-second read wait, so the\n"
        "                    module gets its \"not yet\"; a longer hold outlasts that wait: the\n"
        "                    attempt fails and is made again). A confirmation (orq dev\n"
        "                    wechat-confirm) answers a held poll at once; the short poll never waits.\n"
        "  --listen-any      listen on every interface instead of loopback only\n"
        "  --quiet           log nothing but errors\n"
        "It prints \"export ORQ_SERVICE_URL=...\" and \"export SSL_CERT_FILE=...\" first: paste both\n"
        "into the shell of orq or a host (or eval them), as they are.\n"
        "State lives in memory and ends with the service. It keeps the last %zu usage events\n"
        "(at most %zu MiB of their JSON text) and the last %zu requests; older ones are dropped.\n"
        "Faults on demand (orq dev fault --help): at most %zu waiting at once.\n",
        orqdev::kLongPollSecondsMax, orqdev::kDefaultLongPollSeconds, limits.events, limits.eventBytes >> 20,
        limits.requests, limits.faults);
}

// With HOME unset or empty the folder becomes ./.cache/orq-devservice, relative to the directory
// the program was started in.
std::string DefaultStateFolder() {
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.cache/orq-devservice";
}

// `text` as one word of a POSIX shell: as it is when it holds nothing the shell
// would read otherwise, else in single quotes.
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789/._-+:,@%=") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Gives 2 for main to return, so a script can tell a bad command line from a failed start, which
// ends with 1.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "orq-devservice: %s (see orq-devservice --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    orqdev::ServerSettings settings;
    std::string catalogueFile;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.resize(eq);
            hasValue = true;
        }
        auto take = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (a == "--state" || a == "--port" || a == "--catalogue" || a == "--long-poll-seconds") {
            if (!take()) return UsageError(a + " needs a value");
            if (a == "--state") {
                if (value.empty()) return UsageError("--state needs a folder");
                settings.stateFolder = value;
            } else if (a == "--catalogue") {
                catalogueFile = value;
            } else if (a == "--long-poll-seconds") {
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end || n < 0 || n > orqdev::kLongPollSecondsMax) {
                    return UsageError("--long-poll-seconds needs a number from 0 to " +
                                      std::to_string(orqdev::kLongPollSecondsMax));
                }
                settings.limits.longPollSeconds = static_cast<int>(n);
            } else {
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end || n < 0 || n > 65535) return UsageError("--port needs a number from 0 to 65535");
                settings.port = static_cast<int>(n);
            }
        } else if (hasValue) {
            return UsageError(a + " takes no value");
        } else if (a == "--listen-any") {
            settings.listenAny = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            return UsageError("unknown argument " + a);
        }
    }
    if (settings.stateFolder.empty()) settings.stateFolder = DefaultStateFolder();

    std::string error;
    if (!catalogueFile.empty() && !orqdev::LoadCatalogue(catalogueFile, settings.catalogue, error)) {
        std::fprintf(stderr, "orq-devservice: %s\n", error.c_str());
        return 1;
    }

    // The signals are taken by sigwait below; blocked before any other thread starts,
    // so the server's threads inherit the mask and never receive them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that went away (or a connection a fault dropped) is a failed write.
    signal(SIGPIPE, SIG_IGN);

    std::mutex logMutex;
    settings.log = [&](const std::string& line) {
        if (quiet) return;
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        std::lock_guard<std::mutex> guard(logMutex);
        std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
    };
    orqdev::CDevServer server;
    if (!server.Start(settings, error)) {
        std::fprintf(stderr, "orq-devservice: %s\n", error.c_str());
        return 1;
    }
    std::printf("export ORQ_SERVICE_URL=%s\nexport SSL_CERT_FILE=%s\n", ShellWord(server.BaseUrl()).c_str(),
                ShellWord(server.Certificates().caFile).c_str());
    std::fflush(stdout);
    if (settings.listenAny) settings.log("warning: listening on every interface, not only loopback");
    settings.log("serving on " + server.BaseUrl());

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    settings.log(std::string("stopping on ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM"));
    server.Stop();
    return 0;
}
