// orq's calls of the development service's own /dev/ endpoints over HTTPS.
#include "DevClient.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "../common/QueryText.h"
#include "HostPlatform.h"

#ifndef ORQ_BUILTIN_SERVICE_URL
#define ORQ_BUILTIN_SERVICE_URL "https://localhost:8443/"
#endif

namespace orqhost {

namespace {

// The service URL in the parts its users need: host and port for connecting, prefix for building
// request paths. The port stays 443 when the URL names none.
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
        // Text that is not a number becomes 0 here, which the range check below refuses.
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

// The URL the module uses: the variable's value when it is in the environment (even
// empty, which the module refuses), else the built-in one.
std::string UrlInUse() {
    const char* fromEnv = std::getenv("ORQ_SERVICE_URL");
    return fromEnv ? std::string(fromEnv) : std::string(ORQ_BUILTIN_SERVICE_URL);
}

// For callers that need only the parts: the reason for a refusal is dropped, and each caller
// chooses its own answer for an unreadable URL. DevCall calls ParseBaseUrl itself because it
// reports that reason.
bool ServiceUrl(BaseUrl& base) {
    std::string error;
    return ParseBaseUrl(UrlInUse(), base, error);
}

bool IsLocalHost(const std::string& host) {
    return host == "localhost" || host.compare(0, 4, "127.") == 0 || host == "[::1]" || host == "::1";
}

// Host names in URLs may be bracketed IPv6 addresses.
std::string BareHost(const std::string& host) {
    // "[::1]" becomes "::1", the form that address checks take. A name without brackets comes back
    // unchanged.
    return host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}

}  // namespace

std::string DefaultDevServiceCa() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    const std::string path = std::string(home) + "/.cache/orq-devservice/ca.pem";
    // Opening the file shows that it exists and can be read by this user, so a message never
    // suggests a default path that is not there.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::fclose(f);
    return path;
}

std::string ServiceShown() {
    BaseUrl base;
    if (!ServiceUrl(base)) return ServiceUrlInEnvironment() ? "the service" : "the built-in service";
    return base.host + ":" + std::to_string(base.port);
}

std::string BuiltInServiceUrl() { return ORQ_BUILTIN_SERVICE_URL; }

bool ServiceUrlInEnvironment() { return std::getenv("ORQ_SERVICE_URL") != nullptr; }

std::string ServiceUrlValueShown() {
    if (!ServiceUrlInEnvironment()) {
        return "ORQ_SERVICE_URL is not set in orq's environment, so the module used its built-in URL " +
               BuiltInServiceUrl();
    }
    return "ORQ_SERVICE_URL is \"" + UrlInUse() + "\"";
}

std::string FixForUnreachable(const std::string& cause) {
    std::string fix;
    BaseUrl base;
    const bool parsed = ServiceUrl(base);
    // The cause is matched by its words. "not trusted" is what ProbeService writes for a
    // certificate that fails verification, so a change of wording there has to be made here as
    // well.
    if (cause.find("not trusted") != std::string::npos && HasUserRootStore()) {
        // The module reads the system's root store here, never SSL_CERT_FILE.
        fix = "trust the development service's CA for this user: orq dev trust CAFILE (the ca.pem of the "
              "service's state folder, whose path orq-devservice prints)";
    } else if (cause.find("not trusted") != std::string::npos) {
        const char* trusted = std::getenv("SSL_CERT_FILE");
        std::string ca = DefaultDevServiceCa();
        if (ca.empty()) ca = "STATE/ca.pem (STATE: the service's --state folder)";
        // Only a service on this machine can be expected to use the ca.pem found under this user's
        // HOME, so only then is its path, or the STATE placeholder, put into an export line.
        if (parsed && IsLocalHost(BareHost(base.host))) {
            fix = trusted && *trusted ? std::string("SSL_CERT_FILE (") + trusted +
                                            ") does not hold this service's CA; set it to the development service's "
                                            "ca.pem: export SSL_CERT_FILE=" + ca
                                      : "set SSL_CERT_FILE to the development service's ca.pem: export SSL_CERT_FILE=" +
                                            ca;
            fix += " (orq-devservice prints the line)";
        } else {
            fix = "SSL_CERT_FILE names a file of more CAs to trust";
        }
    }
    if (cause.find("host name mismatch") != std::string::npos) {
        fix = "the service's certificate names another host: use in ORQ_SERVICE_URL the host name it was made for";
    }
    // Added whatever the cause was, since a call to the built-in URL may simply have gone to the
    // wrong service. It follows an earlier fix after "; ", or stands alone when no cause matched.
    if (!ServiceUrlInEnvironment()) {
        if (!fix.empty()) fix += "; ";
        fix += ServiceUrlValueShown() + ": export ORQ_SERVICE_URL (orq-devservice prints its export lines)";
    }
    return fix;
}

bool ServiceIsOnThisMachine() {
    BaseUrl base;
    return ServiceUrl(base) && IsLocalHost(BareHost(base.host));
}

std::string FixForRefusedHere() {
    BaseUrl base;
    const std::string port = ServiceUrl(base) ? std::to_string(base.port) : std::string("PORT");
    return "is the service running? Nothing on this machine takes connections on port " + port +
           "; start the development service with \"orq-devservice\" and export the lines it prints";
}

