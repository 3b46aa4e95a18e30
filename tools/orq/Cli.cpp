// orq's command line: the command table, its one parser and the help made from it.
#include "Cli.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "Commands.h"
#include "HostPlatform.h"

namespace orqhost {

namespace {

constexpr const char* kSignInHint = "sign in with \"orq login sms --mobile M\" or \"orq login wechat\"";

const std::vector<OptionSpec>& GlobalOptions() {
    static const std::vector<OptionSpec> options = {
        {"--app", "NAME", "the application's name (ORQ_APP; default orq-demo)"},
        {"--lib", "PATH", "the module library (ORQ_LIB; default: next to orq, then the installed one)"},
        {"--json", nullptr,
         "one JSON object per run on standard output (orq order: two, see its help); errors as {\"error\":{...}}"},
        {"--verbose", nullptr, "the module's log lines on standard error"},
        {"--help", nullptr, "this help; after a command, that command's (also -h)"},
        {"--version", nullptr, "orq's version and the module's"},
    };
    return options;
}

const OptionSpec kQrPng = {"--qr-png", "FILE", "also write the QR code as a PNG picture to FILE"};
const OptionSpec kPage = {"--page", "N", "the page to show, from 1 (default 1)"};
// The parser does not read the bounds in this text: Range(1, 100) in Rules() enforces them. The
// default must come from whoever reads the value, because Parse stores nothing for an option that
// was not given.
const OptionSpec kPageSize = {"--page-size", "N", "entries per page, 1 to 100 (default 20)"};

// The checks of single commands, below with the other rules of the parser.
void CheckLoginSms(Invocation& inv);
void CheckOrder(Invocation& inv);
void CheckEvent(Invocation& inv);
void CheckHashStore(Invocation& inv);
void CheckFault(Invocation& inv);

}  // namespace

const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = {
        {"Sign-in", "login sms", "", 0, 0, "sign in with a code sent by SMS",
         {{"--mobile", "M", "the member's mobile number (required)"},
          {"--code", "C", "the SMS code, when you have it already (default: asked for at a prompt)"},
          {"--send-only", nullptr, "only have the code sent; sign in later with --code"},
          {"--show-tokens", nullptr, "print the tokens (they are secrets)"}},
         "Asks the service for a verification challenge, answers it, has the SMS code sent to\n"
         "the mobile and reads it at a prompt (or from --code). The sign-in is kept in the\n"
         "token file (see orq help), which later commands use.",
         "login sms --mobile 13800138000", CmdLoginSms, CheckLoginSms},
        {"Sign-in", "login wechat", "", 0, 0, "sign in by scanning a QR code with WeChat",
         {{"--timeout", "SEC", "how long to wait for the scan, the requests included (default 120; 0: ask once)"},
          {"--long", nullptr, "wait for the scan with the service's long poll"},
          kQrPng,
          {"--show-tokens", nullptr, "print the tokens (they are secrets)"}},
         "Shows the QR code and waits until it is scanned and confirmed. With the development\n"
         "service, \"orq dev wechat-confirm\" in another terminal confirms it.",
         "login wechat --qr-png scan.png", CmdLoginWeChat},
        {"Sign-in", "login token", "", 0, 0, "check the kept sign-in with the service",
         {},
         "Signs in from the token file and reads the member's profile to see that the service\n"
         "still knows the sign-in. Exit 3 when there is none or the service refused it: then\n"
         "sign in again with SMS or a scan.",
         "login token", CmdLoginToken},
        {"Sign-in", "member", "", 0, 0, "the signed-in member's profile", {}, "", "member --json", CmdMember},
        {"Shop", "product", "", 0, 0, "the application's product record and its skus",
         {{"--v2", "CT", "read it again with the v2 call, passing CT"}},
         "Without --v2, shows the record the module read when it started.", "product", CmdProduct},
        {"Shop", "order", "SKU", 1, 1, "place an order, show its payment QR code, wait until it is paid",
         {{"--pay", "alipay|wechat", "how the member pays (required)"},
          {"--coupon", "ID", "a claimed coupon to use"},
          {"--channel", "X", "the sales channel to record"},
          {"--timeout", "SEC", "how long to wait for the payment, the requests included (default 300; 0: do not wait)"},
          kQrPng},
         "The order is placed only once every option is known to be good. With the development\n"
         "service, \"orq dev pay ORDERSN\" in another terminal pays it.\n"
         "With --json, one JSON object per line: {\"sn\",\"orderSn\",\"qrCode\"} (and \"qrPng\") as soon as\n"
         "the QR code is there, then, when the wait ends, the whole result with \"paid\" (or \"error\").",
         "order sku-month --pay alipay --coupon CPN-5OFF", CmdOrder, CheckOrder},
        {"Shop", "paid", "ORDERSN", 1, 1, "whether an order of the member is paid",
         {},
         "Exit status:\n"
         "  0  the order is paid\n"
         "  1  the service could not be asked (the line on standard error says why)\n"
         "  3  not signed in, or the service refused the kept sign-in\n"
         "  4  the order exists and is not paid\n"
         "  5  no such order for the signed-in member",
         "paid O1712345678000002", CmdPaid},
        {"Shop", "orders", "", 0, 0, "the member's orders, one page",
         {{"--order-sn", "SN", "only this order"}, kPage, kPageSize}, "", "orders --page-size 5", CmdOrders},
        {"Shop", "coupons", "", 0, 0, "the member's coupons, one page",
         {{"--status", "S", "only coupons in status NEW, USED or EXPIRE"}, kPage, kPageSize}, "",
         "coupons --status NEW", CmdCoupons},
        {"Shop", "claim", "ID[,ID...]", 1, 1, "claim coupons for the member", {}, "", "claim CPN-5OFF,CPN-WELCOME", CmdClaim},
        {"Other", "version", "", 0, 0, "orq's version and the module's version text", {}, "", "version", CmdVersion},
        {"Other", "device-key", "", 0, 0, "this machine's device key", {}, "", "device-key", CmdDeviceKey},
        {"Other", "event", "KEY=VALUE...", 1, -1, "commit usage events",
         {{"--repeat", "N", "commit the event N times, 1 to 10000 (default 1)"}},
         "The module sends events in batches; what it still holds goes when orq ends.",
         "event category=demo eventDesc=clicked --repeat 3", CmdEvent, CheckEvent},
        {"Other", "hash store", "A=B...", 1, -1, "store pairs of file-hash keys", {}, "", "hash store a1=b1 a2=b2", CmdHashStore, CheckHashStore},
        {"Other", "hash get", "A", 1, 1, "look up the key B kept for key A", {}, "", "hash get a1", CmdHashGet},
        {"Development service", "dev sms-code", "MOBILE", 1, 1, "the last SMS code sent to MOBILE", {}, "",
         "dev sms-code 13800138000", CmdDev},
        {"Development service", "dev wechat-confirm", "[SCENE]", 0, 1,
         "confirm a WeChat scan (default: this machine's scene)", {}, "", "dev wechat-confirm", CmdDev},
        {"Development service", "dev pay", "ORDERSN", 1, 1, "mark an order as paid", {}, "", "dev pay O1712345678000002", CmdDev},
        {"Development service", "dev events", "", 0, 0, "the usage events the service received", {}, "", "dev events", CmdDev},
        {"Development service", "dev requests", "", 0, 0, "the requests the service received, with faults done", {},
         "", "dev requests", CmdDev},
        {"Development service", "dev fault", "KIND [VALUE]", 1, 2, "make the service fail on demand",
         {{"--route", "TEXT", "only requests whose path contains TEXT (default: every request)"},
          {"--times", "N", "only the next N requests, 1 to 1000 (default: until cleared)"}},
         "KIND is one of:\n"
         "  status CODE    answer with HTTP status CODE and an envelope of that code\n"
         "  not-json       answer with a body that is not JSON\n"
         "  empty          answer with an empty body (the module asks again after 5 s)\n"
         "  drop           close the connection without an answer (asked again after 5 s)\n"
         "  delay SECONDS  answer after SECONDS, 1 to 300; past the module's 5-second read\n"
         "                 wait the attempt fails and is made again after 5 s\n"
         "  wrong-host     show a trusted certificate for another host in the next TLS\n"
         "                 handshakes (takes no --route: no path is known then)\n"
         "  clear          clear every fault\n"
         "The first fault that matches a request applies. /dev/ requests never fail.\n"
         "The module makes up to five attempts at a call, 5 s apart, while no answer comes:\n"
         "--times 2 on a route shows a call that succeeds after two failed attempts.",
         "dev fault drop --route goods/goods/get --times 2", CmdDev, CheckFault},
        {"Development service", "dev faults", "", 0, 0, "the faults waiting at the service", {}, "", "dev faults", CmdDev},
        {"Development service", "dev trust", "[CAFILE]", 0, 1, "trust the service's CA for the current user", {},
         "CAFILE is the service's ca.pem (default: SSL_CERT_FILE, else ca.pem in the service's\n"
         "default state folder), whose CA is \"O=ORQ development service, CN=ORQ development CA\".\n"
         "On Windows it goes into the current user's trusted root certificates, which the module\n"
         "reads; Windows asks to confirm. Elsewhere orq says what to set instead (SSL_CERT_FILE).",
         "dev trust ca.pem", CmdDev},
        {"Development service", "dev untrust", "", 0, 0, "stop trusting the service's CA", {},
         "On Windows every copy of the development CA leaves the current user's trusted root\n"
         "certificates (Windows asks to confirm); elsewhere orq says what to unset.",
         "dev untrust", CmdDev},
    };
    return commands;
}

