// A loopback peer on bare sockets, for what no HTTP server would do.
#include "common/RawServer.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/AnswerHeads.h"
#include "common/Fixtures.h"
#include "common/ServerContext.h"

namespace orqtest {

namespace {

// How often a wait looks whether the server is being destroyed.
constexpr int kStopCheckMs = 50;

}  // namespace

// ---- Connection ---------------------------------------------------------------------

bool RawConnection::WaitReadable() {
    // Bytes that OpenSSL has already taken off the socket no longer make it readable, so waiting
    // on the socket alone could stall while data is at hand.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    // Waiting in slices of kStopCheckMs lets a silent peer hold the thread no longer than about 50
    // ms once stop_ is set.
    while (!server_.Stopping()) {
        const int ready = orqtest::WaitReadable(socket_, kStopCheckMs);
        if (ready > 0) return true;
        if (ready < 0) return false;
    }
    return false;
}

bool RawConnection::AcceptTls() {
    ssl_ = SSL_new(server_.context_);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, static_cast<int>(socket_));
    // The client speaks first; waiting for it here keeps a stopping server from
    // hanging in the handshake.
    return WaitReadable() && SSL_accept(ssl_) == 1;
}

bool RawConnection::AcceptTlsUpTo(int maxVersion) {
    ssl_ = SSL_new(server_.context_);
    if (!ssl_) return false;
    // OpenSSL 3 allows TLS 1.0 and 1.1 only at security level 0.
    SSL_set_security_level(ssl_, 0);
    // These settings apply to this connection's ssl_ alone; the context shared by the server's
    // connections keeps its own.
    if (SSL_set_cipher_list(ssl_, "DEFAULT:@SECLEVEL=0") != 1 || SSL_set_min_proto_version(ssl_, TLS1_VERSION) != 1 ||
        SSL_set_max_proto_version(ssl_, maxVersion) != 1) {
        return false;
    }
    SSL_set_fd(ssl_, static_cast<int>(socket_));
    return WaitReadable() && SSL_accept(ssl_) == 1;
}

