// Ctrl-C while orq waits: the module's call in flight is cancelled, orq's own waits
// end, and the command ends with one line saying what it left open and which orq
// command takes it up again.
#pragma once

#include <chrono>
#include <string>

#include "ORQPort.h"

namespace orqhost {

// From now on the first Ctrl-C calls `cancel` (the module's ORQCancelCalls; null for a
// module without it) and marks the run interrupted; a second one ends orq at once.
void WatchForInterrupt(ORQCancelCallsFn cancel);
// Forgets the cancel, waiting for a call of it in progress: from its return on, no
// Ctrl-C calls into the module, which may then be unloaded.
void StopCancelling();
bool Interrupted();
// Waits `limit`, or less when Ctrl-C comes; false then.
bool WaitUnlessInterrupted(std::chrono::milliseconds limit);
// What the command has started and not finished, in words for the interrupted line
// (e.g. the order placed and not paid, with "orq paid SN"). Main thread only.
void LeaveOpen(const std::string& text);
// "interrupted: " and what was left open.
std::string InterruptedLine();

}  // namespace orqhost
