// What the module says of orq's last call on this thread (ORQGetLastOutcome), and the
// early stop of a call whose first failed attempt already names what the user must
// mend: a certificate not trusted, or a refused connection to a service on this
// machine. The module keeps trying for its full cycle (25 s) for any host; orq cuts
// its own call there, since another attempt cannot fare better.
#pragma once

#include <string>

namespace orqhost {

class CModuleLibrary;

struct ModuleOutcome {
    int kind = 0;  // ORQ_OUTCOME_*
    std::string text;
};

namespace outcome {

// After the library loaded; before it unloads.
void Attach(const CModuleLibrary& library);
void Detach();

// Of this thread's last call into the module; kind 0 for a module without the export.
ModuleOutcome Last();

// From the module's log handler, on the thread that logged: a warning on the thread
// of a watched call reads the outcome so far and, for a failed attempt orq can name
// the fix of, has the watcher cut the call.
void OnModuleLine(int level);

// Watches the calls this thread makes into the module while it lives.
class CWatch {
public:
    CWatch();
    ~CWatch();
    CWatch(const CWatch&) = delete;
    CWatch& operator=(const CWatch&) = delete;

    // The failed attempt the watch stopped the call at; kind 0 when it did not.
    ModuleOutcome StoppedAt() const;
};

// Whether a failed attempt's outcome is one orq stops at (see above).
bool StopsEarly(const ModuleOutcome& attempt);

}  // namespace outcome
}  // namespace orqhost
