// The faults a test sets on the development service: the wrong host at the TLS
// handshake, and per path a status, a dropped connection, a delay or a broken body;
// and the /dev/ routes that set, list and clear them.
#include "DevService.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "RouteSupport.h"

namespace orqdev {

namespace {

struct FaultName {
    FaultKind kind;
    const char* name;
};
// Read in both directions: NameOf turns a kind into its text, DevFaultSet a text into its kind. A
// new kind needs a row here, and its name in DevFaultSet's refusal message, which spells the list
// out by hand.
constexpr FaultName kFaultNames[] = {
    {FaultKind::kStatus, "status"}, {FaultKind::kNotJson, "not-json"}, {FaultKind::kEmpty, "empty"},
    {FaultKind::kDrop, "drop"},     {FaultKind::kDelay, "delay"},      {FaultKind::kWrongHost, "wrong-host"},
};

const char* NameOf(FaultKind kind) {
    for (const FaultName& f : kFaultNames) {
        if (f.kind == kind) return f.name;
    }
    return "?";
}

}  // namespace

// ---- Faults -------------------------------------------------------------------------------

// Runs in every TLS handshake, before the server's certificate is chosen.
int CDevService::OnCertificate(SSL* ssl, void* arg) {
    auto* self = static_cast<CDevService*>(arg);
    // Noted for every handshake, before any fault is looked for, because ApplyFault's drop later
    // needs the socket and has only the HTTP request at hand.
    t_connectionSocket = SSL_get_fd(ssl);
    std::string certFile, keyFile;
    {
        // The lock covers the fault list and the copying of the two file names; logging and
        // loading the files happen after it is released.
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = std::find_if(self->faults_.begin(), self->faults_.end(),
                               [](const Fault& f) { return f.kind == FaultKind::kWrongHost; });
        // 1 lets the handshake go on with the certificate already configured; 0, as returned below
        // when a file fails to load, ends it with an error.
        if (it == self->faults_.end()) return 1;
        // A count of 0 is never decremented, so such a fault stays until cleared. With 2, the
        // first handshake leaves 1 and the second reaches 0 and removes the fault.
        if (it->remaining > 0 && --it->remaining == 0) self->faults_.erase(it);
        self->Record({NowText(), "TLS", "(handshake)", 0, "wrong-host"});
        certFile = self->otherHostCertFile_;
        keyFile = self->otherHostKeyFile_;
    }
    if (self->log_) self->log_("TLS handshake with the certificate for another host (fault: wrong-host)");
    if (SSL_use_certificate_chain_file(ssl, certFile.c_str()) != 1 ||
        SSL_use_PrivateKey_file(ssl, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return 0;
    }
    return 1;
}

// The caller must hold mutex_. Faults are tried in the order they were set and the first match
// wins. A route matches anywhere in the path, so "goods" also hits "/api/buyer/goods/list"; an
// empty route matches every path.
bool CDevService::TakeFault(const std::string& path, Fault& out) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind == FaultKind::kWrongHost) continue;
        if (!it->route.empty() && path.find(it->route) == std::string::npos) continue;
        // Copied before the count goes down, since the erase below would leave the iterator
        // invalid.
        out = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return true;
    }
    return false;
}

