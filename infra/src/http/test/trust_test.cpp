#include "trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "testing/tls_pki.h"
#include "tls.h"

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
      {"SSL_CERT_DIR with hashed names is searched by them",
       {"etc/ssl/certs/ca-certificates.crt", "h/1a2b3c4d.0", "plain/root.pem"},
       "",
       "{root}/h:{root}/plain",
       "{root}/etc/ssl/certs/ca-certificates.crt",
       {"{root}/plain"},
       {"{root}/h"}},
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

// How many certificates store holds: what has been decoded so far.
int Decoded(x509_store_st* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

struct LazyCase {
  const char* name;
  std::vector<std::string> bundle;  // PEM certificates, in order
  std::string leaf;                 // verified with no chain beside it
  bool verifies;
  int decoded;              // certificates in the store once verified
  std::size_t padding = 0;  // bytes of comment before the certificates
};

TEST(LoadTrustStore, DecodesOnlyTheCertificatesAChainNeeds) {
  const lumotest::TestCa root("Lazy Root");
  const lumotest::TestCa intermediate = root.Intermediate("Lazy Intermediate");
  const lumotest::TestCa twin_a("Twin Root");
  const lumotest::TestCa twin_b("Twin Root");  // the same name, another key
  std::vector<std::string> others;
  for (int i = 0; i < 12; ++i)
    others.push_back(lumotest::TestCa("Other Root " + std::to_string(i)).CertPem());
  lumotest::CertOptions cert;
  cert.dns_names = {"localhost"};
  const auto with_others = [&](std::vector<std::string> certs) {
    std::vector<std::string> out = others;
    out.insert(out.begin() + 5, certs.begin(), certs.end());
    return out;
  };

  const LazyCase cases[] = {
      {"one root among many", with_others({root.CertPem()}), root.Issue(cert).cert_pem, true, 1},
      {"an intermediate found through the index, then its root",
       with_others({intermediate.CertPem(), root.CertPem()}), intermediate.Issue(cert).cert_pem,
       true, 2},
      {"an intermediate without its root", with_others({intermediate.CertPem()}),
       intermediate.Issue(cert).cert_pem, false, 1},
      {"two roots of one name: both are candidates, the right key wins",
       with_others({twin_a.CertPem(), twin_b.CertPem()}), twin_b.Issue(cert).cert_pem, true, 2},
      {"no root of the chain's name", others, root.Issue(cert).cert_pem, false, 0},
      // The index's coarse key is the first and last letter of each value.
      {"a root whose name begins and ends alike is read again, not decoded",
       with_others({lumotest::TestCa("Leafy Root").CertPem(), root.CertPem()}),
       root.Issue(cert).cert_pem, true, 1},
      {"only a root whose name begins and ends alike",
       with_others({lumotest::TestCa("Leafy Root").CertPem()}), root.Issue(cert).cert_pem, false,
       0},
      // The index reads a file 64 KiB at a time.
      {"the root across the end of the first piece read",
       {root.CertPem()},
       root.Issue(cert).cert_pem,
       true,
       1,
       64 * 1024 - 300},
      {"the root after several pieces", with_others({root.CertPem()}), root.Issue(cert).cert_pem,
       true, 1, 3 * 64 * 1024 + 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumotest::TempDir dir;
    std::string text = "# a bundle\n" + std::string(c.padding, '#') + "\n";
    for (const auto& pem : c.bundle) text += pem;
    http::TrustStore store;
    store.file = dir.Write("bundle.pem", text);
    auto loaded = http::LoadTrustStore(store);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(Decoded(loaded->get()), 0);
    EXPECT_EQ(Verifies(loaded->get(), c.leaf), c.verifies);
    EXPECT_EQ(Decoded(loaded->get()), c.decoded);
    // Asking again decodes nothing more.
    EXPECT_EQ(Verifies(loaded->get(), c.leaf), c.verifies);
    EXPECT_EQ(Decoded(loaded->get()), c.decoded);
  }
}

// The index reads a certificate again when a chain needs it; a bundle
// changed since it was indexed is not read from (what it holds now was never
// indexed), and one left as it was still is.
TEST(LoadTrustStore, ABundleChangedSinceItWasIndexedIsNotReadFrom) {
  const lumotest::TestCa ca("Changing Root");
  lumotest::CertOptions cert;
  cert.dns_names = {"localhost"};
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    lumotest::TempDir dir;
    http::TrustStore store;
    store.file = dir.Write("bundle.pem", ca.CertPem());
    auto loaded = http::LoadTrustStore(store);
    ASSERT_TRUE(loaded) << loaded.error().message;
    if (change) dir.Write("bundle.pem", lumotest::TestCa("Another Root").CertPem() + "\n");
    EXPECT_EQ(Verifies(loaded->get(), ca.Issue(cert).cert_pem), !change);
  }
}

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// One attribute: its field, ASN.1 string type, value bytes, and whether it
// joins the relative name before it.
struct Attribute {
  const char* field;
  int type;
  std::string value;
  bool same_rdn = false;
};

NamePtr MakeName(const std::vector<Attribute>& attributes) {
  NamePtr name(X509_NAME_new(), &X509_NAME_free);
  for (const auto& a : attributes) {
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), a.field, a.type,
                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1, a.same_rdn ? -1 : 0),
              1);
  }
  return name;
}

