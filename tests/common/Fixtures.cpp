// Shared test fixtures: the run-time PKI, the scripted loopback TLS server, log capture
// and the test clock.
#include "common/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orqtest {

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value) {
        // The 1 makes setenv replace a value that is already there.
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

std::string ReadWholeFile(const std::string& path) {
    // Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as
    // empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Envelope(int code, const std::string& resultJson) {
    std::ostringstream out;
    // Envelope(200, "[]") gives
    // {"code":200,"message":"ok","result":[],"success":true,"timestamp":1}. The result goes in
    // verbatim, so it must be valid JSON already; the message stays "ok" for other codes too, and
    // only success turns false.
    out << "{\"code\":" << code << ",\"message\":\"ok\"";
    if (!resultJson.empty()) {
        out << ",\"result\":" << resultJson;
    }
    out << ",\"success\":" << (code == 200 ? "true" : "false") << ",\"timestamp\":1}";
    return out.str();
}

// ---- TLS server ----------------------------------------------------------------------

TlsServer::TlsServer(Cert cert) {
    const Pki& pki = TestPki();
    const std::string* certFile = &pki.serverCert;
    const std::string* keyFile = &pki.serverKey;
    switch (cert) {
        case Cert::kGood: break;
        case Cert::kSelfSigned: certFile = &pki.selfSignedCert, keyFile = &pki.selfSignedKey; break;
        case Cert::kWrongHost: certFile = &pki.wrongHostCert, keyFile = &pki.wrongHostKey; break;
        case Cert::kExpired: certFile = &pki.expiredCert, keyFile = &pki.expiredKey; break;
    }
    Start(*certFile, *keyFile);
}

TlsServer::TlsServer(const std::string& certFile, const std::string& keyFile) { Start(certFile, keyFile); }

void TlsServer::Start(const std::string& certFile, const std::string& keyFile) {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    // One handler takes every path of the four methods below, and Handle looks up the route per
    // request, so routes can be added while the server runs.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // Bound before the thread starts, so port_ is known to BaseUrl and to the failure message
    // below.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A listener that fails to start never runs: bounded, so the test says so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The constructor returns once the server runs, so a test can connect straight away.
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the test server on port " << port_ << " did not start within 30 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TlsServer::~TlsServer() {
    // Makes listen_after_bind return; without it the join below would wait forever.
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string TlsServer::BaseUrl() const { return "https://localhost:" + std::to_string(port_) + "/"; }

void TlsServer::UseAsService() const { SetEnv("ORQ_SERVICE_URL", BaseUrl().c_str()); }

void TlsServer::Route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    routes_.emplace_back(method, std::make_pair(path, std::move(handler)));
}

void TlsServer::RouteReply(const std::string& method, const std::string& path, Reply reply) {
    // The reply is held by value in the handler, so every matching request gets a fresh copy.
    Route(method, path, [reply](const RecordedRequest&) { return reply; });
}

void TlsServer::RouteEnvelope(const std::string& method, const std::string& path, int code,
                              const std::string& resultJson) {
    // The HTTP status is 200 whatever the code is; the code shows in the body alone.
    RouteReply(method, path, Reply{200, Envelope(code, resultJson)});
}

void TlsServer::Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{req.method, req.target, req.path, req.body, req.headers};
    // Copied out under the lock and called after it is released, so a handler may block, add
    // routes or read the requests without a deadlock.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Later routes win, so a test can override what its fixture set up.
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (it->first != req.method) continue;
            const std::string& pattern = it->second.first;
            const bool prefix = !pattern.empty() && pattern.back() == '*';
            if (prefix ? req.path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0
                       : req.path == pattern) {
                handler = it->second.second;
                break;
            }
        }
    }
    // Stands when no route matches; the request is still recorded below.
    Reply reply{404, ""};
    if (handler) {
        reply = handler(rec);
    }
    res.status = reply.status;
    if (!reply.body.empty()) {
        res.set_content(reply.body, reply.contentType.c_str());
    }
    for (const auto& header : reply.headers) {
        res.set_header(header.first.c_str(), header.second);
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Recorded after the handler has returned, so a request still inside its handler is not
        // counted by RequestCount or WaitForRequests. The move is fine here because rec is not
        // used again.
        requests_.push_back(std::move(rec));
    }
    arrived_.notify_all();
}

std::vector<RecordedRequest> TlsServer::Requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

size_t TlsServer::RequestCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_.size();
}

RecordedRequest TlsServer::LastRequest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // With nothing recorded the caller gets a default request, not an error.
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

bool TlsServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts from the last ClearRequests, so it returns at once if enough have come already, and
    // false if the limit passes first.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void TlsServer::ClearRequests() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
}

// ---- Log capture -----------------------------------------------------------------------

// Installed once every member is built: a thread that logs may write to the capture
// the moment it is installed.
LogCapture::LogCapture() { previous_ = ZelLib::SetLogSink(this); }
// The previous sink is back in place before the members are destroyed.
LogCapture::~LogCapture() { ZelLib::SetLogSink(previous_); }

void LogCapture::Write(const ZelLib::LogRecord& record) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(record);
    }
    // Signalled after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

std::vector<ZelLib::LogRecord> LogCapture::Records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.text);
    return out;
}

size_t LogCapture::Count(const std::string& exactText) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : records_) n += r.text == exactText;
    return n;
}

size_t LogCapture::CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& r : records_) n += r.text.find(part) != std::string::npos;
    return n;
}

bool LogCapture::WaitFor(const std::string& exactText, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        // Looks through everything captured since the last Clear, so a record that came before the
        // call counts too.
        for (const auto& r : records_) {
            if (r.text == exactText) return true;
        }
        return false;
    });
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
}

// ---- Test clock ---------------------------------------------------------------------------

TestClock::TestClock(uint32_t start) : ticks_(start), previous_(ZelLib::platform::CurrentTestClock()) {
    // previous_ has been read by now; installing first would make the destructor restore this
    // clock itself.
    ZelLib::platform::SetTestClock(this);
}

TestClock::~TestClock() { ZelLib::platform::SetTestClock(previous_); }

void TestClock::Sleep(uint32_t ms) {
    // Returns without blocking. The totals go up before the ticks, so a thread that sees the clock
    // moved also finds the sleep counted.
    slept_.fetch_add(ms);
    sleeps_.fetch_add(1);
    ticks_.fetch_add(ms);
}

}  // namespace orqtest
