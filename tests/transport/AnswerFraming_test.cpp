// The bounds of an answer's framing: the framing followed alone, bytes in and the
// bound it passes (or the body) out, and the same bounds as an exchange meets them on
// the wire, from a raw TLS server that can do what a well-behaved HTTP server never
// does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <string>

#include "common/AnswerHeads.h"
#include "common/Fixtures.h"
#include "common/RawServer.h"
#include "transport/AnswerBounds.h"
#include "transport/AnswerFraming.h"
#include "transport/Network.h"

namespace {

using Fault = orqtest::WireFault;

// ---- The framing alone ----------------------------------------------------------

struct Verdict {
    ORQM::AnswerBound bound = ORQM::AnswerBound::kNone;
    size_t passedAt = 0;    // the bytes fed when the bound passed, the failing one included
    std::string bodyReads;  // the reads of the body, joined by '|'
};

// Feeds the head, then (when no bound passed) the body after BodyStarts, in reads as
// large as the framing allows of 4096 wanted, as the library's reads through the
// bounded stream are.
Verdict Feed(const std::string& head, bool chunked, const std::string& body) {
    ORQM::AnswerFraming framing;
    Verdict verdict;
    size_t fed = 0;
    const auto feed = [&](const std::string& bytes, std::string* reads) {
        for (size_t at = 0; at < bytes.size();) {
            const size_t allowed = framing.Allowance(4096);
            EXPECT_GE(allowed, 1u);
            const size_t n = std::min(allowed, bytes.size() - at);
            if (!framing.Take(bytes.data() + at, n)) {
                verdict.bound = framing.Passed();
                verdict.passedAt = fed + n;
                return false;
            }
            if (reads) *reads += (reads->empty() ? "" : "|") + bytes.substr(at, n);
            at += n;
            fed += n;
        }
        return true;
    };
    if (feed(head, nullptr)) {
        framing.BodyStarts(chunked);
        feed(body, &verdict.bodyReads);
    }
    EXPECT_EQ(verdict.bound, framing.Passed());
    return verdict;
}

std::string Lines(size_t count, const std::string& line) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) lines += line;
    return lines;
}

// Each bound passes at the first byte past it, and not before: a byte too early
// refuses a service's legal answer, a byte too late lets the library hold more.
TEST(AnswerFraming, EachBoundPassesAtTheFirstBytePastIt) {
    using ORQM::AnswerBound;
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string end = "\r\n";
    // A status line of `length` bytes, its line end included.
    const auto statusLine = [](size_t length) { return "HTTP/1.1 200 " + std::string(length - 15, 'r') + "\r\n"; };
    const auto headerLine = [](size_t length) { return "X-Long: " + std::string(length - 10, 'l') + "\r\n"; };
    const std::string pad = "X-Pad: " + std::string(4000, 'v') + "\r\n";
    const size_t padLines = (ORQM::kAnswerHeadLimit - status.size() - end.size()) / pad.size();
    const std::string padded = status + Lines(padLines, pad);
    const size_t room = ORQM::kAnswerHeadLimit - padded.size() - end.size();  // left for one more line
    const std::string chunked = status + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        AnswerBound bound;
        size_t passedAt;  // 0: not passed
    } cases[] = {
        {"status line at its limit", statusLine(ORQM::kAnswerStatusLineLimit) + end, AnswerBound::kNone, 0},
        {"status line a byte over", statusLine(ORQM::kAnswerStatusLineLimit + 1) + end, AnswerBound::kStatusLine,
         ORQM::kAnswerStatusLineLimit + 1},
        {"status line without an end", "HTTP/1.1 200 " + std::string(100000, 'x'), AnswerBound::kStatusLine,
         ORQM::kAnswerStatusLineLimit + 1},
        {"header line at its limit", status + headerLine(ORQM::kAnswerHeaderLineLimit) + end, AnswerBound::kNone, 0},
        {"header line a byte over", status + headerLine(ORQM::kAnswerHeaderLineLimit + 1) + end,
         AnswerBound::kHeaderLine, status.size() + ORQM::kAnswerHeaderLineLimit + 1},
        {"as many header lines as may be", status + Lines(ORQM::kAnswerHeaderLinesLimit, "a:b\r\n") + end,
         AnswerBound::kNone, 0},
        {"one header line more", status + Lines(ORQM::kAnswerHeaderLinesLimit + 1, "a:b\r\n") + end,
         AnswerBound::kHeaderLines, status.size() + (ORQM::kAnswerHeaderLinesLimit + 1) * 5},
        {"lines ending in LF alone count, and end no head", status + Lines(ORQM::kAnswerHeaderLinesLimit + 1, "\n"),
         AnswerBound::kHeaderLines, status.size() + ORQM::kAnswerHeaderLinesLimit + 1},
        {"head at its total", padded + headerLine(room) + end, AnswerBound::kNone, 0},
        {"head a byte over its total", padded + headerLine(room + 1) + end, AnswerBound::kHead,
         ORQM::kAnswerHeadLimit + 1},
        {"interim answers count into the head's total",
         Lines(ORQM::kAnswerHeadLimit / 25, "HTTP/1.1 100 Continue\r\n\r\n") + status + end, AnswerBound::kHead,
         ORQM::kAnswerHeadLimit + 1},
        {"after an interim answer the next status line has its own limit",
         "HTTP/1.1 100 Continue\r\n\r\n" + statusLine(ORQM::kAnswerStatusLineLimit) + end, AnswerBound::kNone, 0},
    };
    for (const Case& c : cases) {
        const Verdict verdict = Feed(c.head, false, "{}");
        EXPECT_EQ(c.bound, verdict.bound) << c.name;
        EXPECT_EQ(c.passedAt, verdict.passedAt) << c.name;
        if (c.bound == AnswerBound::kNone) {
            EXPECT_EQ("{}", verdict.bodyReads) << c.name;
        }
    }
    const std::string chunkLine = "2;" + std::string(ORQM::kAnswerChunkLineLimit - 4, 'e') + "\r\n";
    EXPECT_EQ(AnswerBound::kNone, Feed(chunked, true, chunkLine + "{}\r\n0\r\n\r\n").bound);
    const Verdict over = Feed(chunked, true, "2;e" + chunkLine + "{}\r\n0\r\n\r\n");
    EXPECT_EQ(AnswerBound::kChunkLine, over.bound);
    EXPECT_EQ(chunked.size() + ORQM::kAnswerChunkLineLimit + 1, over.passedAt);
    // The shared fixture of the wire cases stands within every bound.
    const std::string atBounds = orqtest::HeadAtItsBounds();
    const size_t headEnd = atBounds.find("\r\n\r\n") + 4;
    EXPECT_EQ(AnswerBound::kNone, Feed(atBounds.substr(0, headEnd), true, atBounds.substr(headEnd)).bound);
}

