// The loopback CONNECT proxy of the tests as a program of its own, for the member
// journey run through a proxy:
//   orq-testproxy [--auth USER:PASSWORD]
// It prints "ORQ_TEST_PROXY=http://127.0.0.1:PORT", then one line per request it
// gets, "request METHOD TARGET credentials=none|ok|wrong", and runs until it is
// ended. With --auth, a request without exactly those credentials gets a 407.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/ConnectProxy.h"

int main(int argc, char** argv) {
    orqtest::ConnectProxy::Options options;
    if (argc == 3 && std::strcmp(argv[1], "--auth") == 0) {
        const std::string credentials = argv[2];
        const size_t colon = credentials.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "orq-testproxy: --auth takes USER:PASSWORD\n");
            return 2;
        }
        options.requiredAuthorization =
            httplib::make_basic_authentication_header(credentials.substr(0, colon), credentials.substr(colon + 1), true)
                .second;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: orq-testproxy [--auth USER:PASSWORD]\n");
        return 2;
    }
    std::mutex output;
    const std::string required = options.requiredAuthorization;
    options.onRequest = [&output, required](const orqtest::ProxyRequest& request) {
        const char* credentials = request.proxyAuthorization.empty() ? "none"
                                  : request.proxyAuthorization == required ? "ok"
                                                                           : "wrong";
        std::lock_guard<std::mutex> guard(output);
        std::printf("request %s %s credentials=%s\n", request.method.c_str(), request.target.c_str(), credentials);
        std::fflush(stdout);
    };
    orqtest::ConnectProxy proxy(options);
    if (!proxy.Listening()) {
        std::fprintf(stderr, "orq-testproxy: cannot listen on loopback\n");
        return 1;
    }
    std::printf("ORQ_TEST_PROXY=%s\n", proxy.Url().c_str());
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
