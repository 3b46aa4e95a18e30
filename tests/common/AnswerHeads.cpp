// Answer heads at the bounds the module reads within.
#include "common/AnswerHeads.h"

#include <cstddef>

#include "transport/AnswerBounds.h"

namespace orqtest {

std::string HeadAtItsBounds() {
    std::string head = "HTTP/1.1 200 ";
    head += std::string(ORQM::kAnswerStatusLineLimit - head.size() - 2, 'r') + "\r\n";
    head += "Transfer-Encoding: chunked\r\n";
    const std::string name = "X-Pad: ";
    head += name + std::string(ORQM::kAnswerHeaderLineLimit - name.size() - 2, 'l') + "\r\n";
    // The other lines share what is left of the head, the blank line aside.
    const size_t others = ORQM::kAnswerHeaderLinesLimit - 2;
    const size_t left = ORQM::kAnswerHeadLimit - head.size() - 2;
    for (size_t line = 0; line < others; ++line) {
        const size_t length = line + 1 < others ? left / others : left - (others - 1) * (left / others);
        head += name + std::string(length - name.size() - 2, 'v') + "\r\n";
    }
    head += "\r\n";
    const std::string chunkLine = "2;" + std::string(ORQM::kAnswerChunkLineLimit - 4, 'e') + "\r\n";
    return head + chunkLine + "{}\r\n0\r\n\r\n";
}

}  // namespace orqtest
