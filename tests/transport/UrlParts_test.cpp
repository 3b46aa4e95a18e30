// A URL split into the pieces an exchange goes to.
#include <gtest/gtest.h>

#include <string>

#include "common/Fixtures.h"
#include "transport/UrlParts.h"

namespace {

TEST(CrackUrl, SplitsLikeTheWindowsCracker) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        bool secure;
        const char* path;
    } cases[] = {
        {"https://h/a/b?x=1&y=2", true, "h", 443, true, "/a/b?x=1&y=2"},
        {"https://h:8443/a", true, "h", 8443, true, "/a"},
        {"http://h/a", true, "h", 80, false, "/a"},
        {"HTTPS://h/a", true, "h", 443, true, "/a"},                      // scheme in any case
        {"https://u:p@h/a", true, "h", 443, true, "/a"},                  // credentials split off
        {"https://h/a%26b?q=a%26b", true, "h", 443, true, "/a%26b?q=a%26b"},  // escapes kept
        {"https://h", true, "h", 443, true, ""},
        {"https://h/p#frag", true, "h", 443, true, "/p#frag"},
        {"not a url", false, "", 0, false, ""},
        {"https:///nohost", false, "", 0, false, ""},
        {"https://h:99999/", false, "", 0, false, ""},
        {"", false, "", 0, false, ""},
    };
    for (const Case& c : cases) {
        ORQM::UrlParts parts;
        orqtest::LogCapture log;
        EXPECT_EQ(c.ok, ORQM::CrackUrl(c.url, parts)) << c.url;
        if (c.ok) {
            EXPECT_EQ(c.host, parts.host) << c.url;
            EXPECT_EQ(c.port, parts.port) << c.url;
            EXPECT_EQ(c.secure, parts.secure) << c.url;
            EXPECT_EQ(c.path, parts.path) << c.url;
        } else {
            EXPECT_EQ(1u, log.Count(std::string("[EROR] CrackUrl failed [") + c.url + "]")) << c.url;
        }
    }
}

TEST(CrackUrl, ComponentLimitIs259Units) {
    ORQM::UrlParts parts;
    const std::string ok = "https://h/" + std::string(258, 'a');     // path of 259
    const std::string tooLong = "https://h/" + std::string(259, 'a'); // path of 260
    EXPECT_TRUE(ORQM::CrackUrl(ok.c_str(), parts));
    orqtest::LogCapture log;
    EXPECT_FALSE(ORQM::CrackUrl(tooLong.c_str(), parts));
    // Non-ASCII counts in UTF-16 units, not bytes: 259 two-byte characters still fit.
    std::string wide = "https://h/";
    for (int i = 0; i < 258; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(ORQM::CrackUrl(wide.c_str(), parts));
    EXPECT_FALSE(ORQM::CrackUrl(nullptr, parts));
    EXPECT_EQ(1u, log.Count("[EROR] CrackUrl failed [none]"));
}

}  // namespace
