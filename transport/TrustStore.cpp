#include "transport/TrustStore.h"

#include <openssl/x509_vfy.h>

#include <mutex>

#include "support/platform/Platform.h"

namespace ORQM {

namespace {

// The cached store and the tick at which it was built. Exchanges take their own
// reference under the mutex, so a rebuild never frees a store that a handshake uses:
// the old store lives on until its last context lets go of it.
struct TrustCache {
    std::mutex mutex;
    X509_STORE* store = nullptr;
    uint32_t builtAt = 0;
    // At unload: contexts of finished exchanges have given their references back, so
    // this is the last one.
    ~TrustCache() { X509_STORE_free(store); }
};

TrustCache& Cache() {
    static TrustCache cache;
    return cache;
}

// Signed difference: a store built by another thread after `now` was read counts as
// fresh, and the tick counter's wrap-around does not age a store.
bool IsFresh(uint32_t builtAt, uint32_t now) {
    return static_cast<int32_t>(now - builtAt) < static_cast<int32_t>(kTrustStoreMaxAgeMs);
}

}  // namespace

X509_STORE* AcquireTrustStore() {
    TrustCache& cache = Cache();
    const uint32_t now = ZelLib::platform::TickCount();
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        if (cache.store && IsFresh(cache.builtAt, now)) {
            X509_STORE_up_ref(cache.store);
            return cache.store;
        }
    }
    // Build outside the lock: reading the roots is the slow part, and exchanges that
    // still hold the old store must not wait for it.
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh || !LoadSystemRoots(fresh)) {
        X509_STORE_free(fresh);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.store && IsFresh(cache.builtAt, now)) {
        // Another thread rebuilt it meanwhile; keep theirs.
        X509_STORE_free(fresh);
    } else {
        X509_STORE_free(cache.store);
        cache.store = fresh;
        cache.builtAt = now;
    }
    X509_STORE_up_ref(cache.store);
    return cache.store;
}

}  // namespace ORQM
