// The logger: the ORQ_LOG_LEVEL setting and the tests' sink.
#include <gtest/gtest.h>

#include "common/Fixtures.h"
#include "support/Logger.h"
#include "support/Text.h"

namespace {

using ZelLib::kLogError;
using ZelLib::kLogInfo;
using ZelLib::kLogOff;
using ZelLib::kLogWarn;

TEST(LogLevelSetting, NumbersAndNamesInAnyCaseOthersRefused) {
    struct Case {
        const char* text;
        bool known;
        // Compared only in rows where known is true; the 0 in the refused rows is filler.
        int level;  // when known
        const char* fault;
    } cases[] = {
        {"2", true, kLogInfo, "the numbers stop working"},
        {"3", true, kLogWarn, "the numbers stop working"},
        {"4", true, kLogError, "the numbers stop working"},
        {"info", true, kLogInfo, "a name is not understood"},
        {"Warn", true, kLogWarn, "letter case matters"},
        {"ERROR", true, kLogError, "letter case matters"},
        {"oFF", true, kLogOff, "off in another case writes lines"},
        {"1", false, 0, "a level below information is taken"},
        {"5", false, 0, "a level above error is taken"},
        {"3x", false, 0, "a number with trailing text is read as the number"},
        {" 3", false, 0, "blanks are skipped"},
        {"warning", false, 0, "a longer name is taken for a known one"},
        {"inf", false, 0, "a prefix of a name is taken"},
        {"", false, 0, "an empty text is a level"},
        {nullptr, false, 0, "a null text is read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // -7 is no level in the table, so it shows whether a refused text leaves the caller's
        // variable alone: for "3x" the call returns false and level must still be -7.
        int level = -7;
        EXPECT_EQ(c.known, ZelLib::ParseLogLevel(c.text, level)) << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.known ? c.level : -7, level) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(kLogWarn, ZelLib::kLogDefaultMinimum);
}

// The logger itself keeps every line one line, whatever a caller formats into it:
// the test's sink and the host's handler both get the escaped text.
TEST(LogSink, TheLoggerEscapesWhatACallerFormatsIn) {
    // A backslash passes unchanged here, while LogSafe doubles it: text that went through LogSafe
    // before it was logged would otherwise be escaped twice.
    struct Case {
        const char* fault;
        const char* formatted;
        const char* text;
    } cases[] = {
        {"a line feed starts a line of its own", "one\ntwo", "one\\ntwo"},
        {"a carriage return overwrites the line", "one\rtwo", "one\\rtwo"},
        {"other control characters pass raw", "a\x01\x1b[2Jb\x7f", "a\\x01\\x1B[2Jb\\x7F"},
        {"valid UTF-8 is mangled", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"invalid UTF-8 passes raw", "\xC3(\xE4\xB8", "\\xC3(\\xE4\\xB8"},
        {"an escape LogSafe made is escaped again", "one\\ntwo", "one\\ntwo"},
    };
    // The host handler is a plain function with a context pointer, so Receive is static and finds
    // its object through the context. It copies the line, so the checks do not depend on the
    // logger's buffer after the call.
    struct Handler {
        std::vector<std::string> lines;
        static void Receive(void* context, int, const char* line) { static_cast<Handler*>(context)->lines.push_back(line); }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        {
            orqtest::LogCapture log;
            ZLOG_WARN("%s", c.formatted);
            ASSERT_EQ(1u, log.Records().size());
            EXPECT_EQ(c.text, log.Records()[0].text);
        }
        Handler handler;
        ZelLib::SetHostLogHandler(&Handler::Receive, &handler);
        ZLOG_WARN("%s", c.formatted);
        // Unset before the ASSERT below, which leaves the test on failure: handler is a local, and
        // the logger must not keep its address past this scope.
        ZelLib::SetHostLogHandler(nullptr, nullptr);
        ASSERT_EQ(1u, handler.lines.size());
        const std::string& line = handler.lines[0];
        // The host's line has a prefix that ends at its first blank, cut off here. Without a
        // blank, find gives npos, npos + 1 wraps to 0, and the whole line is compared.
        EXPECT_EQ(std::string(c.text), line.substr(line.find(' ') + 1));
    }
}

// A sink that logs while it writes (as a sink that reports its own trouble would) is
// not entered again from within itself: the inner line goes on to the default sink.
TEST(LogSink, ASinkThatLogsIsNotEnteredAgainFromWithin) {
    // If the logger entered this sink again, each Write would cause another without end, so a
    // count of one shows that the inner line went elsewhere.
    struct Chatty : ZelLib::ILogSink {
        int writes = 0;
        void Write(const ZelLib::LogRecord&) override {
            ++writes;
            ZLOG_WARN("from inside the sink");
        }
    };
    orqtest::LogCapture outer;
    Chatty chatty;
    ZelLib::ILogSink* previous = ZelLib::SetLogSink(&chatty);
    EXPECT_EQ(&outer, previous);
    ZLOG_WARN("one line");
    // SetLogSink returns the sink it replaces, so this call both proves that chatty was still
    // installed and puts outer back before chatty is destroyed.
    EXPECT_EQ(&chatty, ZelLib::SetLogSink(previous));
    EXPECT_EQ(1, chatty.writes);
    EXPECT_EQ(0u, outer.Count("from inside the sink")) << "a replaced sink got the inner line";
}

}  // namespace
