// A loopback peer on bare sockets, for what no HTTP server would do: hold a TLS
// handshake open in silence, trickle an answer, drop the connection while the request
// body is still coming. Each accepted connection is handed, in turn, to the test's
// script on the server's own thread.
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
    bool Write(const std::string& bytes);
    // Waits `limit` or until the server stops; false when it stops.
    bool Pause(std::chrono::milliseconds limit);
    // Waits until the peer hangs up (true) or the server stops (false), reading and
    // dropping whatever else comes.
    bool WaitForHangUp();
    // Sends `bytes` over and over, one byte per `gap`, until a write fails because the
    // peer hung up (true) or the server stops (false).
    bool Trickle(const std::string& bytes, std::chrono::milliseconds gap);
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
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace orqtest
