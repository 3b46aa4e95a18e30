// The answer envelope and the count of an answer's values before it is read.
#include "session/Envelope.h"

#include <json/json.h>

#include <bitset>
#include <cstring>
#include <utility>

#include "session/Redaction.h"
#include "support/LastOutcome.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"
#include "support/Text.h"

namespace ORQM {

using ZelLib::SameNameIgnoringCase;

namespace {

// The text of an unreadable answer goes into the log redacted, and a huge one only in
// part: the log line is for a person, the trace file has the whole answer.
constexpr size_t kLoggedBodyMax = 64 * 1024;
// The most of a service's message a warning line shows.
constexpr size_t kLoggedMessageMax = 512;

bool NameIs(const char* a, size_t aLength, const char* b) { return SameNameIgnoringCase(a, aLength, b, std::strlen(b)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// After the closing quote of the text whose opening quote is at `at`; npos when the
// text does not close. A backslash takes the byte after it, whatever it is.
size_t TextEnd(const std::string& text, size_t at) {
    for (size_t p = at + 1; p < text.size(); ++p) {
        if (text[p] == '"') return p + 1;
        p += text[p] == '\\';
    }
    return std::string::npos;
}

// The end of the reader's token at `at` (not a blank, not the start of a comment it
// takes): the bytes its tokenizer takes for one token, also when that token is one
// it refuses.
size_t ReaderTokenEnd(const std::string& text, size_t at) {
    const size_t n = text.size();
    const auto byte = [&](size_t k) { return k < n ? text[k] : '\0'; };
    const char c = text[at];
    size_t p = at + 1;
    switch (c) {
        case '"': {
            const size_t end = TextEnd(text, at);
            return end == std::string::npos ? n : end;
        }
        case '/':
            // Not a comment it takes: "/*" left open runs to the end, "/" and one byte.
            if (byte(p) == '*') return n;
            return p < n ? p + 1 : n;
        case '-':
        case '+':  // a sign it takes either way, "+0" one token
            if (byte(p) == 'I') return p + 1;
            [[fallthrough]];  // the rest of a number
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            while (IsDigit(byte(p))) ++p;
            if (byte(p) == '.') {
                ++p;
                while (IsDigit(byte(p))) ++p;
            }
            if (byte(p) == 'e' || byte(p) == 'E') {
                ++p;
                if (byte(p) == '+' || byte(p) == '-') ++p;
                while (IsDigit(byte(p))) ++p;
            }
            return p;
        case 't': return text.compare(p, 3, "rue") == 0 ? p + 3 : p;
        case 'f': return text.compare(p, 4, "alse") == 0 ? p + 4 : p;
        case 'n': return text.compare(p, 3, "ull") == 0 ? p + 3 : p;
        default: return p;
    }
}

}  // namespace

JsonShape MeasureJson(const std::string& text, size_t valueLimit, size_t depthLimit) {
    // The scan reads tokens as ReadJson's reader does and stops where that reader
    // stops building values: after the first value (what follows is not read), at a
    // level past the depth limit (it throws there), and at a byte it cannot take
    // where it stands (an unclosed text or comment, "/" alone, a NUL): past its first
    // fault it builds nothing more. A value is a container, a text in a list or at
    // the top, a text after a colon, or a run of other bytes (a number or literal):
    // in an object any other text is a name, which costs no value. One quirk of the
    // reader is followed to the byte: in an object, a comment after a member's value
    // stands for the comma, and the one token after it is taken and dropped, whatever
    // it is ("]", a text, a NUL), so the count cannot lose its place there.
    // On text the reader takes, the count is that of the values it builds, a value
    // replaced by a repeated name included; on text it refuses, it may build one null
    // more (the place of the value it failed to read).
    if (depthLimit > kJsonDepthLimit) depthLimit = kJsonDepthLimit;
    std::bitset<kJsonDepthLimit + 1> isObject;  // by level: the container open there
    JsonShape shape{0, 0};
    size_t open = 0;              // containers open
    bool afterColon = false;      // the last token (comments aside) was a colon
    bool memberEnded = false;     // a member's value in an object ended just before
    bool dropNextToken = false;   // a comment came after that value
    bool inRun = false;
    const size_t n = text.size();
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A value starts at level open + 1; false once the scan must stop.
    const auto startValue = [&]() {
        const size_t level = open + 1;
        if (level > shape.depth) shape.depth = level;
        if (level > depthLimit) return false;
        ++shape.values;
        return shape.values <= valueLimit;
    };
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        const char c = text[i];
        const bool separator = c == '[' || c == '{' || c == ']' || c == '}' || c == ',' || c == ':' || c == '"' ||
                               c == '/' || c == '\0' || isBlank(c);
        if (inRun && !separator) {
            ++i;
            continue;
        }
        if (inRun) {
            inRun = false;
            if (open == 0) return shape;  // a scalar at the top is the whole text
            memberEnded = isObject[open];
        }
        if (isBlank(c)) {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
            if (text[i + 1] == '/') {
                // To a line feed or a carriage return.
                for (i += 2; i < n && text[i] != '\n' && text[i] != '\r'; ++i) {
                }
            } else {
                const size_t end = text.find("*/", i + 2);
                // Left open, it is refused or (a "/" as the text's last byte) runs to
                // the end: nothing after it is read either way.
                if (end == std::string::npos) return shape;
                i = end + 2;
            }
            dropNextToken = dropNextToken || memberEnded;
            memberEnded = false;
            continue;
        }
        memberEnded = false;
        if (dropNextToken && c != '}') {
            dropNextToken = false;
            afterColon = false;
            i = ReaderTokenEnd(text, i);
            continue;
        }
        dropNextToken = false;
        if (!separator) {
            afterColon = false;
            if (!startValue()) return shape;
            inRun = true;
            ++i;
        } else if (c == '"') {
            const bool value = open == 0 || !isObject[open] || afterColon;
            afterColon = false;
            i = TextEnd(text, i);
            if (i == std::string::npos) return shape;  // unclosed: the reader refuses it
            if (value) {
                if (!startValue()) return shape;
                if (open == 0) return shape;
                memberEnded = isObject[open];
            }
        } else if (c == '[' || c == '{') {
            afterColon = false;
            if (!startValue()) return shape;
            ++open;
            isObject[open] = c == '{';
            ++i;
        } else if (c == ']' || c == '}') {
            afterColon = false;
            if (open == 0 || --open == 0) return shape;
            memberEnded = isObject[open];
            ++i;
        } else if (c == ':') {
            afterColon = true;
            ++i;
        } else if (c == ',') {
            afterColon = false;
            ++i;
        } else {
            return shape;  // "/" alone or a NUL (the reader's end of text)
        }
    }
    return shape;
}

size_t CountJsonValues(const std::string& text, size_t limit) { return MeasureJson(text, limit, kJsonDepthLimit).values; }

CallOutcome ParseResponse(const std::string& text, uint32_t answerValueLimit, uint32_t resultNodeLimit,
                          ResultTree& resultRoot, int32_t& resultCode) {
    const JsonShape shape = MeasureJson(text, answerValueLimit, kJsonDepthLimit);
    if (shape.values > answerValueLimit) {
        ZLOG_ERROR("[EROR] Answer over the limit of %u values", static_cast<unsigned>(answerValueLimit));
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "Answer over the limit of %u values",
                            static_cast<unsigned>(answerValueLimit));
        return CallOutcome::Unreadable();
    }
    if (shape.depth > kJsonDepthLimit) {
        // Refused before the reader, whose stack grows with every level it enters.
        ZLOG_ERROR("[EROR] Answer nested past the limit of %u levels", static_cast<unsigned>(kJsonDepthLimit));
        return CallOutcome::Unreadable();
    }
    Json::Value root;
    if (!ZelLib::ReadJson(text, root, kJsonDepthLimit)) {
        ZASSERT(0);
        // Redacted before the cut, so that a secret is recognised whole.
        const std::string shown = ZelLib::LogSafe(RedactSecrets(text.substr(0, kLoggedBodyMax)));
        ZLOG_ERROR("[EROR] parse failed[%s]", shown.c_str());
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "parse failed[%s]", shown.c_str());
        return CallOutcome::Unreadable();
    }
    if (!root.isObject()) {
        ZASSERT(0);
        ZLOG_ERROR("[EROR] Response not object");
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "Response not object");
        return CallOutcome::Unreadable();
    }
    if (root.empty()) {
        ZASSERT(0);
        ZLOG_WARN("[WARN] Invalid response 0x%04x", 0);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "Invalid response 0x%04x", 0);
        return CallOutcome::Unreadable();
    }

    enum : unsigned { kSeenSuccess = 1, kSeenMessage = 2, kSeenCode = 4, kSeenTimestamp = 8 };
    unsigned seen = 0;
    // An answer of a few MiB may hold hundreds of thousands of unknown members: past
    // the first few they are only counted, so that one answer cannot flood the log.
    int memberLines = 0;
    unsigned long long membersUnlogged = 0;
    const auto memberFault = [&]() {
        if (memberLines < kMemberLinesMax) {
            ++memberLines;
            return true;
        }
        ++membersUnlogged;
        return false;
    };
    bool success = false;
    int32_t code = 0;
    std::string message;  // the service's own words, for the line a failed call leaves
    for (auto it = root.begin(); it != root.end(); ++it) {
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        const size_t nameLength = static_cast<size_t>(nameEnd - name);
        const Json::Value& value = *it;
        // Conversions the JSON library refuses (an object where a flag is expected, a
        // number out of range) leave the member as absent.
        try {
            if (NameIs(name, nameLength, "success")) {
                ZASSERT(!(seen & kSeenSuccess) && value.isBool());
                success = value.asBool();
                seen |= kSeenSuccess;
            } else if (NameIs(name, nameLength, "message")) {
                ZASSERT(!(seen & kSeenMessage) && value.isString());
                message = value.asString();
                seen |= kSeenMessage;
            } else if (NameIs(name, nameLength, "code") || NameIs(name, nameLength, "status")) {
                ZASSERT(!(seen & kSeenCode) && value.isInt());
                code = value.asInt();
                seen |= kSeenCode;
            } else if (NameIs(name, nameLength, "timestamp")) {
                ZASSERT(!(seen & kSeenTimestamp));
                seen |= kSeenTimestamp;
            } else if (NameIs(name, nameLength, "result")) {
                NodeBudget budget{resultNodeLimit};
                ResultTree payload = BuildWithin(name, nameLength, value, budget);
                if (budget.exceeded) {
                    ZLOG_ERROR("[EROR] Result over the limit of %u nodes", static_cast<unsigned>(resultNodeLimit));
                    ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "Result over the limit of %u nodes",
                                        static_cast<unsigned>(resultNodeLimit));
                    return CallOutcome::Unreadable();
                }
                if (!payload || budget.incomplete) {
                    // Out of memory: a tree that lacks part of the answer must not be
                    // read as the answer (a login without its tokens, an empty list).
                    ZLOG_ERROR("[EROR] Result could not be held");
                    ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "Result could not be held: out of memory");
                    return CallOutcome::Unreadable();
                }
                SetResult(resultRoot, std::move(payload));
            } else if (NameIs(name, nameLength, "error") || NameIs(name, nameLength, "path")) {
                // ignored by design
            } else {
                if (memberFault()) {
                    const std::string spelled = ZelLib::LogSafe(std::string(name, nameLength));
                    ZLOG_WARN("[WARN] Unknown key %s", spelled.c_str());
                    ZASSERT(0);
                }
            }
        } catch (const std::exception&) {
            if (memberFault()) {
                ZASSERT(0);
            }
        }
    }
    if (membersUnlogged > 0) {
        ZLOG_WARN("[WARN] %llu more unknown or unreadable members", membersUnlogged);
    }

    if (!(seen & kSeenCode)) {
        ZASSERT(0);
        ZLOG_WARN("[WARN] Invalid response 0x%04x", seen);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "Invalid response 0x%04x", seen);
        return CallOutcome::Unreadable();
    }
    resultCode = code;
    if (code == 200) {
        ZASSERT((seen & kSeenSuccess) && success);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kOk, "%s", "");
        return CallOutcome::Done();
    }
    ZLOG_WARN("[WARN] Response error %d", code);
    // An envelope of code 0 is an answer the calls read as done; any other code is
    // one a person should see with the reason the service gave. Its text is the
    // service's: bounded, escaped and kept clear of secrets before it is logged.
    if (code != 0) {
        const std::string shown = message.empty() ? std::string("(no message)")
                                                  : ZelLib::LogSafe(RedactSecrets(message.substr(0, kLoggedBodyMax)), kLoggedMessageMax);
        ZLOG_WARN("[WARN] The service answered code %d: %s", code, shown.c_str());
        // A service that refuses the token (or wants one) answers 401: the member is
        // to sign in again.
        ZelLib::NoteOutcome(code == 401 ? ZelLib::OutcomeKind::kNotSignedIn : ZelLib::OutcomeKind::kServiceError,
                            "The service answered code %d: %s", code, shown.c_str());
    } else {
        // Most calls read such an answer as done (Succeeded turns this note to kOk).
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kServiceError, "The service answered code 0");
    }
    return CallOutcome::ServiceCode(code);
}

}  // namespace ORQM
