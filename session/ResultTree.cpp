// The answer envelope and the result tree.
#include <json/json.h>

#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "session/Redaction.h"
#include "session/RequestCycle.h"
#include "session/ResultTree.h"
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

// Allocates one node with room for its name and text, both NUL-terminated.
ResultTree AllocateNode(const char* name, size_t nameLength, uint8_t kind, const char* text, size_t textLength) {
    const size_t extra = nameLength + 1 + (kind == kindText ? textLength + 1 : 0);
    if (extra > std::numeric_limits<size_t>::max() - sizeof(ResultNode)) {
        return nullptr;
    }
    void* memory = std::malloc(sizeof(ResultNode) + extra);
    if (!memory) {
        return nullptr;
    }
    ResultTree node(static_cast<ResultNode*>(memory));
    char* tail = reinterpret_cast<char*>(node.get() + 1);
    if (nameLength) {
        std::memcpy(tail, name, nameLength);
    }
    tail[nameLength] = '\0';
    node->name = tail;
    node->kind = kind;
    node->isArray = false;
    node->childCount = 0;
    node->childCapacity = 0;
    node->children = nullptr;
    node->textLength = 0;
    node->int64Value = 0;
    if (kind == kindText) {
        char* textCopy = tail + nameLength + 1;
        if (textLength) {
            std::memcpy(textCopy, text, textLength);
        }
        textCopy[textLength] = '\0';
        node->text = textCopy;
        node->textLength = textLength;
    }
    return node;
}

// How many more nodes a tree being built may take. Once it runs out, the build stops
// and `exceeded` is set; when a node cannot be had, it stops and `incomplete` is set.
// Either way the caller drops what was built: a tree that lacks members of the answer
// must not pass for the answer.
struct NodeBudget {
    uint64_t left;
    bool exceeded = false;
    bool incomplete = false;
    bool Stopped() const { return exceeded || incomplete; }
};

// Adds a child built for `branch`, or records why there is none.
void Adopt(ResultNode* branch, ResultTree child, NodeBudget& budget) {
    if (!child) {
        if (!budget.exceeded) budget.incomplete = true;
        return;
    }
    if (!AppendChild(branch, std::move(child))) {
        budget.incomplete = true;
    }
}

ResultTree BuildWithin(const char* name, size_t nameLength, const Json::Value& value, NodeBudget& budget) {
    ZASSERT(name != nullptr);
    if (budget.left == 0) {
        budget.exceeded = true;
        return nullptr;
    }
    --budget.left;
    const char* safeName = name ? name : "";
    if (!name) nameLength = 0;
    switch (value.type()) {
        case Json::objectValue:
        case Json::arrayValue: {
            const bool isArray = value.type() == Json::arrayValue;
            ResultTree node = AllocateNode(safeName, nameLength, kindBranch, nullptr, 0);
            if (!node) {
                return nullptr;
            }
            node->isArray = isArray;
            if (isArray) {
                for (Json::ArrayIndex i = 0; i < value.size() && !budget.Stopped(); ++i) {
                    char childName[16];
                    const int length = std::snprintf(childName, sizeof childName, "[%u]", static_cast<unsigned>(i));
                    Adopt(node.get(), BuildWithin(childName, static_cast<size_t>(length), value[i], budget), budget);
                }
            } else {
                for (auto it = value.begin(); it != value.end() && !budget.Stopped(); ++it) {
                    const char* end = nullptr;
                    const char* childName = it.memberName(&end);
                    const size_t length = childName ? static_cast<size_t>(end - childName) : 0;
                    if (!childName || std::memchr(childName, '\0', length)) {
                        // Node names end at their first NUL, where this one would
                        // pass for another member: no path can name it, so it stays out.
                        continue;
                    }
                    Adopt(node.get(), BuildWithin(childName, length, *it, budget), budget);
                }
            }
            return node;
        }
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue: {
            // The reader makes every integer within 64 bits an int or uint value; a real
            // value is one with a fraction or exponent, or an integer past 64 bits that
            // was rounded. Rounded to a double, those just below -2^63 become -2^63
            // itself, which the library takes for a 64-bit integer: a real counts as
            // integral only strictly inside 64 bits. A negative zero stays a real, so
            // that GetDouble keeps its sign.
            const bool realValue = value.type() == Json::realValue;
            const double real = realValue ? value.asDouble() : 0.0;
            const bool keepReal = realValue && ((real == 0.0 && std::signbit(real)) || !(real > -9223372036854775808.0));
            if (keepReal) {
                ResultTree node = AllocateNode(safeName, nameLength, kindReal, nullptr, 0);
                if (node) node->realValue = real;
                return node;
            }
            if (value.isInt()) {
                ResultTree node = AllocateNode(safeName, nameLength, kindInt, nullptr, 0);
                if (node) node->intValue = value.asInt();
                return node;
            }
            if (value.isInt64()) {
                ResultTree node = AllocateNode(safeName, nameLength, kindInt64, nullptr, 0);
                if (node) node->int64Value = value.asInt64();
                return node;
            }
            ResultTree node = AllocateNode(safeName, nameLength, kindReal, nullptr, 0);
            if (node) node->realValue = value.asDouble();
            return node;
        }
        case Json::booleanValue: {
            ResultTree node = AllocateNode(safeName, nameLength, kindBool, nullptr, 0);
            if (node) node->boolValue = value.asBool();
            return node;
        }
        case Json::nullValue:
            return AllocateNode(safeName, nameLength, kindNull, nullptr, 0);
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            return AllocateNode(safeName, nameLength, kindText, begin, begin ? static_cast<size_t>(end - begin) : 0);
        }
    }
    ZASSERT(0);
    ZLOG_ERROR("[EROR] Invalid json type %d, Drop", static_cast<int>(value.type()));
    return nullptr;
}

}  // namespace

