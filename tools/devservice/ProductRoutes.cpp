// The development service's product route: one application's record.
#include "DevService.h"

#include <string>

#include "RouteSupport.h"

namespace orqdev {

// ---- Products -------------------------------------------------------------------------

void CDevService::ProductInfo(const httplib::Request& req, httplib::Response& res, bool v2) {
    const Application* app = FindApplication(req.matches[1].str());
    if (!app) return Fail(res, 404, "goods not found");
    Json::Value result = ProductJson(*app);
    if (v2) result["ct"] = req.get_param_value("ct");
    Ok(res, result);
}

}  // namespace orqdev
