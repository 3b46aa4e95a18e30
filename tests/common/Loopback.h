// Plain TCP on the loopback address for tests that need more than an HTTP server: a
// control line between a test and a host program it starts, and a front that holds
// TLS handshakes on their way to a TlsServer. Built into the test programs and into
// the host programs, which link nothing else of the test support.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orqtest {

#if defined(_WIN32)
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif
extern const SocketHandle kNoSocket;

// Starts the socket layer where the system needs that (once per process).
bool StartSockets();
void CloseSocket(SocketHandle s);
// Listens on 127.0.0.1 at a port the system picks; kNoSocket on failure.
SocketHandle ListenLoopback(int& port);
// Waits at most `limitMs` for a connection.
SocketHandle AcceptWithin(SocketHandle listener, int limitMs);
SocketHandle ConnectLoopback(int port);
bool SendByte(SocketHandle s, char byte);
// The next byte; kTimedOut when none came within `limitMs`, kClosed when the peer
// closed the line (or it broke), e.g. because the peer's process ended.
constexpr int kTimedOut = -1;
constexpr int kClosed = -2;
int ReceiveByte(SocketHandle s, int limitMs);

// One end of a line of single-byte messages between a test and a program it started.
// The test listens, the program connects with the port it was given.
class ControlLine {
public:
    ControlLine();
    ~ControlLine();
    ControlLine(const ControlLine&) = delete;
    ControlLine& operator=(const ControlLine&) = delete;
    int Port() const { return port_; }
    bool Accept(int limitMs);
    bool Send(char byte) { return SendByte(peer_, byte); }
    int Receive(int limitMs) { return ReceiveByte(peer_, limitMs); }

private:
    int port_ = 0;  // before listener_, which sets it
    SocketHandle listener_;
    SocketHandle peer_;
};

// A TCP front for a TlsServer. The first `passFirst` connections go straight through;
// later ones are accepted and then held, their ClientHello unanswered, until Release, so
// the client sits inside its handshake for as long as the test wants.
class HandshakeStaller {
public:
    HandshakeStaller(int backendPort, int passFirst);
    ~HandshakeStaller();
    HandshakeStaller(const HandshakeStaller&) = delete;
    HandshakeStaller& operator=(const HandshakeStaller&) = delete;

    // "https://localhost:<port>/"
    std::string BaseUrl() const;
    // True once a connection is held with its ClientHello sent, false when none is
    // within `limitMs`.
    bool WaitHeld(int limitMs);
    // Lets every held and every later connection through.
    void Release();
    // True once a connection that was held has ended (either side closed it), false
    // when none did within `limitMs`.
    bool WaitHeldEnded(int limitMs);

private:
    void AcceptLoop();
    void Pump(SocketHandle client, bool hold);

    int backendPort_;
    int passFirst_;
    int port_ = 0;  // before listener_, which sets it
    SocketHandle listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int accepted_ = 0;
    int held_ = 0;
    int heldEnded_ = 0;
    bool released_ = false;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

}  // namespace orqtest
