// A forward proxy on loopback that takes HTTP CONNECT requests, the way an office
// network's proxy does, and records every request head it gets. A tunnel goes to
// 127.0.0.1 at the port the request names, whatever host name it names: a service
// named "service.test" is then reachable through the proxy alone, so an exchange that
// reaches it cannot have gone around the proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Loopback.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orqtest {

struct ProxyRequest {
    std::string method;              // "CONNECT", or whatever else came
    std::string target;              // as on the request line
    std::string head;                // the whole request head as received
    std::string proxyAuthorization;  // the Proxy-Authorization value; empty when none came
};

class ConnectProxy {
public:
    enum class Mode {
        kTunnel,     // answers 200 and relays both ways
        kRefuse,     // answers 403 and closes
        kHangUp,     // closes without an answer
        kIntercept,  // answers 200, then takes the TLS handshake itself with its own certificate
    };
    struct Options {
        Mode mode = Mode::kTunnel;
        // When set, a request whose Proxy-Authorization is not exactly this gets a 407.
        std::string requiredAuthorization;
        // The first this many requests get a 403 whatever the mode.
        size_t refuseFirst = 0;
        std::string certFile, keyFile;  // the interceptor's certificate
        // kTunnel: the answer that opens the tunnel (interim answers, other line ends).
        std::string tunnelAnswer = "HTTP/1.1 200 Connection established\r\n\r\n";
        // Called on the proxy's threads for every request head, before it is answered.
        std::function<void(const ProxyRequest&)> onRequest;
    };

    ConnectProxy();
    explicit ConnectProxy(Options options);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    bool Listening() const { return port_ != 0; }
    int Port() const { return port_; }
    // "http://[userInfo@]127.0.0.1:<port>"
    std::string Url(const std::string& userInfo = std::string()) const;

    std::vector<ProxyRequest> Requests() const;
    size_t Connections() const { return connections_.load(); }
    // Tunnels that were relayed until one side closed.
    size_t TunnelsRelayed() const { return relayed_.load(); }
    bool WaitForTunnels(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // kIntercept: the server name the client asked the interceptor for, whether a
    // handshake with the interceptor ever succeeded, and what came through one.
    std::string InterceptedServerName() const;
    bool InterceptedHandshake() const { return interceptedHandshake_.load(); }
    std::string InterceptedBytes() const;

private:
    void Serve();
    void Handle(SocketHandle client);
    void Relay(SocketHandle client, SocketHandle upstream, const std::string& early);
    void Intercept(SocketHandle client);
    bool Stopping() const { return stop_.load(); }

    Options options_;
    SocketHandle listener_ = kNoSocket;
    int port_ = 0;
    SSL_CTX* interceptContext_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> relayed_{0};
    std::atomic<bool> interceptedHandshake_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ProxyRequest> requests_;
    std::string interceptedName_;
    std::string interceptedBytes_;
    std::pair<std::mutex*, std::string*> nameNote_{&mutex_, &interceptedName_};
    std::vector<std::thread> handlers_;
    std::thread thread_;
};

}  // namespace orqtest
