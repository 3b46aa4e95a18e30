// One of the module's exchanges, timed, for the network benchmark (ci/bench-network.sh):
//   orq-netexchange get|post
// The service is the one ORQ_SERVICE_URL names, trusted and reached as by any host
// (SSL_CERT_FILE, https_proxy, no_proxy). "get" reads the product record of the
// development service's application, "post" sends it a batch of one usage event. It
// prints the wall milliseconds of the request cycle (one exchange when it succeeds,
// from the connection to the answer read) and exits 0 when the service answered
// code 200.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "session/EventEndpoints.h"
#include "session/ProductEndpoints.h"

int main(int argc, char** argv) {
    const bool post = argc == 2 && std::strcmp(argv[1], "post") == 0;
    if (argc != 2 || (!post && std::strcmp(argv[1], "get") != 0)) {
        std::fprintf(stderr, "usage: orq-netexchange get|post\n");
        return 2;
    }
    std::unique_ptr<ORQM::CSession> session;
    if (post) {
        session = std::make_unique<ORQM::CEventPusher>(ORQM::ManagerRef(), "[{\"eventId\":\"bench\"}]\n");
    } else {
        session = std::make_unique<ORQM::CProductInfo>(ORQM::ManagerRef(), "orq-demo");
    }
    const auto start = std::chrono::steady_clock::now();
    const bool answered = ORQM::Succeeded(session->Execute(), ORQM::Require::kCode200Or0);
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", wall.count());
    return answered ? 0 : 1;
}
