#include "common/Loopback.h"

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
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>

namespace orqtest {

#if defined(_WIN32)
const SocketHandle kNoSocket = static_cast<SocketHandle>(INVALID_SOCKET);
#else
const SocketHandle kNoSocket = -1;
#endif

namespace {

#if defined(_WIN32)
SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }
#else
int Native(SocketHandle s) { return s; }
#endif

// Readable within `limitMs` (or the peer closed); false when the time ran out.
bool Readable(SocketHandle s, int limitMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Native(s), &set);
    timeval limit{limitMs / 1000, (limitMs % 1000) * 1000};
    return select(static_cast<int>(Native(s)) + 1, &set, nullptr, nullptr, &limit) > 0;
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool SendAll(SocketHandle s, const char* data, size_t length) {
    while (length > 0) {
#if defined(_WIN32)
        const int n = send(Native(s), data, static_cast<int>(length), 0);
#else
        const ssize_t n = send(Native(s), data, length, MSG_NOSIGNAL);
#endif
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool StartSockets() {
#if defined(_WIN32)
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

void CloseSocket(SocketHandle s) {
    if (s == kNoSocket) return;
#if defined(_WIN32)
    closesocket(Native(s));
#else
    close(s);
#endif
}

SocketHandle ListenLoopback(int& port) {
    if (!StartSockets()) return kNoSocket;
    const SocketHandle s = static_cast<SocketHandle>(socket(AF_INET, SOCK_STREAM, 0));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (bind(Native(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(Native(s), 16) != 0 ||
        getsockname(Native(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CloseSocket(s);
        return kNoSocket;
    }
    port = ntohs(address.sin_port);
    return s;
}

SocketHandle AcceptWithin(SocketHandle listener, int limitMs) {
    if (!Readable(listener, limitMs)) return kNoSocket;
    return static_cast<SocketHandle>(accept(Native(listener), nullptr, nullptr));
}

SocketHandle ConnectLoopback(int port) {
    if (!StartSockets()) return kNoSocket;
    const SocketHandle s = static_cast<SocketHandle>(socket(AF_INET, SOCK_STREAM, 0));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(Native(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        CloseSocket(s);
        return kNoSocket;
    }
    int one = 1;
    setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

bool SendByte(SocketHandle s, char byte) { return s != kNoSocket && SendAll(s, &byte, 1); }

int ReceiveByte(SocketHandle s, int limitMs) {
    if (s == kNoSocket) return kClosed;
    if (!Readable(s, limitMs)) return kTimedOut;
    char byte = 0;
    return recv(Native(s), &byte, 1, 0) == 1 ? static_cast<unsigned char>(byte) : kClosed;
}

// ---- ControlLine ------------------------------------------------------------------

ControlLine::ControlLine() : listener_(ListenLoopback(port_)), peer_(kNoSocket) {}

ControlLine::~ControlLine() {
    CloseSocket(peer_);
    CloseSocket(listener_);
}

bool ControlLine::Accept(int limitMs) {
    peer_ = AcceptWithin(listener_, limitMs);
    return peer_ != kNoSocket;
}

// ---- HandshakeStaller --------------------------------------------------------------

HandshakeStaller::HandshakeStaller(int backendPort, int passFirst)
    : backendPort_(backendPort), passFirst_(passFirst), listener_(ListenLoopback(port_)) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

HandshakeStaller::~HandshakeStaller() {
    stopping_ = true;
    Release();
    acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
    CloseSocket(listener_);
}

std::string HandshakeStaller::BaseUrl() const { return "https://localhost:" + std::to_string(port_) + "/"; }

bool HandshakeStaller::WaitHeld(int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return held_ > 0; });
}

bool HandshakeStaller::WaitHeldEnded(int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return heldEnded_ > 0; });
}

void HandshakeStaller::Release() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void HandshakeStaller::AcceptLoop() {
    while (!stopping_) {
        const SocketHandle client = AcceptWithin(listener_, 50);
        if (client == kNoSocket) continue;
        bool hold = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            hold = ++accepted_ > passFirst_;
        }
        pumps_.emplace_back([this, client, hold] { Pump(client, hold); });
    }
}

void HandshakeStaller::Pump(SocketHandle client, bool hold) {
    if (hold) {
        // Held once the ClientHello is here: the client then waits inside its handshake.
        while (!stopping_ && !Readable(client, 50)) {
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    const SocketHandle backend = stopping_ ? kNoSocket : ConnectLoopback(backendPort_);
    // Both directions through one thread: whichever side has bytes goes next, until
    // one side closes or the staller stops.
    while (backend != kNoSocket && !stopping_) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(Native(client), &set);
        FD_SET(Native(backend), &set);
        timeval limit{0, 50 * 1000};
        const int maxFd = static_cast<int>(Native(client) > Native(backend) ? Native(client) : Native(backend));
        const int ready = select(maxFd + 1, &set, nullptr, nullptr, &limit);
        if (ready < 0) break;
        if (ready == 0) continue;
        char buffer[16384];
        const SocketHandle from = FD_ISSET(Native(client), &set) ? client : backend;
        const SocketHandle to = from == client ? backend : client;
        const int n = static_cast<int>(recv(Native(from), buffer, sizeof buffer, 0));
        if (n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n))) break;
    }
    CloseSocket(backend);
    CloseSocket(client);
    if (hold) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++heldEnded_;
        }
        changed_.notify_all();
    }
}

}  // namespace orqtest
