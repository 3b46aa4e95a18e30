// orq as a person meets it, against the development service: a table of command
// lines with the exit code and a line each must give, and many runs at once sharing
// one config folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ORQPortVersion.h"
#include "ToolsFixtures.h"
#include "common/Loopback.h"

namespace {

using orqtest::COrqUser;
using orqtest::CServiceUnderTest;
using orqtest::Describe;
using orqtest::RunResult;

// Reads the file byte for byte into a string. A file that cannot be opened gives an empty string,
// not an error, so a missing token shows up only later: AccessTokenOf turns the empty text into an
// empty token, which then fails the check against the reported ones.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a token text where orq looks for its kept sign-in, without running a sign-in. Both folders
// are named to mkdir because -m sets the mode of the folders named, not of parents that -p makes
// on the way; naming only the inner one would leave config with the default mode.
void WriteToken(const COrqUser& user, const std::string& text) {
    const std::string folder = user.Home() + "/config/orq";
    std::system(("mkdir -p -m 700 '" + user.Home() + "/config' '" + folder + "'").c_str());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed and before orq can read the file.
    std::ofstream(folder + "/token", std::ios::binary | std::ios::trunc) << text;
    // The mode a new file gets depends on the umask. If others could read it, orq would add a
    // warning to standard error, and the table's check for exactly one line there would fail.
    chmod((folder + "/token").c_str(), 0600);
}

// The access token inside a kept token text (base64 of a JSON object).
std::string AccessTokenOf(std::string tokenText) {
    // EVP_DecodeBlock does not accept line breaks inside the text, so they go first. The cast
    // matters because isspace is undefined for negative values, which a plain char can hold.
    tokenText.erase(std::remove_if(tokenText.begin(), tokenText.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                    tokenText.end());  // the text is broken into lines
    // Base64 turns 4 characters into 3 bytes, so a buffer as long as the input is always large
    // enough.
    std::string decoded(tokenText.size(), '\0');
    // Returns the number of bytes written, or -1 when the length is not a multiple of 4 or a
    // character is not base64. Padding is counted as zero bytes: 8 characters ending in "==" give
    // 6, though only 4 are data. These trailing zeros do no harm here, as the token is cut at its
    // closing quote.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]),
                                  reinterpret_cast<const unsigned char*>(tokenText.data()),
                                  static_cast<int>(tokenText.size()));
    if (n < 0) return "";
    decoded.resize(static_cast<size_t>(n));
    // A plain text search, not a JSON parse: it finds the member only when no space follows the
    // colon, and escapes in the value are not undone.
    const size_t at = decoded.find("\"accessToken\":\"");
    if (at == std::string::npos) return "";
    // 15 is the length of the text searched for: 11 letters of accessToken, three quotes and the
    // colon. The token then runs up to the next quote.
    const size_t start = at + 15;
    return decoded.substr(start, decoded.find('"', start) - start);
}

// A port nobody listens on: listened on for a moment, then let go.
int FreePort() {
    // The socket is closed in the same statement that opens it, so a connection to the port is
    // refused at once rather than left waiting on a listener that never answers.
    int port = 0;
    orqtest::CloseSocket(orqtest::ListenLoopback(port));
    return port;
}

// What stands in the token's place when the case starts: no file, a token issued by the very
// service the case talks to, text that does not decode, or a well-formed token that another
// service issued.
enum class Who { kNobody, kSignedIn, kGarbageToken, kUnknownToken };
// Which service the case's user is built for, and what is then changed in its environment. Only
// kQuiet builds the user for quiet_; the others start from service_ and alter or remove at most
// one variable, so a failure can be put down to that variable.
enum class Where {
    kService,    // the development service
    kQuiet,      // another one, which must see no request from these cases
    kDown,       // a port where nothing listens
    kUntrusted,  // the service, with another CA trusted
    kUnset,      // ORQ_SERVICE_URL not in the environment: the module's built-in URL
    kPlainHttp,  // ORQ_SERVICE_URL of the service with http:// instead of https://
    kApiPath,    // ORQ_SERVICE_URL of the service with api/ after the port
    kNoCa,       // the service, with SSL_CERT_FILE not in the environment
};
// Left unscoped, unlike the two enums above, so that the rows can write kOut and kErr bare.
enum Stream { kOut, kErr };

// One row of the table: the starting state, the command line and the answer it must give. The
// fault text names the wrong behaviour, not the expected one, and is only printed when a check
// fails, so two rows may share it.
struct Case {
    const char* fault;  // what the case would catch
    Who who;
    Where where;
    std::vector<std::string> args;  // {UNPAID} and {PAID} stand for orders of the member,
                                    // {SERVERCERT} for the service's own certificate file
    int exitCode;
    // Also decides whether the one-line rule is checked: it holds for failures expected on
    // standard error, so the --json rows, whose error object goes to standard output, name kOut
    // and are exempt.
    Stream stream;
    // An ECMAScript regular expression, so literal dots, brackets and question marks need a
    // backslash. A dot does not match a line break, so "a.*b" also demands that both parts stand
    // on one line.
    std::string pattern;         // searched for, ignoring case; {DOWN} is the down port
    // Unlike the pattern this is plain text and its case counts, so "[INFO]" needs no backslashes.
    // Null means there is nothing to look for.
    const char* absent = nullptr;  // must appear on neither stream
};

// Googletest builds a new fixture object for each test, so every test starts with two services of
// its own, and no order, SMS code or request count carries over from another test.
class OrqCliTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests need not check again
    // that the services are up.
    void SetUp() override {
        ASSERT_TRUE(service_.Started()) << service_.Error();
        ASSERT_TRUE(quiet_.Started()) << quiet_.Error();
    }

