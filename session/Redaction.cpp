// Trace redaction: the values of the member's secrets never reach the trace file or
// a log line, wherever the JSON reader would find them.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "session/Redaction.h"
#include "support/Text.h"

namespace ORQM {

using ZelLib::SameNameIgnoringCase;

const char kRedactionMarker[] = "<redacted>";

namespace {

// The JSON reader that reads answers (ReadJson: the library's defaults, comments
// taken, no special numbers, single quotes or numeric names) is what decides which
// members a trace holds, so the scanner reads as that reader reads: the same tokens,
// ended where it ends them, and the same grammar, down to what it lets through. A
// reader setting that lets it take more than it does now needs the same here.
//
// For text the reader takes, exactly the values of the secret members are replaced
// and everything else is written as it came. Text it does not take (a log line holds
// the first bytes of an answer) is redacted as far as it can be read: what the
// reader's grammar found up to where it stopped, a secret value left open there up to
// the end, and whatever a looser scan finds beside it.
class SecretScanner {
public:
    SecretScanner(const std::string& text, bool resultIsSecret)
        : s_(text), n_(text.size()), resultIsSecret_(resultIsSecret) {}

    std::string Run() {
        size_t at = s_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        for (;;) {
            const Document document = ReadDocument(at);
            if (document.outcome == Outcome::kNothing) {
                break;
            }
            if (document.outcome == Outcome::kContainer) {
                // The reader stops here; text after it may hold another document.
                at = document.end;
                continue;
            }
            // A lone scalar holds no member, and text the reader refuses has no members
            // it would read: from here on the loose scan decides (a string followed by
            // ":" counts as a name even after a scalar root).
            if (document.openSecret < n_) {
                spans_.emplace_back(document.openSecret, n_);
            }
            LooseScan(at);
            break;
        }
        return Replaced();
    }

private:
    static constexpr size_t npos = std::string::npos;

    enum class Kind {
        kObjectBegin, kObjectEnd, kArrayBegin, kArrayEnd, kString, kScalar, kComma, kColon, kComment, kEnd, kError
    };
    struct Token {
        Kind kind;
        size_t start;
        size_t end;
    };
    enum class Outcome { kNothing, kContainer, kScalar, kRefused };
    struct Document {
        Outcome outcome;
        size_t end;
        size_t openSecret;  // start of a secret value the text ended or failed inside
    };

    // Names are judged up to a NUL byte: "accessToken\u0000x" is redacted as the
    // member it would pass for in any reader that keeps names as C strings.
    bool IsSecretName(const std::string& name) const {
        const std::string read = name.substr(0, name.find('\0'));
        return SameNameIgnoringCase(read, "accessToken") || SameNameIgnoringCase(read, "refreshToken") ||
               SameNameIgnoringCase(read, "verifyCode") || (resultIsSecret_ && SameNameIgnoringCase(read, "result"));
    }

    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // ---- Tokens, as the reader reads them ---------------------------------------

    // `i` is at an opening quote. A backslash takes the byte after it, whatever that
    // is (escapes are judged later, and never in a token the reader skips). Returns
    // the index after the closing quote, npos when the text ends first.
    size_t StringEnd(size_t i) const {
        for (size_t j = i + 1; j < n_;) {
            const char c = s_[j++];
            if (c == '\\') {
                if (j < n_) ++j;
            } else if (c == '"') {
                return j;
            }
        }
        return npos;
    }

    static int HexValue(char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    }

    // Four hex digits at `i` (within `end`).
    bool Hex4(size_t i, size_t end, unsigned& value) const {
        if (end - i < 4) return false;
        value = 0;
        for (size_t k = i; k < i + 4; ++k) {
            const int h = HexValue(s_[k]);
            if (h < 0) return false;
            value = (value << 4) | static_cast<unsigned>(h);
        }
        return true;
    }

