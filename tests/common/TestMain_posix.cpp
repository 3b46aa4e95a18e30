// Test main: a private HOME (the trace file lives under it), the test PKI, and a
// trust file that holds the test CA, before any exchange builds the trusted roots.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/Fixtures.h"

namespace orqtest {

namespace {
std::string g_tempDir;
Pki g_pki;
}  // namespace

std::string TempDir() { return g_tempDir; }
const Pki& TestPki() { return g_pki; }

void TrustCaFile(const std::string& caFile) {
    std::ifstream in(caFile, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string bundle = g_tempDir + "/trust.pem";
    std::ofstream out(bundle, std::ios::binary | std::ios::app);
    out << pem.str();
    SetEnv("SSL_CERT_FILE", bundle.c_str());
}

}  // namespace orqtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char pattern[] = "/tmp/orqtest-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return 2;
    orqtest::g_tempDir = dir;
    orqtest::SetEnv("HOME", dir);
    // Keep the hashed folder of the system out of the picture: only the test CA counts.
    orqtest::SetEnv("SSL_CERT_DIR", (orqtest::g_tempDir + "/no-cert-dir").c_str());
    orqtest::g_pki = orqtest::MakePki(dir);
    orqtest::TrustCaFile(orqtest::g_pki.caCert);
    if (!getenv("ORQ_LOG_LEVEL")) orqtest::SetEnv("ORQ_LOG_LEVEL", "off");
    const int rc = RUN_ALL_TESTS();
    const std::string cleanup = "rm -rf '" + orqtest::g_tempDir + "'";
    if (system(cleanup.c_str()) != 0) {
    }
    return rc;
}
