// The URL rules of the platform layer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/platform/Platform.h"
#include "support/platform/UrlRules.h"

namespace {

using ZelLib::platform::UrlComponents;

// The fields stand in the order in which the table rows list them, so moving one changes the
// meaning of the rows.
struct Split {
    bool ok;
    std::string scheme, host, user, password;
    uint16_t port;
    bool https;
    std::string path, extra;
};
// Only ok matters here, because ExpectSplit leaves before it looks at the other fields of a
// refused URL.
const Split kFails{false, "", "", "", "", 0, false, "", ""};

// Needed for pieces of several bytes, since the std::string fill constructor repeats a single
// char.
std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Case {
    const char* fault;  // what a splitter that gets this row wrong would break
    std::string url;
    Split rules;
    // What the system's cracker gives where it differs from the rules, as measured
    // with Wine's: the Windows build keeps the system's answer, whatever it is.
    bool systemDiffers = false;
    // Read only when systemDiffers is set, so a row that leaves both out expects the same result
    // everywhere.
    Split system = kFails;
};

// A URL that every splitter refuses.
Case Refused(const char* fault, std::string url) { return Case{fault, std::move(url), kFails}; }

// The length rows sit on both sides of a limit of 259 UTF-16 units for one part. A slash and 258
// letters make 259 and pass, one letter more makes 260 and is refused. With 129 four-byte
// characters the path is 1 + 129 * 2 = 259 units, although it has 517 bytes, so a limit counted in
// bytes would fail these rows.
std::vector<Case> Cases() {
    const std::string e = "\xC3\xA9";              // one UTF-16 unit, two bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
    // The row with a NUL passes its length, 14, to the string constructor, because a plain literal
    // would already end at the NUL and the splitter would not see the rest.
    return {
        {"path and query split apart", "https://h/a/b?x=1&y=2",
         {true, "https", "h", "", "", 443, true, "/a/b", "?x=1&y=2"}},
        {"written port", "https://h:8443/a", {true, "https", "h", "", "", 8443, true, "/a", ""}},
        {"http defaults to 80", "http://h/a", {true, "http", "h", "", "", 80, false, "/a", ""}},
        {"scheme in any case, reported in lower case", "HTTPS://H/A",
         {true, "https", "H", "", "", 443, true, "/A", ""}},
        {"credentials split off", "https://u:p@h/a", {true, "https", "h", "u", "p", 443, true, "/a", ""}},
        {"user without password", "https://u@h/a", {true, "https", "h", "u", "", 443, true, "/a", ""}},
        {"escapes kept as written", "https://h/a%26b?q=a%26b",
         {true, "https", "h", "", "", 443, true, "/a%26b", "?q=a%26b"}},
        {"no path", "https://h", {true, "https", "h", "", "", 443, true, "", ""}},
        {"query without a path", "https://h?x=1", {true, "https", "h", "", "", 443, true, "", "?x=1"}},
        {"fragment is extra too", "https://h/p#frag", {true, "https", "h", "", "", 443, true, "/p", "#frag"}},
        {"query then fragment", "https://h/p?q#f", {true, "https", "h", "", "", 443, true, "/p", "?q#f"}},
        {"other scheme has no default port", "ftp://h/a", {true, "ftp", "h", "", "", 0, false, "/a", ""},
         true, {true, "ftp", "h", "", "", 21, false, "/a", ""}},
        {"address literal", "https://[::1]:8443/a", {true, "https", "::1", "", "", 8443, true, "/a", ""},
         true, {true, "https", "[::1]", "", "", 8443, true, "/a", ""}},
        {"address literal without port", "https://[::1]/a", {true, "https", "::1", "", "", 443, true, "/a", ""},
         true, {true, "https", "[:", "", "", 1, true, "/a", ""}},
        {"empty written port takes the default", "https://h:/a", {true, "https", "h", "", "", 443, true, "/a", ""},
         true, {true, "https", "h", "", "", 0, true, "/a", ""}},
        {"non-ASCII host kept as UTF-8", "https://h" + e + "/p" + e,
         {true, "https", "h" + e, "", "", 443, true, "/p" + e, ""}},
        {"invalid UTF-8 becomes U+FFFD", "https://h\xFF/a",
         {true, "https", "h\xEF\xBF\xBD", "", "", 443, true, "/a", ""}},
        {"the URL ends at its first NUL", std::string("https://h/a\0/b", 14),
         {true, "https", "h", "", "", 443, true, "/a", ""}},
        {"path of 259 units fits", "https://h/" + std::string(258, 'a'),
         {true, "https", "h", "", "", 443, true, "/" + std::string(258, 'a'), ""}},
        Refused("path of 260 units does not", "https://h/" + std::string(259, 'a')),
        {"two-byte characters count one unit", "https://h/" + Repeat(e, 258),
         {true, "https", "h", "", "", 443, true, "/" + Repeat(e, 258), ""}},
        {"four-byte characters count two units", "https://h/" + Repeat(smile, 129),
         {true, "https", "h", "", "", 443, true, "/" + Repeat(smile, 129), ""}},
        Refused("surrogate pairs past the limit", "https://h/a" + Repeat(smile, 129)),
        Refused("host of 260 units", "https://" + std::string(260, 'h') + "/"),
        Refused("query of 260 units", "https://h/?" + std::string(259, 'q')),
        Refused("no scheme separator", "not a url"),
        Refused("empty", ""),
        Refused("no host", "https:///nohost"),
        Refused("only credentials", "https://u@/a"),
        Refused("port past 65535", "https://h:99999/"),
        Refused("port 65536 (a 16-bit cut would make it 0)", "https://h:65536/"),
        Refused("port 0", "https://h:0/"),
        Refused("port not a number", "https://h:8a/"),
        {"empty scheme", "://h/a", kFails, true, {true, "", "h", "", "", 21, false, "/a", ""}},
        Refused("space in the scheme", "ht tp://h/a"),
        {"unclosed address literal", "https://[::1/a", kFails, true, {true, "https", "[:", "", "", 1, true, "/a", ""}},
    };
}

void ExpectSplit(const Split& expected, bool ok, const UrlComponents& got, const Case& c) {
    // ASSERT_EQ returns from this function only, so the caller goes on with the next row. The
    // fault text is what names the failing row.
    ASSERT_EQ(expected.ok, ok) << c.fault;
    if (!ok) {
        return;
    }
    EXPECT_EQ(expected.scheme, got.scheme) << c.fault;
    EXPECT_EQ(expected.host, got.host) << c.fault;
    EXPECT_EQ(expected.user, got.user) << c.fault;
    EXPECT_EQ(expected.password, got.password) << c.fault;
    EXPECT_EQ(expected.port, got.port) << c.fault;
    EXPECT_EQ(expected.https, got.isHttps) << c.fault;
    EXPECT_EQ(expected.path, got.path) << c.fault;
    EXPECT_EQ(expected.extra, got.extra) << c.fault;
}

TEST(UrlRules, SplitTable) {
    for (const Case& c : Cases()) {
        // A fresh object for each row keeps parts of an earlier URL from passing as the result of
        // this one.
        UrlComponents got;
        const bool ok = ZelLib::platform::SplitUrlByRules(c.url, got);
        ExpectSplit(c.rules, ok, got, c);
    }
}

// The splitter the module uses against the same table: the system's cracker on
// Windows, where it is compared with the rules row by row; the rules themselves
// elsewhere.
TEST(UrlRules, SystemSplitterAgreesWithTheRules) {
#if defined(_WIN32)
    const bool systemCracker = true;
#else
    const bool systemCracker = false;
#endif
    for (const Case& c : Cases()) {
        UrlComponents got;
        const bool ok = ZelLib::platform::SplitUrl(c.url, got);
        // The condition groups as (systemCracker && c.systemDiffers) ? system : rules. The ftp row
        // therefore expects port 21 on Windows and port 0 elsewhere, while a row without the flag
        // expects the rules on both.
        ExpectSplit(systemCracker && c.systemDiffers ? c.system : c.rules, ok, got, c);
    }
}

}  // namespace
