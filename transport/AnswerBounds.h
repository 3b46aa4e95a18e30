// The bounds an answer is held to while it arrives: the exchange applies them, the
// request cycle above it and the tests read them.
#pragma once

#include <cstdint>

namespace ORQM {

// The most bytes an answer's body may have. A longer one is refused while it is read,
// before it is held. The JSON values of a body cost about 165 bytes each on a 64-bit
// build (less on 32-bit), up to 85 times the body for nested lists, so the answer's
// values are also counted before they are read (kAnswerValueLimit in
// session/ResultTree.h): the costliest answer read takes about 170 MiB at its peak
// on 64-bit, far inside what a 32-bit host can spare.
constexpr uint32_t kAnswerBodyLimit = 4u << 20;
// The bounds of an answer's head, applied while it arrives, before the HTTP library
// parses a line of it: a service's heads are a few hundred bytes in a dozen lines, and
// the library would hold a head of any size, and match its status line by recursion
// as deep as the line is long. A line's length counts its line end. The head's total
// counts every byte up to the blank line after the headers, interim "100 Continue"
// answers before it included.
constexpr uint32_t kAnswerStatusLineLimit = 512;
constexpr uint32_t kAnswerHeaderLineLimit = 8192;
constexpr uint32_t kAnswerHeaderLinesLimit = 100;
constexpr uint32_t kAnswerHeadLimit = 64u << 10;
// A chunk-size line of a chunked body, extensions and line end included.
constexpr uint32_t kAnswerChunkLineLimit = 1024;

}  // namespace ORQM
