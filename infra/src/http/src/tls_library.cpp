#include "tls_library.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace http {
namespace {

// What the client's provider offers, by operation: the default provider's
// algorithms of these (first) names. Everything a handshake can fetch for the
// versions, suites, groups and signature algorithms the client offers, and
// everything verifying a chain of the key kinds in use can fetch.
struct Offer {
  int operation;
  std::array<std::string_view, 13> names;  // the first of each algorithm's names
  std::string_view structure = {};         // decoders: only those reading this structure
};

constexpr std::array kOffered = {
    // Transcript hashes, HMACs, certificate signatures (SHA-1 and SHA-224
    // still sign some roots and intermediates, SHA-3 a few; Ed448 hashes
    // with SHAKE-256).
    Offer{OSSL_OP_DIGEST,
          {"SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512", "SHA3-224", "SHA3-256",
           "SHA3-384", "SHA3-512", "SHAKE-256", "MD5-SHA1", "MD5"}},
    // The suites offered: AEADs, and the CBC ones of TLS 1.2 with a separate
    // HMAC. Not the library's combined CBC-HMAC forms, which it would prefer
    // where they exist (x86_64 only, and only without encrypt-then-MAC):
    // each cipher here costs its method's construction at every cold start,
    // and these would save nothing on a handshake. AES-256 in CTR and ECB
    // mode is the generator's (below).
    Offer{OSSL_OP_CIPHER,
          {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305", "AES-128-CBC", "AES-256-CBC",
           "AES-256-CTR", "AES-256-ECB"}},
    Offer{OSSL_OP_MAC, {"HMAC"}},
    Offer{OSSL_OP_KDF, {"HKDF", "TLS13-KDF", "TLS1-PRF"}},
    // Random bytes: the library's default generator (CTR_DRBG over AES-256),
    // seeded from the operating system.
    Offer{OSSL_OP_RAND, {"CTR-DRBG", "SEED-SRC"}},
    // Key shares of every group offered, and the keys certificates carry.
    Offer{OSSL_OP_KEYMGMT,
          {"RSA", "RSA-PSS", "EC", "X25519", "X448", "ED25519", "ED448", "DH", "DSA", "HMAC"}},
    Offer{OSSL_OP_KEYEXCH, {"ECDH", "X25519", "X448", "DH"}},
    Offer{OSSL_OP_SIGNATURE, {"RSA", "ECDSA", "ED25519", "ED448", "DSA", "HMAC"}},
    // TLS 1.2's RSA key exchange.
    Offer{OSSL_OP_ASYM_CIPHER, {"RSA"}},
    // A certificate's public key, and the step from a generic key structure
    // to one of its kind.
    Offer{OSSL_OP_DECODER,
          {"RSA", "RSA-PSS", "EC", "ED25519", "ED448", "DSA", "DER"},
          "structure=SubjectPublicKeyInfo"},
};

constexpr int kOperations = OSSL_OP__HIGHEST + 1;

// The client's context and what its provider offers. Never freed:
// connections and sessions may outlive every owner at exit.
struct Library {
  OSSL_PROVIDER* default_provider = nullptr;  // in the client's context, inactive
  OSSL_LIB_CTX* client = nullptr;             // the client's provider alone
  std::array<std::vector<OSSL_ALGORITHM>, kOperations> offered;  // each ends in a null entry
  OSSL_FUNC_provider_get_capabilities_fn* get_capabilities = nullptr;
  EVP_KEM* held = nullptr;  // a method of the default provider, which keeps it initialised
};

Library& TheLibrary() {
  static Library& library = *new Library;
  return library;
}

std::string_view FirstName(const char* names) {
  const std::string_view all(names);
  return all.substr(0, all.find(':'));
}

bool Wanted(const Offer& offer, const OSSL_ALGORITHM& algorithm) {
  if (!offer.structure.empty() &&
      (!algorithm.property_definition ||
       !std::string_view(algorithm.property_definition).ends_with(offer.structure))) {
    return false;
  }
  const auto name = FirstName(algorithm.algorithm_names);
  return std::find(offer.names.begin(), offer.names.end(), name) != offer.names.end();
}

// Copies the default provider's entries for what kOffered names; false when
// one named is not there (the list and the library disagree).
bool CollectOffers(Library& library) {
  for (const Offer& offer : kOffered) {
    int no_cache = 0;
    const OSSL_ALGORITHM* all =
        OSSL_PROVIDER_query_operation(library.default_provider, offer.operation, &no_cache);
    if (!all) return false;
    auto& offered = library.offered[static_cast<std::size_t>(offer.operation)];
    for (const OSSL_ALGORITHM* algorithm = all; algorithm->algorithm_names; ++algorithm) {
      if (Wanted(offer, *algorithm)) offered.push_back(*algorithm);
    }
    OSSL_PROVIDER_unquery_operation(library.default_provider, offer.operation, all);
    for (const auto name : offer.names) {
      if (!name.empty() && std::none_of(offered.begin(), offered.end(), [&](const auto& a) {
            return FirstName(a.algorithm_names) == name;
          })) {
        return false;
      }
    }
    offered.push_back({nullptr, nullptr, nullptr, nullptr});
  }
  return true;
}

const OSSL_ALGORITHM* QueryOperation(void*, int operation, int* no_cache) {
  *no_cache = 0;
  if (operation < 0 || operation >= kOperations) return nullptr;
  const auto& offered = TheLibrary().offered[static_cast<std::size_t>(operation)];
  return offered.empty() ? nullptr : offered.data();
}

// The TLS groups (by their code points) a client offers when none are set, as
// the library lists them: X25519, P-256, X448, P-521, P-384 and the five
// finite-field groups. The library never offers or accepts any other group
// without a list set on the context, which this client never sets, so the
// others the default provider describes (some forty, each looked up against
// the key managers as the context is made) are not passed on.
constexpr std::array<unsigned, 10> kDefaultGroups = {0x001d, 0x0017, 0x001e, 0x0019, 0x0018,
                                                     0x0100, 0x0101, 0x0102, 0x0103, 0x0104};

struct GroupFilter {
  OSSL_CALLBACK* callback;
  void* arg;
};

int PassDefaultGroup(const OSSL_PARAM params[], void* data) {
  const auto* filter = static_cast<const GroupFilter*>(data);
  const OSSL_PARAM* id = OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_ID);
  unsigned value = 0;
  if (id && OSSL_PARAM_get_uint(id, &value) == 1 &&
      std::find(kDefaultGroups.begin(), kDefaultGroups.end(), value) == kDefaultGroups.end()) {
    return 1;  // described, not passed on
  }
  return filter->callback(params, filter->arg);
}

