// The development service's file-hash routes: key pairs saved and queried.
#include "DevService.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RouteSupport.h"

namespace orqdev {

// ---- File hashes ---------------------------------------------------------------

void CDevService::HashSave(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isArray()) return Fail(res, 400, "body must be a JSON array");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json::Value& p : body) {
        std::string a, b;
        if (!TextMember(p, "hashKeyA", a) || !TextMember(p, "hashKeyB", b) || a.empty() || b.empty()) {
            return Fail(res, 400, "every entry needs non-empty hashKeyA and hashKeyB");
        }
        pairs.emplace_back(a, b);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : pairs) hashKeys_[p.first] = p.second;
    Ok(res, Json::Value(static_cast<Json::UInt64>(pairs.size())));
}

void CDevService::HashQuery(const httplib::Request& req, httplib::Response& res) {
    const std::string a = req.get_param_value("hashKeyA");
    if (a.empty()) return Fail(res, 400, "hashKeyA required");
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
    auto it = hashKeys_.find(a);
    if (it != hashKeys_.end()) {
        Json::Value pair(Json::objectValue);
        pair["hashKeyA"] = it->first;
        pair["hashKeyB"] = it->second;
        out.append(pair);
    }
    Ok(res, out);
}

}  // namespace orqdev