namespace {

// Splits on runs of white space, so extra blanks give no empty words. GroupHelp calls front() on
// the result, so a command name in the table needs at least one word.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Text that fills or exceeds the width is not cut but gets two spaces, so the next column moves
// right and still stays apart. With width 22, the 19 characters of "--pay alipay|wechat" get three
// spaces.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size(), ' ');
}

// A null value marks a flag and must not reach the string append, so such an option shows its name
// alone: "--json" against "--app NAME".
std::string OptionLabel(const OptionSpec& o) {
    return std::string(o.name) + (o.value ? std::string(" ") + o.value : std::string());
}

// Names the required options and sums up the rest as [options], which is shown even for a command
// without its own because the global ones still apply. For order this gives "orq order SKU --pay
// alipay|wechat [options]".
std::string Synopsis(const CommandSpec& c) {
    std::string text = std::string("orq ") + c.name;
    if (*c.arguments) text += std::string(" ") + c.arguments;
    for (const OptionSpec& o : c.options) {
        const std::string help = o.help;
        if (help.find("(required)") != std::string::npos) text += " " + OptionLabel(o);
    }
    return text + " [options]";
}

std::string CommandHelp(const CommandSpec& c) {
    std::string summary = c.summary;
    // The table keeps summaries in lower case for the command lists; only here does one stand as a
    // sentence. The cast to unsigned char is needed because toupper is undefined for negative
    // values other than EOF.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = "usage: " + Synopsis(c) + "\n\n" + summary + ".\n";
    if (*c.details) text += std::string("\n") + c.details + "\n";
    if (!c.options.empty()) {
        text += "\noptions:\n";
        for (const OptionSpec& o : c.options) text += "  " + Pad(OptionLabel(o), 22) + o.help + "\n";
    }
    text += "\noptions of every command: --app NAME, --lib PATH, --json, --verbose (see orq help)\n";
    text += std::string("\nexample: orq ") + c.example + "\n";
    return text;
}