std::vector<unsigned char> Der(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(X509_NAME_get0_der(name, &der, &size), 1);
  return {der, der + size};
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// A certificate of subject and key, naming issuer and signed by signer's key;
// an authority when ca. PEM.
std::string Certificate(const std::vector<Attribute>& subject, EVP_PKEY* key,
                        const std::vector<Attribute>& issuer, EVP_PKEY* signer, bool ca) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  const NamePtr subject_name = MakeName(subject), issuer_name = MakeName(issuer);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86'400);
  X509_set_subject_name(cert.get(), subject_name.get());
  X509_set_issuer_name(cert.get(), issuer_name.get());
  X509_set_pubkey(cert.get(), key);
  if (ca) {
    std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
        BASIC_CONSTRAINTS_new(), &BASIC_CONSTRAINTS_free);
    constraints->ca = 1;
    EXPECT_EQ(X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1,
                                X509V3_ADD_DEFAULT),
              1);
  }
  EXPECT_GT(X509_sign(cert.get(), signer, EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed certificate whose subject (and issuer) is subject, PEM.
std::string SelfSigned(const std::vector<Attribute>& subject) {
  const KeyPtr key = NewKey();
  return Certificate(subject, key.get(), subject, key.get(), false);
}

// A subject of count organisational units of 60 letters each.
std::vector<Attribute> LongSubject(int count) {
  std::vector<Attribute> subject = {{"CN", V_ASN1_UTF8STRING, "Long Root"}};
  for (int i = 0; i < count; ++i) {
    subject.push_back({"OU", V_ASN1_UTF8STRING, std::string(59, 'u') + std::to_string(i % 10)});
  }
  return subject;
}

// A certificate the index cannot key (here: a subject past the bytes it
// reads) is decoded at once, so it is there for whatever name a chain needs.
TEST(LoadTrustStore, ACertificateWithoutAReadableSubjectIsDecodedUpFront) {
  const std::string root = SelfSigned(LongSubject(80));
  ASSERT_EQ(http::PemSubjectKey(root), std::nullopt);
  lumotest::TempDir dir;
  http::TrustStore store;
  store.file = dir.Write("bundle.pem", lumotest::TestCa("Other").CertPem() + root);
  auto loaded = http::LoadTrustStore(store);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(Decoded(loaded->get()), 1);
  EXPECT_TRUE(Verifies(loaded->get(), root));  // a trusted root verifies as itself
}

std::string Bmp(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) out += std::string{'\0', c};
  return out;
}

struct CanonicalCase {
  const char* name;
  std::vector<Attribute> root, issuer;  // the root's subject; the issuer its leaf names
  bool verifies;                        // the names equal as the library compares them
};

// A leaf names its issuer in other bytes than the root's own subject: the
// index finds the root exactly when the library's comparison of names would
// in a store loaded in full.
TEST(LoadTrustStore, FindsARootItsLeafNamesInOtherBytes) {
  constexpr int kUtf8 = V_ASN1_UTF8STRING, kPrintable = V_ASN1_PRINTABLESTRING;
  const CanonicalCase cases[] = {
      {"ASCII case", {{"CN", kUtf8, "Canon Root"}}, {{"CN", kUtf8, "cANON rOOT"}}, true},
      {"spaces outside and runs inside",
       {{"O", kPrintable, "Canon Org"}, {"CN", kUtf8, "Canon Root"}},
       {{"O", kPrintable, " Canon  Org"}, {"CN", kUtf8, "Canon \t Root  "}},
       true},
      {"PrintableString and UTF8String",
       {{"C", kPrintable, "DE"}, {"CN", kPrintable, "Canon Root"}},
       {{"C", kUtf8, "de"}, {"CN", kUtf8, "canon root"}},
       true},
      {"BMPString and UTF8String",
       {{"CN", V_ASN1_BMPSTRING, Bmp("Canon Root")}},
       {{"CN", kUtf8, "CANON ROOT"}},
       true},
      {"a space is not nothing",
       {{"CN", kUtf8, "Canon Root"}},
       {{"CN", kUtf8, "CanonRoot"}},
       false},
      {"another attribute type",
       {{"CN", kUtf8, "Canon Root"}},
       {{"O", kUtf8, "Canon Root"}},
       false},
  };
  std::string others;
  for (int i = 0; i < 6; ++i)
    others += lumotest::TestCa("Other Root " + std::to_string(i)).CertPem();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NamePtr root_name = MakeName(c.root), issuer_name = MakeName(c.issuer);
    ASSERT_NE(Der(root_name.get()), Der(issuer_name.get())) << "the row's premise";
    ASSERT_EQ(X509_NAME_cmp(root_name.get(), issuer_name.get()) == 0, c.verifies)
        << "the row's premise";
    const KeyPtr root_key = NewKey(), leaf_key = NewKey();
    const std::string root = Certificate(c.root, root_key.get(), c.root, root_key.get(), true);
    const std::string leaf =
        Certificate({{"CN", kUtf8, "Canon Leaf"}}, leaf_key.get(), c.issuer, root_key.get(), false);
    lumotest::TempDir dir;
    http::TrustStore store;
    store.file = dir.Write("bundle.pem", others + root + others);
    auto loaded = http::LoadTrustStore(store);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(Verifies(loaded->get(), leaf), c.verifies);
    EXPECT_EQ(Decoded(loaded->get()), c.verifies ? 1 : 0);
  }
}

