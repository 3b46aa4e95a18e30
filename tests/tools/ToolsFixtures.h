// What the tests of the tools share: a development service in this process over real
// TLS on loopback, and users who run the built orq against it, each with a home and
// a config folder of their own.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DevServer.h"
#include "common/Subprocess.h"

namespace orqtest {

class CServiceUnderTest {
public:
    explicit CServiceUnderTest(orqdev::Limits limits = orqdev::Limits());
    ~CServiceUnderTest();

    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    std::string Url() const { return server_.BaseUrl(); }
    std::string CaFile() const { return server_.Certificates().caFile; }
    // The server's own chain: a certificate the service's CA issued, no CA itself.
    std::string CertFile() const { return server_.Certificates().certFile; }
    int Port() const { return server_.Port(); }

    // One call over TLS that trusts the service's CA alone; `token` goes into the
    // "accessToken" header unless empty.
    httplib::Result Request(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& token = "", int readTimeoutSeconds = 5);
    // The envelope of one call (null when there was no answer).
    Json::Value Call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& token = "");
    // The requests recorded, oldest first, without the development endpoints' own.
    std::vector<Json::Value> ClientRequests();
    // How many of them have `pathPart` in their path.
    int CountRequests(const std::string& pathPart);
    // Waits until the service has logged `times` lines containing `text`; false at the
    // deadline.
    bool WaitForLog(const std::string& text, int deadlineSeconds = 30, size_t times = 1);

private:
    std::string folder_;
    std::mutex logMutex_;
    std::condition_variable logged_;
    std::vector<std::string> log_;  // under logMutex_
    orqdev::CDevServer server_;
    bool started_ = false;
    std::string error_;
};

// A person running orq: a home of their own; the service's URL and CA unless changed.
class COrqUser {
public:
    COrqUser(const std::string& name, const CServiceUnderTest& service);
    ~COrqUser();

    Environment env;
    const std::string& Home() const { return home_; }
    std::string TokenFile() const { return home_ + "/config/orq/token"; }

    RunResult Orq(const std::vector<std::string>& args, const std::string& input = "", int deadlineSeconds = 90) const;
    // Signs in through orq's SMS login, the code read from the service; "" or what failed.
    std::string SignIn(CServiceUnderTest& service, const std::string& mobile) const;
    // Places an unpaid order through orq; its order number, or "".
    std::string PlaceOrder() const;

private:
    std::string home_;
};

// Null when `text` is not JSON.
Json::Value ParseJson(const std::string& text);
// The folder of orq and orq-devservice: ORQ_TEST_TOOLS_BIN when set, else the build's.
std::string ToolsFolder();
std::string Describe(const RunResult& r);
// The value of "key: value" in orq's output, or "".
std::string FieldOf(const std::string& output, const std::string& key);

}  // namespace orqtest
