// The answer envelope: "success", "code", "message" and "result" around every answer,
// read into an outcome, a code and a result tree, and what an answer may cost the
// JSON reader before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/Outcome.h"
#include "session/ResultTree.h"

namespace ORQM {

// ---- Limits on one answer --------------------------------------------------------
// The most values a whole answer may hold (each object, list, text, number, true,
// false and null; member names do not count), counted before the JSON library reads
// it: the library's values cost about 165 bytes each on a 64-bit build, so a body of
// nested lists (two bytes a value) would cost over 80 times its size. With this bound
// an answer read costs at most about 170 MiB.
constexpr uint32_t kAnswerValueLimit = 1u << 20;
// The most lines one answer's unknown or unreadable envelope members give (each with
// its soft assertion); one more line counts the members past them.
constexpr int kMemberLinesMax = 10;

// What a JSON text costs the reader, found before it reads it, as ReadJson reads it
// (comments skipped, only the first value read): the values it builds and the deepest
// level a value starts at (the top one is level 1). Counting stops at the first value
// past `valueLimit` or level past `depthLimit` (at most kJsonDepthLimit); for text the
// reader refuses, it may build one value more than counted.
struct JsonShape {
    size_t values;
    size_t depth;
};
JsonShape MeasureJson(const std::string& text, size_t valueLimit, size_t depthLimit);
// The values of MeasureJson, nesting up to kJsonDepthLimit.
size_t CountJsonValues(const std::string& text, size_t limit);

// ---- Reading the envelope --------------------------------------------------------
// Done for an envelope code of 200, the service's code for any other (0 among them),
// unreadable for text that is no envelope or a result that cannot be held. The answer
// may hold at most `answerValueLimit` values and its "result" `resultNodeLimit` nodes.
// A "result" read whole replaces `resultRoot` (SetResult); `resultCode` takes the
// envelope's code when it has one.
CallOutcome ParseResponse(const std::string& text, uint32_t answerValueLimit, uint32_t resultNodeLimit,
                          ResultTree& resultRoot, int32_t& resultCode);

}  // namespace ORQM