int RawConnection::Read(char* buffer, int size) {
    // Bytes left over by ReadUntil come first, without touching the socket: with "abc" pending and
    // a size of 2, this call gives "ab" and the next one "c".
    if (!pending_.empty()) {
        const int n = std::min(size, static_cast<int>(pending_.size()));
        std::copy(pending_.begin(), pending_.begin() + n, buffer);
        pending_.erase(0, static_cast<size_t>(n));
        return n;
    }
    if (!WaitReadable()) return -1;
    const int n = ssl_ ? SSL_read(ssl_, buffer, size) : Receive(socket_, buffer, static_cast<size_t>(size));
    if (n > 0) return n;
    // SSL_read signals the end with a result of zero or less, so a close_notify from the peer has
    // to be told apart here to be reported as 0.
    if (ssl_ && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
    return n == 0 ? 0 : -1;
}

bool RawConnection::ReadUntil(const std::string& marker) {
    // Everything read is gathered here, so a marker split over two reads is still found. When the
    // stream ends first, what was gathered is dropped.
    std::string seen;
    char buffer[4096];
    for (;;) {
        const size_t at = seen.find(marker);
        if (at != std::string::npos) {
            // What follows the marker, such as the start of a request body that came along with
            // the head, is kept for the next Read.
            pending_ = seen.substr(at + marker.size());
            return true;
        }
        const int n = Read(buffer, sizeof(buffer));
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
}

bool RawConnection::ReadRequestHead() {
    if (!ReadUntil("\r\n\r\n")) return false;
    ++server_.requests_;
    return true;
}

bool RawConnection::Write(const std::string& bytes) {
    // SSL_write cannot report a zero-length write as a success, and WriteEndless passes an empty
    // `end` by default.
    if (bytes.empty()) return true;
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return SendAll(socket_, bytes);
}

bool RawConnection::Pause(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // wait_for gives the predicate's final value, so running out the whole limit yields false
    // there and true here.
    return !server_.changed_.wait_for(lock, limit, [this] { return server_.Stopping(); });
}

bool RawConnection::WaitForHangUp() {
    char buffer[4096];
    for (;;) {
        const int n = Read(buffer, sizeof(buffer));
        if (n > 0) continue;
        // Read gives -1 both for a broken line and for a stopping server; only the flag tells them
        // apart, and a stop must not count as a hang-up.
        if (server_.Stopping()) return false;
        // The end of the stream, or a reset: either way the peer is gone.
        server_.NoteHangUp();
        return true;
    }
}

bool RawConnection::Trickle(const std::string& bytes, std::chrono::milliseconds gap) {
    // The index wraps round, so "ab" goes out as a, b, a, b and so on; `bytes` must therefore hold
    // at least one byte. The pause comes before every byte, the first included.
    for (size_t i = 0;; i = (i + 1) % bytes.size()) {
        if (!Pause(gap)) return false;
        if (!Write(bytes.substr(i, 1))) break;
    }
    server_.NoteHangUp();
    return true;
}

bool RawConnection::WriteEndless(const std::string& start, const std::string& piece, const std::string& end) {
    bool open = Write(start);
    // Only the pieces count towards the cap, not `start`: with pieces of 65536 bytes the loop ends
    // after 1024 of them. An empty piece would never advance the count.
    for (size_t sent = 0; open && sent < kEndlessCap; sent += piece.size()) {
        open = Write(piece);
    }
    // Getting `end` out as well means that the peer took the whole answer, which is not a hang-up.
    if (open && Write(end)) return false;
    server_.NoteHangUp();
    return true;
}

void RawConnection::EndTls() {
    // This sends close_notify without waiting for the peer's own.
    if (ssl_) SSL_shutdown(ssl_);
}

void RawConnection::CloseWithReset() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (socket_ != kNoSocket) {
        orqtest::CloseWithReset(socket_);
        // Serve calls Close after every script; clearing the handle makes that call do nothing
        // here.
        socket_ = kNoSocket;
    }
}

void RawConnection::Close() {
    // SSL_free sends no close_notify, so unless the script called EndTls, a TLS peer sees its
    // stream cut off.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (socket_ != kNoSocket) {
        ShutDownSending(socket_);
        CloseSocket(socket_);
        socket_ = kNoSocket;
    }
}

// ---- Server -------------------------------------------------------------------------

RawServer::RawServer(Script script) : script_(std::move(script)), listener_(ListenLoopback(port_)) {
    if (listener_ == kNoSocket) {
        ADD_FAILURE() << "cannot listen on loopback";
        return;
    }
    context_ = NewServerContext(TestPki().serverCert, TestPki().serverKey);
    if (!context_) {
        ADD_FAILURE() << "cannot load the test server certificate";
        return;
    }
    // The thread starts last because Serve and the scripts use the listener and the context. After
    // an early return above there is no thread, which the destructor allows for.
    thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
    {
        // Pause checks the flag and goes to sleep under this mutex. Setting it without the lock
        // could let the notification fall between the two, and a pause of an hour would then run
        // its full length.
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // The thread uses the listener and the context until it ends, so both are released only after
    // the join.
    if (thread_.joinable()) thread_.join();
    CloseSocket(listener_);
    if (context_) SSL_CTX_free(context_);
}

std::string RawServer::Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://localhost:" + std::to_string(port_) + path;
}

void RawServer::NoteHangUp() {
    {
        // The counter is atomic, yet it changes under the lock so that WaitForHangUps cannot miss
        // the change between its check and its sleep.
        std::lock_guard<std::mutex> guard(mutex_);
        ++hangUps_;
    }
    changed_.notify_all();
}

bool RawServer::WaitForHangUps(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return hangUps_.load() >= count; });
}

void RawServer::Serve() {
    // The scripts write to peers that may be gone; that must not signal the test.
    BlockPipeSignalOnThisThread();
    while (!Stopping()) {
        const SocketHandle s = AcceptWithin(listener_, kStopCheckMs);
        if (s == kNoSocket) continue;
        ++connections_;
        // Connections are served one at a time: the next is accepted only when this script has
        // returned.
        RawConnection connection(*this, s);
        script_(connection);
        connection.Close();
    }
}

