/*
 * Generates throwaway key pairs and X.509 certificates for tests. TestCa's constructor makes a
 * self-signed root, Issue makes leaf identities and Intermediate makes subordinate authorities,
 * and each result is kept only as PEM text in a TlsIdentity. Every signing step parses the stored
 * PEM key and certificate back into OpenSSL objects, builds the new certificate with MakeCert and
 * serialises it again, so a TestCa holds no live OpenSSL objects. ProcessTrustedCa makes one
 * process-wide root, writes its certificate to a temporary directory and points SSL_CERT_FILE at
 * that file once. TrustProcessCaBeforeTests registers a gtest environment that does this before
 * the first test runs.
 */
#include "testing/tls_pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "env/environment.h"

namespace lumotest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Generates a fresh key of the requested kind; kP256 and any value outside the listed cases fall
// through to a P-256 key after the switch.
KeyPtr NewKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::kP384:
      return KeyPtr(EVP_EC_gen("P-384"), &EVP_PKEY_free);
    case KeyKind::kRsa2048:
      return KeyPtr(EVP_RSA_gen(2048), &EVP_PKEY_free);
    case KeyKind::kRsa4096:
      return KeyPtr(EVP_RSA_gen(4096), &EVP_PKEY_free);
    case KeyKind::kEd25519:
      return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    case KeyKind::kEd448:
      return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"), &EVP_PKEY_free);
    case KeyKind::kP256:
      break;
  }
  return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

// The digest an issuer with this key signs with; none for Ed25519 and Ed448.
const EVP_MD* SigningDigest(EVP_PKEY* issuer_key) {
  if (EVP_PKEY_is_a(issuer_key, "ED25519") || EVP_PKEY_is_a(issuer_key, "ED448")) return nullptr;
  // A 384-bit EC key pairs with SHA-384; every other EC key and RSA keys of any size sign with
  // SHA-256.
  if (EVP_PKEY_is_a(issuer_key, "EC") && EVP_PKEY_get_bits(issuer_key) == 384) return EVP_sha384();
  return EVP_sha256();
}

// Copies everything written so far into the memory BIO; the BIO keeps ownership of its buffer, so
// the text must be copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  // Writes the key in unencrypted PEM, with no cipher and no passphrase, so ParseKey can read it
  // back without a password callback.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

KeyPtr ParseKey(const std::string& pem) {
  // A read-only memory BIO over pem's bytes; it does not own them, so pem must outlive the parse.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

CertPtr ParseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// Adds one extension parsed from OpenSSL's config-style text, such as "critical,CA:TRUE". The
// issuer and subject are set in the context so that values like "hash" and "keyid" can be computed
// from their keys.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // ASSERT_ in a void helper returns only from this function, so the caller carries on with a
  // certificate that lacks this extension.
  ASSERT_NE(ext, nullptr) << "extension " << value;
  // Location -1 appends the extension; X509_add_ext stores its own copy, so the local one is freed
  // afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds a certificate for key, signed by issuer_key (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                 long from, long until, bool is_ca, const std::string& alt_names,
                 const std::string& extended_key_usage = "serverAuth") {
  CertPtr cert(X509_new(), &X509_free);
  // Version value 2 means an X.509 v3 certificate, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte random serial positive when it is read as a DER
  // integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // from and until are offsets in seconds from now. For example, from -3600 with until -60 gives a
  // certificate that expired a minute ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer, the subject name also becomes the issuer name, which makes the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  // The extension context needs the issuing certificate to derive the authority key identifier; a
  // self-signed certificate acts as its own issuer.
  X509* signer = issuer ? issuer : cert.get();
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // An empty extended_key_usage omits the extension entirely; Intermediate passes an empty one
    // when is_ca is false.
    if (!extended_key_usage.empty()) {
      AddExtension(cert.get(), signer, NID_ext_key_usage, extended_key_usage);
    }
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Only certificates with an issuer get an authority key identifier, which is taken from the
  // issuer's key.
  if (issuer) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (!alt_names.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  // For Ed25519 and Ed448 keys, SigningDigest returns null, which is what X509_sign expects for
  // those key types.
  if (X509_sign(cert.get(), issuer_key, SigningDigest(issuer_key)) <= 0) {
    ADD_FAILURE() << "cannot sign the certificate of " << common_name;
  }
  return cert;
}

}  // namespace

// The root signs itself with its own key and carries no subject alternative names.
TestCa::TestCa(const std::string& name, const CaOptions& options) {
  auto key = NewKey(options.key);
  auto cert = MakeCert(key.get(), name, nullptr, key.get(), options.valid_from_seconds,
                       options.valid_until_seconds, true, "");
  ca_ = TlsIdentity{CertToPem(cert.get()), KeyPem(key.get())};
}

TlsIdentity TestCa::Issue(const CertOptions& options) const {
  auto ca_key = ParseKey(ca_.key_pem);
  auto ca_cert = ParseCert(ca_.cert_pem);
  std::string alt;
  for (const auto& dns : options.dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  auto key = NewKey(options.key);
  auto cert = MakeCert(key.get(), options.common_name, ca_cert.get(), ca_key.get(),
                       options.valid_from_seconds, options.valid_until_seconds, false, alt,
                       options.extended_key_usage);
  return TlsIdentity{CertToPem(cert.get()), KeyPem(key.get())};
}

TestCa TestCa::Intermediate(const std::string& name, const CaOptions& options) const {
  auto ca_key = ParseKey(ca_.key_pem);
  auto ca_cert = ParseCert(ca_.cert_pem);
  auto key = NewKey(options.key);
  // options.is_ca decides whether the new certificate is marked as a CA. When it is false, the
  // certificate is issued like a leaf with no extended key usage, yet it is still wrapped in a
  // TestCa that signs with its key.
  auto cert = MakeCert(key.get(), name, ca_cert.get(), ca_key.get(), options.valid_from_seconds,
                       options.valid_until_seconds, options.is_ca, "", "");
  return TestCa(TlsIdentity{CertToPem(cert.get()), KeyPem(key.get())});
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the name of the
  // created directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumo-tls-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::filesystem::path& relative,
                           const std::string& content) const {
  const auto full = path_ / relative;
  // Creates any missing subdirectories named in relative. The temporary stream is flushed and
  // closed at the end of the writing statement.
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

// Function-local statics build one root and one directory per process on the first call, and the
// lambda sets SSL_CERT_FILE exactly once. Later calls return the same authority.
const TestCa& ProcessTrustedCa() {
  static const TestCa ca;
  static const TempDir dir;
  static const bool trusted = [] {
    // dir is static, so the directory and file last for the whole process and SSL_CERT_FILE keeps
    // pointing at an existing file.
    env::Set("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertPem()));
    return true;
  }();
  (void)trusted;
  return ca;
}

// The registered environment calls ProcessTrustedCa in gtest's global SetUp, so the variable is
// set before the first test body runs.
const testing::Environment* TrustProcessCaBeforeTests() {
  class TrustTheAuthority : public testing::Environment {
   public:
    void SetUp() override { ProcessTrustedCa(); }
  };
  return testing::AddGlobalTestEnvironment(new TrustTheAuthority);  // gtest owns it
}

}  // namespace lumotest
