// The module's uses of the HTTP library's insides, against the version the header names.
#include "transport/HttpLibrarySeam.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace ORQM {

void CloseLibrarySocket(socket_t socket) { httplib::detail::close_socket(socket); }

bool SendAllOnSocket(socket_t socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = httplib::detail::send_socket(socket, bytes.data() + sent, bytes.size() - sent, 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

ssize_t ReadFromSocket(socket_t socket, char* buffer, size_t size) {
    return httplib::detail::read_socket(socket, buffer, size, 0);
}

std::string DecodeUrlPart(const std::string& text) { return httplib::detail::decode_url(text, false); }

namespace {

// How often a read or write that OpenSSL asks to repeat is repeated while the socket
// is ready, as the library's own stream does.
constexpr int kRepeats = 1000;

int Clamp(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

TlsStream::TlsStream(httplib::Stream& socket, SSL* ssl) : socket_(socket), ssl_(ssl) {
    // A record that is no data (a session ticket) must end the read with "want read"
    // instead of a blocking wait for data that the read time-out would not bound.
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
}

ssize_t TlsStream::read(char* ptr, size_t size) {
    if (SSL_pending(ssl_) > 0) {
        return SSL_read(ssl_, ptr, Clamp(size));
    }
    if (!is_readable()) {
        return -1;
    }
    int ret = SSL_read(ssl_, ptr, Clamp(size));
    for (int n = 0; ret < 0 && n < kRepeats && SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ; ++n) {
        if (SSL_pending(ssl_) > 0) {
            return SSL_read(ssl_, ptr, Clamp(size));
        }
        if (!is_readable()) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ret = SSL_read(ssl_, ptr, Clamp(size));
    }
    return ret;
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
    if (!is_writable()) {
        return -1;
    }
    int ret = SSL_write(ssl_, ptr, Clamp(size));
    for (int n = 0; ret < 0 && n < kRepeats && SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_WRITE; ++n) {
        if (!is_writable()) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ret = SSL_write(ssl_, ptr, Clamp(size));
    }
    return ret;
}

}  // namespace ORQM
