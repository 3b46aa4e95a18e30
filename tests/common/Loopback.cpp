// Plain TCP on the loopback address, the one socket layer under the tests' raw peers.
#include "common/Loopback.h"

#if defined(_WIN32)
// WIN32_LEAN_AND_MEAN and NOMINMAX come from the build, as for every Windows source.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>

namespace orqtest {

namespace {

#if defined(_WIN32)
using NativeSocket = SOCKET;
using PollEntry = WSAPOLLFD;
const short kPollIn = POLLRDNORM;
const int kSendFlags = 0;
int Poll(PollEntry* entries, unsigned count, int ms) { return WSAPoll(entries, count, ms); }
#else
using NativeSocket = int;
using PollEntry = pollfd;
const short kPollIn = POLLIN;
// A peer that has gone fails the send instead of raising SIGPIPE.
const int kSendFlags = MSG_NOSIGNAL;
int Poll(PollEntry* entries, unsigned count, int ms) { return poll(entries, count, ms); }
#endif

NativeSocket Native(SocketHandle s) { return static_cast<NativeSocket>(s); }

// How often a relay looks whether it is to stop.
constexpr int kStopCheckMs = 50;

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool StartSockets() {
#if defined(_WIN32)
    // The static runs WSAStartup on the first call only, even when threads arrive together, and
    // keeps its result for later calls.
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
    // Lets destructors and failure paths pass a socket that was never opened.
    if (s == kNoSocket) return;
#if defined(_WIN32)
    closesocket(Native(s));
#else
    close(Native(s));
#endif
}

void ShutDownSending(SocketHandle s) {
#if defined(_WIN32)
    shutdown(Native(s), SD_SEND);
#else
    shutdown(Native(s), SHUT_WR);
#endif
}

bool NoDelayIsOn(SocketHandle s) {
    int on = 0;
#if defined(_WIN32)
    int length = sizeof on;
#else
    socklen_t length = sizeof on;
#endif
    return getsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &length) == 0 && on != 0;
}

void CloseWithReset(SocketHandle s) {
    // Lingering switched on with a time of zero makes the close drop unsent data and send a reset.
    linger reset{1, 0};
    setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    CloseSocket(s);
}

SocketHandle ListenLoopback(int& port) {
    if (!StartSockets()) return kNoSocket;
    const SocketHandle s = static_cast<SocketHandle>(socket(AF_INET, SOCK_STREAM, 0));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose, so getsockname has to read the chosen port back.
    // On failure `port` keeps the caller's value.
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
    // A time-out and a failed wait both give kNoSocket; the caller can't tell them apart.
    if (WaitReadable(listener, limitMs) <= 0) return kNoSocket;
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
    // Without this, small writes such as the control line's single bytes could be held back to be
    // joined with later ones.
    int one = 1;
    setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

void BlockPipeSignalOnThisThread() {
#if !defined(_WIN32)
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the calling thread, so each thread that writes must call this itself or
    // inherit it from the thread that started it.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
}

bool SendAll(SocketHandle s, const char* data, size_t length) {
    while (length > 0) {
        // In pieces an int can count, which is what send takes on Windows.
        const int piece = static_cast<int>(std::min<size_t>(length, 1 << 20));
        const int n = static_cast<int>(send(Native(s), data, piece, kSendFlags));
        if (n <= 0) return false;
        // send may take less than it was offered. Of 3,000,000 bytes the first call is offered
        // 1,048,576; if it takes 500,000, the next piece starts at byte 500,000.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendByte(SocketHandle s, char byte) { return s != kNoSocket && SendAll(s, &byte, 1); }

int WaitReadable(SocketHandle s, int limitMs) {
    PollEntry entry{Native(s), kPollIn, 0};
    const int ready = Poll(&entry, 1, limitMs);
    // A hang-up or socket error also counts as ready, though only kPollIn was asked for; the
    // receive that follows reports it.
    return ready > 0 ? 1 : ready;
}

int Receive(SocketHandle s, char* buffer, size_t size) {
    const int n = static_cast<int>(recv(Native(s), buffer, static_cast<int>(size), 0));
    return n < 0 ? -1 : n;
}

int ReceiveWithin(SocketHandle s, char* buffer, size_t size, int limitMs) {
    if (s == kNoSocket) return kClosed;
    const int ready = WaitReadable(s, limitMs);
    if (ready == 0) return kTimedOut;
    const int n = ready > 0 ? Receive(s, buffer, size) : -1;
    // Receive's -1 has the same value as kTimedOut, so zero and errors are turned into kClosed
    // here instead of being passed on.
    return n > 0 ? n : kClosed;
}

int ReceiveByte(SocketHandle s, int limitMs) {
    char byte = 0;
    const int n = ReceiveWithin(s, &byte, 1, limitMs);
    // Going through unsigned char keeps data apart from the negative results: byte 0xFF comes back
    // as 255, where a signed char would give -1, which is kTimedOut.
    return n == 1 ? static_cast<unsigned char>(byte) : n;
}

bool RelayBothWays(SocketHandle a, SocketHandle b, const std::atomic<bool>& stop) {
    while (!stop) {
        PollEntry entries[2] = {{Native(a), kPollIn, 0}, {Native(b), kPollIn, 0}};
        const int ready = Poll(entries, 2, kStopCheckMs);
        if (ready < 0) return false;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            // Tests for any event, not just kPollIn, so that a hang-up reaches the receive below
            // and ends the relay.
            if (!entries[i].revents) continue;
            char buffer[16384];
            const int n = Receive(i == 0 ? a : b, buffer, sizeof buffer);
            if (n <= 0 || !SendAll(i == 0 ? b : a, buffer, static_cast<size_t>(n))) return true;
        }
    }
    return false;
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
    // Started in the body, once every member is initialised, because the thread uses the mutex,
    // the counters and pumps_ at once.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

HandshakeStaller::~HandshakeStaller() {
    // The order matters. stopping_ is set before Release, so a pump woken by it doesn't connect to
    // the backend. The acceptor is joined before the pumps because it adds to pumps_, and the
    // listener is closed last because the acceptor waits on it.
    stopping_ = true;
    Release();
    acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
    CloseSocket(listener_);
}

std::string HandshakeStaller::BaseUrl() const { return "https://localhost:" + std::to_string(port_) + "/"; }

bool HandshakeStaller::WaitHeld(int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // held_ is never lowered, so after the first held connection this stays true, even once that
    // connection was released.
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return held_ > 0; });
}

// A client that leaves while it is held is noticed only after Release, since its pump doesn't read
// the socket before then.
bool HandshakeStaller::WaitHeldEnded(int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return heldEnded_ > 0; });
}

