// A small host: links the module, prints its version and the device key and, given an
// application name, starts the manager and prints the application id.
//
//   orq-example [-v] [APP]      (ORQ_SERVICE_URL selects the service)
//
// Without -v the module's default sink writes its warnings and errors to standard
// error, so a good run prints only the lines below. With -v a log handler takes every
// line the module logs, at every level, into the host's own log (here: standard error).
#include <ORQPort.h>

#include <cstdio>
#include <cstring>

namespace {

// Every interface pointer is released exactly once, before the manager.
struct Held {
    ORQM::IBase* object;
    explicit Held(ORQM::IBase* o) : object(o) {}
    ~Held() {
        if (object) object->Release();
    }
};

// Called on the host's thread and on the module's own threads, perhaps at once:
// one fprintf per line keeps the lines whole.
void ORQ_CALL ToHostLog(void* context, int level, const char* line) {
    const char* name = level >= ORQ_LOG_ERROR ? "error" : level >= ORQ_LOG_WARN ? "warning" : "info";
    std::fprintf(static_cast<std::FILE*>(context), "orq-example: module %s: %s\n", name, line);
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "-v") == 0) {
        ORQSetLogHandler(&ToHostLog, stderr);
        ++arg;
    }
    std::printf("version: %s (header %s)\n", ORQGetVersion(), ORQPORT_VERSION_STRING);
    // On Windows the import library binds this to the DLL's ordinal 32.
    std::printf("device key: %s\n", ORQGetDeviceKey());
    if (arg >= argc) return 0;

    int rc = 0;
    ORQM::IORQManager* manager = ORQInit(argv[arg]);
    if (!manager) {
        std::fprintf(stderr, "orq-example: the module could not start for %s\n", argv[arg]);
        rc = 1;
    } else {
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
    }
    // The module's threads have ended; the handler goes before the stream it writes to.
    ORQSetLogHandler(nullptr, nullptr);
    return rc;
}
