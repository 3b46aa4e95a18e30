// A small host: links the module, prints its version and the device key and, given an
// application name, starts the manager and prints the application id.
//
//   orq-example [APP]      (ORQ_SERVICE_URL selects the service)
#include <ORQPort.h>

#include <cstdio>

namespace {

// Every interface pointer is released exactly once, before the manager.
struct Held {
    ORQM::IBase* object;
    explicit Held(ORQM::IBase* o) : object(o) {}
    ~Held() {
        if (object) object->Release();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::printf("version: %s\n", ORQGetVersion());
#if !defined(_WIN32)
    // On Windows the device key is ordinal 32 without a name: GetProcAddress it.
    std::printf("device key: %s\n", ORQGetDeviceKey());
#endif
    if (argc < 2) return 0;

    ORQM::IORQManager* manager = ORQInit(argv[1]);
    if (!manager) {
        std::fprintf(stderr, "orq-example: the module could not start for %s\n", argv[1]);
        return 1;
    }
    int rc = 0;
    {
        ORQM::IDataAgent* product = manager->GetProductInfo();
        Held hold(product);
        const char* appId = product ? product->GetString("result/appId") : nullptr;
        if (appId && *appId) {
            std::printf("appId: %s\n", appId);
        } else {
            rc = 1;
        }
    }
    manager->Release();
    return rc;
}
