// The loopback CONNECT proxy of the tests, recording every request head it gets.
#include "common/ConnectProxy.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>

#include "common/ServerContext.h"

namespace orqtest {

namespace {

// Longest single wait for a connection or for head bytes before stop_ is looked at again.
constexpr int kStopCheckMs = 50;
// Checked between reads of up to 4096 bytes, so a head may run past it by at most 4095.
constexpr size_t kHeadLimit = 16 * 1024;

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The value of one header of a request head, empty when it is absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
    // The colon is part of the match, so a longer header name with the same start does not count.
    // The walk starts at the first line break, which skips the request line, and stops at the
    // blank line that ends the head. The first match wins.
    const std::string wanted = Lower(name) + ":";
    size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const size_t start = line + 2;
        const size_t end = head.find("\r\n", start);
        const std::string text = head.substr(start, end - start);
        if (Lower(text.substr(0, wanted.size())) == wanted) {
            const size_t value = text.find_first_not_of(" \t", wanted.size());
            return value == std::string::npos ? std::string() : text.substr(value);
        }
        line = end;
    }
    return std::string();
}

int TargetPort(const std::string& target) {
    // The last colon counts, so "service.test:8443" and "[::1]:8443" both give 8443; a target
    // without a colon gives 0.
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(target.c_str() + colon + 1);
}

// OpenSSL calls this during the handshake, with nameNote_ as arg: the mutex to take and the string
// to fill. Each handshake overwrites the name of the one before, with an empty name if the client
// sent none. Returning OK lets the handshake go on whatever the name is.
int NoteServerName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto* note = static_cast<std::pair<std::mutex*, std::string*>*>(arg);
    std::lock_guard<std::mutex> guard(*note->first);
    *note->second = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ConnectProxy::ConnectProxy() : ConnectProxy(Options()) {}

ConnectProxy::ConnectProxy(Options options) : options_(std::move(options)) {
    if (options_.mode == Mode::kIntercept) {
        interceptContext_ = NewServerContext(options_.certFile, options_.keyFile);
        // port_ is still 0 here, so Listening() reports the failure and no thread is started.
        if (!interceptContext_) return;
        SSL_CTX_set_tlsext_servername_callback(interceptContext_, &NoteServerName);
        SSL_CTX_set_tlsext_servername_arg(interceptContext_, &nameNote_);
    }
    int port = 0;
    listener_ = ListenLoopback(port);
    if (listener_ == kNoSocket) return;
    port_ = port;
    // Comes last, because the new thread uses the listener and the context at once.
    thread_ = std::thread([this] { Serve(); });
}

ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // The accepting thread goes first: it alone adds to handlers_, so the vector can be walked
    // without a lock afterwards. The listener and the context are released only when no thread can
    // use them any more.
    if (thread_.joinable()) thread_.join();
    for (std::thread& handler : handlers_) handler.join();
    CloseSocket(listener_);
    if (interceptContext_) SSL_CTX_free(interceptContext_);
}

std::string ConnectProxy::Url(const std::string& userInfo) const {
    return "http://" + (userInfo.empty() ? std::string() : userInfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxyRequest> ConnectProxy::Requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool ConnectProxy::WaitForTunnels(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return relayed_.load() >= count; });
}

std::string ConnectProxy::InterceptedServerName() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return interceptedName_;
}

std::string ConnectProxy::InterceptedBytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return interceptedBytes_;
}

void ConnectProxy::Serve() {
    // Peers may be gone when the proxy writes; that must not signal the process.
    BlockPipeSignalOnThisThread();
    while (!Stopping()) {
        const SocketHandle client = AcceptWithin(listener_, kStopCheckMs);
        if (client == kNoSocket) continue;
        ++connections_;
        handlers_.emplace_back([this, client] {
            BlockPipeSignalOnThisThread();
            Handle(client);
            CloseSocket(client);
        });
    }
}

void ConnectProxy::Handle(SocketHandle client) {
    // The request head, and whatever came after it in the same reads.
    std::string seen;
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos && seen.size() < kHeadLimit && !Stopping()) {
        char buffer[4096];
        const int n = ReceiveWithin(client, buffer, sizeof(buffer), kStopCheckMs);
        if (n == kTimedOut) continue;
        if (n == kClosed) return;
        seen.append(buffer, static_cast<size_t>(n));
        headEnd = seen.find("\r\n\r\n");
    }
    if (headEnd == std::string::npos) return;
    ProxyRequest request;
    request.head = seen.substr(0, headEnd + 4);
    const std::string requestLine = request.head.substr(0, request.head.find("\r\n"));
    const size_t space = requestLine.find(' ');
    request.method = requestLine.substr(0, space);
    if (space != std::string::npos) {
        request.target = requestLine.substr(space + 1, requestLine.find(' ', space + 1) - space - 1);
    }
    request.proxyAuthorization = HeaderValue(request.head, "Proxy-Authorization");
    if (options_.onRequest) options_.onRequest(request);
    size_t order = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        order = requests_.size();
    }
    changed_.notify_all();

    auto answer = [client](const std::string& text) { return SendAll(client, text); };
    if (request.method != "CONNECT") {
        answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!options_.requiredAuthorization.empty() && request.proxyAuthorization != options_.requiredAuthorization) {
        answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    switch (order <= options_.refuseFirst ? Mode::kRefuse : options_.mode) {
        case Mode::kRefuse:
            answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        case Mode::kHangUp:
            return;
        case Mode::kIntercept:
            if (answer("HTTP/1.1 200 Connection established\r\n\r\n")) Intercept(client);
            return;
        case Mode::kTunnel:
            break;
    }
    const SocketHandle upstream = ConnectLoopback(TargetPort(request.target));
    if (upstream == kNoSocket) {
        answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (answer(options_.tunnelAnswer)) {
        Relay(client, upstream, seen.substr(headEnd + 4));
    }
    CloseSocket(upstream);
}

void ConnectProxy::Relay(SocketHandle client, SocketHandle upstream, const std::string& early) {
    // Must go before the relay starts, or the upstream would get the client's bytes out of order.
    if (!early.empty() && !SendAll(upstream, early)) return;
    if (!RelayBothWays(client, upstream, stop_)) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Raised under mutex_ although it is atomic: otherwise WaitForTunnels could check the
        // count, miss this notification and sleep on until its limit.
        ++relayed_;
    }
    changed_.notify_all();
}

void ConnectProxy::Intercept(SocketHandle client) {
    SSL* ssl = SSL_new(interceptContext_);
    if (!ssl) return;
    SSL_set_fd(ssl, static_cast<int>(client));
    if (SSL_accept(ssl) == 1) {
        interceptedHandshake_ = true;
        char buffer[4096];
        // A single read of at most 4096 bytes is kept, and nothing is sent back. Bytes from
        // several connections add up in interceptedBytes_.
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n > 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            interceptedBytes_.append(buffer, static_cast<size_t>(n));
        }
    }
    // SSL_set_fd leaves the socket with its owner, so the thread in Serve still closes it.
    SSL_free(ssl);
}

}  // namespace orqtest
