// A loopback peer on bare sockets, for what no HTTP server would do: hold a TLS
// handshake open in silence, trickle an answer, drop the connection while the request
// body is still coming. Each accepted connection is handed, in turn, to the test's
// script on the server's own thread; the answers that go wrong on the wire in the
// ways a table of cases names are ready-made scripts (FaultScript).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/Loopback.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace orqtest {

class RawServer;

// One accepted connection. Every wait ends early when the server is being destroyed.
class RawConnection {
public:
    // The TLS handshake as the test PKI's "localhost" server; false when it fails.
    bool AcceptTls();
    // The same as a server that speaks no version past `maxVersion` (TLS1_1_VERSION,
    // ...), at the security level that still allows such versions.
    bool AcceptTlsUpTo(int maxVersion);
    // Reads what is there (waiting for it); the byte count, 0 when the peer closed,
    // -1 on an error or when the server stops.
    int Read(char* buffer, int size);
    // Reads until `marker` has come (e.g. the end of the request head).
    bool ReadUntil(const std::string& marker);
    // Reads the request's head; counted by the server (Requests) when it came whole.
    bool ReadRequestHead();
    bool Write(const std::string& bytes);
    // Waits `limit` or until the server stops; false when it stops.
    bool Pause(std::chrono::milliseconds limit);
    // Waits until the peer hangs up (true) or the server stops (false), reading and
    // dropping whatever else comes.
    bool WaitForHangUp();
    // Sends `bytes` over and over, one byte per `gap`, until a write fails because the
    // peer hung up (true) or the server stops (false).
    bool Trickle(const std::string& bytes, std::chrono::milliseconds gap);
    // Writes `start`, then `piece` over and over (up to kEndlessCap bytes), then `end`;
    // true when a write failed because the peer hung up (counted as a hang-up).
    bool WriteEndless(const std::string& start, const std::string& piece, const std::string& end = "");
    // The TLS stream's clean end (close_notify); the connection stays open.
    void EndTls();
    // Closes at once with a reset, whatever the peer sent.
    void CloseWithReset();
    // Closes at once: the end of the stream goes out first, and with unread data
    // left the kernel then answers the peer with a reset (as a service that gives up
    // on a request mid-body does).
    void Close();

private:
    friend class RawServer;
    RawConnection(RawServer& server, SocketHandle socket) : server_(server), socket_(socket) {}
    bool WaitReadable();

    RawServer& server_;
    SocketHandle socket_;
    SSL* ssl_ = nullptr;
    std::string pending_;  // read past a marker, for the next read
};

class RawServer {
public:
    using Script = std::function<void(RawConnection&)>;

    explicit RawServer(Script script);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int Port() const { return port_; }
    // "<scheme>://localhost:<port><path>"
    std::string Url(const std::string& scheme, const std::string& path) const;
    size_t Connections() const { return connections_.load(); }
    // Connections whose request head a script read whole (RawConnection::ReadRequestHead).
    size_t Requests() const { return requests_.load(); }
    // Scripts that saw the peer hang up (RawConnection::WaitForHangUp true).
    size_t HangUps() const { return hangUps_.load(); }
    bool WaitForHangUps(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    friend class RawConnection;
    void Serve();
    bool Stopping() const { return stop_.load(); }
    void NoteHangUp();

    Script script_;
    int port_ = 0;  // before listener_, which sets it
    SocketHandle listener_;
    SSL_CTX* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> hangUps_{0};
    std::atomic<size_t> requests_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
};

// Where an endless answer ends after all: far past the body limit, so a client that
// holds everything it is sent shows up as a whole answer.
constexpr size_t kEndlessCap = 64u << 20;

// Answers that go wrong on the wire. Each script makes the TLS handshake as the test
// PKI's "localhost" server, reads the request's head, then misbehaves so; a client
// that hangs up on an endless answer counts as a hang-up of the server.
enum class WireFault {
    kCloseInChunk,       // chunked body, connection dropped inside a chunk (no close_notify)
    kShortContentLength, // Content-Length larger than the bytes sent, then a clean TLS close
    kNeverAnswer,        // reads the request and keeps the connection open in silence
    kResetInHandshake,   // reads the ClientHello, then resets the TCP connection
    kTrickle,            // a 7-byte body, one byte a second: longer than one read timeout in all
    kEndlessChunked,     // chunked body that goes on (up to kEndlessCap) while the client reads
    kHugeContentLength,  // Content-Length of 1 TiB, then silence
    kLongStatusLine,     // a whole status line of 100000 bytes, then a valid rest
    kEndlessStatusLine,  // a status line that goes on (up to kEndlessCap)
    kEndlessHeaderLine,  // one header line that goes on
    kEndlessShortHeaders,  // "a:b" lines that go on
    kEndlessLfHeaders,   // lines ending in a bare LF, which the HTTP library skips, that go on
    kEndlessChunkLine,   // a chunk-size line that goes on
    kHeadAtItsBounds,    // the longest status line, the most header lines and chunk lines of
                         // the longest length still read
};

RawServer::Script FaultScript(WireFault fault);

}  // namespace orqtest
