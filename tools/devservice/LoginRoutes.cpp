// The development service's login routes: the WeChat QR scene and its poll, the SMS
// challenge, code and login, and the member profile.
#include "DevService.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "../common/QueryText.h"
#include "RouteSupport.h"

namespace orqdev {

// ---- Logins -------------------------------------------------------------------------------

void CDevService::WeChatQrCode(const httplib::Request& req, httplib::Response& res) {
    const std::string scene = req.get_param_value("sceneStr");
    if (scene.empty()) return Fail(res, 400, "sceneStr required");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scenes_[scene] = Scene{};
    }
    if (log_) log_("wechat scene waiting for a scan: " + scene);
    Ok(res, Json::Value(baseUrl_ + "dev/wechat/scan?scene=" + orqtools::QueryEncode(scene)));
}

void CDevService::WeChatPoll(const httplib::Request& req, httplib::Response& res, bool longPoll) {
    const std::string scene = req.matches[1].str();
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = scenes_.find(scene);
    if (it == scenes_.end()) return Fail(res, 404, "scene not found, fetch a QR code first");
    if (longPoll && !it->second.confirmed) {
        // Its answer would reach nobody: the scene stays for the client's next poll.
        if (!HoldLongPoll(lock, scene)) return Ok(res, Json::Value(Json::nullValue));
        it = scenes_.find(scene);
        if (it == scenes_.end()) return Fail(res, 404, "scene not found, fetch a QR code first");
    }
    if (!it->second.confirmed) return Ok(res, Json::Value(Json::nullValue));
    // One scan is one login: the scene is spent once its tokens went out.
    scenes_.erase(it);
    const Member& member = MemberFor("wechat:" + scene, "WECHAT", "");
    Ok(res, IssueTokens(member));
}

bool CDevService::HoldLongPoll(std::unique_lock<std::mutex>& lock, const std::string& scene) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.longPollSeconds);
    const auto settled = [&] {
        auto s = scenes_.find(scene);
        return shuttingDown_ || s == scenes_.end() || s->second.confirmed;
    };
    if (log_) log_("long poll of scene " + scene + " held for up to " + std::to_string(limits_.longPollSeconds) + " s");
    while (!settled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // Woken by the confirmation; in between, now and then, to see the client.
        const auto pause = std::min<std::chrono::steady_clock::duration>(deadline - now, kClientCheckPause);
        if (sceneConfirmed_.wait_for(lock, pause, settled)) break;
        if (ClientHasGone()) {
            if (log_) log_("long poll of scene " + scene + " ended: the client has gone");
            return false;
        }
    }
    return true;
}

void CDevService::SmsChallenge(const httplib::Request& req, httplib::Response& res) {
    const std::string device = req.matches[1].str();
    std::string challenge = RandomDigits(4);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        challenges_[device] = challenge;
    }
    Ok(res, Json::Value(challenge));
}

void CDevService::SmsSend(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string mobile, device, answer;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    if (!TextMember(body, "mobile", mobile) || !TextMember(body, "uniqueKey", device) ||
        !TextMember(body, "verifyCode", answer)) {
        return Fail(res, 400, "mobile, uniqueKey and verifyCode are required");
    }
    if (mobile.size() < 5 || mobile.size() > 20 || mobile.find_first_not_of("+0123456789") != std::string::npos) {
        return Fail(res, 400, "invalid mobile number");
    }
    std::string code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = challenges_.find(device);
        // A challenge answers one attempt, right or wrong, so it cannot be guessed at.
        const bool matches = it != challenges_.end() && !answer.empty() && SameIgnoringCase(it->second, answer);
        if (it != challenges_.end()) challenges_.erase(it);
        if (!matches) return Fail(res, 400, "verification code wrong or expired");
        code = RandomDigits(6);
        smsCodes_[mobile] = SmsCode{code, 0};
        lastSmsCodes_[mobile] = code;
    }
    if (log_) log_("sms to " + mobile + ": your code is " + code);
    Ok(res, Json::Value(true));
}

void CDevService::SmsLogin(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string device, goodsId, mobile, code;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    if (!TextMember(body, "deviceNo", device) || !TextMember(body, "goodsId", goodsId) ||
        !TextMember(body, "mobile", mobile) || !TextMember(body, "verifyCode", code)) {
        return Fail(res, 400, "deviceNo, goodsId, mobile and verifyCode are required");
    }
    if (!FindApplication(goodsId)) return Fail(res, 404, "goods not found");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = smsCodes_.find(mobile);
    if (it == smsCodes_.end()) return Fail(res, 400, "no sms code was sent to this mobile");
    if (code.empty() || it->second.code != code) {
        if (++it->second.wrongTries >= kSmsWrongTriesLimit) smsCodes_.erase(it);
        return Fail(res, 400, "sms code wrong");
    }
    smsCodes_.erase(it);
    const Member& member = MemberFor("sms:" + mobile, "SMS", mobile);
    Ok(res, IssueTokens(member));
}

void CDevService::MemberInfo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    Json::Value out(Json::objectValue);
    out["id"] = m->id;
    out["nickName"] = m->nickName;
    out["mobile"] = m->mobile;
    out["loginType"] = m->loginType;
    out["registerTime"] = m->registerTime;
    Ok(res, out);
}

}  // namespace orqdev
