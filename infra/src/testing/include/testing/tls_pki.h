// A throwaway certificate authority for tests, made in memory at run time
// (P-256 keys unless asked otherwise), so no key material is ever checked in. Everything is PEM
// text; TempDir writes it out where a file path is needed and removes it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testing {
class Environment;
}  // namespace testing

namespace lumotest {

// The key a certificate carries. Certificates are signed with SHA-256 by
// RSA and P-256 issuers, SHA-384 by P-384 ones, and plainly by Ed25519 and
// Ed448 ones.
enum class KeyKind { kP256, kP384, kRsa2048, kRsa4096, kEd25519, kEd448 };

struct CertOptions {
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  std::string common_name = "test server";
  long valid_from_seconds = -3600;    // relative to now
  long valid_until_seconds = 86'400;  // relative to now; negative for an expired certificate
  KeyKind key = KeyKind::kP256;
  std::string extended_key_usage = "serverAuth";  // e.g. "clientAuth"; empty for none
};

// An authority's own certificate.
struct CaOptions {
  KeyKind key = KeyKind::kP256;
  bool is_ca = true;  // false: basicConstraints CA:FALSE, as a misissued intermediate has
  long valid_from_seconds = -3600;
  long valid_until_seconds = 30L * 86'400;
};

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Lumo Test Root", const CaOptions& options = {});

  const std::string& CertPem() const { return ca_.cert_pem; }
  // A leaf certificate for a server, signed by this authority.
  TlsIdentity Issue(const CertOptions& options) const;
  // An intermediate authority named name, signed by this one; it issues
  // leaves like any other.
  TestCa Intermediate(const std::string& name, const CaOptions& options = {}) const;

 private:
  explicit TestCa(TlsIdentity identity) : ca_(std::move(identity)) {}

  TlsIdentity ca_;
};

// A fresh directory under the system's temp dir, removed with all its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes content to path()/relative (creating parent directories); returns the full path.
  std::string Write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A test authority that this process trusts: on first use its certificate is
// written to a temporary file named by SSL_CERT_FILE. The trusted roots are
// read once per process, at the first handshake, so call it before any.
const TestCa& ProcessTrustedCa();

// Has the test program trust ProcessTrustedCa() before any of its tests runs
// (and so before any handshake or child process): a global test environment,
// registered by a namespace-scope constant,
//   const auto* const kTrust = lumotest::TrustProcessCaBeforeTests();
const testing::Environment* TrustProcessCaBeforeTests();

}  // namespace lumotest