struct KeyCase {
  const char* name;
  std::vector<Attribute> a, b;
  bool same;  // as the library compares names
};

TEST(NameMatchKey, NamesTheLibraryMatchesShareAKey) {
  constexpr int kUtf8 = V_ASN1_UTF8STRING, kPrintable = V_ASN1_PRINTABLESTRING;
  const KeyCase cases[] = {
      {"identical", {{"CN", kUtf8, "Root CA"}}, {{"CN", kUtf8, "Root CA"}}, true},
      {"ASCII case", {{"CN", kUtf8, "Root CA"}}, {{"CN", kUtf8, "rOOT ca"}}, true},
      {"spaces outside and runs inside",
       {{"CN", kUtf8, "Root CA"}},
       {{"CN", kUtf8, "  Root   CA "}},
       true},
      {"PrintableString and UTF8String",
       {{"CN", kPrintable, "Root CA"}},
       {{"CN", kUtf8, "root ca"}},
       true},
      {"BMPString and UTF8String",
       {{"CN", V_ASN1_BMPSTRING, Bmp("Root CA")}},
       {{"CN", kUtf8, "Root CA"}},
       true},
      {"attributes of one relative name in either order",
       {{"C", kPrintable, "DE"}, {"O", kUtf8, "Org"}, {"CN", kUtf8, "X", true}},
       {{"C", kPrintable, "DE"}, {"CN", kUtf8, "X"}, {"O", kUtf8, "Org", true}},
       true},
      {"another value", {{"CN", kUtf8, "Root CA"}}, {{"CN", kUtf8, "Root CB"}}, false},
      {"a space is not nothing", {{"CN", kUtf8, "Root CA"}}, {{"CN", kUtf8, "RootCA"}}, false},
      {"non-ASCII letters keep their case",
       {{"CN", kUtf8, "\xc3\x84rzte"}},
       {{"CN", kUtf8, "\xc3\xa4rzte"}},
       false},
      {"another attribute type", {{"CN", kUtf8, "Root"}}, {{"O", kUtf8, "Root"}}, false},
      {"relative names in another order",
       {{"C", kPrintable, "DE"}, {"O", kUtf8, "Org"}},
       {{"O", kUtf8, "Org"}, {"C", kPrintable, "DE"}},
       false},
      {"one relative name or two",
       {{"C", kPrintable, "DE"}, {"O", kUtf8, "Org", true}},
       {{"C", kPrintable, "DE"}, {"O", kUtf8, "Org"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NamePtr a = MakeName(c.a), b = MakeName(c.b);
    ASSERT_EQ(X509_NAME_cmp(a.get(), b.get()) == 0, c.same) << "the row's premise";
    const auto key_a = http::NameMatchKey(Der(a.get()));
    const auto key_b = http::NameMatchKey(Der(b.get()));
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(*key_a == *key_b, c.same);
  }
}

TEST(NameMatchKey, EncodingsItDoesNotCoverHaveNoKey) {
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
      {"invalid UTF-8",
       {0x30, 0x0d, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x02, 0xc3, 0x28}},
      {"a BMPString of odd length",
       {0x30, 0x0c, 0x31, 0x0a, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x1e, 0x01, 0x41}},
      {"an empty relative name", {0x30, 0x02, 0x31, 0x00}},
      {"bytes after the name", {0x30, 0x00, 0x00}},
      {"a length past the end", {0x30, 0x05, 0x31, 0x00}},
      {"an indefinite length", {0x30, 0x80, 0x00, 0x00}},
  };
  for (const auto& [name, der] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(http::NameMatchKey(der), std::nullopt);
  }
  EXPECT_NE(http::NameMatchKey(std::vector<unsigned char>{0x30, 0x00}), std::nullopt);
}

TEST(PemSubjectKey, IsTheKeyOfTheDecodedSubject) {
  const lumotest::TestCa ca("Subject Root");
  const lumotest::TestCa intermediate = ca.Intermediate("Subject Intermediate");
  lumotest::CertOptions cert;
  cert.dns_names = {"localhost"};
  const std::string long_subject = SelfSigned(LongSubject(20));  // well past the first lines
  const std::string longer_subject = SelfSigned(LongSubject(12));
  for (const std::string& pem : {ca.CertPem(), intermediate.CertPem(), ca.Issue(cert).cert_pem,
                                 long_subject, longer_subject}) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> decoded(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_NE(decoded, nullptr);
    const auto expected = http::NameMatchKey(Der(X509_get_subject_name(decoded.get())));
    ASSERT_NE(expected, std::nullopt);
    EXPECT_EQ(http::PemSubjectKey(pem), expected);
    std::string crlf;
    for (const char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(http::PemSubjectKey(crlf), expected) << "CRLF line ends";
    // The base64 laid out in other lines than the usual 64 characters.
    const std::size_t body = pem.find('\n') + 1, end = pem.find("-----END");
    std::string base64;
    for (const char c : pem.substr(body, end - body)) {
      if (c != '\n') base64 += c;
    }
    // What is inserted into the base64 is cut into lines with it: a 64-character
    // line may hold a space or a line end.
    struct Layout {
      const char* name;
      std::size_t width;
      std::string inserted;
      std::size_t at;
    };
    const Layout layouts[] = {
        {"76 characters a line", 76, "", 0},
        {"one line", base64.size(), "", 0},
        {"a space inside a line", 64, " ", 70},
        {"a tab ending a line", 64, "\t", 63},
        {"a short line among whole ones", 64, "\n", 100},
        {"an empty first line", 64, "\n", 0},
    };
    for (const auto& layout : layouts) {
      std::string chars = base64;
      chars.insert(layout.at, layout.inserted);
      std::string text = pem.substr(0, body);
      for (std::size_t i = 0; i < chars.size(); i += layout.width) {
        text += chars.substr(i, layout.width) + "\n";
      }
      EXPECT_EQ(http::PemSubjectKey(text + pem.substr(end)), expected) << layout.name;
    }
  }
  std::string headers = ca.CertPem();
  headers.insert(headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  EXPECT_EQ(http::PemSubjectKey(headers), std::nullopt);
  EXPECT_EQ(http::PemSubjectKey("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            std::nullopt);
}

TEST(FindPemCertificates, FindsTheBlocksTheLibraryReadsCertificatesFrom) {
  const std::string a = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----\n";
  const std::string b =
      "-----BEGIN TRUSTED CERTIFICATE-----\nQkJC\n-----END TRUSTED CERTIFICATE-----\n";
  const std::string c = "-----BEGIN X509 CERTIFICATE-----\nQ0ND\n-----END X509 CERTIFICATE-----";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";
  const std::string cut = "-----BEGIN CERTIFICATE-----\nQUFB\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"comments between blocks", "# one\n" + a + "# two\n" + a, {a, a}},
      {"all three labels", a + b + c, {a, b, c}},
      {"another kind of block is skipped", key + a, {a}},
      {"an END of another label does not close a block",
       "-----BEGIN CERTIFICATE-----\nQUFB\n-----END X509 CERTIFICATE-----\n" + a,
       {"-----BEGIN CERTIFICATE-----\nQUFB\n-----END X509 CERTIFICATE-----\n" + a}},
      {"a block without its END ends the list", a + cut, {a}},
      {"nothing", "no certificates here\n", {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> found;
    for (const auto& block : http::FindPemCertificates(test.text)) {
      found.push_back(test.text.substr(block.begin, block.end - block.begin));
    }
    EXPECT_EQ(found, test.blocks);
  }
}

}  // namespace
