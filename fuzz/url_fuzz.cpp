// URL splitting: the service base URL comes from the environment and endpoint paths
// carry values from the host and the service. The same bytes go through the UTF-8
// entry (CrackUrl) and, read as UTF-16 units, straight into SplitUrl.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "support/platform/Platform.h"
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

    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    ZelLib::platform::UrlComponents components;
    if (ZelLib::platform::SplitUrl(units, components)) {
        for (const std::u16string* piece : {&components.scheme, &components.host, &components.user,
                                             &components.password, &components.path, &components.extra}) {
            ORQ_FUZZ_CHECK(piece->size() <= ZelLib::platform::kUrlComponentMax);
            ORQ_FUZZ_CHECK(piece->size() <= units.size());
        }
    }
    return 0;
}
