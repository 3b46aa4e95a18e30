// Every use the module makes of the HTTP library past its public interface: the calls
// of its inner namespace, the overrides of how a client connects and which stream it
// reads, and the TLS stream it would otherwise make out of reach. Written against
// cpp-httplib 0.11.4, whose insides another version may have moved or changed, so the
// build refuses any other: an upgrade reads this file (and the framing the library
// reads, followed in transport/AnswerFraming.cpp) against the new version first.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>

namespace ORQM {

constexpr char kHttpLibraryVersion[] = "0.11.4";
static_assert(std::string_view(CPPHTTPLIB_VERSION) == kHttpLibraryVersion,
              "transport/HttpLibrarySeam.h is written against another version of the HTTP library");

// The library's own socket calls, which take the platforms' differences off our hands.
void CloseLibrarySocket(socket_t socket);
// Sends every byte; false when the connection fails first.
bool SendAllOnSocket(socket_t socket, const std::string& bytes);
// The count read, 0 when the peer closed, below 0 on an error.
ssize_t ReadFromSocket(socket_t socket, char* buffer, size_t size);
// A percent-encoded part of a URL as text; a '+' stays a '+'.
std::string DecodeUrlPart(const std::string& text);

// TLS over the library's stream of the connection's socket, whose waits (with the
// client's read and write time-outs) it uses; the bytes go through `ssl`. Reads and
// writes as the library's own TLS stream does.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(httplib::Stream& socket, SSL* ssl);

    bool is_readable() const override { return socket_.is_readable(); }
    bool is_writable() const override { return socket_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { socket_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return socket_.socket(); }

private:
    httplib::Stream& socket_;
    SSL* ssl_;
};

// A client of the library (httplib::ClientImpl or httplib::SSLClient) whose connection
// and whose stream of each exchange its subclass makes: the library asks Connect for
// the socket (before a TLS handshake on it, which the library makes), and hands its
// reading and writing to ReadThrough, with the stream of that socket, TLS already over
// it for an SSLClient.
template <class Client>
class HookedClient : public Client {
public:
    using Client::Client;

protected:
    // The socket, made and connected; false, with `error` set, when it cannot be.
    // By default the library's own connection (SSLClient adds only a check of its
    // context, which the exchange makes before).
    virtual bool Connect(socket_t& made, httplib::Error& error) { return LibraryConnect(made, error); }
    // Runs the library's `callback` on `stream`, or on a stream made of it.
    virtual bool ReadThrough(httplib::Stream& stream, const std::function<bool(httplib::Stream&)>& callback) = 0;

    bool LibraryConnect(socket_t& made, httplib::Error& error) {
        typename Client::Socket socket;
        if (!this->httplib::ClientImpl::create_and_connect_socket(socket, error)) {
            return false;
        }
        made = socket.sock;
        return true;
    }
    // A socket connected to `host`, made as the library makes its own: with this
    // client's time-outs, socket options and interface; INVALID_SOCKET on failure.
    socket_t ConnectTo(const std::string& host, int port, httplib::Error& error) const {
        return httplib::detail::create_client_socket(
            host, std::string(), port, this->address_family_, this->tcp_nodelay_, this->socket_options_,
            this->connection_timeout_sec_, this->connection_timeout_usec_, this->read_timeout_sec_,
            this->read_timeout_usec_, this->write_timeout_sec_, this->write_timeout_usec_, this->interface_, error);
    }

private:
    bool create_and_connect_socket(typename Client::Socket& socket, httplib::Error& error) override {
        socket_t made = INVALID_SOCKET;
        if (!Connect(made, error)) {
            return false;
        }
        socket.sock = made;
        return true;
    }

    bool process_socket(const typename Client::Socket& socket,
                        std::function<bool(httplib::Stream& strm)> callback) override {
        return httplib::detail::process_client_socket(
            socket.sock, this->read_timeout_sec_, this->read_timeout_usec_, this->write_timeout_sec_,
            this->write_timeout_usec_, [&](httplib::Stream& plain) {
                if (!socket.ssl) {
                    return ReadThrough(plain, callback);
                }
                TlsStream tls(plain, socket.ssl);
                return ReadThrough(tls, callback);
            });
    }
};

}  // namespace ORQM
