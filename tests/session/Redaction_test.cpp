// Secrets kept out of log lines and the trace, wherever the reader would find them.
#include <gtest/gtest.h>

#include "session/Redaction.h"

namespace {

TEST(Helpers, RedactSecrets) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"accessToken":"T","x":"y"})", R"({"accessToken":"<redacted>","x":"y"})"},
        {R"({"a":{"AccessToken":"T"},"b":[{"refreshtoken":"R"}]})",
         R"({"a":{"AccessToken":"<redacted>"},"b":[{"refreshtoken":"<redacted>"}]})"},
        {R"({"verifyCode" : 1234, "m":"accessToken"})", R"({"verifyCode" : "<redacted>", "m":"accessToken"})"},
        {R"({"\u0061ccessToken":"T"})", R"({"\u0061ccessToken":"<redacted>"})"},
        {R"({"accessToken":{"nested":"T"}})", R"({"accessToken":"<redacted>"})"},
        {"not json at all", "not json at all"},
        // The reader ends a line comment at a lone CR: what follows is a member.
        {"{ //\r\"accessToken\":\"T\"}", "{ //\r\"accessToken\":\"<redacted>\"}"},
        {"{ //\r\n\"refreshToken\":\"R\"}", "{ //\r\n\"refreshToken\":\"<redacted>\"}"},
        // After a comment that follows a member's value, the reader takes any one token
        // as the separator: here "/" with the quote after it, which opens no string.
        {R"({"a":1 /**/ /" "accessToken":"T"})", R"({"a":1 /**/ /" "accessToken":"<redacted>"})"},
        // ... a bracket, which closes nothing: the secret object goes on past it ...
        {R"({"accessToken":{"x":1 /**/ ] "y":"T"}})", R"({"accessToken":"<redacted>"})"},
        {R"({"accessToken":{"x":1 /**/ [ "y":"T"},"b":2})", R"({"accessToken":"<redacted>","b":2})"},
        // ... and a string it never decodes, so "\u" with no digits ends at its quote.
        {R"({"a":1 /**/ "\u" "accessToken":"T"})", R"({"a":1 /**/ "\u" "accessToken":"<redacted>"})"},
        // Names are decoded as the reader decodes them: "\n" is a line feed, no letter.
        {R"({"accessToke\n":"kept","x":1})", R"({"accessToke\n":"kept","x":1})"},
        // Every value of a repeated name, of any kind, is the secret's.
        {R"({"accessToken":"T","accessToken":"U","verifyCode":-,"refreshToken":+5})",
         R"({"accessToken":"<redacted>","accessToken":"<redacted>","verifyCode":"<redacted>","refreshToken":"<redacted>"})"},
        // Text the reader does not take (a log line's first bytes) keeps what could be read.
        {R"({"a":1 /**/ /" "accessToken":"T","b":")", R"({"a":1 /**/ /" "accessToken":"<redacted>","b":")"},
        {R"({"accessToken":{"x":"T)", R"({"accessToken":"<redacted>")"},
        {R"("accessToken":"T")", R"("accessToken":"<redacted>")"},
        // The result tree keeps a name up to its first NUL byte, so this is a token.
        {R"({"accessToken\u0000x":"T","verifyCode\u0000":1})",
         R"({"accessToken\u0000x":"<redacted>","verifyCode\u0000":"<redacted>"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, ORQM::RedactSecrets(c.in)) << c.in;
}

}  // namespace