// Lists the commands whose first word is the group, with all their options in brackets, required
// ones too. The result is empty when no command matches; Parse calls this only after IsGroup has
// said yes.
std::string GroupHelp(const std::string& group) {
    std::string text;
    for (const CommandSpec& c : Commands()) {
        if (Words(c.name).front() != group) continue;
        std::string synopsis = std::string("orq ") + c.name + (*c.arguments ? std::string(" ") + c.arguments : "");
        for (const OptionSpec& o : c.options) synopsis += " [" + OptionLabel(o) + "]";
        text += "  " + Pad(synopsis, 46) + c.summary + "\n";
    }
    if (text.empty()) return text;
    return "usage: orq " + group + " COMMAND ...\n\n" + text + "\norq help " + group + " COMMAND tells more.\n";
}

// The command named by the leading words, or null; `used` is how many words it took.
const CommandSpec* FindCommand(const std::vector<std::string>& words, size_t& used) {
    const CommandSpec* best = nullptr;
    for (const CommandSpec& c : Commands()) {
        const std::vector<std::string> name = Words(c.name);
        // This test must come before std::equal, which would otherwise read past the end of words
        // when the command's name is longer.
        if (name.size() > words.size()) continue;
        if (!std::equal(name.begin(), name.end(), words.begin())) continue;
        // The longest name wins whatever the table order, so a one-word command could be added
        // beside two-word ones that start with it. For the words login, sms the match sets used to
        // 2. When nothing matches, used keeps the caller's value.
        if (!best || name.size() > used) {
            best = &c;
            used = name.size();
        }
    }
    return best;
}

