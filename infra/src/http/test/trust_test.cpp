#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "http/tls.h"
#include "testing/tls_pki.h"

namespace {

namespace fs = std::filesystem;

// Replaces "{root}" in text with root.
std::string Rooted(std::string text, const fs::path& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
    text.replace(at, 6, root.string());
  }
  return text;
}

struct FindCase {
  const char* name;
  std::vector<std::string> present;  // files under the root; a trailing '/' makes a directory
  std::string cert_file;             // SSL_CERT_FILE
  std::string cert_dir;              // SSL_CERT_DIR
  std::string file;                  // expected bundle
  std::vector<std::string> dirs;     // expected directories read in full
  std::vector<std::string> hashed;   // expected directories searched by hash
};

TEST(FindTrustStore, ChoosesFromEnvironmentOrWellKnownPlaces) {
  const FindCase cases[] = {
      {"debian bundle comes first",
       {"etc/ssl/certs/ca-certificates.crt", "etc/pki/tls/certs/ca-bundle.crt", "etc/ssl/cert.pem"},
       "",
       "",
       "{root}/etc/ssl/certs/ca-certificates.crt",
       {},
       {"{root}/etc/ssl/certs", "{root}/etc/pki/tls/certs"}},
      {"fedora before alpine",
       {"etc/pki/tls/certs/ca-bundle.crt", "etc/ssl/cert.pem"},
       "",
       "",
       "{root}/etc/pki/tls/certs/ca-bundle.crt",
       {},
       {"{root}/etc/pki/tls/certs"}},
      {"rhel extracted store",
       {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "etc/ssl/ca-bundle.pem"},
       "",
       "",
       "{root}/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       {},
       {}},
      {"opensuse",
       {"etc/ssl/ca-bundle.pem", "etc/ssl/cert.pem"},
       "",
       "",
       "{root}/etc/ssl/ca-bundle.pem",
       {},
       {}},
      {"alpine",
       {"etc/ssl/cert.pem", "etc/ssl/certs/"},
       "",
       "",
       "{root}/etc/ssl/cert.pem",
       {},
       {"{root}/etc/ssl/certs"}},
      {"a directory is not a bundle",
       {"etc/ssl/certs/ca-certificates.crt/", "etc/ssl/cert.pem"},
       "",
       "",
       "{root}/etc/ssl/cert.pem",
       {},
       {"{root}/etc/ssl/certs"}},
      {"SSL_CERT_FILE wins over the bundles",
       {"etc/ssl/certs/ca-certificates.crt", "custom.pem"},
       "{root}/custom.pem",
       "",
       "{root}/custom.pem",
       {},
       {"{root}/etc/ssl/certs"}},
      {"SSL_CERT_DIR replaces the directories",
       {"etc/ssl/certs/ca-certificates.crt", "a/", "b/"},
       "",
       "{root}/a:{root}/missing::{root}/b",
       "{root}/etc/ssl/certs/ca-certificates.crt",
       {"{root}/a", "{root}/b"},
       {}},
      {"both set",
       {"a/", "etc/ssl/cert.pem"},
       "{root}/mine.pem",
       "{root}/a",
       "{root}/mine.pem",
       {"{root}/a"},
       {}},
      {"nothing anywhere", {}, "", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumotest::TempDir root;
    for (const auto& path : c.present) {
      if (path.ends_with('/')) {
        fs::create_directories(root.path() / path);
      } else {
        root.Write(path, "x");
      }
    }
    const auto found = http::FindTrustStore(
        http::TrustStoreEnv{Rooted(c.cert_file, root.path()), Rooted(c.cert_dir, root.path())},
        root.path());
    EXPECT_EQ(found.file, Rooted(c.file, root.path()));
    const auto rooted = [&](const std::vector<std::string>& dirs) {
      std::vector<std::string> out;
      for (const auto& dir : dirs) out.push_back(Rooted(dir, root.path()));
      return out;
    };
    EXPECT_EQ(found.dirs, rooted(c.dirs));
    EXPECT_EQ(found.hashed_dirs, rooted(c.hashed));
  }
}

// Whether leaf_pem verifies against store as a server certificate.
bool Verifies(x509_store_st* store, const std::string& leaf_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(leaf_pem.data(), static_cast<int>(leaf_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!leaf || !ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), nullptr) != 1)
    return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// The file name under which a hashed directory holds cert_pem.
std::string SubjectHash(const std::string& cert_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx",
                X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr));
  return name;
}

