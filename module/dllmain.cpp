#include "ORQPort.h"

extern "C" {

ORQ_EXPORT const char* ORQ_CALL ORQGetVersion() {
    static const char kVersion[] = "ORQPort " __DATE__ " " __TIME__ " x86";
    return kVersion;
}

}
