// The bounded stream an exchange's answer is read through.
#include "transport/AnswerStreams.h"

namespace ORQM {

ssize_t BoundedStream::read(char* ptr, size_t size) {
    if (framing_.Passed() != AnswerBound::kNone) {
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    const ssize_t n = inner_.read(ptr, framing_.Allowance(size));
    if (n > 0 && !framing_.Take(ptr, static_cast<size_t>(n))) {
        return -1;
    }
    return n;
}

}  // namespace ORQM