// The groups the default provider describes for TLS ("TLS-GROUP"), which the
// handshake offers where their key managers are here; other capabilities as
// the default provider describes them.
int GetCapabilities(void* provctx, const char* capability, OSSL_CALLBACK* callback, void* arg) {
  const auto forward = TheLibrary().get_capabilities;
  if (!forward) return 0;
  if (std::string_view(capability) != "TLS-GROUP")
    return forward(provctx, capability, callback, arg);
  GroupFilter filter{callback, arg};
  return forward(provctx, capability, PassDefaultGroup, &filter);
}

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)(void)>(GetCapabilities)},
    {0, nullptr},
};

// The client's provider: the default provider's context, and the offers.
int InitClientProvider(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                       void** provctx) {
  Library& library = TheLibrary();
  *provctx = OSSL_PROVIDER_get0_provider_ctx(library.default_provider);
  *out = kDispatch;
  return *provctx ? 1 : 0;
}

bool InitLibrary() {
  constexpr std::uint64_t kOptions =
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
      OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
      OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
  return OPENSSL_init_ssl(kOptions, nullptr) == 1;
}

// Names the digests certificates are signed with in the library's table by
// name (the public ones' rules allow SHA-256, -384 and -512; SHA-1, SHA-224
// and SHA-3 still sign some old roots and private chains): the strength of a chain's
// signatures is looked up there, and without them a valid chain fails "CA
// signature digest algorithm too weak". Every context copies that table into
// its own names when it first needs them; the client's has them by now (a
// digest fetched, which it fetches anyway; the provider's own names hold all
// of these) and looks nothing up by the copies, so it is spared them.
bool NameCertificateDigests(const Library& library) {
  EVP_MD* md = EVP_MD_fetch(library.client, "SHA2-256", nullptr);
  if (!md) return false;
  EVP_MD_free(md);
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512(),
                           EVP_sha3_224(), EVP_sha3_256(), EVP_sha3_384(), EVP_sha3_512()}) {
    if (EVP_add_digest(md) != 1) return false;
  }
  return true;
}

std::expected<OSSL_LIB_CTX*, Error> SetUp() {
  const Error failure{"tls: cannot initialise the TLS library"};
  if (!InitLibrary()) return std::unexpected(failure);
  Library& library = TheLibrary();
  library.client = OSSL_LIB_CTX_new();
  if (!library.client) return std::unexpected(failure);
  // The default provider is loaded in the client's context, so that its
  // provider context, where its algorithms fetch what they use (a signature
  // its digest, a key derivation its MAC, the generator its cipher) and draw
  // random bytes, is the client's: everything a handshake runs then lives in
  // one context, with one set of names, methods and generators, and nothing
  // is built in the process's default context but its names. Once its
  // algorithms are listed it is unloaded again, which deactivates it (no
  // fetch sees it) but keeps it initialised: the library tears a provider
  // down only when its last reference goes, and its store holds one, as does
  // the method kept here, for the life of the process.
  library.default_provider = OSSL_PROVIDER_load(library.client, "default");
  if (!library.default_provider || !CollectOffers(library)) return std::unexpected(failure);
  for (const OSSL_DISPATCH* f = OSSL_PROVIDER_get0_dispatch(library.default_provider);
       f && f->function_id != 0; ++f) {
    if (f->function_id == OSSL_FUNC_PROVIDER_GET_CAPABILITIES) {
      library.get_capabilities = OSSL_FUNC_provider_get_capabilities(f);
    }
  }
  // Its one key encapsulation, the cheapest method to hold it by.
  library.held = EVP_KEM_fetch(library.client, "RSA", nullptr);
  if (!library.held || OSSL_PROVIDER_unload(library.default_provider) != 1) {
    return std::unexpected(failure);
  }
  constexpr const char* kName = "lumo-tls-client";
  if (OSSL_PROVIDER_add_builtin(library.client, kName, InitClientProvider) != 1 ||
      !OSSL_PROVIDER_load(library.client, kName) || !NameCertificateDigests(library)) {
    return std::unexpected(failure);
  }
  return library.client;
}

}  // namespace

std::expected<OSSL_LIB_CTX*, Error> TlsLibraryContext() {
  static const std::expected<OSSL_LIB_CTX*, Error> context = SetUp();
  return context;
}

TlsLibraryScope::TlsLibraryScope() {
  if (const auto context = TlsLibraryContext()) {
    set_ = true;
    previous_ = OSSL_LIB_CTX_set0_default(*context);
  }
}

TlsLibraryScope::~TlsLibraryScope() {
  if (!set_) return;
  // No previous one (the library could not say): the process's own default.
  OSSL_LIB_CTX_set0_default(previous_ ? previous_ : OSSL_LIB_CTX_get0_global_default());
}

}  // namespace http
