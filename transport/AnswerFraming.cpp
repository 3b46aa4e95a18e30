// The bounds of an answer's framing, followed as the HTTP library reads it.
#include "transport/AnswerFraming.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "transport/AnswerBounds.h"

namespace ORQM {

std::string AnswerBoundText(AnswerBound bound) {
    const auto bytes = [](uint32_t limit) { return " over the limit of " + std::to_string(limit) + " bytes"; };
    switch (bound) {
        case AnswerBound::kStatusLine:
            return "status line" + bytes(kAnswerStatusLineLimit);
        case AnswerBound::kHeaderLine:
            return "header line" + bytes(kAnswerHeaderLineLimit);
        case AnswerBound::kHeaderLines:
            return "head over the limit of " + std::to_string(kAnswerHeaderLinesLimit) + " header lines";
        case AnswerBound::kHead:
            return "head" + bytes(kAnswerHeadLimit);
        case AnswerBound::kChunkLine:
            return "chunk line" + bytes(kAnswerChunkLineLimit);
        case AnswerBound::kNone:
            break;
    }
    return std::string();
}

namespace {

// What the library takes for an interim "100 Continue": its status line matched, with
// the code 100. It skips only that code, and it takes the one line after it as the
// interim answer's blank line.
bool IsContinueLine(const std::string& line) {
    return line.size() > 12 && (line.compare(0, 9, "HTTP/1.0 ") == 0 || line.compare(0, 9, "HTTP/1.1 ") == 0) &&
           line.compare(9, 3, "100") == 0 && (line[12] == ' ' || line[12] == '\r' || line[12] == '\n');
}

}  // namespace

size_t AnswerFraming::Allowance(size_t wanted) const {
    switch (state_) {
        case State::kPassThrough:
        case State::kHeadDone:
            return wanted;
        case State::kChunkData:
            return static_cast<size_t>(std::min<uint64_t>(wanted, chunkLeft_));
        default:
            return std::min<size_t>(wanted, 1);
    }
}

bool AnswerFraming::Take(const char* data, size_t length) {
    if (passed_ != AnswerBound::kNone) {
        return false;
    }
    switch (state_) {
        case State::kPassThrough:
        case State::kHeadDone:
            return true;
        case State::kChunkData:
            chunkLeft_ -= std::min<uint64_t>(length, chunkLeft_);
            if (chunkLeft_ == 0) {
                state_ = State::kChunkEnd;
            }
            return true;
        default:
            break;
    }
    for (size_t i = 0; i < length && passed_ == AnswerBound::kNone; ++i) {
        TakeByte(data[i]);
    }
    return passed_ == AnswerBound::kNone;
}

void AnswerFraming::BodyStarts(bool chunked) {
    if (state_ == State::kHeadDone) {
        state_ = chunked ? State::kChunkLine : State::kPassThrough;
    }
}

void AnswerFraming::TakeByte(char c) {
    line_.push_back(c);
    switch (state_) {
        case State::kStatusLine:
        case State::kInterimLine:
        case State::kHeaderLine: {
            const bool status = state_ == State::kStatusLine;
            if (line_.size() > (status ? kAnswerStatusLineLimit : kAnswerHeaderLineLimit)) {
                Pass(status ? AnswerBound::kStatusLine : AnswerBound::kHeaderLine);
                return;
            }
            if (++headBytes_ > kAnswerHeadLimit) {
                Pass(AnswerBound::kHead);
                return;
            }
            break;
        }
        default:
            if (line_.size() > kAnswerChunkLineLimit) {
                Pass(AnswerBound::kChunkLine);
                return;
            }
            break;
    }
    if (c == '\n') {
        EndLine();
        line_.clear();
    }
}

void AnswerFraming::EndLine() {
    switch (state_) {
        case State::kStatusLine:
            state_ = IsContinueLine(line_) ? State::kInterimLine : State::kHeaderLine;
            break;
        case State::kInterimLine:
            state_ = State::kStatusLine;
            break;
        case State::kHeaderLine:
            // Only CR LF ends the head: the library skips a line that ends in LF alone.
            if (line_ == "\r\n") {
                state_ = State::kHeadDone;
            } else if (++headerLines_ > kAnswerHeaderLinesLimit) {
                Pass(AnswerBound::kHeaderLines);
            }
            break;
        case State::kChunkLine: {
            // Read as the library reads it, so that both agree where the data ends.
            char* end = nullptr;
            const unsigned long size = std::strtoul(line_.c_str(), &end, 16);
            if (end == line_.c_str() || size == ULONG_MAX) {
                state_ = State::kPassThrough;  // the library gives up here
            } else if (size == 0) {
                state_ = State::kTrailer;
            } else {
                chunkLeft_ = size;
                state_ = State::kChunkData;
            }
            break;
        }
        case State::kChunkEnd:
            // Anything but CR LF ends the library's reading of the body.
            state_ = line_ == "\r\n" ? State::kChunkLine : State::kPassThrough;
            break;
        case State::kTrailer:
        default:
            state_ = State::kPassThrough;
            break;
    }
}

}  // namespace ORQM