// Returns true when the fault has taken over the answer, and false when the normal route should
// still run, which includes a delay once its wait is over.
bool CDevService::ApplyFault(const httplib::Request& req, httplib::Response& res) {
    // Cleared first, so the note of an earlier delay does not stick to this request.
    t_faultNote.clear();
    // The development endpoints never fail on demand: they are how faults are cleared.
    if (req.path.compare(0, std::strlen(kDevPrefix), kDevPrefix) == 0) return false;
    Fault fault;
    {
        // Released before the switch: the delay case locks mutex_ again itself, which would
        // deadlock if this lock were still held.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!TakeFault(req.path, fault)) return false;
    }
    std::string note = NameOf(fault.kind);
    int recordedCode = 200;
    switch (fault.kind) {
        case FaultKind::kStatus:
            Answer(res, fault.status, "fault set at the development service: status " + std::to_string(fault.status),
                   nullptr);
            note += " " + std::to_string(fault.status);
            recordedCode = fault.status;
            break;
        case FaultKind::kNotJson:
            res.status = 200;
            res.set_content("<html><body>not JSON: a fault set at the development service</body></html>\n",
                            "text/html");
            break;
        case FaultKind::kEmpty:
            res.status = 200;
            res.set_content("", "application/json");
            break;
        case FaultKind::kDrop:
            recordedCode = 0;
            // shutdown ends both directions but leaves the descriptor open, so closing it remains
            // the server's job.
            if (t_connectionSocket >= 0) {
                // Nothing of an answer goes out: the client reads the end of the stream.
                ::shutdown(t_connectionSocket, SHUT_RDWR);
            } else {
                // Without a known socket, the body's provider fails on its first call, so the
                // answer breaks off before any content.
                res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
            }
            break;
        case FaultKind::kDelay: {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait gives mutex_ up, so other requests are served meanwhile. The predicate ends
            // it early when the service shuts down and ignores spurious wake-ups.
            shutdown_.wait_for(lock, std::chrono::seconds(fault.seconds), [this] { return shuttingDown_; });
            t_faultNote = "delay " + std::to_string(fault.seconds) + " s";
            return false;  // then answered as usual, and logged by its route
        }
        // TakeFault skips this kind, which OnCertificate uses up instead; the case keeps the
        // switch complete.
        case FaultKind::kWrongHost:
            return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Record({NowText(), req.method, req.path, recordedCode, note});
    if (log_) log_(req.method + " " + req.path + " -> fault: " + note);
    return true;
}

Json::Value CDevService::FaultJson(const Fault& f) {
    Json::Value out(Json::objectValue);
    out["id"] = static_cast<Json::UInt64>(f.id);
    out["kind"] = NameOf(f.kind);
    out["route"] = f.route;
    // This is what is left, not what was asked for: a fault set with 3 times shows 2 after one
    // hit.
    out["times"] = f.remaining;  // 0: until cleared
    if (f.kind == FaultKind::kStatus) out["status"] = f.status;
    if (f.kind == FaultKind::kDelay) out["seconds"] = f.seconds;
    return out;
}

// Checks the whole body before taking the lock, and stores the fault only after the last refusal,
// so a rejected request changes nothing.
void CDevService::DevFaultSet(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string kind;
    if (!ParseBody(req, body) || !TextMember(body, "kind", kind)) return Fail(res, 400, "body needs \"kind\"");
    Fault f;
    auto known = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                              [&](const FaultName& n) { return kind == n.name; });
    if (known == std::end(kFaultNames)) {
        return Fail(res, 400, "kind must be status, not-json, empty, drop, delay or wrong-host");
    }
    f.kind = known->kind;
    if (body.isMember("route") && !TextMember(body, "route", f.route)) return Fail(res, 400, "route must be a text");
    // An absent member passes and leaves the field's default, which is why status and seconds,
    // being required for their kinds, are tested with isMember by the callers. A fraction such as
    // 2.5 fails isInt and is refused.
    auto number = [&](const char* name, int low, int high, int& out) {
        if (!body.isMember(name)) return true;
        const Json::Value& v = body[name];
        if (!v.isInt() || v.asInt() < low || v.asInt() > high) return false;
        out = v.asInt();
        return true;
    };
    if (!number("times", 1, kFaultTimesMax, f.remaining)) {
        return Fail(res, 400, "times must be a whole number from 1 to " + std::to_string(kFaultTimesMax));
    }
    if (f.kind == FaultKind::kStatus && (!body.isMember("status") || !number("status", 100, 599, f.status))) {
        return Fail(res, 400, "a status fault needs a status from 100 to 599");
    }
    if (f.kind == FaultKind::kDelay && (!body.isMember("seconds") || !number("seconds", 1, kFaultDelayMax, f.seconds))) {
        return Fail(res, 400, "a delay fault needs seconds from 1 to " + std::to_string(kFaultDelayMax));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (f.kind == FaultKind::kWrongHost) {
        // The certificate is chosen in the handshake, before any path is known.
        if (!f.route.empty()) return Fail(res, 400, "a wrong-host fault applies to connections and takes no route");
        if (!tlsAttached_) return Fail(res, 400, "this service cannot change its certificate");
    }
    // Checked under the same lock as the push_back, so requests arriving together cannot exceed
    // the limit.
    if (faults_.size() >= limits_.faults) {
        return Fail(res, 400, "already " + std::to_string(faults_.size()) + " faults waiting; clear them first");
    }
    f.id = nextFaultId_++;
    faults_.push_back(f);
    if (log_) log_("fault set: " + Compact(FaultJson(f)));
    Ok(res, FaultJson(f));
}

void CDevService::DevFaultList(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
    for (const Fault& f : faults_) out.append(FaultJson(f));
    Ok(res, out);
}

// Removes faults of every kind and answers with how many there were. A delay already under way
// runs on, because ApplyFault works from its own copy.
void CDevService::DevFaultClear(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t cleared = faults_.size();
    faults_.clear();
    if (log_ && cleared) log_("faults cleared: " + std::to_string(cleared));
    Ok(res, Json::Value(static_cast<Json::UInt64>(cleared)));
}

}  // namespace orqdev
