// Texts kept per calling thread, for results a caller reads after the call returns
// while other threads make the same call. The owner holds them, not thread-local
// storage: they end with their owner, and a thread's exit has nothing to clean up.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/platform/Platform.h"

namespace ZelLib {

// Each thread reads and replaces only its own text, which stays at one address until
// the table ends; its characters change only when that thread changes them. A thread
// id the system hands to a later thread gives that thread an empty text. The table
// keeps one entry per thread id that used it, until it ends.
class CThreadTexts {
public:
    CThreadTexts() = default;
    CThreadTexts(const CThreadTexts&) = delete;
    CThreadTexts& operator=(const CThreadTexts&) = delete;

    // The calling thread's text, empty on its first use. Throws what allocating its
    // entry throws.
    std::string& Mine();

private:
    struct Entry {
        uint64_t thread;  // which of the threads that had this id
        std::string text;
    };

    platform::Lock lock_;
    std::map<unsigned long, Entry> entries_;
};

}  // namespace ZelLib