    CServiceUnderTest service_;
    // The table test takes three things from it: a request count that must not move, a CA that
    // does not vouch for service_, and a token that service_ never issued.
    CServiceUnderTest quiet_;
};

// Runs in three steps: the sign-ins and orders the rows need are made once, then the rows run at
// the same time, each as its own user, and only after the last has ended are the results judged
// one by one on the main thread.
TEST_F(OrqCliTest, EveryCommandLineGivesAnHonestAnswer) {
    // Exit codes across the rows: 0 for success, 1 for a failure, 2 for a usage error, 3 for a
    // missing or refused sign-in, 4 for an order that exists but is not paid, 5 for an order that
    // does not exist. Scripts tell the outcomes apart by these, so a new row should keep to them.
    const Case cases[] = {
        // Help like git and gh.
        {"orq help is refused", Who::kNobody, Where::kQuiet, {"help"}, 0, kOut, "^usage: orq "},
        {"-h is refused", Who::kNobody, Where::kQuiet, {"-h"}, 0, kOut, "^usage: orq "},
        {"--help is not the whole help", Who::kNobody, Where::kQuiet, {"--help"}, 0, kOut, "exit status"},
        {"the help lists no exit codes of paid", Who::kNobody, Where::kQuiet, {"--help"}, 0, kOut,
         "5 +orq paid: no such order"},
        {"there is no help per command", Who::kNobody, Where::kQuiet, {"help", "order"}, 0, kOut,
         "--timeout SEC .*default 300"},
        {"COMMAND --help is refused", Who::kNobody, Where::kQuiet, {"order", "--help"}, 0, kOut, "example: orq order"},
        {"the scan wait's default is not told", Who::kNobody, Where::kQuiet, {"help", "login", "wechat"}, 0, kOut,
         "default 120"},
        {"-h after a command is refused", Who::kNobody, Where::kQuiet, {"login", "wechat", "-h"}, 0, kOut,
         "usage: orq login wechat"},
        {"help of a command group lists no members", Who::kNobody, Where::kQuiet, {"help", "dev"}, 0, kOut,
         "orq dev fault KIND"},
        {"the exit codes of paid are not in its help", Who::kNobody, Where::kQuiet, {"paid", "--help"}, 0, kOut,
         "4 +the order exists and is not paid"},
        {"--version is refused", Who::kNobody, Where::kQuiet, {"--version"}, 0, kOut, "^orq [0-9]+\\.[0-9]+\\.[0-9]+"},
        {"orq version gives only the module's build date", Who::kNobody, Where::kQuiet, {"version"}, 0, kOut,
         "^orq: " ORQPORT_VERSION_STRING "\n"},
        {"orq version leaves the module out", Who::kNobody, Where::kQuiet, {"version"}, 0, kOut, "^module: ORQPort "},
        {"--json version has no member for orq", Who::kNobody, Where::kQuiet, {"--json", "version"}, 0, kOut,
         "\"orq\":\"" ORQPORT_VERSION_STRING "\""},
        {"help for an unknown command succeeds", Who::kNobody, Where::kQuiet, {"help", "bogus"}, 2, kErr,
         "unknown command bogus"},
        // Usage errors: exit 2 with one line.
        {"no command prints pages", Who::kNobody, Where::kQuiet, {}, 2, kErr, "^orq: no command given.*orq help"},
        {"an unknown command runs", Who::kNobody, Where::kQuiet, {"bogus"}, 2, kErr, "unknown command bogus"},
        {"an unknown option is taken", Who::kNobody, Where::kQuiet, {"--bogus", "version"}, 2, kErr,
         "unknown option --bogus"},
        {"extra arguments are ignored", Who::kNobody, Where::kQuiet, {"version", "extra"}, 2, kErr,
         "unexpected argument extra"},
        {"extra arguments of a member command are ignored", Who::kSignedIn, Where::kQuiet, {"member", "extra"}, 2, kErr,
         "unexpected argument extra"},
        {"a bad --timeout is taken as a number", Who::kNobody, Where::kQuiet, {"login", "wechat", "--timeout", "abc"}, 2,
         kErr, "--timeout needs a whole number of seconds"},
        {"--page-size 0 is sent", Who::kSignedIn, Where::kQuiet, {"orders", "--page-size", "0"}, 2, kErr,
         "--page-size needs a whole number from 1 to 100"},
        {"--page x is sent", Who::kSignedIn, Where::kQuiet, {"orders", "--page=x"}, 2, kErr, "--page needs"},
        {"an unknown status is sent", Who::kSignedIn, Where::kQuiet, {"coupons", "--status", "bogus"}, 2, kErr,
         "--status must be NEW, USED or EXPIRE"},
        {"an option of another command is taken", Who::kSignedIn, Where::kQuiet, {"orders", "--pay", "alipay"}, 2, kErr,
         "orders takes no --pay"},
        {"a flag with a value is taken", Who::kNobody, Where::kQuiet, {"--json=yes", "version"}, 2, kErr,
         "--json takes no value"},
        {"an option without its value is taken", Who::kNobody, Where::kQuiet, {"version", "--lib"}, 2, kErr,
         "--lib needs a value"},
        {"an unknown login kind runs", Who::kNobody, Where::kQuiet, {"login", "bogus"}, 2, kErr, "unknown command login bogus"},
        {"paid without an order runs", Who::kNobody, Where::kQuiet, {"paid"}, 2, kErr, "paid needs ORDERSN"},
        {"an event without KEY=VALUE is sent", Who::kNobody, Where::kQuiet, {"event", "novalue"}, 2, kErr,
         "expected KEY=VALUE"},
        {"an unknown fault is sent", Who::kNobody, Where::kQuiet, {"dev", "fault", "bogus"}, 2, kErr,
         "fault kind must be"},
        {"a status fault without its code is sent", Who::kNobody, Where::kQuiet, {"dev", "fault", "status"}, 2, kErr,
         "a status fault needs CODE"},
        {"a delay of abc seconds is sent", Who::kNobody, Where::kQuiet, {"dev", "fault", "delay", "abc"}, 2, kErr,
         "SECONDS"},
        {"a fault for no request is sent", Who::kNobody, Where::kQuiet, {"dev", "fault", "drop", "--times", "0"}, 2,
         kErr, "--times needs a whole number from 1"},
        // Trusting the service's CA: on Linux the module reads SSL_CERT_FILE, no store.
        {"dev trust claims a store the module does not read here", Who::kNobody, Where::kService, {"dev", "trust"}, 0,
         kOut, "export SSL_CERT_FILE=.+ca\\.pem"},
        {"dev trust takes a certificate that is not the development CA", Who::kNobody, Where::kService,
         {"dev", "trust", "{SERVERCERT}"}, 1, kErr,
         "is not the development service's CA \\(O=ORQ development service, CN=ORQ development CA\\)"},
        {"dev trust without a CA file names none", Who::kNobody, Where::kNoCa, {"dev", "trust"}, 1, kErr,
         "name the development service's ca\\.pem"},
        {"dev untrust says nothing of what to unset", Who::kNobody, Where::kService, {"dev", "untrust"}, 0, kOut,
         "unset SSL_CERT_FILE"},
        // Every option is checked before any request is sent.
        {"a bad --timeout is found after the order was placed", Who::kSignedIn, Where::kQuiet,
         {"--timeout", "abc", "order", "sku-month", "--pay", "wechat"}, 2, kErr, "--timeout needs"},
        {"an unwritable --qr-png is found after the order was placed", Who::kSignedIn, Where::kQuiet,
         {"order", "sku-month", "--pay", "wechat", "--qr-png", "/nonexistent/x.png"}, 2, kErr,
         "--qr-png: no folder /nonexistent"},
        {"an unknown payment is found after the order was placed", Who::kSignedIn, Where::kQuiet,
         {"order", "sku-month", "--pay", "bitcoin"}, 2, kErr, "--pay must be alipay or wechat"},
        // --opt=value.
        {"--opt=value is refused", Who::kNobody, Where::kService, {"--app=orq-demo", "--json", "product"}, 0, kOut,
         "\"appId\":\"1001\""},
        {"--v2=CT is refused", Who::kNobody, Where::kService, {"product", "--v2=7"}, 0, kOut, "appId: 1001"},
        // Honest results.
        {"a garbage token is reported as signed in", Who::kGarbageToken, Where::kService, {"login", "token"}, 3, kErr,
         "cannot be read.*orq login sms --mobile M", "signedIn"},
        {"a token the service forgot is reported as signed in", Who::kUnknownToken, Where::kService, {"login", "token"}, 3,
         kErr, "the service refused the kept sign-in.*orq login sms --mobile M.*orq login wechat", "signedIn"},
        {"a refused token sends the user back to login token", Who::kUnknownToken, Where::kService, {"member"}, 3, kErr,
         "the service refused the kept sign-in", "login token"},
        {"a good token is not accepted", Who::kSignedIn, Where::kService, {"login", "token"}, 0, kOut, "signedIn: token"},
        {"the profile is not shown after login token", Who::kSignedIn, Where::kService, {"login", "token"}, 0, kOut,
         "mobile: 13900000001"},
        {"no token is not told", Who::kNobody, Where::kService, {"member"}, 3, kErr, "not signed in"},
        {"login token without a token succeeds", Who::kNobody, Where::kService, {"login", "token"}, 3, kErr,
         "not signed in"},
        {"a paid order is not told", Who::kSignedIn, Where::kService, {"paid", "{PAID}"}, 0, kOut, "paid: true"},
        {"an unpaid order exits 0", Who::kSignedIn, Where::kService, {"paid", "{UNPAID}"}, 4, kOut, "paid: false"},
        {"an unknown order is reported as not paid", Who::kSignedIn, Where::kService, {"paid", "O-none"}, 5, kErr,
         "no such order O-none", "paid: false"},
        {"paid without a sign-in is reported as not paid", Who::kNobody, Where::kService, {"paid", "O-none"}, 3, kErr,
         "not signed in", "paid: false"},
        {"paid with a refused sign-in is reported as not paid", Who::kUnknownToken, Where::kService,
         {"paid", "{UNPAID}"}, 3, kErr, "the service refused the kept sign-in", "paid: false"},
        {"an error under --json is not JSON", Who::kSignedIn, Where::kService, {"--json", "paid", "O-none"}, 5, kOut,
         "^\\{\"error\":\\{.*\"exitCode\":5"},
        {"an error under --json is not JSON", Who::kNobody, Where::kService, {"member", "--json"}, 3, kOut,
         "\"error\":\\{.*not signed in"},
        {"a known status name in lower case is refused", Who::kSignedIn, Where::kService, {"coupons", "--status", "new"},
         0, kOut, "total: 0"},
        // Failures say why.
        {"a service that is down gives a vague line", Who::kNobody, Where::kDown, {"product"}, 1, kErr,
         "localhost:{DOWN}.*(refused|connect)"},
        {"a service that is not trusted gives a vague line", Who::kNobody, Where::kUntrusted, {"product"}, 1, kErr,
         "certificate"},
        // A failure no attempt can mend stops at the first attempt and names its fix.
        {"a refused connection on this machine does not ask whether the service runs", Who::kNobody, Where::kDown,
         {"product"}, 1, kErr, "after 1 attempt: connection refused.*is the service running\\?.*orq-devservice"},
        {"an untrusted certificate waits out the module's whole cycle", Who::kNobody, Where::kUntrusted, {"product"}, 1,
         kErr, "after 1 attempt: certificate not trusted"},
        // The usual mistakes, named with their fix.
        {"an untrusted CA is not traced to SSL_CERT_FILE", Who::kNobody, Where::kUntrusted, {"product"}, 1, kErr,
         "certificate not trusted.*export SSL_CERT_FILE="},
        {"no SSL_CERT_FILE is not traced to the service's ca.pem", Who::kNobody, Where::kNoCa, {"product"}, 1, kErr,
         "certificate not trusted.*; set SSL_CERT_FILE to the development service's ca.pem: export SSL_CERT_FILE="},
        {"a variable not exported is not named", Who::kNobody, Where::kUnset, {"product"}, 1, kErr,
         "ORQ_SERVICE_URL is not set in orq's environment, so the module used its built-in URL https://"},
        {"an http URL doubles the name and hides the value", Who::kNobody, Where::kPlainHttp, {"product"}, 1, kErr,
         "ORQ_SERVICE_URL must start with https:// \\(ORQ_SERVICE_URL is \"http://localhost:", "ORQ_SERVICE_URL ORQ_SERVICE_URL"},
        {"a URL with api/ is taken for an unknown application", Who::kNobody, Where::kApiPath, {"product"}, 1, kErr,
         "code 404: no such endpoint; .*with the path /api/ after the host", "does not know the application"},
        {"the service's words are lost", Who::kNobody, Where::kService,
         {"login", "sms", "--mobile", "13900000077", "--code", "000000"}, 1, kErr,
         "the SMS sign-in failed: the service answered code 400: no sms code was sent to this mobile"},
        {"an unknown coupon gives only its code", Who::kSignedIn, Where::kService, {"claim", "CPN-NONE"}, 1, kErr,
         "code 404: coupon not found: CPN-NONE"},
        {"a dev command names only the library's error", Who::kNobody, Where::kDown, {"dev", "requests"}, 1, kErr,
         "could not be reached: .*refused", "(Connection)"},
        {"--verbose doubles the level tags", Who::kNobody, Where::kService, {"--verbose", "product"}, 0, kErr,
         "^INFO dllmain\\.cpp:[0-9]+ ORQ ", "[INFO]"},
    };

    // The member's sign-ins and orders, made once through orq.
    COrqUser member("member", service_);
    // SignIn gives an empty string on success; comparing with "" instead of testing for emptiness
    // makes a failure print the text it gave.
    ASSERT_EQ(member.SignIn(service_, "13900000001"), "");
    const std::string signedIn = ReadFile(member.TokenFile());
    COrqUser quietMember("quiet", quiet_);
    ASSERT_EQ(quietMember.SignIn(quiet_, "13900000002"), "");
    // Serves two purposes: the valid sign-in of the kQuiet rows, and the unknown token of the
    // kUnknownToken rows, which are run against service_.
    const std::string signedInQuiet = ReadFile(quietMember.TokenFile());
    // Both orders start out unpaid; only the second is marked as paid below. They must belong to
    // the member whose token the kSignedIn rows copy, as those rows ask about them.
    const std::string unpaid = member.PlaceOrder();
    const std::string paid = member.PlaceOrder();
    ASSERT_FALSE(unpaid.empty());
    ASSERT_FALSE(paid.empty());
    ASSERT_EQ(service_.Call("POST", "/dev/orders/pay", "{\"orderSn\":\"" + paid + "\"}")["code"].asInt(), 200);
    // Picked while both services are listening, so it cannot be the port of either.
    const int down = FreePort();
    // Counted after the sign-in at quiet_, whose own requests would otherwise be taken for those
    // of a row.
    const size_t quietBefore = quiet_.ClientRequests().size();

    // One user per row, so a changed variable or a planted token reaches that row alone. All are
    // built before the first thread starts; from then on the vector is only read.
    std::vector<std::unique_ptr<COrqUser>> users;
    for (const Case& c : cases) {
        const CServiceUnderTest& at = c.where == Where::kQuiet ? quiet_ : service_;
        users.push_back(std::make_unique<COrqUser>("case", at));
        COrqUser& user = *users.back();
        if (c.where == Where::kDown) user.env["ORQ_SERVICE_URL"] = "https://localhost:" + std::to_string(down) + "/";
        // A readable CA file, but that of the other service, so the failure is one of trust and
        // not of a missing file.
        if (c.where == Where::kUntrusted) user.env["SSL_CERT_FILE"] = quiet_.CaFile();
        if (c.where == Where::kUnset) user.env.erase("ORQ_SERVICE_URL");
        if (c.where == Where::kNoCa) user.env.erase("SSL_CERT_FILE");
        if (c.where == Where::kPlainHttp) user.env["ORQ_SERVICE_URL"] = "http://localhost:" + std::to_string(service_.Port()) + "/";
        // Nothing is put between the two parts, so this relies on Url() ending in a slash.
        if (c.where == Where::kApiPath) user.env["ORQ_SERVICE_URL"] = service_.Url() + "api/";
        // A token is known only to the service that issued it, so the text must match the row's
        // service. On kQuiet rows the good token matters as well: without one, a command that
        // skipped its option checks could stop at "not signed in" and never send the request the
        // row is there to catch.
        if (c.who == Who::kSignedIn) WriteToken(user, c.where == Where::kQuiet ? signedInQuiet : signedIn);
        // The file's place and mode are as they should be, so only its content can be the reason
        // for refusing it.
        if (c.who == Who::kGarbageToken) WriteToken(user, "this is not a token\n");
        // A sign-in of another service: what a restarted service no longer knows.
        if (c.who == Who::kUnknownToken) WriteToken(user, signedInQuiet);
    }
    // The cases run at once: those that wait out the module's retries cost their 25 s
    // only once in all.
    std::vector<RunResult> results(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The index is captured by value because the loop moves on while the thread runs.
        // Everything else is shared by reference, without a lock: results already has its full
        // size and each thread writes only its own element.
        runs.emplace_back([&, i] {
            std::vector<std::string> args;
            // Taken by copy, as the table is const. A placeholder is replaced only when it is the
            // whole argument; one inside a longer argument would reach orq as it stands.
            for (std::string a : cases[i].args) {
                if (a == "{PAID}") a = paid;
                if (a == "{UNPAID}") a = unpaid;
                if (a == "{SERVERCERT}") a = service_.CertFile();
                args.push_back(a);
            }
            results[i] = users[i]->Orq(args, "", 120);
        });
    }
    // Nothing in results may be read before this, and the locals the threads refer to must outlive
    // them.
    for (std::thread& t : runs) t.join();

    // The checks in this loop do not end the test on failure, so one run reports every row that is
    // wrong.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const RunResult& r = results[i];
        std::string args;
        for (const std::string& a : c.args) args += " " + a;
        const std::string where = std::string("orq") + args + " (" + c.fault + ")\n" + Describe(r);
        EXPECT_EQ(r.exitCode, c.exitCode) << where;
        std::string pattern = c.pattern;
        // 6 is the length of "{DOWN}". It is replaced before the expression is compiled, since
        // braces have a meaning of their own there; the digits put in its place match themselves.
        // Only the first one in a pattern is replaced.
        const size_t at = pattern.find("{DOWN}");
        if (at != std::string::npos) pattern.replace(at, 6, std::to_string(down));
        // With multiline, ^ matches at the start of any line. Two rows need this: for the same
        // version command one expects "^orq: " and another "^module: ", and both cannot be the
        // first line.
        const std::regex expected(pattern, std::regex::icase | std::regex::ECMAScript | std::regex::multiline);
        EXPECT_TRUE(std::regex_search(c.stream == kOut ? r.out : r.err, expected)) << "expected /" << pattern << "/ on "
                                                                                   << (c.stream == kOut ? "stdout" : "stderr")
                                                                                   << ": " << where;
        // Searched for in both streams joined, so a row that expects an error also catches a
        // misleading result printed on the other stream.
        if (c.absent) {
            EXPECT_EQ((r.out + r.err).find(c.absent), std::string::npos) << "unexpected " << c.absent << ": " << where;
        }
        // Usage errors and failures are one line; a spinner never reaches a pipe.
        if (c.exitCode != 0 && c.exitCode != 4 && c.stream == kErr) {
            // Exactly one line break: none means that the message is missing or its line is not
            // ended, two mean that something else was printed as well. Exit 4 is left out of the
            // condition because there the answer "paid: false" is a result, not an error.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << where;
        }
    }
    // One total for all kQuiet rows, so a difference tells that some row sent a request, not
    // which. Rows against service_ cannot move it: they borrow only the CA file and a token from
    // quiet_.
    EXPECT_EQ(quiet_.ClientRequests().size(), quietBefore)
        << "a command with a usage error reached the service before it failed";
}