// True for the first word of a two-word name, which with this table means login, hash and dev; a
// one-word command such as order is no group. Parse asks after FindCommand has failed, to tell an
// incomplete command from an unknown one.
bool IsGroup(const std::string& word) {
    for (const CommandSpec& c : Commands()) {
        const std::vector<std::string> name = Words(c.name);
        if (name.size() > 1 && name.front() == word) return true;
    }
    return false;
}

// Gives the second words in table order for an error message: for hash the text is "store, get".
std::string GroupMembers(const std::string& group) {
    std::string list;
    for (const CommandSpec& c : Commands()) {
        const std::vector<std::string> name = Words(c.name);
        if (name.size() > 1 && name.front() == group) list += (list.empty() ? "" : ", ") + name[1];
    }
    return list;
}

// Searches every command because Parse meets options before it knows the command. The spec
// returned may therefore belong to another command: --timeout gives the entry of login wechat even
// when the command is order. Rely on whether it takes a value, not on its help text.
const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& o : GlobalOptions()) {
        if (name == o.name) return &o;
    }
    for (const CommandSpec& c : Commands()) {
        for (const OptionSpec& o : c.options) {
            if (name == o.name) return &o;
        }
    }
    return nullptr;
}

// When ConfigFolder gives an empty string, the "; here" part is left out, so the help states the
// rule without showing a bare "/token" as the path.
std::string TokenFileShown() {
    const std::string here = ConfigFolder();
    return "the file token in " + ConfigFolderRule() + (here.empty() ? std::string() : "; here " + here + "/token");
}

std::string HelpTopicOf(const CommandSpec* c) { return c ? c->name : ""; }

// A whole decimal number from `low` to `high`, or an error text.
bool ParseNumber(const std::string& text, long low, long high, long& out) {
    // Digits alone pass, so a sign or a blank fails. The limit of nine digits keeps strtol within
    // a 32-bit long, as 999999999 is below 2147483647. Leading zeros are accepted: "007" gives 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtol(text.c_str(), nullptr, 10);
    // A number outside the range has already been written to out, so use out only when the result
    // is true.
    return out >= low && out <= high;
}

using Rule = std::function<std::string(std::string& value)>;  // "" when good; may normalise

// The lambda copies the bounds and the unit pointer but not the unit's text, so pass a string
// literal or something else that outlives the rule. With 0, 86400 and "of seconds ", the value
// "90s" gives: needs a whole number of seconds from 0 to 86400, got "90s".
Rule Range(long low, long high, const char* unit = "") {
    return [=](std::string& value) -> std::string {
        long n = 0;
        if (ParseNumber(value, low, high, n)) return "";
        return std::string("needs a whole number ") + unit + "from " + std::to_string(low) + " to " +
               std::to_string(high) + ", got \"" + value + "\"";
    };
}

// Rules go by option name alone, so one entry serves each command that has the option, as
// --timeout does for login wechat and order. An option without an entry, such as --coupon, is
// stored as given, though Parse still refuses an empty value. The text returned continues the
// option's name in the error message.
const std::map<std::string, Rule>& Rules() {
    static const std::map<std::string, Rule> rules = {
        {"--timeout", Range(0, 86400, "of seconds ")},
        {"--page", Range(1, 100000)},
        {"--page-size", Range(1, 100)},
        {"--repeat", Range(1, 10000)},
        {"--times", Range(1, 1000)},
        {"--pay",
         [](std::string& v) -> std::string {
             return v == "alipay" || v == "wechat" ? "" : "must be alipay or wechat, got \"" + v + "\"";
         }},
        {"--status",
         [](std::string& v) -> std::string {
             std::string upper = v;
             std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
             if (upper != "NEW" && upper != "USED" && upper != "EXPIRE") {
                 return "must be NEW, USED or EXPIRE, got \"" + v + "\"";
             }
             // Parse stores the value after the rule has run, so this upper-case form is what the
             // command gets: "new" becomes "NEW". The error above still quotes what was typed,
             // because v is unchanged until here.
             v = upper;
             return "";
         }},
        {"--mobile",
         [](std::string& v) -> std::string {
             // The length test comes first, so v[0] is read only from a string that is not empty.
             // A leading + is passed over by starting the search for other characters at position
             // 1; a + anywhere else fails.
             const bool digits = v.size() >= 5 && v.size() <= 20 &&
                                 v.find_first_not_of("0123456789", v[0] == '+' ? 1 : 0) == std::string::npos;
             return digits ? "" : "must be a mobile number of 5 to 20 digits, got \"" + v + "\"";
         }},
        {"--qr-png",
         [](std::string& v) -> std::string {
             // Asking during parsing means that a bad path ends orq before an order is placed or a
             // sign-in begins. The leading colon tells Parse to join the text to the option's name
             // without a space, as "--qr-png: " and the problem.
             const std::string problem = WritableFileProblem(v);
             return problem.empty() ? "" : ": " + problem;
         }},
    };
    return rules;
}

