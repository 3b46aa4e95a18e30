// The calling thread's last outcome, in a fixed thread-local buffer.
#include "support/LastOutcome.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ZelLib {

namespace {

// Trivial types only: the storage needs no constructor or destructor, so a thread's
// first note and its exit cost nothing that can fail.
thread_local int32_t t_kind = 0;
thread_local uint32_t t_length = 0;
thread_local char t_text[kOutcomeTextRoom] = {};
thread_local uint32_t t_depth = 0;

}  // namespace

HostCall::HostCall() noexcept {
    if (t_depth++ == 0) {
        t_kind = static_cast<int32_t>(OutcomeKind::kOk);
        t_length = 0;
        t_text[0] = '\0';
    }
}

HostCall::~HostCall() { --t_depth; }

uint32_t Utf8Prefix(const char* text, uint32_t length, uint32_t room) noexcept {
    if (length <= room) {
        return length;
    }
    uint32_t cut = room;
    // Back off over continuation bytes to the lead byte, which then starts the cut-off part.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

void NoteOutcome(OutcomeKind kind, const char* format, ...) noexcept {
    t_kind = static_cast<int32_t>(kind);
    char line[kOutcomeTextRoom + 4];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (written < 0) {
        t_length = 0;
        t_text[0] = '\0';
        return;
    }
    const uint32_t full = static_cast<uint32_t>(written) < sizeof line ? static_cast<uint32_t>(written)
                                                                        : static_cast<uint32_t>(sizeof line - 1);
    t_length = Utf8Prefix(line, full, kOutcomeTextRoom - 1);
    std::memcpy(t_text, line, t_length);
    t_text[t_length] = '\0';
}

OutcomeKind LastOutcomeKind() noexcept { return static_cast<OutcomeKind>(t_kind); }

const char* LastOutcomeText() noexcept { return t_text; }

int32_t CopyLastOutcome(char* text, int32_t size) noexcept {
    if (text && size > 0) {
        const uint32_t length = Utf8Prefix(t_text, t_length, static_cast<uint32_t>(size) - 1);
        std::memcpy(text, t_text, length);
        text[length] = '\0';
    }
    return t_kind;
}

}  // namespace ZelLib
