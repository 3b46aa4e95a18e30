// The host boundary. Every operation the host can call runs its work through
// BoundaryCall: whatever the work throws (memory running out, above all) ends there as
// the operation's documented failure value and one error line, so nothing crosses
// into the host. Work that changes an object's state does so only after its last
// step that can throw, so a failed call leaves the object as it was.
#pragma once

#include <exception>

#include "support/Logger.h"
#include "support/SoftAssert.h"

namespace ORQM {

template <typename Result, typename Work>
Result BoundaryCall(const char* operation, Result failure, Work&& work) noexcept {
    try {
        return work();
    } catch (const std::exception& e) {
        // The logger never throws, so this line cannot take the exception's place.
        ZLOG_ERROR("[EROR] %s failed: %s", operation, e.what());
    } catch (...) {
        ZLOG_ERROR("[EROR] %s failed", operation);
    }
    return failure;
}

}  // namespace ORQM
