#include "transport/Network.h"

#include <httplib.h>

#include <cstring>
#include <memory>

#include "support/privUtils.h"
#include "transport/ExchangeGate.h"
#include "transport/TrustStore.h"

namespace ORQM {

bool CrackUrl(const char* url, UrlParts& out) {
    ZelLib::platform::UrlComponents parts;
    if (url && *url && ZelLib::platform::SplitUrl(ZelLib::Utf8ToWide(url), parts)) {
        out.host = ZelLib::WideToUtf8(parts.host.c_str());
        out.port = parts.port;
        out.path = ZelLib::WideToUtf8(parts.path.c_str()) + ZelLib::WideToUtf8(parts.extra.c_str());
        out.secure = parts.isHttps;
        return true;
    }
    ZLOG_ERROR("[EROR] CrackUrl failed [%s]", url ? url : "none");
    return false;
}

}  // namespace ORQM

namespace {

httplib::Headers ToHeaders(const HeaderMap* headers) {
    httplib::Headers out;
    if (headers) {
        for (const auto& h : *headers) {
            out.emplace(h.first, h.second);
        }
    }
    return out;
}

// Builds the client of one exchange. A TLS client gets its own context with full
// verification against the shared roots; null when the roots cannot be had, so the
// exchange fails as a verification failure would, never unverified.
std::unique_ptr<httplib::ClientImpl> MakeClient(const ORQM::UrlParts& parts) {
    if (!parts.secure) {
        return std::make_unique<httplib::ClientImpl>(parts.host, parts.port);
    }
    auto client = std::make_unique<httplib::SSLClient>(parts.host, parts.port);
    X509_STORE* roots = ORQM::AcquireTrustStore();
    if (!roots || !client->is_valid()) {
        if (roots) {
            X509_STORE_free(roots);
        }
        return nullptr;
    }
    client->set_ca_cert_store(roots);  // takes our reference
    const std::string folder = ORQM::TrustStoreFolder();
    if (!folder.empty()) {
        client->set_ca_cert_path(std::string(), folder);
    }
    client->enable_server_certificate_verification(true);
    return client;
}

}  // namespace

CHttp::CHttp() = default;
CHttp::~CHttp() = default;

ResponseBlock* CHttp::Get(const char* url, const HeaderMap* headers) {
    return Exchange(false, url, nullptr, 0, headers);
}

ResponseBlock* CHttp::Post(const char* url, const char* body, uint32_t bodyLength, const HeaderMap* headers) {
    return Exchange(true, url, body, bodyLength, headers);
}

ResponseBlock* CHttp::MakeBlock(const char* data, size_t length) {
    if (length > UINT32_MAX - sizeof(ResponseBlock)) {
        ZASSERT(0);
        return nullptr;
    }
    auto* block = static_cast<ResponseBlock*>(scratch.alloc(sizeof(ResponseBlock) + length, false));
    if (!block) {
        ZASSERT(0);
        return nullptr;
    }
    block->length = static_cast<uint32_t>(length);
    if (length) {
        std::memcpy(block->body, data, length);
    }
    block->body[length] = '\0';
    return block;
}

ResponseBlock* CHttp::Exchange(bool post, const char* url, const char* body, uint32_t bodyLength,
                               const HeaderMap* headers) {
    ORQM::UrlParts parts;
    if (!ORQM::CrackUrl(url, parts)) {
        ZASSERT(0);
        return nullptr;
    }
    // Outlives the client: the exit handler waits until the library is done with it.
    ORQM::ExchangeTicket ticket;
    if (!ticket.Admitted()) {
        return MakeBlock(nullptr, 0);
    }
    httplib::Result result{nullptr, httplib::Error::Unknown};
    try {
        std::unique_ptr<httplib::ClientImpl> client = MakeClient(parts);
        if (client) {
            client->set_socket_options([&ticket](socket_t sock) { ticket.Watch(static_cast<intptr_t>(sock)); });
            const httplib::Headers sent = ToHeaders(headers);
            if (post) {
                result = client->Post(parts.path.c_str(), sent, body ? body : "", body ? bodyLength : 0,
                                      "application/json");
            } else {
                result = client->Get(parts.path.c_str(), sent);
            }
        }
    } catch (const std::exception&) {
        // A failed exchange, whatever the library threw (e.g. memory for a huge body).
        result = httplib::Result{nullptr, httplib::Error::Unknown};
    }
    if (!result) {
        return MakeBlock(nullptr, 0);
    }
    ticket.Answered();
    return MakeBlock(result->body.data(), result->body.size());
}
