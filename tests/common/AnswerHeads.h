// Answers whose heads stand at the bounds the module reads them within
// (transport/AnswerBounds.h), for the wire-fault tests and the benchmarks.
#pragma once

#include <string>

namespace orqtest {

// The biggest answer head still read (line lengths count their line ends): a status
// line and a header line each as long as it may be, as many header lines as there may
// be, the whole head as long as it may be, and a chunked body of "{}" whose chunk-size
// line is as long as it may be.
std::string HeadAtItsBounds();

}  // namespace orqtest