    // The string token [start, end) decoded as the reader decodes it, as far as names
    // go (into `out` when given): ASCII exact, any other character one byte that
    // matches no name. False for an escape the reader refuses; `out` then holds the
    // escaped byte itself, which the loose scan goes by.
    bool Decode(size_t start, size_t end, std::string* out) const {
        auto Put = [](std::string* to, char c) {
            if (to) to->push_back(c);
        };
        bool valid = true;
        size_t i = start + 1;
        const size_t last = end - 1;  // the closing quote
        while (i < last) {
            const char c = s_[i++];
            if (c != '\\') {
                Put(out, c);
                continue;
            }
            if (i == last) return false;
            const char e = s_[i++];
            switch (e) {
                case '"': case '/': case '\\': Put(out, e); break;
                case 'b': Put(out, '\b'); break;
                case 'f': Put(out, '\f'); break;
                case 'n': Put(out, '\n'); break;
                case 'r': Put(out, '\r'); break;
                case 't': Put(out, '\t'); break;
                case 'u': {
                    unsigned v = 0;
                    if (!Hex4(i, last, v)) {
                        valid = false;
                        Put(out, e);
                        break;
                    }
                    i += 4;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        // The reader wants a second escape after the first half of a pair.
                        unsigned second = 0;
                        if (last - i < 6 || s_[i] != '\\' || s_[i + 1] != 'u' || !Hex4(i + 2, last, second)) {
                            valid = false;
                        } else {
                            i += 6;
                        }
                    }
                    Put(out, v < 0x80 ? static_cast<char>(v) : '\x80');
                    break;
                }
                default:
                    valid = false;
                    Put(out, e);
                    break;
            }
        }
        return valid;
    }

    // After the first character of a comment ("/"): false when no comment starts there.
    bool ReadComment(size_t& cur) const {
        const char c = cur < n_ ? s_[cur++] : '\0';
        if (c == '*') {
            // A "*/" closes it; so does a "/" that is the text's last byte.
            while (cur + 1 < n_) {
                const char d = s_[cur++];
                if (d == '*' && s_[cur] == '/') break;
            }
            return cur < n_ && s_[cur++] == '/';
        }
        if (c == '/') {
            // To a line feed, or a carriage return (with the line feed after it).
            while (cur < n_) {
                const char d = s_[cur++];
                if (d == '\n') break;
                if (d == '\r') {
                    if (cur < n_ && s_[cur] == '\n') ++cur;
                    break;
                }
            }
            return true;
        }
        return false;
    }

    // After a number's first character; false for "-I" or "+I" (no special numbers).
    bool ReadNumber(size_t& cur, bool sign) const {
        size_t p = cur;
        if (sign && p < n_ && s_[p] == 'I') {
            cur = p + 1;
            return false;
        }
        auto next = [&] { return (cur = p) < n_ ? s_[p++] : '\0'; };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        char c = '0';
        while (digit(c)) c = next();
        if (c == '.') {
            c = next();
            while (digit(c)) c = next();
        }
        if (c == 'e' || c == 'E') {
            c = next();
            if (c == '+' || c == '-') c = next();
            while (digit(c)) c = next();
        }
        return true;
    }

    bool Match(size_t& cur, const char* rest) const {
        const size_t length = std::strlen(rest);
        if (n_ - cur < length || s_.compare(cur, length, rest) != 0) return false;
        cur += length;
        return true;
    }

    Token Next(size_t& cur) const {
        while (cur < n_ && IsSpace(s_[cur])) ++cur;
        Token t{Kind::kError, cur, cur};
        if (cur == n_) {
            t.kind = Kind::kEnd;
            return t;
        }
        const char c = s_[cur++];
        switch (c) {
            case '{': t.kind = Kind::kObjectBegin; break;
            case '}': t.kind = Kind::kObjectEnd; break;
            case '[': t.kind = Kind::kArrayBegin; break;
            case ']': t.kind = Kind::kArrayEnd; break;
            case ',': t.kind = Kind::kComma; break;
            case ':': t.kind = Kind::kColon; break;
            case '\0': t.kind = Kind::kEnd; break;  // the reader's end mark, though bytes follow
            case '"': {
                const size_t end = StringEnd(cur - 1);
                cur = end == npos ? n_ : end;
                t.kind = end == npos ? Kind::kError : Kind::kString;
                break;
            }
            case '/': t.kind = ReadComment(cur) ? Kind::kComment : Kind::kError; break;
            case '-':
            case '+': t.kind = ReadNumber(cur, true) ? Kind::kScalar : Kind::kError; break;
            case 't': t.kind = Match(cur, "rue") ? Kind::kScalar : Kind::kError; break;
            case 'f': t.kind = Match(cur, "alse") ? Kind::kScalar : Kind::kError; break;
            case 'n': t.kind = Match(cur, "ull") ? Kind::kScalar : Kind::kError; break;
            default:
                if (c >= '0' && c <= '9') {
                    ReadNumber(cur, false);
                    t.kind = Kind::kScalar;
                }
                break;
        }
        t.end = cur;
        return t;
    }

