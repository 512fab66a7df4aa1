// Trust-store discovery and loading. The binary is linked statically and may
// run on any distribution, so the locations are our own list, never the
// library's compiled-in defaults.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "http/tls.h"

namespace http {
namespace {

namespace fs = std::filesystem;

// Bundles, in order of preference: Debian/Ubuntu, Fedora/RHEL, RHEL's
// extracted store, openSUSE, Alpine, and an older RHEL location.
constexpr std::array<std::string_view, 6> kBundles = {
    "etc/ssl/certs/ca-certificates.crt",
    "etc/pki/tls/certs/ca-bundle.crt",
    "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "etc/ssl/ca-bundle.pem",
    "etc/ssl/cert.pem",
    "etc/pki/tls/cacert.pem",
};

constexpr std::array<std::string_view, 3> kDirs = {
    "etc/ssl/certs",
    "etc/pki/tls/certs",
    "system/etc/security/cacerts",
};

// A real bundle is a few hundred kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;
constexpr std::size_t kMaxFilesPerDir = 8192;

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto part = list.substr(0, colon);
    if (!part.empty()) parts.emplace_back(part);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return parts;
}

// Adds the PEM certificates of one file; returns how many were new or known.
std::size_t AddFile(X509_STORE* store, const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0 || size > kMaxFileBytes) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return 0;
  std::size_t added = 0;
  while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate already in the store (bundle and directory overlap) is no error.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  return added;
}

// Whether dir holds at least one file named like "1a2b3c4d.0", as the hashed
// lookup expects; a directory without any can supply no root.
bool HasHashedNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (std::size_t files = 0; !ec && it != end && files < kMaxFilesPerDir;
       it.increment(ec), ++files) {
    const auto name = it->path().filename().string();
    if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
        name.find_first_not_of("0123456789", 9) == std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

void X509StoreFree::operator()(x509_store_st* store) const { X509_STORE_free(store); }

TrustStore FindTrustStore(const TrustStoreEnv& env, const fs::path& root) {
  TrustStore found;
  if (!env.cert_file.empty()) {
    found.file = env.cert_file;
  } else {
    for (const auto bundle : kBundles) {
      const auto path = root / bundle;
      if (IsRegularFile(path)) {
        found.file = path.string();
        break;
      }
    }
  }
  if (!env.cert_dir.empty()) {
    for (auto& dir : SplitList(env.cert_dir)) {
      if (IsDirectory(dir)) found.dirs.push_back(std::move(dir));
    }
  } else {
    for (const auto dir : kDirs) {
      const auto path = root / dir;
      if (IsDirectory(path)) found.hashed_dirs.push_back(path.string());
    }
  }
  return found;
}

std::expected<X509StorePtr, Error> LoadTrustStore(const TrustStore& trust) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(Error{"tls: cannot create the certificate store"});
  std::size_t loaded = 0;
  // Directories usually hold the bundle itself and links to each certificate:
  // read every real file once.
  std::set<fs::path> seen;
  const auto add_once = [&](const fs::path& path) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec || !seen.insert(real).second || !IsRegularFile(real)) return;
    loaded += AddFile(store.get(), real);
  };
  if (!trust.file.empty()) add_once(trust.file);
  for (const auto& dir : trust.dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (std::size_t files = 0; !ec && it != end && files < kMaxFilesPerDir;
         it.increment(ec), ++files) {
      add_once(it->path());
    }
  }
  std::size_t hashed = 0;
  if (!trust.hashed_dirs.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    for (const auto& dir : trust.hashed_dirs) {
      if (HasHashedNames(dir) && lookup &&
          X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1) {
        ++hashed;
      }
    }
    ERR_clear_error();
  }
  if (loaded == 0 && hashed == 0) {
    std::string tried = trust.file.empty() ? std::string("no bundle file") : trust.file;
    for (const auto& dir : trust.dirs) tried += ", " + dir;
    for (const auto& dir : trust.hashed_dirs) tried += ", " + dir;
    return std::unexpected(Error{"tls: no trusted root certificates found (looked in " + tried +
                                 "; set SSL_CERT_FILE or SSL_CERT_DIR)"});
  }
  return store;
}

}  // namespace http
