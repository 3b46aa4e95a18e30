// The development service's event route: usage batches kept within a bound in bytes.
#include "DevService.h"

#include <mutex>
#include <string>
#include <utility>

#include "RouteSupport.h"

namespace orqdev {

// ---- Events ------------------------------------------------------------------------------

void CDevService::EventSave(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isArray()) return Fail(res, 400, "body must be a JSON array");
    for (const Json::Value& e : body) {
        if (!e.isObject()) return Fail(res, 400, "every event must be a JSON object");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    AddEvents(body);
    Ok(res, Json::Value(body.size()));
}

// Kept as compact text, so the bound in bytes is what they cost.
void CDevService::AddEvents(const Json::Value& batch) {
    ++eventBatches_;
    for (Json::Value e : batch) {
        e["receivedBatch"] = static_cast<Json::UInt64>(eventBatches_);
        std::string text = Compact(e);
        eventBytes_ += text.size();
        events_.push_back(std::move(text));
        while (!events_.empty() && (events_.size() > limits_.events || eventBytes_ > limits_.eventBytes)) {
            eventBytes_ -= events_.front().size();
            events_.pop_front();
            ++eventsDropped_;
        }
    }
}

}  // namespace orqdev