    Token NextAfterComments(size_t& cur) const {
        Token t = Next(cur);
        while (t.kind == Kind::kComment) t = Next(cur);
        return t;
    }

    // ---- The reader's grammar -----------------------------------------------------

    // One value from `cur` (after the comments before it), recording the secret values
    // in it. What the reader lets through is let through here too: after a comment
    // that follows a member's value, any one token stands for the comma.
    Document ReadDocument(size_t cur) {
        std::vector<bool> open;  // true for an object
        size_t secretStart = npos;
        size_t secretDepth = 0;
        bool nextIsSecret = false;
        bool container = false;
        enum class Step { kValue, kAfterValue, kMember, kElement } step = Step::kValue;
        auto refused = [&] { return Document{Outcome::kRefused, cur, secretStart}; };
        auto ended = [&] {
            // A value ended at `cur`, at the nesting `open` shows.
            if (secretStart != npos && open.size() == secretDepth) {
                spans_.emplace_back(secretStart, cur);
                secretStart = npos;
            }
            step = Step::kAfterValue;
        };
        for (;;) {
            switch (step) {
                case Step::kValue: {
                    const Token t = NextAfterComments(cur);
                    if (open.empty() && t.kind == Kind::kEnd && t.start == n_) {
                        return Document{Outcome::kNothing, cur, npos};
                    }
                    if (nextIsSecret && secretStart == npos) {
                        secretStart = t.start;
                        secretDepth = open.size();
                    }
                    nextIsSecret = false;
                    if (open.empty()) {
                        container = t.kind == Kind::kObjectBegin || t.kind == Kind::kArrayBegin;
                    }
                    switch (t.kind) {
                        case Kind::kObjectBegin: open.push_back(true); step = Step::kMember; break;
                        case Kind::kArrayBegin: open.push_back(false); step = Step::kElement; break;
                        case Kind::kString:
                            if (!Decode(t.start, t.end, nullptr)) return refused();
                            ended();
                            break;
                        case Kind::kScalar: ended(); break;
                        default: return refused();
                    }
                    break;
                }
                case Step::kAfterValue: {
                    if (open.empty()) {
                        return Document{container ? Outcome::kContainer : Outcome::kScalar, cur, npos};
                    }
                    Token t = Next(cur);
                    if (open.back()) {
                        if (t.kind != Kind::kObjectEnd && t.kind != Kind::kComma && t.kind != Kind::kComment) {
                            return refused();
                        }
                        while (t.kind == Kind::kComment) t = Next(cur);
                        if (t.kind == Kind::kObjectEnd) {
                            open.pop_back();
                            ended();
                        } else {
                            step = Step::kMember;  // a comma, or whatever came after the comment
                        }
                    } else {
                        while (t.kind == Kind::kComment) t = Next(cur);
                        if (t.kind == Kind::kArrayEnd) {
                            open.pop_back();
                            ended();
                        } else if (t.kind == Kind::kComma) {
                            step = Step::kElement;
                        } else {
                            return refused();
                        }
                    }
                    break;
                }
                case Step::kMember: {
                    const Token t = NextAfterComments(cur);
                    if (t.kind == Kind::kObjectEnd) {  // an empty object, or a comma before its end
                        open.pop_back();
                        ended();
                        break;
                    }
                    std::string name;
                    if (t.kind != Kind::kString || !Decode(t.start, t.end, &name)) return refused();
                    const Token colon = Next(cur);  // no comment before the colon
                    if (colon.kind != Kind::kColon) return refused();
                    nextIsSecret = IsSecretName(name);
                    step = Step::kValue;
                    break;
                }
                case Step::kElement: {
                    // An empty array, or a comma before its end; a comment before the
                    // "]" makes it an element the reader wants.
                    size_t j = cur;
                    while (j < n_ && IsSpace(s_[j])) ++j;
                    if (j < n_ && s_[j] == ']') {
                        cur = j + 1;
                        open.pop_back();
                        ended();
                    } else {
                        step = Step::kValue;
                    }
                    break;
                }
            }
        }
    }

