// What the module logged in this run, read to tell on screen what a call is waiting
// for. The lines come through the module's log handler when it has one; else from its
// default sink, which orq routes to a private file of this run.
#pragma once

#include <cstddef>
#include <string>

namespace orqhost {

class CModuleLibrary;

namespace modulelog {

// The module's request cycle: attempts at one call while no answer comes (its header).
constexpr int kModuleAttempts = 5;

// Before the library loads: the default sink reads its settings once, early.
// `verbose` shows every line on standard error as well.
void Prepare(bool verbose);
// After the library loaded: takes the lines through its handler when it has one.
void Attach(const CModuleLibrary& library);
// Before the library unloads.
void Detach(const CModuleLibrary& library);

// Where the lines of one call begin.
size_t Mark();

// What the progress line tells of a call that waits: the attempts the module has
// given up so far and why (the reasons a call failed come from its outcome, Outcome.h).
struct Diagnosis {
    int failedAttempts = 0;     // attempts that brought no answer
    std::string attemptCause;   // the module's own reason for the last of them, if it gave one
};
Diagnosis Since(size_t mark);

}  // namespace modulelog
}  // namespace orqhost
