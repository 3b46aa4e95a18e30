// The token text the host hands back for a silent login: base64, then JSON. Both
// decoders see the bytes as they come; the login runs its decode and parse path only
// (without a live manager there is no session to install and no request goes out).
// The same bytes are also taken as the decoded text, so that the JSON and the tokens
// in it are what varies: a token the login accepts goes out as a header value and
// must hold no control character.
#include <cstddef>
#include <cstdint>
#include <string>

#include "business/Business.h"
#include "business/Login.h"
#include "fuzz/FuzzSupport.h"
#include "support/TextCodecs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

namespace {

void RunLogin(const std::string& loginToken) {
    // c_str(): the host's text ends at its first NUL.
    ORQM::ILoginBusiness* login = ORQM::NewAutoLogin(ORQM::ManagerRef(), loginToken.c_str());
    if (!login) return;
    if (login->Login(false) == 0) {
        const auto* tokens = dynamic_cast<const ORQM::CLoginBase*>(login);
        ORQ_FUZZ_CHECK(tokens != nullptr);
        for (const std::string* token : {&tokens->accessToken, &tokens->refreshToken}) {
            for (const char c : *token) {
                const auto byte = static_cast<unsigned char>(c);
                ORQ_FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
            }
        }
    }
    login->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    int32_t count = -1;
    const std::string decoded = ZelLib::Base64Decode(text.data(), static_cast<int32_t>(text.size()), &count);
    ORQ_FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) == decoded.size());
    ORQ_FUZZ_CHECK(decoded.size() <= text.size());
    // A decoded block encodes back to what was decoded.
    const std::string again = ZelLib::Base64Encode(decoded.data(), static_cast<int32_t>(decoded.size()));
    int32_t againCount = -1;
    ORQ_FUZZ_CHECK(ZelLib::Base64Decode(again.data(), static_cast<int32_t>(again.size()), &againCount) == decoded);

    RunLogin(text);
    RunLogin(ZelLib::Base64Encode(text.data(), static_cast<int32_t>(text.size())));
    return 0;
}