std::string FixForNotFound() {
    BaseUrl base;
    if (!ServiceUrl(base) || base.prefix == "/") return "";
    return ServiceUrlValueShown() + ", with the path " + base.prefix +
           " after the host: the module adds its own paths (api/...), so the URL usually ends with the port and /";
}

constexpr int kProbeSeconds = 3;

std::string ProbeConnection() {
    BaseUrl base;
    return ServiceUrl(base) ? TcpConnectProblem(BareHost(base.host), base.port, kProbeSeconds) : "";
}

// Looks in two stages, TCP and then TLS, and returns the first problem in words. An empty answer
// also comes back when the TLS objects or the second connection cannot be made, so it does not
// prove that the service is reachable; DevCall then falls back on the HTTP library's error name.
std::string ProbeService() {
    constexpr int kSeconds = kProbeSeconds;
    BaseUrl base;
    if (!ServiceUrl(base)) return "";
    const std::string host = BareHost(base.host);
    const std::string tcp = TcpConnectProblem(host, base.port, kSeconds);
    if (!tcp.empty()) return tcp;

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx) return "";
    // OpenSSL's default paths take SSL_CERT_FILE into account. The system's roots are added to the
    // same store below, so a certificate may chain to either source.
    SSL_CTX_set_default_verify_paths(ctx.get());
    X509_STORE* roots = SSL_CTX_get_cert_store(ctx.get());
    for (const std::string& der : SystemRootsDer()) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        // The store takes its own reference, so this one is released in every case. A root that
        // cannot be decoded gives null, which is skipped here and which X509_free accepts.
        if (cert) X509_STORE_add_cert(roots, cert);
        X509_free(cert);
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Uses base.host with its brackets, because they keep the colons of an IPv6 address apart from
    // the port, as in "[::1]:443". The certificate checks below take the bare form.
    BIO* connection = BIO_new_connect((base.host + ":" + std::to_string(base.port)).c_str());
    if (!connection || BIO_do_connect(connection) <= 0) {
        if (connection) BIO_free_all(connection);
        return "";
    }
    // Has to come before SSL_connect, whose reads and writes use this socket: a peer that accepts
    // the connection and then stays silent would otherwise hold the probe.
    SetSocketTimeouts(static_cast<int>(BIO_get_fd(connection, nullptr)), kSeconds);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    if (!ssl) {
        // Until SSL_set_bio hands the connection over, nothing else frees it, so an early return
        // has to.
        BIO_free_all(connection);
        return "";
    }
    SSL_set_bio(ssl.get(), connection, connection);  // the SSL owns it now
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Succeeds only when the host is an IP address, which is then compared with the certificate's
    // addresses. Otherwise the host is a name: it is sent as SNI, so that the server can pick its
    // certificate, and checked against the certificate's names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }
    // Earlier steps may have left entries in OpenSSL's error queue, for example a root that did
    // not decode or a host that is no IP address. Without this, ERR_peek_error below could report
    // one of those as the handshake's reason.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) == 1) {
        SSL_shutdown(ssl.get());
        return "";
    }
    const long verify = SSL_get_verify_result(ssl.get());
    // Tested before the general case, because a mismatch is also different from X509_V_OK and
    // would be reported as a missing CA.
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return "the service's certificate is for another host, not " + host;
    }
    if (verify != X509_V_OK) {
        return std::string("the service's certificate is not trusted (") + X509_verify_cert_error_string(verify) + ")";
    }
    // Reached when verification recorded no error, for example when the peer does not speak TLS
    // and no certificate ever arrived.
    const unsigned long error = ERR_peek_error();
    const char* reason = error ? ERR_reason_error_string(error) : nullptr;
    return std::string("the TLS handshake failed") + (reason ? std::string(" (") + reason + ")" : "");
}

std::string QueryEncode(const std::string& value) { return orqtools::QueryEncode(value); }

// Sends one request and unwraps the envelope. Any method other than "POST" goes out as GET without
// the body, and a POST with a null body sends "{}". result is assigned only on success.
bool DevCall(const std::string& method, const std::string& pathAndQuery, const Json::Value* body, Json::Value& result,
             std::string& error) {
    BaseUrl base;
    if (!ParseBaseUrl(UrlInUse(), base, error)) return false;
    httplib::SSLClient client(base.host, base.port);
    if (const char* ca = std::getenv("SSL_CERT_FILE")) client.set_ca_cert_path(ca);
    client.enable_server_certificate_verification(true);
    // The prefix ends with "/", so pathAndQuery must not begin with one: "/" and "dev/events" make
    // "/dev/events".
    const std::string path = base.prefix + pathAndQuery;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    httplib::Result answer = method == "POST"
                                 ? client.Post(path.c_str(), body ? Json::writeString(writer, *body) : "{}",
                                               "application/json")
                                 : client.Get(path.c_str());
    // False only when no HTTP response came back. A response with an error status goes on to the
    // envelope check, so the service's own message can be shown.
    if (!answer) {
        // orq's own look says why in words; the library's error name is the last resort.
        std::string why = ProbeService();
        if (why.empty()) why = "no answer (" + httplib::to_string(answer.error()) + ")";
        error = "the development service at " + base.host + ":" + std::to_string(base.port) +
                " could not be reached: " + why;
        const std::string fix = FixForUnreachable(why);
        if (!fix.empty()) error += "; " + fix;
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
    // Success is decided by the envelope's code, not by the HTTP status. A missing code reads as
    // null, fails isInt and is reported as "no code".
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
