// The HTTP library makes some of its objects (the pattern it reads status lines with)
// at their first use, and the C++ run time destroys such objects at exit in the reverse
// order of their making. Made by the first exchange, they would go before the global
// objects of the host, whose destructor may still release the manager and so send the
// queued events. So the module reads one canned answer while it is being loaded, and
// registers the exit handler of the exchanges right after: a host linked to the module
// has the module initialised before its own globals, so both outlive those globals'
// destructors. A host that loads the module later, after its globals were made, still
// sees the exchanges closed before its global destructors run.
//
// The exchange goes over a local socket pair and an answer in memory: no name lookup,
// no network, no file, no thread. Where the platform has no such pair, nothing happens
// here: the first answered exchange registers the handler, as before.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "support/platform/Platform.h"
#include "transport/ExchangeGate.h"
#include "transport/HttpLibrarySeam.h"

namespace ORQM {

namespace {

const char kCannedAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// The answer as the library reads it; what the library writes is dropped.
class CannedStream final : public httplib::Stream {
public:
    explicit CannedStream(socket_t socket) : socket_(socket) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, sizeof kCannedAnswer - 1 - offset_);
        std::memcpy(ptr, kCannedAnswer + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string&, int&) const override {}
    void get_local_ip_and_port(std::string&, int&) const override {}
    socket_t socket() const override { return socket_; }

private:
    socket_t socket_;
    size_t offset_ = 0;
};

// Hands the library one end of the pair to own (it closes it with the exchange) and
// keeps the other, so the library's checks on its socket meet a real, open one.
class CannedClient final : public HookedClient<httplib::ClientImpl> {
public:
    CannedClient(socket_t ownEnd, socket_t keptEnd)
        : HookedClient<httplib::ClientImpl>("localhost", 80), ownEnd_(ownEnd), keptEnd_(keptEnd) {}
    ~CannedClient() override {
        if (ownEnd_ != INVALID_SOCKET) {
            CloseLibrarySocket(ownEnd_);  // never handed over
        }
        CloseLibrarySocket(keptEnd_);
    }
    CannedClient(const CannedClient&) = delete;
    CannedClient& operator=(const CannedClient&) = delete;

private:
    bool Connect(socket_t& made, httplib::Error& error) override {
        if (ownEnd_ == INVALID_SOCKET) {
            error = httplib::Error::Connection;  // one exchange only
            return false;
        }
        made = ownEnd_;
        ownEnd_ = INVALID_SOCKET;
        return true;
    }
    bool ReadThrough(httplib::Stream& socket, const std::function<bool(httplib::Stream&)>& callback) override {
        CannedStream stream(socket.socket());
        return callback(stream);
    }

    socket_t ownEnd_;
    socket_t keptEnd_;
};

bool ReadCannedAnswer() {
    uintptr_t ends[2];
    if (!ZelLib::platform::MakeLocalSocketPair(ends)) {
        return false;
    }
    CannedClient client(static_cast<socket_t>(ends[0]), static_cast<socket_t>(ends[1]));
    const httplib::Result result = client.Get("/");
    return result && result->status == 200;
}

bool WarmUpAtLoad() {
    try {
        if (ReadCannedAnswer()) {
            CloseExchangesAtExit();
            return true;
        }
    } catch (...) {
        // Out of memory at load: the first answered exchange registers the handler.
    }
    return false;
}

const bool g_warmedUp = WarmUpAtLoad();

}  // namespace

}  // namespace ORQM