// The first = parts key from value, so "a=b=c" passes with the value "b=c". An empty key is
// refused in either case; an empty value is refused only with bothNeeded, so "a=" is good for
// event but not for hash store.
void CheckPairs(const Invocation& inv, bool bothNeeded, const char* shape) {
    for (const std::string& word : inv.args) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0 || (bothNeeded && eq + 1 == word.size())) {
            throw UsageError(std::string("expected ") + shape + ", got \"" + word + "\"", inv.command->name);
        }
    }
}

// Reads args[0] without a test, so it must run after Parse has checked minArgs, which is 1 for dev
// fault. Parse has also capped the arguments at two, so only the second one needs judging here, by
// kind.
void CheckFault(Invocation& inv) {
    const std::string kind = inv.args[0];
    const std::string topic = inv.command->name;
    static const std::set<std::string> kinds = {"status", "not-json", "empty", "drop", "delay", "wrong-host", "clear"};
    if (!kinds.count(kind)) {
        throw UsageError("fault kind must be status, not-json, empty, drop, delay, wrong-host or clear, got \"" + kind +
                             "\"",
                         topic);
    }
    const bool hasValue = inv.args.size() > 1;
    long n = 0;
    if (kind == "status") {
        if (!hasValue) throw UsageError("a status fault needs CODE, an HTTP status from 100 to 599", topic);
        if (!ParseNumber(inv.args[1], 100, 599, n)) {
            throw UsageError("a status fault needs CODE from 100 to 599, got \"" + inv.args[1] + "\"", topic);
        }
    } else if (kind == "delay") {
        if (!hasValue || !ParseNumber(inv.args[1], 1, 300, n)) {
            throw UsageError("a delay fault needs SECONDS, a whole number from 1 to 300" +
                                 (hasValue ? ", got \"" + inv.args[1] + "\"" : std::string()),
                             topic);
        }
    } else if (hasValue) {
        throw UsageError("unexpected argument " + inv.args[1], topic);
    }
    // Clearing applies to all faults at once and a TLS handshake comes before any path is known,
    // so a route could not narrow either kind. The wrong-host kind may still have --times.
    if ((kind == "wrong-host" || kind == "clear") && inv.Has("--route")) {
        throw UsageError("a " + kind + " fault takes no --route", topic);
    }
    if (kind == "clear" && inv.Has("--times")) throw UsageError("clear takes no --times", topic);
}

void CheckLoginSms(Invocation& inv) {
    const std::string name = inv.command->name;
    if (!inv.Has("--mobile")) throw UsageError("login sms needs --mobile M", name);
    if (inv.Has("--code") && inv.Flag("--send-only")) {
        throw UsageError("--code and --send-only exclude each other", name);
    }
}

void CheckOrder(Invocation& inv) {
    if (!inv.Has("--pay")) throw UsageError("order needs --pay alipay or --pay wechat", inv.command->name);
}

void CheckEvent(Invocation& inv) { CheckPairs(inv, false, "KEY=VALUE"); }

void CheckHashStore(Invocation& inv) { CheckPairs(inv, true, "A=B"); }

// The checks of one command beyond its options' own: its own first, then the rule of all.
void CheckCommand(Invocation& inv) {
    if (inv.command->check) inv.command->check(inv);
    const std::string name = inv.command->name;
    for (const std::string& a : inv.args) {
        if (a.empty()) throw UsageError(name + " takes no empty argument", name);
    }
}

}  // namespace