// A wrong SMS code ends with the service's own words, not only its code.
TEST_F(OrqCliTest, AWrongSmsCodeShowsTheServicesWords) {
    // A code is really requested first, which sets this apart from the table's row with 000000,
    // where no code had been sent and the service answers with other words. The development
    // service then tells the code it sent.
    COrqUser user("wrong-code", service_);
    ASSERT_EQ(user.Orq({"login", "sms", "--mobile", "13900000066", "--send-only"}).exitCode, 0);
    const std::string code = service_.Call("GET", "/dev/sms?mobile=13900000066")["result"]["code"].asString();
    ASSERT_FALSE(code.empty());
    // The code must be wrong whatever the service drew: 000000 is used unless that is the real
    // one, and then 111111.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    const RunResult r = user.Orq({"login", "sms", "--mobile", "13900000066", "--code", wrong});
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_NE(r.err.find("the SMS sign-in failed: the service answered code 400: sms code wrong"), std::string::npos)
        << Describe(r);
}

// A kept sign-in that others could read is set back to 0600 with a warning, as ssh
// treats a key; one that another user owns, or a link, is not used.
TEST_F(OrqCliTest, ATokenFileOthersCanReadIsSetBackOrRefused) {
    COrqUser member("loose", service_);
    ASSERT_EQ(member.SignIn(service_, "13900000088"), "");
    struct stat st {};
    // Each mode is put on the same token file in turn. A null expected text means that no warning
    // at all may appear.
    struct ModeCase {
        const char* fault;
        mode_t mode;
        int exitCode;
        const char* expected;  // on standard error
    } cases[] = {
        {"a file others can read is used silently", 0644, 0, "could be read by others (mode 0644); it is set back to 0600"},
        {"a file others can write is used silently", 0622, 0, "(mode 0622); it is set back to 0600"},
        {"a private file is warned about", 0600, 0, nullptr},
    };
    for (const ModeCase& c : cases) {
        // Set anew for each case, because the run before has put the file back to 0600.
        ASSERT_EQ(chmod(member.TokenFile().c_str(), c.mode), 0);
        const RunResult r = member.Orq({"member"});
        // The sign-in is still used: orq repairs the mode, warns, and the command succeeds.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.fault << "\n" << Describe(r);
        if (c.expected) {
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.fault << "\n" << Describe(r);
        } else {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << c.fault << "\n" << Describe(r);
        }
        ASSERT_EQ(stat(member.TokenFile().c_str(), &st), 0);
        // The mask drops the file type bits, which stat returns in the same field: a plain file's
        // 0100600 becomes 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.fault;
    }
    // A link in the token's place is not followed.
    const std::string elsewhere = member.Home() + "/elsewhere";
    // The real token is moved, not deleted, so the link leads to a valid file of the same user
    // with mode 0600. Being a link is then the only ground for refusing it.
    ASSERT_EQ(rename(member.TokenFile().c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), member.TokenFile().c_str()), 0);
    const RunResult linked = member.Orq({"member"});
    EXPECT_EQ(linked.exitCode, 3) << Describe(linked);
    EXPECT_NE(linked.err.find("the kept sign-in is not used"), std::string::npos) << Describe(linked);
}

