// orq-devservice: runs the development service on loopback until SIGINT or SIGTERM.
//
//   orq-devservice --state DIR [--port N] [--catalogue FILE] [--listen-any] [--quiet]
//
// First lines on standard output, flushed, for scripts to read:
//   ORQ_SERVICE_URL=https://localhost:PORT/
//   SSL_CERT_FILE=DIR/ca.pem
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "DevPki.h"
#include "DevService.h"

namespace {

void Usage(FILE* to) {
    std::fputs(
        "usage: orq-devservice [--state DIR] [--port N] [--catalogue FILE] [--listen-any] [--quiet]\n"
        "  --state DIR       folder for the CA and server certificate (default $HOME/.cache/orq-devservice)\n"
        "  --port N          port to listen on (default: an ephemeral port, printed)\n"
        "  --catalogue FILE  products and coupons as JSON (default: one application \"orq-demo\")\n"
        "  --listen-any      listen on every interface instead of loopback only\n"
        "  --quiet           log nothing but errors\n",
        to);
}

int Fatal(const std::string& message) {
    std::fprintf(stderr, "orq-devservice: %s\n", message.c_str());
    return 1;
}

std::string DefaultStateFolder() {
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.cache/orq-devservice";
}

}  // namespace

int main(int argc, char** argv) {
    std::string state, catalogueFile;
    int port = 0;
    bool listenAny = false, quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orq-devservice: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state") {
            state = value("--state");
        } else if (a == "--port") {
            char* end = nullptr;
            const long n = std::strtol(value("--port"), &end, 10);
            if (!end || *end || n < 0 || n > 65535) return Fatal("--port needs a number from 0 to 65535");
            port = static_cast<int>(n);
        } else if (a == "--catalogue") {
            catalogueFile = value("--catalogue");
        } else if (a == "--listen-any") {
            listenAny = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (state.empty()) state = DefaultStateFolder();

    orqdev::Catalogue catalogue = orqdev::DefaultCatalogue();
    std::string error;
    if (!catalogueFile.empty() && !orqdev::LoadCatalogue(catalogueFile, catalogue, error)) return Fatal(error);
    orqdev::ServiceCertificates certs;
    if (!orqdev::EnsureCertificates(state, certs, error)) return Fatal(error);

    // The signals are taken by one thread with sigwait; blocked before any other thread
    // starts, so the server's threads inherit the mask and never receive them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::mutex logMutex;
    auto log = [&](const std::string& line) {
        if (quiet) return;
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        std::lock_guard<std::mutex> guard(logMutex);
        std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
    };
    orqdev::CDevService service(catalogue, log);
    httplib::SSLServer server(certs.certFile.c_str(), certs.keyFile.c_str());
    if (!server.is_valid()) return Fatal("cannot load the server certificate from " + state);
    service.Register(server);

    const char* host = listenAny ? "0.0.0.0" : "127.0.0.1";
    if (port == 0) {
        port = server.bind_to_any_port(host);
        if (port <= 0) return Fatal(std::string("cannot listen on ") + host);
    } else if (!server.bind_to_port(host, port)) {
        return Fatal(std::string("cannot listen on ") + host + ":" + std::to_string(port));
    }
    const std::string baseUrl = "https://localhost:" + std::to_string(port) + "/";
    service.SetBaseUrl(baseUrl);

    std::printf("ORQ_SERVICE_URL=%s\nSSL_CERT_FILE=%s\n", baseUrl.c_str(), certs.caFile.c_str());
    std::fflush(stdout);
    if (listenAny) log("warning: listening on every interface, not only loopback");
    log("serving on " + baseUrl);

    std::atomic<bool> signalled{false};
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        signalled = true;
        log(std::string("stopping on ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
    });
    const bool served = server.listen_after_bind();
    // Listening ends early only on a failure; the stopper still waits then, and a
    // signal of our own (blocked everywhere but in its sigwait) lets it go.
    if (!signalled) kill(getpid(), SIGTERM);
    stopper.join();
    return served || signalled ? 0 : 1;
}