ResultTree MakeBranch(const char* name, bool isArray) {
    ResultTree node = AllocateNode(name, name ? std::strlen(name) : 0, kindBranch, nullptr, 0);
    if (node) {
        node->isArray = isArray;
    }
    return node;
}

ResultTree MakeText(const char* name, const char* text, size_t length) {
    return AllocateNode(name, name ? std::strlen(name) : 0, kindText, text, length);
}

bool AppendChild(ResultNode* branch, ResultTree child) {
    if (!branch || !child || branch->kind != kindBranch) {
        ZASSERT(0);
        return false;
    }
    if (branch->childCount == branch->childCapacity) {
        const uint32_t capacity = branch->childCapacity ? branch->childCapacity * 2 : 4;
        if (capacity <= branch->childCapacity) {
            return false;
        }
        void* grown = std::realloc(branch->children, capacity * sizeof(ResultNode*));
        if (!grown) {
            return false;
        }
        branch->children = static_cast<ResultNode**>(grown);
        branch->childCapacity = capacity;
    }
    branch->children[branch->childCount++] = child.release();
    return true;
}

void FreeNode(ResultNode* node) {
    if (!node) {
        ZASSERT(0);
        return;
    }
    if (node->kind == kindBranch) {
        for (uint32_t i = 0; i < node->childCount; ++i) {
            FreeNode(node->children[i]);
        }
        std::free(node->children);
    }
    std::free(node);
}

ResultTree BuildNode(const char* name, const Json::Value& value) {
    NodeBudget unlimited{std::numeric_limits<uint64_t>::max()};
    return BuildWithin(name, name ? std::strlen(name) : 0, value, unlimited);
}

size_t CountNodes(const ResultNode* node) {
    size_t n = 1;
    if (node->kind == kindBranch) {
        for (uint32_t i = 0; i < node->childCount; ++i) n += CountNodes(node->children[i]);
    }
    return n;
}

void CSession::SetResult(ResultTree payload) {
    ResultTree root = MakeBranch(nullptr, false);
    if (!root || !AppendChild(root.get(), std::move(payload))) {
        ZASSERT(0);
        return;
    }
    resultRoot = std::move(root);
}

namespace {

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

CallOutcome CSession::ParseResponse(const std::string& text) {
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
                SetResult(std::move(payload));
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

ResultNode* CSession::FindNode(const char* path) const {
    if (!resultRoot) {
        return nullptr;
    }
    ZASSERT(path != nullptr);
    if (!path || !*path) {
        return nullptr;
    }
    const ResultNode* node = resultRoot.get();
    const char* segment = path;
    for (;;) {
        const char* slash = std::strchr(segment, '/');
        const size_t length = slash ? static_cast<size_t>(slash - segment) : std::strlen(segment);
        if (!slash && length == 0) {
            return const_cast<ResultNode*>(node);  // the path ended with "/"
        }
        const ResultNode* found = nullptr;
        if (node->kind == kindBranch && node->childCount > 0) {
            // Children of an array are "[0]".."[n-1]" in order: step straight to the
            // index, the same node the name search would find first.
            if (node->isArray && length >= 3 && segment[0] == '[' && segment[length - 1] == ']' &&
                !(length > 3 && segment[1] == '0')) {
                uint64_t index = 0;
                bool digits = true;
                for (size_t k = 1; k + 1 < length && digits; ++k) {
                    digits = segment[k] >= '0' && segment[k] <= '9';
                    index = index * 10 + static_cast<uint64_t>(segment[k] - '0');
                    if (index > node->childCount) break;
                }
                if (digits && index < node->childCount &&
                    SameNameIgnoringCase(node->children[index]->name, std::strlen(node->children[index]->name), segment, length)) {
                    found = node->children[index];
                }
            }
            for (uint32_t i = 0; !found && i < node->childCount; ++i) {
                const ResultNode* child = node->children[i];
                if (SameNameIgnoringCase(child->name, std::strlen(child->name), segment, length)) {
                    found = child;
                }
            }
        }
        if (!found) {
            ZLOG_WARN("[WARN] Path [%s] not found", ZelLib::LogSafe(path).c_str());
            return nullptr;
        }
        if (!slash) {
            return const_cast<ResultNode*>(found);
        }
        node = found;
        segment = slash + 1;
    }
}

std::string CSession::FindText(const char* path) const {
    const ResultNode* node = FindNode(path);
    if (node && node->kind == kindText) {
        return std::string(node->text, node->textLength);
    }
    return std::string();
}

}  // namespace ORQM