// Whatever stands in the token's place that is not the user's plain file is refused at
// once, in words that name what it is: a link is not followed, and a FIFO nobody
// writes to cannot hold orq at its open.
TEST_F(OrqCliTest, AnythingButAPlainFileInTheTokensPlaceIsRefusedAtOnce) {
    struct KindCase {
        const char* fault;
        const char* kind;  // in "is refused because it is a KIND"
        // Creates the entry at path and returns 0 on success, as the system calls inside do. Only
        // the link uses elsewhere, the place the real token was moved to.
        std::function<int(const std::string& path, const std::string& elsewhere)> make;
    } cases[] = {
        {"a link is refused with the loader's \"Too many levels of symbolic links\"", "link",
         [](const std::string& path, const std::string& elsewhere) { return symlink(elsewhere.c_str(), path.c_str()); }},
        {"a FIFO blocks the open until someone writes to it", "FIFO",
         [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600); }},
        {"a folder is read as an empty token", "folder",
         [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700); }},
    };
    COrqUser member("kinds", service_);
    ASSERT_EQ(member.SignIn(service_, "13900000089"), "");
    const std::string elsewhere = member.Home() + "/elsewhere";
    // Signing in first makes the config folder; moving the token away then frees its name for the
    // entries below.
    ASSERT_EQ(rename(member.TokenFile().c_str(), elsewhere.c_str()), 0);
    for (const KindCase& c : cases) {
        ASSERT_EQ(c.make(member.TokenFile(), elsewhere), 0) << c.fault;
        const RunResult r = member.Orq({"member"}, "", 20);
        EXPECT_EQ(r.exitCode, 3) << c.fault << "\n" << Describe(r);
        // The whole sentence is compared, path and remedy included, so an error text of the system
        // in place of the kind would not pass.
        EXPECT_NE(r.err.find("the kept sign-in is not used: " + member.TokenFile() + " is refused because it is a " +
                             c.kind + "; remove it and sign in again"),
                  std::string::npos)
            << c.fault << "\n" << Describe(r);
        // Removes whichever kind was made; for the link that is the link itself, not the token it
        // leads to. The name must be free again, as symlink, mkfifo and mkdir all fail on an
        // existing path.
        ASSERT_EQ(std::system(("rm -rf '" + member.TokenFile() + "'").c_str()), 0);
    }
}

