// The streams an exchange's answer is read through: one that holds the HTTP library to
// the answer's bounds, and the TLS stream under it that the library would otherwise
// make for itself out of reach.
#pragma once

#include <httplib.h>

#include "transport/AnswerFraming.h"

namespace ORQM {

// Passes reads and writes on to `inner`, reading no more at a time than `framing`
// allows; a read fails once the framing has passed a bound.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(httplib::Stream& inner, AnswerFraming& framing) : inner_(inner), framing_(framing) {}

    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }

private:
    httplib::Stream& inner_;
    AnswerFraming& framing_;
};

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

}  // namespace ORQM
