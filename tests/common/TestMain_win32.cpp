// Test main on Windows: a private temporary folder, the test PKI, and the test CA in
// the current user's root store, before any exchange builds the trusted roots. The
// CA is taken out of the store again when the tests end, so a prefix or profile
// shared by several runs does not collect them.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/Fixtures.h"

namespace orqtest {

namespace {
std::string g_tempDir;
Pki g_pki;
std::vector<std::vector<BYTE>> g_trusted;  // what TrustCaFile added, removed at exit

// The user's store, never the machine's: a test must not change what every account
// of the system trusts.
HCERTSTORE OpenUserRoots() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

// Changes reach the registry only when the store is committed or its last reference
// goes (Wine defers them until then), and only then do later opens, the module's
// own included, see them.
void Commit(HCERTSTORE store) { CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr); }

std::string MakeTempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        return std::string();
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring dir = std::wstring(base, length) + L"orqtest-" + std::to_wstring(GetCurrentProcessId()) +
                                 L"-" + std::to_wstring(GetTickCount() + attempt);
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            return ZelLib::platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(dir.c_str()), dir.size());
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return std::string();
}

// A run that ended before its clean-up (killed, crashed) leaves its CA behind.
// Test processes run one at a time per prefix (tests/CMakeLists.txt), so any
// test CA found at start-up is such a leftover.
void RemoveLeftoverCas() {
    HCERTSTORE store = OpenUserRoots();
    if (!store) {
        return;
    }
    static const char kTestCaName[] = "ORQPort test CA";
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, kTestCaName,
                                              nullptr)) != nullptr) {
        CertDeleteCertificateFromStore(cert);  // frees `cert`; the search starts over
    }
    Commit(store);
    CertCloseStore(store, 0);
}

void UntrustAll() {
    HCERTSTORE store = g_trusted.empty() ? nullptr : OpenUserRoots();
    if (!store) {
        return;
    }
    for (const std::vector<BYTE>& der : g_trusted) {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT inStore =
            cert ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr) : nullptr;
        if (inStore) {
            CertDeleteCertificateFromStore(inStore);  // frees inStore as well
        }
        if (cert) {
            CertFreeCertificateContext(cert);
        }
    }
    g_trusted.clear();
    Commit(store);
    CertCloseStore(store, 0);
}

}  // namespace

std::string TempDir() { return g_tempDir; }
const Pki& TestPki() { return g_pki; }

void TrustCaFile(const std::string& caFile) {
    const std::string text = ReadWholeFile(caFile);
    DWORD derLength = 0;
    if (text.empty() || !CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                              CRYPT_STRING_BASE64HEADER, nullptr, &derLength, nullptr, nullptr)) {
        ADD_FAILURE() << "cannot read the CA certificate " << caFile;
        return;
    }
    std::vector<BYTE> der(derLength);
    CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                         &derLength, nullptr, nullptr);
    HCERTSTORE store = OpenUserRoots();
    if (!store) {
        ADD_FAILURE() << "cannot open the user's root store (error " << GetLastError() << ")";
        return;
    }
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), derLength,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr) ||
        !CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        ADD_FAILURE() << "cannot add the CA to the user's root store (error " << GetLastError() << ")";
    } else {
        der.resize(derLength);
        g_trusted.push_back(std::move(der));
    }
    CertCloseStore(store, 0);
}

}  // namespace orqtest

int main(int argc, char** argv) {
    // Plain LF line ends: ctest reads the case list off this output, and a CR would
    // end up in every case name.
    _setmode(_fileno(stdout), _O_BINARY);
    ::testing::InitGoogleTest(&argc, argv);
    // ctest lists the cases once per build and then runs each in a process of its own;
    // the list needs neither the PKI nor the root store.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    orqtest::g_tempDir = orqtest::MakeTempDir();
    if (orqtest::g_tempDir.empty()) return 2;
    orqtest::RemoveLeftoverCas();
    orqtest::g_pki = orqtest::MakePki(orqtest::g_tempDir);
    orqtest::TrustCaFile(orqtest::g_pki.caCert);
    if (!getenv("ORQ_LOG_LEVEL")) orqtest::SetEnv("ORQ_LOG_LEVEL", "off");
    const int rc = RUN_ALL_TESTS();
    orqtest::UntrustAll();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(orqtest::g_tempDir), ignored);
    return rc;
}
