#include "common/ConnectProxy.h"

#include <openssl/ssl.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace orqtest {

namespace {

#if defined(_WIN32)
using NativeSocket = SOCKET;
using PollEntry = WSAPOLLFD;
const uintptr_t kNoSocket = static_cast<uintptr_t>(INVALID_SOCKET);
void CloseSocket(uintptr_t s) { closesocket(static_cast<SOCKET>(s)); }
int Poll(PollEntry* entries, unsigned count, int ms) { return WSAPoll(entries, count, ms); }
const short kReadable = POLLRDNORM;
const int kSendFlags = 0;
#else
using NativeSocket = int;
using PollEntry = pollfd;
const uintptr_t kNoSocket = static_cast<uintptr_t>(-1);
void CloseSocket(uintptr_t s) { ::close(static_cast<int>(s)); }
int Poll(PollEntry* entries, unsigned count, int ms) { return ::poll(entries, count, ms); }
const short kReadable = POLLIN;
const int kSendFlags = MSG_NOSIGNAL;
#endif

NativeSocket Native(uintptr_t s) { return static_cast<NativeSocket>(s); }

constexpr int kStopCheckMs = 50;
constexpr size_t kHeadLimit = 16 * 1024;

bool SendAll(uintptr_t s, const char* data, size_t length) {
    while (length > 0) {
        const int n = ::send(Native(s), data, static_cast<int>(std::min<size_t>(length, 1 << 20)), kSendFlags);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The value of one header of a request head, empty when it is absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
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
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(target.c_str() + colon + 1);
}

uintptr_t ConnectLoopback(int port) {
    const NativeSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (static_cast<uintptr_t>(s) == kNoSocket) return kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        CloseSocket(static_cast<uintptr_t>(s));
        return kNoSocket;
    }
    return static_cast<uintptr_t>(s);
}

int NoteServerName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto* note = static_cast<std::pair<std::mutex*, std::string*>*>(arg);
    std::lock_guard<std::mutex> guard(*note->first);
    *note->second = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ConnectProxy::ConnectProxy() : ConnectProxy(Options()) {}

ConnectProxy::ConnectProxy(Options options) : options_(std::move(options)), listener_(kNoSocket) {
#if defined(_WIN32)
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    if (options_.mode == Mode::kIntercept) {
        interceptContext_ = SSL_CTX_new(TLS_server_method());
        if (!interceptContext_ ||
            SSL_CTX_use_certificate_chain_file(interceptContext_, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(interceptContext_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
        SSL_CTX_set_tlsext_servername_callback(interceptContext_, &NoteServerName);
        SSL_CTX_set_tlsext_servername_arg(interceptContext_, &nameNote_);
    }
    const NativeSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
    listener_ = static_cast<uintptr_t>(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ == kNoSocket || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::thread& handler : handlers_) handler.join();
    if (listener_ != kNoSocket) CloseSocket(listener_);
    if (interceptContext_) SSL_CTX_free(interceptContext_);
#if defined(_WIN32)
    WSACleanup();
#endif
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
#if !defined(_WIN32)
    // Peers may be gone when the proxy writes; that must not signal the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
    while (!Stopping()) {
        PollEntry entry{Native(listener_), kReadable, 0};
        if (Poll(&entry, 1, kStopCheckMs) <= 0) continue;
        const NativeSocket s = ::accept(Native(listener_), nullptr, nullptr);
        if (static_cast<uintptr_t>(s) == kNoSocket) continue;
        ++connections_;
        const uintptr_t client = static_cast<uintptr_t>(s);
        handlers_.emplace_back([this, client] {
#if !defined(_WIN32)
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
#endif
            Handle(client);
            CloseSocket(client);
        });
    }
}

void ConnectProxy::Handle(uintptr_t client) {
    // The request head, and whatever came after it in the same reads.
    std::string seen;
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos && seen.size() < kHeadLimit && !Stopping()) {
        PollEntry entry{Native(client), kReadable, 0};
        const int ready = Poll(&entry, 1, kStopCheckMs);
        if (ready == 0) continue;
        char buffer[4096];
        const int n = ready > 0 ? ::recv(Native(client), buffer, sizeof(buffer), 0) : -1;
        if (n <= 0) return;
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

    auto answer = [client](const std::string& text) { return SendAll(client, text.data(), text.size()); };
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
    const uintptr_t upstream = ConnectLoopback(TargetPort(request.target));
    if (upstream == kNoSocket) {
        answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (answer("HTTP/1.1 200 Connection established\r\n\r\n")) {
        Relay(client, upstream, seen.substr(headEnd + 4));
    }
    CloseSocket(upstream);
}

void ConnectProxy::Relay(uintptr_t client, uintptr_t upstream, const std::string& early) {
    if (!early.empty() && !SendAll(upstream, early.data(), early.size())) return;
    while (!Stopping()) {
        PollEntry entries[2] = {{Native(client), kReadable, 0}, {Native(upstream), kReadable, 0}};
        const int ready = Poll(entries, 2, kStopCheckMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!entries[i].revents) continue;
            const uintptr_t from = i == 0 ? client : upstream;
            const uintptr_t to = i == 0 ? upstream : client;
            char buffer[16384];
            const int n = ::recv(Native(from), buffer, sizeof(buffer), 0);
            closed = n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n));
        }
        if (closed) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                ++relayed_;
            }
            changed_.notify_all();
            return;
        }
    }
}

void ConnectProxy::Intercept(uintptr_t client) {
    SSL* ssl = SSL_new(interceptContext_);
    if (!ssl) return;
    SSL_set_fd(ssl, static_cast<int>(client));
    if (SSL_accept(ssl) == 1) {
        interceptedHandshake_ = true;
        char buffer[4096];
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n > 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            interceptedBytes_.append(buffer, static_cast<size_t>(n));
        }
    }
    SSL_free(ssl);
}

}  // namespace orqtest
