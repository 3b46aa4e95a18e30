// orq's commands of the module and the product record: version, device-key, product.
#include "Commands.h"

#include <json/json.h>

#include <string>
#include <vector>

#include "Call.h"
#include "Cli.h"
#include "Failure.h"
#include "Held.h"
#include "Host.h"
#include "ORQPort.h"
#include "Output.h"
#include "Steps.h"

namespace orqhost {

int CmdVersion(CHost& host, const Invocation&, COutput& out) {
    // orq is built with the module it comes with: both carry the build's one version.
    out.Field("orq", ORQPORT_VERSION_STRING);
    const char* text = host.Export<ORQGetVersionFn>("ORQGetVersion")();
    out.Field("module", text ? text : "");
    out.Field("library", host.Library().Path());
    return kExitDone;
}

int CmdDeviceKey(CHost& host, const Invocation&, COutput& out) {
    const std::string key = host.DeviceKey();
    if (key.empty()) COutput::Note("no usable network adapter: the device key is empty");
    out.Field("deviceKey", key);
    return kExitDone;
}

int CmdProduct(CHost& host, const Invocation& inv, COutput& out) {
    Held<IDataAgent> info;
    if (inv.Has("--v2")) {
        IORQManager& manager = host.Manager();
        CCall call("reading the product");
        info.reset(manager.QueryProductInfoV2(inv.Value("--v2").c_str()));
        if (!info) call.Failed("the product record could not be read");
    } else {
        info.reset(host.Manager().GetProductInfo());
        if (!info) Fail("the product record could not be read");
    }
    out.Field("appId", Str(info.get(), "result/appId"));
    out.Field("goodsId", Str(info.get(), "result/goodsId"));
    out.Field("goodsName", Str(info.get(), "result/goodsName"));
    const int count = info->GetCount("result/skuList");
    Json::Value skus(Json::arrayValue);
    out.Line("skus:");
    for (int i = 0; i < count; ++i) {
        const std::string base = "result/skuList/[" + std::to_string(i) + "]/";
        Json::Value sku(Json::objectValue);
        sku["skuId"] = Str(info.get(), base + "skuId");
        sku["name"] = Str(info.get(), base + "name");
        sku["price"] = info->GetDouble((base + "price").c_str());
        skus.append(sku);
        out.Line("  " + sku["skuId"].asString() + "  " + sku["name"].asString() + "  " + COutput::Text(sku["price"]));
    }
    out.Root()["skus"] = skus;
    return kExitDone;
}

}  // namespace orqhost
