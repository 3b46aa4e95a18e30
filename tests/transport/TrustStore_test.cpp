// The process-wide store of trusted roots.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/Fixtures.h"
#include "transport/Network.h"
#include "transport/TrustStore.h"

namespace {

using orqtest::TlsServer;
using ORQM::kTrustStoreMaxAgeMs;

bool Reaches(const TlsServer& server) {
    CHttp http;
    const std::string url = server.BaseUrl() + "x";
    ResponseBlock* block = http.Get(url.c_str(), nullptr);
    return block && std::string(block->body, block->length) == "ok";
}

void ServeOk(TlsServer& server) { server.RouteReply("GET", "/x", {200, "ok"}); }

// Every test drives the store's age with its own clock. The clocks of successive
// tests carry on from each other and from the system ticks the other tests of this
// program built the store with, so the age is never negative and the store is
// rebuilt exactly where a test advances past the limit.
class TrustStoreTest : public ::testing::Test {
protected:
    TrustStoreTest() {
        const uint32_t system = ZelLib::platform::SystemTickCount();
        if (static_cast<int32_t>(system - lastTick_) > 0) {
            clock.Set(system);
        } else {
            clock.Set(lastTick_);
        }
        ServeOk(good);
    }
    ~TrustStoreTest() override { lastTick_ = clock.Ticks(); }

    // Ages the cached store past the limit and lets one exchange rebuild it now.
    void RebuildNow() {
        clock.Advance(kTrustStoreMaxAgeMs);
        ASSERT_TRUE(Reaches(good));
    }

    static uint32_t lastTick_;
    orqtest::TestClock clock;
    TlsServer good;
};

uint32_t TrustStoreTest::lastTick_ = 0;

TEST_F(TrustStoreTest, CachedStoreStillVerifiesEveryExchange) {
    RebuildNow();
    X509_STORE* first = ORQM::AcquireTrustStore();
    X509_STORE* second = ORQM::AcquireTrustStore();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);  // parsed once, shared
    X509_STORE_free(first);
    X509_STORE_free(second);

    struct Case {
        TlsServer::Cert cert;
        bool accepted;
    } cases[] = {
        {TlsServer::Cert::kSelfSigned, false},
        {TlsServer::Cert::kWrongHost, false},
        {TlsServer::Cert::kExpired, false},
        {TlsServer::Cert::kGood, true},
    };
    // Twice: the first round may still run on a store some other exchange built, the
    // second surely on the cached one.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            TlsServer server(c.cert);
            ServeOk(server);
            EXPECT_EQ(c.accepted, Reaches(server)) << static_cast<int>(c.cert) << " round " << round;
            EXPECT_EQ(c.accepted ? 1u : 0u, server.RequestCount()) << static_cast<int>(c.cert);
        }
    }
}

TEST_F(TrustStoreTest, AddedRootCountsOnceTheStoreHasAged) {
    static int made = 0;
    const std::string folder = orqtest::TempDir() + "/second-ca-" + std::to_string(++made);
    std::filesystem::create_directories(folder);
    const orqtest::Pki second = orqtest::MakePki(folder);
    TlsServer other(second.serverCert, second.serverKey);
    ServeOk(other);

    RebuildNow();
    EXPECT_FALSE(Reaches(other));
    orqtest::TrustCaFile(second.caCert);
    clock.Advance(kTrustStoreMaxAgeMs - 1);
    EXPECT_FALSE(Reaches(other)) << "the cached store read the trust file before the root was added";
    EXPECT_TRUE(Reaches(good));
    clock.Advance(1);
    EXPECT_TRUE(Reaches(other)) << "the first exchange after the age limit rebuilds the store";
    EXPECT_TRUE(Reaches(good));
    EXPECT_EQ(1u, other.RequestCount());
}

// A rebuild must not free the store that contexts still hold: the old store stays
// usable through its reference, and both are released once their holders let go (the
// leak checker of the sanitizer build sees a missed release).
TEST_F(TrustStoreTest, RebuildKeepsHeldStoresAlive) {
    RebuildNow();
    X509_STORE* old = ORQM::AcquireTrustStore();
    ASSERT_NE(nullptr, old);
    clock.Advance(kTrustStoreMaxAgeMs);
    X509_STORE* fresh = ORQM::AcquireTrustStore();
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(old, fresh);
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(old)), 0);
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(fresh)), 0);
    X509_STORE_free(old);
    EXPECT_TRUE(Reaches(good));
    X509_STORE_free(fresh);
    EXPECT_TRUE(Reaches(good));  // the cache kept its own reference
}

TEST_F(TrustStoreTest, ExchangesOnManyThreadsWhileTheStoreIsRebuilt) {
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    RebuildNow();
    good.ClearRequests();
    std::atomic<int> succeeded{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                succeeded += Reaches(good) ? 1 : 0;
            }
            --running;
        });
    }
    // Age the store again each time a few more exchanges have arrived, so rebuilds
    // fall between and during the handshakes of the others.
    int rebuilds = 0;
    for (size_t seen = 4; running.load() > 0 && seen <= kThreads * kEach; seen += 4) {
        clock.Advance(kTrustStoreMaxAgeMs);
        ++rebuilds;
        if (!good.WaitForRequests(seen)) {
            break;
        }
    }
    for (std::thread& w : workers) {
        w.join();
    }
    EXPECT_EQ(kThreads * kEach, succeeded.load());
    EXPECT_GT(rebuilds, 1);
}

}  // namespace
