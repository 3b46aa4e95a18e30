// Follows the framing of an answer byte by byte as the HTTP library reads it (status
// line, header lines, chunk lines, chunk data) and stops it at the first bound it
// passes (transport/AnswerBounds.h), so that the library never holds or parses more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ORQM {

enum class AnswerBound : uint8_t { kNone, kStatusLine, kHeaderLine, kHeaderLines, kHead, kChunkLine };

// The words after "Answer " in the error line and after "answer " in the cause line,
// e.g. "status line over the limit of 512 bytes".
std::string AnswerBoundText(AnswerBound bound);

class AnswerFraming {
public:
    // The most bytes the next read may take of the `wanted`: one at a time while a
    // line is read, so that a line end is seen before anything after it, and no more
    // than is left of a chunk's data. Never 0 for a `wanted` above 0.
    size_t Allowance(size_t wanted) const;
    // Takes the bytes the read brought; false once a bound is passed, from then on.
    bool Take(const char* data, size_t length);
    // The head has been read; the body follows, chunked or not.
    void BodyStarts(bool chunked);
    AnswerBound Passed() const { return passed_; }

private:
    enum class State : uint8_t {
        kStatusLine,    // a status line (the first, or the next after an interim answer)
        kInterimLine,   // the line the library takes after a "100" status line
        kHeaderLine,
        kHeadDone,      // the blank line came; the body's kind is not known yet
        kChunkLine,     // a chunk-size line
        kChunkData,
        kChunkEnd,      // the line end after a chunk's data
        kTrailer,       // the line after the last chunk
        kPassThrough,   // a body whose length bounds it, or the end of the framing
    };

    void TakeByte(char c);
    void EndLine();
    void Pass(AnswerBound bound) { passed_ = bound; }

    State state_ = State::kStatusLine;
    AnswerBound passed_ = AnswerBound::kNone;
    std::string line_;           // the line so far, line end included
    size_t headBytes_ = 0;
    size_t headerLines_ = 0;
    uint64_t chunkLeft_ = 0;     // data bytes left of the current chunk
};

}  // namespace ORQM