// A read never goes past a line end or past a chunk's data, so that the library's
// parsing of the next line meets only what the framing has counted; once the library
// stops following the framing (its chunked reading gives up), nor does the framing.
TEST(AnswerFraming, ReadsStopAtEveryLineEndAndChunkEnd) {
    struct Case {
        const char* name;
        bool chunked;
        std::string body;
        std::string reads;
    } cases[] = {
        {"a body by its length in one read", false, "{\"a\":1}", "{\"a\":1}"},
        {"chunk lines byte by byte, chunk data at once", true, "2\r\n{}\r\n0\r\n\r\n",
         "2|\r|\n|{}|\r|\n|0|\r|\n|\r|\n"},
        {"a hexadecimal size and an extension", true, "A;x=y\r\n0123456789\r\n0\r\n\r\n",
         "A|;|x|=|y|\r|\n|0123456789|\r|\n|0|\r|\n|\r|\n"},
        {"data not followed by a line end: the rest passes", true, "2\r\n{}XX1\r\n}\r\n0\r\n\r\n",
         "2|\r|\n|{}|X|X|1|\r|\n|}\r\n0\r\n\r\n"},
        {"a size the library cannot read: the rest passes", true, "zz\r\n{}\r\n0\r\n\r\n",
         "z|z|\r|\n|{}\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = Feed("HTTP/1.1 200 OK\r\n\r\n", c.chunked, c.body);
        EXPECT_EQ(ORQM::AnswerBound::kNone, verdict.bound) << c.name;
        EXPECT_EQ(c.reads, verdict.bodyReads) << c.name;
    }
}

// The words the error and cause lines give for each bound.
TEST(AnswerFraming, BoundTexts) {
    using ORQM::AnswerBound;
    const struct {
        AnswerBound bound;
        std::string text;
    } cases[] = {
        {AnswerBound::kStatusLine, "status line over the limit of 512 bytes"},
        {AnswerBound::kHeaderLine, "header line over the limit of 8192 bytes"},
        {AnswerBound::kHeaderLines, "head over the limit of 100 header lines"},
        {AnswerBound::kHead, "head over the limit of 65536 bytes"},
        {AnswerBound::kChunkLine, "chunk line over the limit of 1024 bytes"},
        {AnswerBound::kNone, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, ORQM::AnswerBoundText(c.bound)) << static_cast<int>(c.bound);
}

// ---- The bounds on the wire ------------------------------------------------------

// A head past one of its bounds is refused while it arrives, before the HTTP library
// parses a line of it: the client hangs up before an endless head is sent, no attempt
// comes again, and one error line names the bound.
TEST(WireFaults, HeadsPastABoundAreRefusedAsTheyArrive) {
    const auto bytes = [](uint32_t limit) { return " over the limit of " + std::to_string(limit) + " bytes"; };
    struct Case {
        Fault fault;
        std::string error;
    } cases[] = {
        {Fault::kLongStatusLine, "[EROR] Answer status line" + bytes(ORQM::kAnswerStatusLineLimit)},
        {Fault::kEndlessStatusLine, "[EROR] Answer status line" + bytes(ORQM::kAnswerStatusLineLimit)},
        {Fault::kEndlessHeaderLine, "[EROR] Answer header line" + bytes(ORQM::kAnswerHeaderLineLimit)},
        {Fault::kEndlessShortHeaders, "[EROR] Answer head over the limit of " +
                                          std::to_string(ORQM::kAnswerHeaderLinesLimit) + " header lines"},
        {Fault::kEndlessLfHeaders, "[EROR] Answer head over the limit of " +
                                       std::to_string(ORQM::kAnswerHeaderLinesLimit) + " header lines"},
        {Fault::kEndlessChunkLine, "[EROR] Answer chunk line" + bytes(ORQM::kAnswerChunkLineLimit)},
    };
    for (const Case& c : cases) {
        const int name = static_cast<int>(c.fault);
        orqtest::RawServer server(orqtest::FaultScript(c.fault));
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << name;
        EXPECT_EQ(0u, block->length) << name;
        EXPECT_EQ(ORQM::ExchangeFailure::kAnswerPastABound, http.Failure().kind) << name;
        EXPECT_EQ(1u, log.Count(c.error)) << name;
        const std::string cause = "failed: answer" + c.error.substr(std::string("[EROR] Answer").size());
        EXPECT_EQ(1u, log.CountContaining(cause)) << name;
        EXPECT_EQ(2u, log.Records().size()) << name;
        if (c.fault != Fault::kLongStatusLine) {  // that one fits in the sockets' buffers
            EXPECT_TRUE(server.WaitForHangUps(1)) << name;
        }
    }
}

// The total of the head has its own bound: lines each within theirs, and not too many,
// but together too long.
TEST(WireFaults, HeadPastItsTotalIsRefused) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() <= ORQM::kAnswerHeadLimit) head += "X-Pad: " + std::string(4000, 'v') + "\r\n";
    orqtest::RawServer server([&head](orqtest::RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) c.Write(head + "Content-Length: 2\r\n\r\n{}");
    });
    orqtest::LogCapture log;
    CHttp http;
    const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, block->length);
    EXPECT_EQ(ORQM::ExchangeFailure::kAnswerPastABound, http.Failure().kind);
    EXPECT_EQ(1u, log.Count("[EROR] Answer head over the limit of " + std::to_string(ORQM::kAnswerHeadLimit) +
                            " bytes"));
}

