// orq's "dev ..." commands: the development service's own calls (SMS codes, scan
// confirmation, payment, what it saw, its faults), and trusting its CA.
#include "Commands.h"

#include <json/json.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Call.h"
#include "Cli.h"
#include "DevClient.h"
#include "DevTrust.h"
#include "Failure.h"
#include "Held.h"
#include "Host.h"
#include "HostPlatform.h"
#include "ORQPort.h"
#include "Output.h"
#include "Steps.h"

namespace orqhost {

namespace {

// Turns a false from DevCall into a failure carrying its error text, so the commands below use the
// result without checking it.
Json::Value Dev(const std::string& method, const std::string& path, const Json::Value* body = nullptr) {
    Json::Value result;
    std::string error;
    if (!DevCall(method, path, body, result, error)) Fail(error);
    return result;
}

// Puts a fault into one phrase: kind "status", status 503, an empty route and times 2 give "status
// 503, every route, next 2 requests". A times of 0, or none at all, reads as "until cleared".
std::string FaultText(const Json::Value& f) {
    std::string text = f["kind"].asString();
    if (f.isMember("status")) text += " " + COutput::Text(f["status"]);
    if (f.isMember("seconds")) text += " " + COutput::Text(f["seconds"]) + " s";
    text += f["route"].asString().empty() ? ", every route" : ", route " + f["route"].asString();
    const int times = f["times"].asInt();
    text += times == 0 ? ", until cleared" : ", next " + std::to_string(times) + (times == 1 ? " request" : " requests");
    // This kind is worded by connection instead of by route, so with times 2 the text becomes
    // "wrong-host, next 2 connections". The first replacement relies on such a fault having an
    // empty route, which is what put ", every route" into the text.
    if (f["kind"].asString() == "wrong-host") {
        text.replace(text.find(", every route"), 13, "");
        if (times) text.replace(text.rfind("request"), 7, "connection");
    }
    return text;
}

// What the module on a system without a user root store trusts instead.
const char kTrustInstead[] = "the module trusts OpenSSL's CA files here, not a store of the user's: ";

void Trust(const Invocation& inv, COutput& out) {
    const std::string file = DevCaFile(inv.args.empty() ? "" : inv.args[0]);
    if (file.empty()) Fail("name the development service's ca.pem (orq-devservice prints its path when it starts)");
    DevCa ca;
    std::string error;
    if (!ReadDevCa(file, ca, error)) Fail(error);
    // The certificate is read and checked for errors before the store is touched. An unchanged
    // store counts as success, so trusting the same CA twice gives the same answer. Without a user
    // root store nothing is installed, and the user gets the export line to run instead.
    switch (AddUserRoot(ca.der, error)) {
    case RootStoreChange::kChanged:
    case RootStoreChange::kUnchanged:
        out.Field("trusted", kDevCaSubject);
        out.Line("in the current user's trusted roots; orq dev untrust removes it");
        break;
    case RootStoreChange::kNoUserRoots:
        out.Field("set", "SSL_CERT_FILE=" + file);
        out.Line(std::string(kTrustInstead) + "export SSL_CERT_FILE=" + file + " where the host runs");
        break;
    case RootStoreChange::kFailed:
        Fail(error);
    }
}

void Untrust(COutput& out) {
    int removed = 0;
    std::string error;
    // Roots are found by the CA's subject, so no file is needed and the command still works after
    // ca.pem is gone. Finding nothing to remove is a success too.
    switch (RemoveUserRoots(DevCaSubjectDer(), removed, error)) {
    case RootStoreChange::kChanged:
    case RootStoreChange::kUnchanged:
        out.Field("untrusted", kDevCaSubject);
        out.Field("removed", removed);
        break;
    case RootStoreChange::kNoUserRoots:
        out.Field("unset", "SSL_CERT_FILE");
        out.Line(std::string(kTrustInstead) + "unset SSL_CERT_FILE (or name another CA file in it) where the host runs");
        break;
    case RootStoreChange::kFailed:
        Fail(error);
    }
}

}  // namespace

int CmdDev(CHost& host, const Invocation& inv, COutput& out) {
    // Drops the leading "dev ", so "dev sms-code" becomes "sms-code". Each command name in the
    // table that runs CmdDev must therefore start with those four characters, and the rest must
    // match a branch below; an unmatched name would do nothing and return kExitDone.
    const std::string what = std::string(inv.command->name).substr(4);
    Json::Value body(Json::objectValue);
    if (what == "trust") {
        Trust(inv, out);
    } else if (what == "untrust") {
        Untrust(out);
    } else if (what == "sms-code") {
        // The number is encoded because a raw + or & in it would change the meaning of the query.
        out.Field("code", Dev("GET", "dev/sms?mobile=" + QueryEncode(inv.args[0]))["code"]);
    } else if (what == "wechat-confirm") {
        // The scene this machine's module uses unless told another.
        body["scene"] = !inv.args.empty() ? inv.args[0] : AppName(inv) + "@" + host.DeviceKey();
        out.Field("confirmed", Dev("POST", "dev/wechat/confirm", &body));
    } else if (what == "pay") {
        body["orderSn"] = inv.args[0];
        out.Field("paid", Dev("POST", "dev/orders/pay", &body)["orderSn"]);
    } else if (what == "events") {
        const Json::Value result = Dev("GET", "dev/events");
        out.Field("batches", result["batches"]);
        // A reply without events counts as 0, since a null value has size 0.
        out.Field("count", result["events"].size());
        out.Field("dropped", result["dropped"].asUInt64());
        out.Root()["events"] = result["events"];
        for (const Json::Value& e : result["events"]) out.Line("  " + COutput::Text(e));
    } else if (what == "requests") {
        const Json::Value result = Dev("GET", "dev/requests");
        out.Root()["requests"] = result;
        for (const Json::Value& r : result) {
            out.Line(r["time"].asString() + " " + r["method"].asString() + " " + r["path"].asString() + " " +
                     COutput::Text(r["code"]) +
                     (r.isMember("fault") ? " (fault: " + r["fault"].asString() + ")" : std::string()));
        }
    } else if (what == "faults") {
        const Json::Value result = Dev("GET", "dev/faults");
        out.Root()["faults"] = result;
        // The list keeps the service's order, which matters because an earlier fault hides a later
        // one that matches the same request.
        out.Line(result.empty() ? "no faults" : "faults, the first that matches applies:");
        for (const Json::Value& f : result) out.Line("  " + COutput::Text(f["id"]) + ": " + FaultText(f));
    } else if (what == "fault") {
        const std::string kind = inv.args[0];
        if (kind == "clear") {
            out.Field("cleared", Dev("POST", "dev/faults/clear", &body));
            // Returns before a kind is set, since "clear" is an action and not a fault to add;
            // body is still the empty object here.
            return kExitDone;
        }
        body["kind"] = kind;
        // These two kinds take their number from the second argument, which must be present:
        // "status 503" sends a status of 503, and "delay 5" sends seconds of 5.
        if (kind == "status") body["status"] = std::atoi(inv.args[1].c_str());
        if (kind == "delay") body["seconds"] = std::atoi(inv.args[1].c_str());
        if (inv.Has("--route")) body["route"] = inv.Value("--route");
        // Sent only when given, which leaves the default to the service; the fallback of 1 is not
        // reached behind Has.
        if (inv.Has("--times")) body["times"] = inv.Number("--times", 1);
        const Json::Value fault = Dev("POST", "dev/faults", &body);
        // Shows the fault as the service returned it, not the body sent, because the id comes from
        // there and is what "dev faults" lists.
        out.Root()["fault"] = fault;
        out.Line("fault " + COutput::Text(fault["id"]) + ": " + FaultText(fault));
    }
    return kExitDone;
}

}  // namespace orqhost
