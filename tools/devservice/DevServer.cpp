// The development service on a TLS listener of its own, served by a thread.
#include "DevServer.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace orqdev {

CDevServer::~CDevServer() { Stop(); }

bool CDevServer::Start(const ServerSettings& settings, std::string& error) {
    if (!EnsureCertificates(settings.stateFolder, certs_, error)) return false;
    service_ = std::make_unique<CDevService>(settings.catalogue, settings.log, settings.limits);
    server_ = std::make_unique<httplib::SSLServer>(certs_.certFile.c_str(), certs_.keyFile.c_str());
    if (!server_->is_valid()) {
        error = "cannot load the server certificate from " + settings.stateFolder;
        return false;
    }
    service_->Register(*server_);
    service_->AttachTls(server_->ssl_context(), certs_.otherHostCertFile, certs_.otherHostKeyFile);

    // The library's own socket options add SO_REUSEPORT, with which a second service
    // on the same port starts without a word and the kernel splits the clients between
    // two services of separate state. SO_REUSEADDR alone still allows a restart while
    // old connections linger, and refuses a port another socket listens on.
    int listening = -1;
    // An answer goes out in pieces (its head, its body; after a handshake, the session
    // tickets): with Nagle's algorithm each later piece waits for the client's delayed
    // acknowledgement of the one before. The connections the listener accepts take
    // the setting from it.
    server_->set_tcp_nodelay(true);
    server_->set_socket_options([&listening](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (listening < 0) listening = sock;
    });
    const std::string host = settings.listenAny ? "0.0.0.0" : "127.0.0.1";
    errno = 0;
    if (settings.port == 0) {
        port_ = server_->bind_to_any_port(host.c_str());
    } else {
        port_ = server_->bind_to_port(host.c_str(), settings.port) ? settings.port : -1;
    }
    if (port_ <= 0) {
        const int why = errno;
        const std::string where = host + ":" + std::to_string(settings.port);
        error = why == EADDRINUSE ? "port " + std::to_string(settings.port) +
                                        " is already in use (another orq-devservice?); choose another with --port"
                                  : "cannot listen on " + where + (why ? std::string(": ") + std::strerror(why) : "");
        port_ = 0;
        return false;
    }
    // The library listens with a backlog of 5: a burst of clients then waits for the
    // kernel's retransmission instead of being queued. Listening again on the same
    // socket only sets the backlog.
    if (listening >= 0 && ::listen(listening, SOMAXCONN) != 0) {
        error = std::string("cannot set the listen backlog: ") + std::strerror(errno);
        return false;
    }
    baseUrl_ = "https://localhost:" + std::to_string(port_) + "/";
    service_->SetBaseUrl(baseUrl_);
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        ended_ = true;
    });
    return true;
}

void CDevServer::Stop() {
    if (service_) service_->Shutdown();
    if (thread_.joinable()) {
        // A stop before the thread started listening would be lost, and it would then
        // listen for ever.
        while (!ended_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_->stop();
        thread_.join();
    }
}

}  // namespace orqdev