// Right at every bound the answer is read as any other, and so is a head with interim
// "100 Continue" answers before it.
TEST(WireFaults, HeadsWithinTheirBoundsAreRead) {
    orqtest::RawServer server(orqtest::FaultScript(Fault::kHeadAtItsBounds));
    CHttp http;
    const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("{}", std::string(block->body, block->length));
    EXPECT_EQ(ORQM::ExchangeFailure::kNone, http.Failure().kind);

    orqtest::RawServer interim([](orqtest::RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") &&
            c.Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"))
            c.WaitForHangUp();
    });
    CHttp again;
    block = again.Get(interim.Url("https", "/api/x").c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("{}", std::string(block->body, block->length));
}

// Within the bounds, the framing the module follows must be the one the HTTP library
// reads: each answer gives the module the body the bare library gets from it, or fails
// in both, whatever its line ends, chunk-size notation or interim answers.
TEST(WireFaults, FramingsWithinTheBoundsReadAsTheLibraryReadsThem) {
    const char* const answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.0 200 OK\nContent-Length: 2\r\n\r\n{}",  // a status line ending in LF alone
        "HTTP/1.1 200 OK\r\nX-Skipped: lf\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
        "Content-Length: 2\r\n\r\n{}",  // the first coding counts
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\n{}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n  A;ext=\"v\"\r\n{\"a\":1234}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n",  // chunk lines in LF alone
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX1\r\n}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 100\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 100 Continue\r\nX-Step: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\n{}",
    };
    for (const char* answer : answers) {
        orqtest::RawServer server([answer](orqtest::RawConnection& c) {
            if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") && c.Write(answer)) c.WaitForHangUp();
        });
        httplib::SSLClient bare("localhost", server.Port());
        bare.set_ca_cert_path(orqtest::TestPki().caCert.c_str());
        const httplib::Result expected = bare.Get("/api/x");
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << answer;
        EXPECT_EQ(expected ? expected->body : std::string(), std::string(block->body, block->length)) << answer;
        EXPECT_NE(ORQM::ExchangeFailure::kAnswerPastABound, http.Failure().kind) << answer;
    }
}

}  // namespace