struct LoadCase {
  const char* name;
  // Files to write: relative path and content, where "{ca}" is our CA's PEM,
  // "{other}" an unrelated CA's.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, both relative
  std::string file;                                        // the store's bundle, relative
  std::vector<std::string> dirs;                           // read in full, relative
  std::vector<std::string> hashed;                         // searched by hash, relative
  bool verifies;
};

TEST(LoadTrustStore, ReadsBundlesAndDirectories) {
  const lumotest::TestCa ca("Loader Root");
  const lumotest::TestCa other("Unrelated Root");
  lumotest::CertOptions cert;
  cert.dns_names = {"localhost"};
  const auto leaf = ca.Issue(cert).cert_pem;
  const std::string hash = SubjectHash(ca.CertPem());

  const LoadCase cases[] = {
      {"bundle with several roots and comments",
       {{"bundle.pem", "# roots\n{other}\nnot a certificate\n{ca}"}},
       {},
       "bundle.pem",
       {},
       {},
       true},
      {"directory of plain files, not hashed names",
       {{"certs/zz-root.pem", "{ca}"}, {"certs/readme.txt", "hello"}},
       {},
       "",
       {"certs"},
       {},
       true},
      {"directory entry that is a link",
       {{"store/root.pem", "{ca}"}},
       {{"certs/abcd1234.0", "store/root.pem"}},
       "",
       {"certs"},
       {},
       true},
      {"same root in bundle and directory",
       {{"certs/bundle.crt", "{other}{ca}"}, {"certs/one.pem", "{ca}"}},
       {},
       "certs/bundle.crt",
       {"certs"},
       {},
       true},
      {"only an unrelated root",
       {{"bundle.pem", "{other}"}},
       {},
       "bundle.pem",
       {"empty"},
       {},
       false},
      {"hashed directory finds the root by its subject hash",
       {{"store/root.pem", "{ca}"}},
       {{"hashed/{hash}.0", "store/root.pem"}},
       "",
       {},
       {"hashed"},
       true},
      {"hashed directory ignores other names",
       {{"bundle.pem", "{other}"}, {"hashed/root.pem", "{ca}"}},
       {},
       "bundle.pem",
       {},
       {"hashed"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumotest::TempDir root;
    fs::create_directories(root.path() / "empty");
    for (const auto& [path, content] : c.files) {
      std::string text = content;
      for (auto at = text.find("{ca}"); at != std::string::npos; at = text.find("{ca}")) {
        text.replace(at, 4, ca.CertPem());
      }
      for (auto at = text.find("{other}"); at != std::string::npos; at = text.find("{other}")) {
        text.replace(at, 7, other.CertPem());
      }
      root.Write(path, text);
    }
    for (const auto& [link_template, target] : c.links) {
      std::string link = link_template;
      if (const auto at = link.find("{hash}"); at != std::string::npos) link.replace(at, 6, hash);
      fs::create_directories((root.path() / link).parent_path());
      fs::create_symlink(root.path() / target, root.path() / link);
    }
    http::TrustStore store;
    if (!c.file.empty()) store.file = (root.path() / c.file).string();
    for (const auto& dir : c.dirs) store.dirs.push_back((root.path() / dir).string());
    for (const auto& dir : c.hashed) store.hashed_dirs.push_back((root.path() / dir).string());
    auto loaded = http::LoadTrustStore(store);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(Verifies(loaded->get(), leaf), c.verifies);
  }
}

TEST(LoadTrustStore, NoCertificateAtAllIsAnError) {
  lumotest::TempDir root;
  const auto junk = root.Write("junk.pem", "not a certificate\n");
  fs::create_directories(root.path() / "certs");
  const http::TrustStore stores[] = {
      {},
      {junk, {}},
      {(root.path() / "missing.pem").string(), {(root.path() / "certs").string()}},
      {"", {}, {(root.path() / "certs").string()}},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.file);
    auto loaded = http::LoadTrustStore(store);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message.starts_with("tls: no trusted root certificates found"))
        << loaded.error().message;
    if (!store.file.empty()) {
      EXPECT_NE(loaded.error().message.find(store.file), std::string::npos);
    }
    EXPECT_NE(loaded.error().message.find("SSL_CERT_FILE"), std::string::npos);
  }
}

}  // namespace