// A script gets the order and its QR text while orq still waits for the payment: one
// JSON object per line, the order first, the whole result last.
TEST_F(OrqCliTest, JsonOrderGivesTheQrTextBeforeThePaymentWait) {
    COrqUser member("json-order", service_);
    ASSERT_EQ(member.SignIn(service_, "13900000090"), "");
    // Started in the background because the test has to act, by paying the order, while orq is
    // still waiting. It gets the member's environment, and so the same service and kept sign-in.
    orqtest::CBackground orq({orqtest::ToolsFolder() + "/orq", "--json", "order", "sku-month", "--pay", "alipay",
                              "--timeout", "120"},
                             member.env);
    const std::string first = orq.WaitForLine("{", 30);
    ASSERT_NE(first, "") << "nothing on standard output while the payment is awaited";
    // WaitForLine gives back what follows the text it waited for, so the opening brace is put back
    // before parsing.
    const Json::Value placed = orqtest::ParseJson("{" + first);
    const std::string orderSn = placed["orderSn"].asString();
    ASSERT_NE(orderSn, "") << first;
    EXPECT_NE(placed["qrCode"].asString(), "") << first;
    // A paid member here would mean that the line was held back until the outcome was known.
    EXPECT_FALSE(placed.isMember("paid")) << first;
    // Must come after the first line has been read. Paid any earlier, the order would no longer
    // show that the QR text is printed before the payment.
    ASSERT_EQ(service_.Call("POST", "/dev/orders/pay", "{\"orderSn\":\"" + orderSn + "\"}")["code"].asInt(), 200);
    std::string err;
    EXPECT_EQ(orq.Wait(60, &err), 0) << err;
    std::vector<std::string> lines;
    std::istringstream out(orq.Output());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // The line break at the end of the output adds no empty third entry, since getline stops at
    // the end of the text.
    ASSERT_EQ(lines.size(), 2u) << orq.Output();
    // The last line repeats the order number and QR text, so a script that reads only that line
    // misses nothing.
    const Json::Value result = orqtest::ParseJson(lines[1]);
    EXPECT_EQ(result["orderSn"].asString(), orderSn) << lines[1];
    EXPECT_EQ(result["qrCode"], placed["qrCode"]) << lines[1];
    EXPECT_TRUE(result["paid"].asBool()) << lines[1];
}

