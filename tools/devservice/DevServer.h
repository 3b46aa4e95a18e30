// The development service on a TLS listener of its own: the state folder's
// certificates, a port that is really this service's alone, and a thread serving it.
// Shared by orq-devservice and the tests, so both run the service the same way.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "DevPki.h"
#include "DevService.h"

namespace orqdev {

struct ServerSettings {
    std::string stateFolder;
    int port = 0;  // 0: a free port chosen by the system
    bool listenAny = false;  // every interface instead of loopback only
    Catalogue catalogue = DefaultCatalogue();
    Limits limits;
    std::function<void(const std::string&)> log;  // may be empty
};

class CDevServer {
public:
    CDevServer() = default;
    ~CDevServer();  // stops
    CDevServer(const CDevServer&) = delete;
    CDevServer& operator=(const CDevServer&) = delete;

    // Prepares the state folder, listens and starts serving on a thread of its own.
    // False with `error` set (one line saying what and why) when the state folder is
    // refused, the certificates cannot be made or loaded, or the port is taken.
    bool Start(const ServerSettings& settings, std::string& error);
    // Ends delayed answers, stops listening and waits for the serving thread.
    void Stop();

    int Port() const { return port_; }
    const std::string& BaseUrl() const { return baseUrl_; }
    const ServiceCertificates& Certificates() const { return certs_; }

private:
    ServiceCertificates certs_;
    std::unique_ptr<CDevService> service_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};  // listening returned
    int port_ = 0;
    std::string baseUrl_;
};

}  // namespace orqdev
