// The stream an exchange's answer is read through, which holds the HTTP library to the
// answer's bounds.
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

}  // namespace ORQM
