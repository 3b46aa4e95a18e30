#include "DevClient.h"

#include <httplib.h>

#include <cstdlib>

namespace orqhost {

namespace {

struct BaseUrl {
    std::string host;
    int port = 443;
    std::string prefix;  // ends with "/"
};

bool ParseBaseUrl(const std::string& url, BaseUrl& out, std::string& error) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0 || url.empty() || url.back() != '/') {
        error = "ORQ_SERVICE_URL must be an https URL ending with / (got \"" + url + "\")";
        return false;
    }
    const size_t pathStart = url.find('/', scheme.size());
    std::string authority = url.substr(scheme.size(), pathStart - scheme.size());
    out.prefix = url.substr(pathStart);
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        out.port = std::atoi(authority.c_str() + colon + 1);
        authority.resize(colon);
    }
    out.host = authority;
    if (out.host.empty() || out.port <= 0 || out.port > 65535) {
        error = "ORQ_SERVICE_URL has no usable host and port";
        return false;
    }
    return true;
}

}  // namespace

std::string QueryEncode(const std::string& value) { return httplib::detail::encode_query_param(value); }

bool DevCall(const std::string& method, const std::string& pathAndQuery, const Json::Value* body, Json::Value& result,
             std::string& error) {
    const char* fromEnv = std::getenv("ORQ_SERVICE_URL");
    BaseUrl base;
    if (!ParseBaseUrl(fromEnv && *fromEnv ? fromEnv : "https://localhost:8443/", base, error)) return false;
    httplib::SSLClient client(base.host, base.port);
    if (const char* ca = std::getenv("SSL_CERT_FILE")) client.set_ca_cert_path(ca);
    client.enable_server_certificate_verification(true);
    const std::string path = base.prefix + pathAndQuery;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    httplib::Result answer = method == "POST"
                                 ? client.Post(path.c_str(), body ? Json::writeString(writer, *body) : "{}",
                                               "application/json")
                                 : client.Get(path.c_str());
    if (!answer) {
        error = "the development service at " + base.host + ":" + std::to_string(base.port) +
                " could not be reached (" + httplib::to_string(answer.error()) + ")";
        return false;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value envelope;
    std::string parseErrors;
    const std::string& text = answer->body;
    if (!reader->parse(text.data(), text.data() + text.size(), &envelope, &parseErrors) || !envelope.isObject()) {
        error = "the service's answer is not a JSON envelope (HTTP " + std::to_string(answer->status) + ")";
        return false;
    }
    const Json::Value& code = envelope["code"];
    if (!code.isInt() || code.asInt() != 200) {
        const Json::Value& message = envelope["message"];
        error = "the service answered " + (code.isInt() ? std::to_string(code.asInt()) : std::string("no code")) +
                (message.isString() ? ": " + message.asString() : std::string());
        return false;
    }
    result = envelope["result"];
    return true;
}

}  // namespace orqhost