void HandshakeStaller::Release() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under the mutex so that a pump between checking the flag and going to sleep can't
        // miss the wake-up.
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
            // With passFirst 1, the first connection gives 1 > 1 and passes, the second gives 2 >
            // 1 and is held. Connections after Release are still marked as held, but their wait
            // ends at once.
            hold = ++accepted_ > passFirst_;
        }
        // pumps_ needs no lock: only this thread touches it until the destructor has joined it.
        pumps_.emplace_back([this, client, hold] { Pump(client, hold); });
    }
}

void HandshakeStaller::Pump(SocketHandle client, bool hold) {
    if (hold) {
        // Held once the ClientHello is here: the client then waits inside its handshake.
        while (!stopping_ && WaitReadable(client, 50) <= 0) {
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        // Returns at once when Release came earlier; the destructor calls Release too, so no pump
        // is left waiting here.
        changed_.wait(lock, [this] { return released_; });
    }
    const SocketHandle backend = stopping_ ? kNoSocket : ConnectLoopback(backendPort_);
    // The wait above only looked at the socket and read nothing, so the ClientHello is still
    // queued and is the first thing the relay passes on.
    if (backend != kNoSocket) RelayBothWays(client, backend, stopping_);
    CloseSocket(backend);
    CloseSocket(client);
    if (hold) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Counted after both sockets are closed, and also when the backend could not be
            // reached.
            ++heldEnded_;
        }
        changed_.notify_all();
    }
}

}  // namespace orqtest