// ---- Faults -------------------------------------------------------------------------

namespace {

// What the server does once the request's head has come.
void Misbehave(RawConnection& c, WireFault fault) {
    // The blank line is left out, so that each case can add its own framing header first.
    const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    switch (fault) {
        case WireFault::kCloseInChunk:
            // The chunk size is hexadecimal: 40 announces 64 bytes, of which 36 follow.
            c.Write(json + "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"code\":200,\"success\":true,\"result\":");
            return;  // the socket closes without close_notify
        case WireFault::kShortContentLength:
            c.Write(json + "Content-Length: 4096\r\n\r\n{\"code\":200,\"success\":true}");
            break;
        case WireFault::kNeverAnswer:
            c.Pause(std::chrono::hours(1));  // until the server stops
            return;
        case WireFault::kTrickle:
            c.Write(json + "Content-Length: 7\r\n\r\n");
            for (char b : std::string("{\"a\":1}")) {
                if (!c.Pause(std::chrono::seconds(1))) return;
                c.Write(std::string(1, b));
            }
            break;
        case WireFault::kEndlessChunked:
            // The first chunk is 10 hex, or 16 bytes: 11 of JSON and 5 spaces. Spaces fill the
            // later chunks and the last one closes the brace, so a client that reads to the end
            // holds valid JSON.
            c.WriteEndless(json + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"code\":200     \r\n",
                           "10000\r\n" + std::string(0x10000, ' ') + "\r\n", "1\r\n}\r\n0\r\n\r\n");
            break;
        case WireFault::kHugeContentLength:
            c.Write(json + "Content-Length: 1099511627776\r\n\r\n{");
            c.Pause(std::chrono::hours(1));
            return;
        case WireFault::kLongStatusLine:
            c.Write("HTTP/1.1 200 " + std::string(100000, 'x') + "\r\nContent-Length: 2\r\n\r\n{}");
            break;
        case WireFault::kEndlessStatusLine:
            c.WriteEndless("HTTP/1.1 200 ", std::string(0x10000, 'x'));
            break;
        case WireFault::kEndlessHeaderLine:
            c.WriteEndless("HTTP/1.1 200 OK\r\nX-Long: ", std::string(0x10000, 'x'));
            break;
        case WireFault::kEndlessShortHeaders: {
            // Whole lines of 5 bytes are added until 65536 is reached: 13108 lines, 65540 bytes.
            std::string lines;
            while (lines.size() < 0x10000) lines += "a:b\r\n";
            c.WriteEndless("HTTP/1.1 200 OK\r\n", lines);
            break;
        }
        case WireFault::kEndlessLfHeaders: {
            std::string lines;
            while (lines.size() < 0x10000) lines += "a:b\n";
            c.WriteEndless("HTTP/1.1 200 OK\n", lines);
            break;
        }
        case WireFault::kEndlessChunkLine:
            // The size line starts with 1 and goes on in zeros; no line end is ever sent.
            c.WriteEndless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", std::string(0x10000, '0'));
            break;
        case WireFault::kHeadAtItsBounds:
            c.Write(HeadAtItsBounds());
            break;
        // FaultScript deals with this fault before any handshake and does not call Misbehave for
        // it.
        case WireFault::kResetInHandshake:
            return;
    }
    // Cases that break end the TLS stream with close_notify; those that return leave it out.
    c.EndTls();
}

}  // namespace

RawServer::Script FaultScript(WireFault fault) {
    return [fault](RawConnection& c) {
        // This has to come before AcceptTls: with no ssl_ yet, Read takes raw bytes of the
        // ClientHello, so the reset falls after the client has begun its handshake.
        if (fault == WireFault::kResetInHandshake) {
            char hello[64];
            (void)c.Read(hello, sizeof(hello));
            c.CloseWithReset();
            return;
        }
        if (c.AcceptTls() && c.ReadRequestHead()) Misbehave(c, fault);
    };
}

}  // namespace orqtest
