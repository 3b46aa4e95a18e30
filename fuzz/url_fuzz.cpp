// URL splitting: the service base URL comes from the environment and endpoint paths
// carry values from the host and the service. The same bytes go through the UTF-8
// entry (CrackUrl) and straight into the splitter, whose input may hold NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "support/platform/Platform.h"
#include "support/platform/UrlRules.h"
#include "transport/Network.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    ORQM::UrlParts parts;
    if (ORQM::CrackUrl(text.c_str(), parts)) {
        ORQ_FUZZ_CHECK(parts.host.size() <= text.size() * 3);
        ORQ_FUZZ_CHECK(parts.port != 0 || !parts.secure);
    }

    ZelLib::platform::UrlComponents components;
    if (ZelLib::platform::SplitUrl(text, components)) {
        for (const std::string* piece : {&components.scheme, &components.host, &components.user,
                                         &components.password, &components.path, &components.extra}) {
            ORQ_FUZZ_CHECK(ZelLib::platform::Utf16Units(*piece) <= ZelLib::platform::kUrlComponentMax);
            // An invalid byte comes out as the three of U+FFFD, never more.
            ORQ_FUZZ_CHECK(piece->size() <= text.size() * 3);
        }
    }
    return 0;
}