    // ---- The loose scan, for text the reader does not take -----------------------

    // Returns `i` when no complete comment starts there.
    size_t CommentEnd(size_t i) const {
        if (i + 1 >= n_ || s_[i] != '/' || (s_[i + 1] != '/' && s_[i + 1] != '*')) {
            return i;
        }
        size_t cur = i + 1;
        return ReadComment(cur) ? cur : n_;
    }

    size_t SkipSpace(size_t i) const {
        for (;;) {
            while (i < n_ && IsSpace(s_[i])) ++i;
            const size_t after = CommentEnd(i);
            if (after == i) return i;
            i = after;
        }
    }

    size_t LooseStringEnd(size_t i) const {
        const size_t end = StringEnd(i);
        return end == npos ? n_ : end;
    }

    size_t LooseValueEnd(size_t i) const {
        if (i >= n_) return i;
        if (s_[i] == '"') return LooseStringEnd(i);
        if (s_[i] == '{' || s_[i] == '[') {
            size_t depth = 0;
            while (i < n_) {
                const char c = s_[i];
                if (c == '"') {
                    i = LooseStringEnd(i);
                    continue;
                }
                const size_t after = CommentEnd(i);
                if (after != i) {
                    i = after;
                    continue;
                }
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return i + 1;
                }
                ++i;
            }
            return i;
        }
        while (i < n_ && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && !IsSpace(s_[i]) && CommentEnd(i) == i) {
            ++i;
        }
        return i;
    }

    // Any string followed by ":" is taken for a member name.
    void LooseScan(size_t i) {
        while (i < n_) {
            if (s_[i] != '"') {
                i = std::max(i + 1, CommentEnd(i));
                continue;
            }
            const size_t end = StringEnd(i);
            if (end == npos) {
                return;  // a string to the end of the text
            }
            std::string name;
            (void)Decode(i, end, &name);
            const size_t j = SkipSpace(end);
            if (j < n_ && s_[j] == ':' && IsSecretName(name)) {
                const size_t valueStart = SkipSpace(j + 1);
                const size_t valueEnd = LooseValueEnd(valueStart);
                spans_.emplace_back(valueStart, valueEnd);
                i = valueEnd;
            } else {
                i = end;
            }
        }
    }

    // ---- Output ---------------------------------------------------------------------

    std::string Replaced() {
        std::sort(spans_.begin(), spans_.end());
        std::string out;
        out.reserve(n_);
        size_t copied = 0;
        for (size_t k = 0; k < spans_.size();) {
            const size_t start = std::max(copied, spans_[k].first);
            size_t end = spans_[k].second;
            for (++k; k < spans_.size() && spans_[k].first < end; ++k) {
                end = std::max(end, spans_[k].second);
            }
            if (end <= copied) continue;
            out.append(s_, copied, start - copied);
            out += '"';
            out += kRedactionMarker;
            out += '"';
            copied = end;
        }
        out.append(s_, copied, npos);
        return out;
    }

    const std::string& s_;
    const size_t n_;
    const bool resultIsSecret_;  // the answer's "result" is itself a code
    std::vector<std::pair<size_t, size_t>> spans_;
};

}  // namespace

std::string RedactSecrets(const std::string& text) { return SecretScanner(text, false).Run(); }

std::string RedactSecretAnswer(const std::string& text) { return SecretScanner(text, true).Run(); }

}  // namespace ORQM
