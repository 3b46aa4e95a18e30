// Compiled alone under a host's strict C++11 settings: the public header must need
// nothing else, and what it promises about its macros and types must hold.
#include "ORQPort.h"

static_assert(ORQPORT_VERSION_MAJOR >= 1, "a released major version");
static_assert(ORQPORT_VERSION_MINOR >= 0 && ORQPORT_VERSION_MINOR <= 999, "minor fits the combined number");
static_assert(ORQPORT_VERSION_PATCH >= 0 && ORQPORT_VERSION_PATCH <= 999, "patch fits the combined number");
static_assert(ORQPORT_VERSION ==
                  ORQPORT_VERSION_MAJOR * 1000000 + ORQPORT_VERSION_MINOR * 1000 + ORQPORT_VERSION_PATCH,
              "the combined number is made of the three parts");
static_assert(ORQPORT_MAKE_VERSION(1, 2, 3) < ORQPORT_MAKE_VERSION(1, 10, 0), "the combined number orders versions");
static_assert(sizeof ORQPORT_VERSION_STRING >= sizeof "1.0.0", "the version text is there");

// The run-time types of the exports are the exports' own types, the device key's on
// Windows too (where the import library binds it to its ordinal). A function with
// external linkage, so no compiler calls the assignments unused.
void ExportsHaveTheirTypes(ORQInitFn* init, ORQGetVersionFn* version, ORQGetDeviceKeyFn* deviceKey,
                           ORQSetLogHandlerFn* setLogHandler);
void ExportsHaveTheirTypes(ORQInitFn* init, ORQGetVersionFn* version, ORQGetDeviceKeyFn* deviceKey,
                           ORQSetLogHandlerFn* setLogHandler) {
    *init = &ORQInit;
    *version = &ORQGetVersion;
    *deviceKey = &ORQGetDeviceKey;
    *setLogHandler = &ORQSetLogHandler;
}

static_assert(ORQ_LOG_INFO < ORQ_LOG_WARN && ORQ_LOG_WARN < ORQ_LOG_ERROR, "levels order by severity");

// The kinds of outcome are the numbers a host may already have stored or switched on.
static_assert(ORQ_OUTCOME_OK == 0 && ORQ_OUTCOME_NOT_SIGNED_IN == 1 && ORQ_OUTCOME_SERVICE_ERROR == 2 &&
                  ORQ_OUTCOME_UNREACHABLE == 3 && ORQ_OUTCOME_UNTRUSTED == 4 && ORQ_OUTCOME_BAD_ANSWER == 5 &&
                  ORQ_OUTCOME_CANCELLED == 6 && ORQ_OUTCOME_TIMED_OUT == 7 && ORQ_OUTCOME_BAD_CALL == 8,
              "the outcome kinds keep their numbers");
ORQGetLastOutcomeFn LastOutcomeExport();
ORQGetLastOutcomeFn LastOutcomeExport() { return &ORQGetLastOutcome; }