// Parse refuses empty values, so with the default fallback an empty result means that the option
// was not given.
std::string Invocation::Value(const char* name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

// Depends on a Range entry in Rules() for the name: without one, text that is not a number would
// come out as 0. The upper bounds there, at most 100000, fit an int.
int Invocation::Number(const char* name, int fallback) const {
    return Has(name) ? static_cast<int>(std::strtol(Value(name).c_str(), nullptr, 10)) : fallback;
}

std::string MainHelp() {
    std::string text =
        "usage: orq [options] COMMAND [ARGUMENTS]\n"
        "       orq help COMMAND   (or orq COMMAND --help): a command's options, defaults and an example\n"
        "\n"
        "orq is a command-line host of the module: it loads the library as any host does and\n"
        "runs one operation per call against the service at ORQ_SERVICE_URL.\n";
    std::string group;
    for (const CommandSpec& c : Commands()) {
        if (group != c.group) {
            group = c.group;
            text += "\n" + group + ":\n";
        }
        std::string synopsis = std::string(c.name) + (*c.arguments ? std::string(" ") + c.arguments : "");
        for (const OptionSpec& o : c.options) {
            if (std::string(o.help).find("(required)") != std::string::npos) synopsis += " " + OptionLabel(o);
        }
        text += "  " + Pad(synopsis, 31) + c.summary + "\n";
    }
    text += "\noptions of every command:\n";
    for (const OptionSpec& o : GlobalOptions()) text += "  " + Pad(OptionLabel(o), 16) + o.help + "\n";
    text +=
        "Options may come before or after the command, as --opt VALUE or --opt=VALUE; -- ends them.\n"
        "\n"
        "environment:\n"
        "  ORQ_SERVICE_URL  the service (unset: the module's built-in one); orq-devservice prints it\n"
        "  SSL_CERT_FILE    more CAs to trust; orq-devservice prints its own\n"
        "  ORQ_APP, ORQ_LIB the defaults of --app and --lib\n"
        "\n"
        "files:\n"
        "  the kept sign-in: " +
        TokenFileShown() +
        "\n"
        "    (only you can read it; written whole, so runs at the same time never mix it up)\n"
        "\n"
        "exit status:\n"
        "  0  done (orq paid: the order is paid)\n"
        "  1  the operation failed: the line on standard error says what and why\n"
        "  2  usage error: an unknown or extra argument, a bad value\n"
        "  3  not signed in, or the service refused the kept sign-in: " +
        std::string(kSignInHint) +
        "\n"
        "  4  orq paid: the order exists and is not paid\n"
        "  5  orq paid: no such order for the signed-in member\n"
        "  130  interrupted by Ctrl-C: the call in flight was cancelled; the line on standard\n"
        "       error says what was left open and which orq command takes it up again\n";
    return text;
}

// The order of the steps matters: options are collected before the command is known, help is
// answered before the command's own demands are checked, and CheckCommand comes last because it
// relies on the argument count and on values that passed their rules.
Invocation Parse(int argc, char** argv) {
    Invocation inv;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> given;  // options in the order given
    bool help = false, optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The test for an empty string must stand before a[0] is looked at. A lone "-" counts as a
        // word, and after "--" so does everything else, which lets an argument begin with a dash.
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            words.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "-h") a = "--help";
        std::string value;
        bool inlineValue = false;
        const size_t eq = a.find('=');
        // The first = ends the name, so "--app=a=b" gives the value "a=b". A word with a single
        // dash is not split and is reported whole as unknown.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.resize(eq);
            inlineValue = true;
        }
        // This only finds out whether some command knows the option and whether a value follows.
        // Whether the chosen command takes it is tested further down, once the command is known.
        const OptionSpec* spec = FindOption(a);
        if (!spec) throw UsageError("unknown option " + a, "");
        if (!spec->value) {
            if (inlineValue) throw UsageError(a + " takes no value", "");
            value.clear();
        } else if (!inlineValue) {
            if (i + 1 >= argc) throw UsageError(a + " needs a value (" + spec->value + ")", "");
            // The next word is taken whatever it looks like, so a value may begin with a dash:
            // "--app --json" makes "--json" the name and sets no flag.
            value = argv[++i];
        }
        // Catches both "--app=" and a quoted empty word after --app, so later code can treat a
        // stored value as not empty.
        if (spec->value && value.empty()) throw UsageError(a + " needs a value (" + spec->value + ")", "");
        if (a == "--help") {
            help = true;
        } else if (a == "--version") {
            inv.kind = Invocation::kVersion;
        } else {
            given.emplace_back(a, value);
        }
    }
    // --version wins over --help and over the command: "orq --version nonsense" is accepted, since
    // no word has been looked up yet. An unknown option has already been refused in the loop.
    if (inv.kind == Invocation::kVersion) return inv;

    // orq help [COMMAND]: the same as COMMAND --help.
    if (!words.empty() && words[0] == "help") {
        words.erase(words.begin());
        help = true;
        if (words.empty()) {
            inv.kind = Invocation::kHelp;
            inv.helpText = MainHelp();
            return inv;
        }
    }
    if (words.empty()) {
        if (help) {
            inv.kind = Invocation::kHelp;
            inv.helpText = MainHelp();
            return inv;
        }
        throw UsageError("no command given", "");
    }
    size_t used = 0;
    const CommandSpec* command = FindCommand(words, used);
    if (!command) {
        // Reached when no full name matched. "orq help dev" shows the group's commands, "orq dev"
        // alone is an error that lists them, and "orq dev nonsense" is an error with or without
        // help.
        if (IsGroup(words[0])) {
            if (help && words.size() == 1) {
                inv.kind = Invocation::kHelp;
                inv.helpText = GroupHelp(words[0]);
                return inv;
            }
            if (words.size() == 1) throw UsageError(words[0] + " needs one of: " + GroupMembers(words[0]), "");
            throw UsageError("unknown command " + words[0] + " " + words[1] + " (" + words[0] +
                                 " has: " + GroupMembers(words[0]) + ")",
                             "");
        }
        throw UsageError("unknown command " + words[0], "");
    }
    inv.command = command;
    // Returns before the arguments, the rules and CheckCommand, so "orq order --help" works
    // without a SKU or --pay.
    if (help) {
        inv.kind = Invocation::kHelp;
        inv.helpText = CommandHelp(*command);
        return inv;
    }
    // Drops the words that named the command: order, sku-month with used 1 leaves sku-month as the
    // only argument.
    inv.args.assign(words.begin() + static_cast<long>(used), words.end());

    const std::string topic = HelpTopicOf(command);
    // The loop variable is a reference that can be changed because a rule may rewrite the value
    // before it is stored. Options are judged in the order given, so the first bad one is
    // reported; when a good one is repeated, the last value stays.
    for (auto& option : given) {
        const std::string& name = option.first;
        const bool global = std::any_of(GlobalOptions().begin(), GlobalOptions().end(),
                                        [&](const OptionSpec& o) { return name == o.name; });
        const bool own = std::any_of(command->options.begin(), command->options.end(),
                                     [&](const OptionSpec& o) { return name == o.name; });
        // The option exists, but for other commands: "orq member --page 2" ends with "member takes
        // no --page".
        if (!global && !own) throw UsageError(std::string(command->name) + " takes no " + name, topic);
        auto rule = Rules().find(name);
        if (rule != Rules().end()) {
            const std::string problem = rule->second(option.second);
            if (!problem.empty()) throw UsageError(name + (problem[0] == ':' ? "" : " ") + problem, topic);
        }
        // The result cannot be null, since the same name was found in the loop over argv. Options
        // with a value go to values and the others to flags, which is what Has and Flag rely on.
        if (FindOption(name)->value) {
            inv.values[name] = option.second;
        } else {
            inv.flags.insert(name);
        }
    }
    if (static_cast<int>(inv.args.size()) < command->minArgs) {
        throw UsageError(std::string(command->name) + " needs " + command->arguments, topic);
    }
    // A negative maxArgs means no limit and must be ruled out before it serves as an index.
    // Otherwise the index picks the first surplus word: "product x" has maxArgs 0 and reports x.
    if (command->maxArgs >= 0 && static_cast<int>(inv.args.size()) > command->maxArgs) {
        throw UsageError("unexpected argument " + inv.args[static_cast<size_t>(command->maxArgs)], topic);
    }
    CheckCommand(inv);
    return inv;
}

}  // namespace orqhost
