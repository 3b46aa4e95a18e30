// Plain TCP on the loopback address for tests that need more than an HTTP server: the
// one socket layer under every raw peer of the tests (RawServer, ConnectProxy, the
// wire-fault server), a control line between a test and a host program it starts, and
// a front that holds TLS handshakes on their way to a TlsServer. Built into the test
// programs and into the host programs, which link nothing else of the test support.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orqtest {

// A socket as the system's own handle, widened to one type on both platforms (an
// int descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = uintptr_t;
constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// Starts the socket layer where the system needs that (once per process).
bool StartSockets();
void CloseSocket(SocketHandle s);
// Ends sending: the peer reads the end of the stream, and this side can still read.
void ShutDownSending(SocketHandle s);
// Closes with a reset instead of the end of the stream.
void CloseWithReset(SocketHandle s);
// Whether the socket sends without Nagle's algorithm (TCP_NODELAY); false when the
// option cannot be read.
bool NoDelayIsOn(SocketHandle s);
// Listens on 127.0.0.1 at a port the system picks; kNoSocket on failure.
SocketHandle ListenLoopback(int& port);
// Waits at most `limitMs` for a connection.
SocketHandle AcceptWithin(SocketHandle listener, int limitMs);
SocketHandle ConnectLoopback(int port);

// Makes a write on this thread to a peer that has gone fail instead of raising SIGPIPE,
// which would end the process: for server threads that write through OpenSSL, which
// sends without MSG_NOSIGNAL. Nothing to do on Windows.
void BlockPipeSignalOnThisThread();

// Sends every byte (false when the peer is gone or the line broke).
bool SendAll(SocketHandle s, const char* data, size_t length);
inline bool SendAll(SocketHandle s, const std::string& bytes) { return SendAll(s, bytes.data(), bytes.size()); }
bool SendByte(SocketHandle s, char byte);

// 1 when `s` has something to read within `limitMs` (or the peer closed, which the
// next receive tells), 0 when the time ran out, -1 on an error.
int WaitReadable(SocketHandle s, int limitMs);
// One receive as the system does it: the byte count, 0 when the peer closed, -1 on an
// error.
int Receive(SocketHandle s, char* buffer, size_t size);
// What ReceiveWithin and ReceiveByte give when no byte came: kTimedOut when none came
// within `limitMs`, kClosed when the peer closed the line (or it broke), e.g. because
// the peer's process ended.
constexpr int kTimedOut = -1;
constexpr int kClosed = -2;
// Waits at most `limitMs`, then receives: the byte count, kTimedOut or kClosed.
int ReceiveWithin(SocketHandle s, char* buffer, size_t size, int limitMs);
// The next byte, kTimedOut or kClosed.
int ReceiveByte(SocketHandle s, int limitMs);

// Copies what comes on either socket to the other until one side closes or breaks
// (true), or until `stop` is set or waiting fails (false). `stop` is looked at every
// 50 ms.
bool RelayBothWays(SocketHandle a, SocketHandle b, const std::atomic<bool>& stop);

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
