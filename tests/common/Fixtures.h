// Shared test fixtures: a test PKI made at run time, a loopback TLS server that
// answers from a script and records every request, log capture and a test clock.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/Logger.h"
#include "support/SoftAssert.h"
#include "support/platform/Platform.h"

namespace orqtest {

void SetEnv(const char* name, const char* value);  // null value unsets
std::string TempDir();                              // one per test process
// The whole content of a file read as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// POSIX: makes TempDir, gives the process it as HOME, makes the test PKI and trusts
// its CA (the test main calls it; a program with its own main may too). False when
// the folder cannot be made. CleanUpTestProcess removes the folder.
bool SetUpTestProcess();
void CleanUpTestProcess();

// ---- PKI -----------------------------------------------------------------------------
struct Pki {
    std::string folder;
    std::string caCert;          // the test CA, trusted by the test process
    std::string caKey;           // its key, for IssueFromCa
    std::string serverCert, serverKey;          // "localhost" and 127.0.0.1, from the CA
    std::string selfSignedCert, selfSignedKey;  // "localhost", signed by itself
    std::string wrongHostCert, wrongHostKey;    // from the CA, names another host
    std::string expiredCert, expiredKey;        // from the CA, expired
};
// Made once per process (in the test main), before any exchange.
const Pki& TestPki();
struct CertFiles {
    std::string cert, key;
};
// A server certificate from the CA of `pki`, named by `commonName` and by `altNames`
// (the configuration syntax, e.g. "DNS:localhost,IP:127.0.0.1"; null for none),
// written as <stem>.crt and <stem>.key into the PKI's folder.
CertFiles IssueFromCa(const Pki& pki, const std::string& stem, const char* commonName, const char* altNames);
// Writes a new CA with its own "localhost" server certificate into `folder`.
Pki MakePki(const std::string& folder);
// Adds a CA file to what the process trusts (a file added to SSL_CERT_FILE on POSIX,
// the user's root store on Windows). Used by the test main and the roots test.
void TrustCaFile(const std::string& caFile);

// ---- Loopback TLS server ---------------------------------------------------------------
struct RecordedRequest {
    std::string method;
    std::string target;  // exactly as received on the request line
    std::string path;
    std::string body;
    httplib::Headers headers;
    bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    httplib::Headers headers{};  // more response headers, e.g. a Content-Encoding
};

// An envelope: {"code":code,"message":"ok","result":<resultJson>,"success":code==200,
// "timestamp":1}; resultJson empty leaves "result" out.
std::string Envelope(int code, const std::string& resultJson);

class TlsServer {
public:
    enum class Cert { kGood, kSelfSigned, kWrongHost, kExpired };
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit TlsServer(Cert cert = Cert::kGood);
    // Serves another certificate, e.g. one from a second CA made with MakePki.
    TlsServer(const std::string& certFile, const std::string& keyFile);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int Port() const { return port_; }
    // "https://localhost:<port>/"
    std::string BaseUrl() const;
    // Makes this server the module's service (ORQ_SERVICE_URL).
    void UseAsService() const;

    // A route matches the path exactly, or as a prefix when it ends with "*".
    void Route(const std::string& method, const std::string& path, Handler handler);
    void RouteReply(const std::string& method, const std::string& path, Reply reply);
    void RouteEnvelope(const std::string& method, const std::string& path, int code, const std::string& resultJson);

    std::vector<RecordedRequest> Requests() const;
    size_t RequestCount() const;
    RecordedRequest LastRequest() const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    void ClearRequests();

private:
    void Start(const std::string& certFile, const std::string& keyFile);
    void Handle(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::pair<std::string, std::pair<std::string, Handler>>> routes_;
    std::vector<RecordedRequest> requests_;
};

// ---- Log capture --------------------------------------------------------------------------
// Captures every line from its construction to its destruction; an inner capture
// takes the lines while it lives and hands back to the outer one.
class LogCapture : public ZelLib::ILogSink {
public:
    LogCapture();
    ~LogCapture();
    void Write(const ZelLib::LogRecord& record) override;
    std::vector<ZelLib::LogRecord> Records() const;
    std::vector<std::string> Texts() const;
    size_t Count(const std::string& exactText) const;
    size_t CountContaining(const std::string& part) const;
    bool Contains(const std::string& part) const { return CountContaining(part) > 0; }
    bool WaitFor(const std::string& exactText, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    void Clear();

private:
    ZelLib::ILogSink* previous_ = nullptr;  // restored on destruction, so captures nest
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ZelLib::LogRecord> records_;
};

// Counts failed soft assertions from its construction on.
class AssertCounter {
public:
    AssertCounter() : start_(ZelLib::AssertFailureCount()) {}
    uint64_t Failed() const { return ZelLib::AssertFailureCount() - start_; }

private:
    uint64_t start_;
};

// ---- Test clock -------------------------------------------------------------------------------
// Sleeps return at once and advance the ticks; tests advance it by hand to reach
// deadlines. Installed for its lifetime.
class TestClock : public ZelLib::platform::ITestClock {
public:
    explicit TestClock(uint32_t start = 1000);
    ~TestClock();
    uint32_t Ticks() override { return ticks_.load(); }
    void Sleep(uint32_t ms) override;
    void Advance(uint32_t ms) { ticks_.fetch_add(ms); }
    void Set(uint32_t ticks) { ticks_.store(ticks); }
    uint64_t TotalSleptMs() const { return slept_.load(); }
    size_t Sleeps() const { return sleeps_.load(); }

private:
    std::atomic<uint32_t> ticks_;
    std::atomic<uint64_t> slept_{0};
    std::atomic<size_t> sleeps_{0};
    ZelLib::platform::ITestClock* previous_;
};

}  // namespace orqtest
