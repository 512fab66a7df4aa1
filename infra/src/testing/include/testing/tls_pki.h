// A throwaway certificate authority for tests, made in memory (P-256 keys) at
// run time, so no key material is ever checked in. Everything is PEM text;
// TempDir writes it out where a file path is needed and removes it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumotest {

struct CertOptions {
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  std::string common_name = "test server";
  long valid_from_seconds = -3600;    // relative to now
  long valid_until_seconds = 86'400;  // relative to now; negative for an expired certificate
};

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Lumo Test Root");

  const std::string& CertPem() const { return ca_.cert_pem; }
  // A leaf certificate for a server, signed by this authority.
  TlsIdentity Issue(const CertOptions& options) const;
  // An intermediate authority named name, signed by this one; it issues
  // leaves like any other.
  TestCa Intermediate(const std::string& name) const;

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

}  // namespace lumotest
