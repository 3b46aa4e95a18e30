// The per-process test environment: a private HOME (the trace file lives under it),
// the test PKI, and a trust file that holds the test CA, made before any exchange
// builds the trusted roots. Shared by the test main and the benchmarks.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/Fixtures.h"

namespace orqtest {

namespace {
std::string g_tempDir;
Pki g_pki;

// A test process re-run as a child (a death test, a child that must fail its first
// allocation) ends without its clean-up: its folder goes inside its parent's, which
// the parent removes.
const char kParentFolder[] = "ORQTEST_PARENT_FOLDER";

std::string MakeTempDir() {
    const char* parent = getenv(kParentFolder);
    std::vector<std::string> patterns;
    if (parent && *parent) patterns.push_back(std::string(parent) + "/child-XXXXXX");
    patterns.push_back("/tmp/orqtest-XXXXXX");
    for (std::string& pattern : patterns) {
        if (mkdtemp(&pattern[0])) return pattern;
    }
    return std::string();
}
}  // namespace

std::string TempDir() { return g_tempDir; }
const Pki& TestPki() { return g_pki; }

void TrustCaFile(const std::string& caFile) {
    const std::string bundle = g_tempDir + "/trust.pem";
    std::ofstream out(bundle, std::ios::binary | std::ios::app);
    out << ReadWholeFile(caFile);
    SetEnv("SSL_CERT_FILE", bundle.c_str());
}

bool SetUpTestProcess() {
    g_tempDir = MakeTempDir();
    if (g_tempDir.empty()) return false;
    const char* dir = g_tempDir.c_str();
    SetEnv(kParentFolder, dir);
    SetEnv("HOME", dir);
    // Keep the hashed folder of the system out of the picture: only the test CA counts.
    SetEnv("SSL_CERT_DIR", (g_tempDir + "/no-cert-dir").c_str());
    g_pki = MakePki(dir);
    TrustCaFile(g_pki.caCert);
    if (!getenv("ORQ_LOG_LEVEL")) SetEnv("ORQ_LOG_LEVEL", "off");
    return true;
}

void CleanUpTestProcess() {
    const std::string cleanup = "rm -rf '" + g_tempDir + "'";
    if (system(cleanup.c_str()) != 0) {
    }
}

}  // namespace orqtest