// Twelve sign-ins at once into one config folder, five times over: each run that says
// it kept its token did, and the file holds the token of one of them.
TEST_F(OrqCliTest, ConcurrentSignInsKeepOneWholeToken) {
    constexpr int kRuns = 12;
    // One user for all runs, so that every process writes the same token file.
    COrqUser shared("shared", service_);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> mobiles, codes;
        for (int i = 0; i < kRuns; ++i) {
            // Gives each run a mobile, and so a code, of its own: the last four digits go from
            // 1000 in the first round to 1059 in the last (1000 + 4 * 12 + 11), which keeps the
            // number at 11 digits.
            const std::string mobile = "1370000" + std::to_string(1000 + round * kRuns + i);
            // Codes are requested and fetched one after the other before any thread starts, so
            // that only the sign-ins themselves compete.
            ASSERT_EQ(shared.Orq({"login", "sms", "--mobile", mobile, "--send-only"}).exitCode, 0);
            mobiles.push_back(mobile);
            codes.push_back(service_.Call("GET", "/dev/sms?mobile=" + mobile)["result"]["code"].asString());
        }
        std::vector<RunResult> results(kRuns);
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; ++i) {
            runs.emplace_back([&, i] {
                // The token is needed in the output to compare it with the file. Each thread reads
                // its own mobile and code and writes its own result, so no lock is needed.
                results[i] =
                    shared.Orq({"--json", "--show-tokens", "login", "sms", "--mobile", mobiles[i], "--code", codes[i]});
            });
        }
        for (std::thread& t : runs) t.join();
        // Made anew in each round, so a token left in the file from an earlier round is not
        // accepted.
        std::set<std::string> reported;
        int failed = 0;
        for (const RunResult& r : results) {
            if (r.exitCode != 0) {
                ++failed;
                ADD_FAILURE() << "round " << round << ": " << Describe(r);
                continue;
            }
            const size_t at = r.out.find("\"accessToken\":\"");
            // The token lies between the 15 characters searched for and the next quote: found at
            // 40, with the closing quote at 87, it starts at 55 and is 87 - 40 - 15 = 32 long.
            if (at != std::string::npos) reported.insert(r.out.substr(at + 15, r.out.find('"', at + 15) - at - 15));
        }
        EXPECT_EQ(failed, 0) << "round " << round;
        const std::string kept = AccessTokenOf(ReadFile(shared.TokenFile()));
        // Which run writes last is left open, so any reported token will do. A file mixed from two
        // writes, cut short or missing gives a text that is not in the set.
        EXPECT_EQ(reported.count(kept), 1u) << "round " << round << ": the file holds a token no successful run reported";
        struct stat st {};
        ASSERT_EQ(stat(shared.TokenFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Nothing is left beside it.
        DIR* folder = opendir((shared.Home() + "/config/orq").c_str());
        ASSERT_NE(folder, nullptr);
        std::vector<std::string> names;
        // readdir also lists the folder itself and its parent, which are skipped. It promises no
        // order, but with a single name expected no sorting is needed.
        while (dirent* e = readdir(folder)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        }
        closedir(folder);
        // The exact list also catches a temporary or lock file that a run left behind.
        EXPECT_EQ(names, std::vector<std::string>{"token"}) << "round " << round;
    }
}

}  // namespace
