// What the tools' tests share: the development service in process and users running orq.
#include "ToolsFixtures.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace orqtest {

namespace {

// The service writes answers to connections a fault dropped, as orq-devservice does,
// which ignores SIGPIPE for the same reason.
const bool g_pipeIgnored = [] {
    // Runs while the program's statics are initialized and holds for the whole process. An ignored
    // signal stays ignored across execve, so programs started from a test inherit it.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

void RemoveTree(const std::string& folder) {
    if (folder.empty()) return;
    // The result is dropped on purpose: a folder that can't be removed does not fail a test.
    if (std::system(("rm -rf '" + folder + "'").c_str()) != 0) {
    }
}

}  // namespace

std::string ToolsFolder() {
    if (const char* fromEnv = std::getenv("ORQ_TEST_TOOLS_BIN")) return fromEnv;
    return ORQ_TOOLS_BIN;
}

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

CServiceUnderTest::CServiceUnderTest(orqdev::Limits limits) : folder_(MakeTempFolder("service")) {
    orqdev::ServerSettings settings;
    settings.stateFolder = folder_ + "/state";
    settings.limits = limits;
    settings.log = [this](const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        }
        // Notified after the lock is released, so a woken WaitForLog does not run straight into a
        // held mutex.
        logged_.notify_all();
    };
    // A failed start does not throw. Tests have to check Started() before they use the service.
    started_ = server_.Start(settings, error_);
}

bool CServiceUnderTest::WaitForLog(const std::string& text, int deadlineSeconds, size_t times) {
    std::unique_lock<std::mutex> lock(logMutex_);
    // The predicate runs before the first wait and recounts the whole log, so lines logged before
    // the call count too: with one matching line already there, `times` 2 waits for one more. A
    // line holding the text twice counts once.
    return logged_.wait_for(lock, std::chrono::seconds(deadlineSeconds), [&] {
        size_t found = 0;
        for (const std::string& line : log_) found += line.find(text) != std::string::npos;
        return found >= times;
    });
}

CServiceUnderTest::~CServiceUnderTest() {
    // Stopped before its folder goes, since the state folder lies inside it.
    server_.Stop();
    RemoveTree(folder_);
}

httplib::Result CServiceUnderTest::Request(const std::string& method, const std::string& path,
                                           const std::string& body, const std::string& token,
                                           int readTimeoutSeconds) {
    httplib::SSLClient client("localhost", Port());
    client.set_ca_cert_path(CaFile().c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(readTimeoutSeconds, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("accessToken", token);
    // Any method but "POST" is sent as a GET, and its body is dropped.
    return method == "POST" ? client.Post(path.c_str(), headers, body, "application/json")
                            : client.Get(path.c_str(), headers);
}

Json::Value CServiceUnderTest::Call(const std::string& method, const std::string& path, const std::string& body,
                                    const std::string& token) {
    auto res = Request(method, path, body, token);
    // The HTTP status is not looked at, so an error answer's body is parsed as well. On a null
    // value ["code"].asInt() gives 0, so a caller's check for 200 fails without an exception.
    return res ? ParseJson(res->body) : Json::Value();
}

std::vector<Json::Value> CServiceUnderTest::ClientRequests() {
    std::vector<Json::Value> out;
    const Json::Value envelope = Call("GET", "/dev/requests");
    for (const Json::Value& r : envelope["result"]) {
        // "/dev/sms" is left out, while a path such as "/devices" would stay. Without an answer
        // the loop has nothing to walk and the list is empty.
        if (r["path"].asString().compare(0, 5, "/dev/") != 0) out.push_back(r);
    }
    return out;
}

int CServiceUnderTest::CountRequests(const std::string& pathPart) {
    int n = 0;
    for (const Json::Value& r : ClientRequests()) {
        if (r["path"].asString().find(pathPart) != std::string::npos) ++n;
    }
    return n;
}

COrqUser::COrqUser(const std::string& name, const CServiceUnderTest& service) : home_(MakeTempFolder("user-" + name)) {
    // Assigned here and not in the initializer list: `env` is declared before `home_`, so there it
    // would read `home_` before it is constructed.
    env = BaseEnvironment(home_);
    env["ORQ_SERVICE_URL"] = service.Url();
    env["SSL_CERT_FILE"] = service.CaFile();
}

COrqUser::~COrqUser() { RemoveTree(home_); }

RunResult COrqUser::Orq(const std::vector<std::string>& args, const std::string& input, int deadlineSeconds) const {
    std::vector<std::string> argv = {ToolsFolder() + "/orq"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, env, input, deadlineSeconds);
}

// Takes two runs of orq with a read of the code between them, so `service` must be the one this
// user's environment points to.
std::string COrqUser::SignIn(CServiceUnderTest& service, const std::string& mobile) const {
    const RunResult sent = Orq({"login", "sms", "--mobile", mobile, "--send-only"});
    if (sent.exitCode != 0) return "sending the code: " + Describe(sent);
    const std::string code = service.Call("GET", "/dev/sms?mobile=" + mobile)["result"]["code"].asString();
    if (code.empty()) return "no code at the service";
    const RunResult login = Orq({"login", "sms", "--mobile", mobile, "--code", code});
    if (login.exitCode != 0) return "signing in: " + Describe(login);
    return "";
}

std::string COrqUser::PlaceOrder() const {
    const RunResult placed = Orq({"order", "sku-month", "--pay", "alipay", "--timeout", "0"});
    // The exit code is not checked; an order counts as placed when its number was printed.
    return FieldOf(placed.out, "orderSn");
}

std::string Describe(const RunResult& r) {
    std::ostringstream text;
    text << "exit " << r.exitCode << " after " << r.seconds << " s\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
    return text.str();
}

std::string FieldOf(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    const std::string prefix = key + ": ";
    for (std::string line; std::getline(lines, line);) {
        // The key must open the line: "orderSn: 12" gives "12" for "orderSn" and nothing for "Sn".
        // The first match wins.
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return "";
}

}  // namespace orqtest
