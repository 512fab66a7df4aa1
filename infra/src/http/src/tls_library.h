// The library context the TLS client works in, holding only the algorithms a
// TLS 1.2/1.3 client and the verification of a certificate chain use.
//
// Why: the library's default provider offers some 400 algorithms, and the
// first fetch of any one of a kind (a cipher, a digest, a key manager) builds
// a method for every algorithm of that kind; setting up the decoder of a
// certificate's key walks every decoder and key manager, once per
// certificate. Together that was over half of a cold https start.
//
// How: the context's only provider is a built-in one (OSSL_PROVIDER_add_builtin)
// that offers a list of the default provider's own algorithms, as the default
// provider describes them (names, properties, code) and nothing of ours
// between the library and them. The default provider itself is loaded in the
// client's context and unloaded again once its algorithms are listed (which
// deactivates it but keeps it initialised); its provider context, which
// belongs to the client's context, is the one the offered algorithms run
// with, so where one of them fetches another (a signature its digest, a key
// derivation its MAC, the generator its cipher) or draws random bytes, it
// does so in the client's context too: a handshake builds names, methods and
// generators in one context only. Of the TLS groups the default
// provider describes, the client's provider passes on only those the
// library offers by default, the only ones it ever uses here. The list (kOffered in
// tls_library.cpp) is what the handshake and a chain's verification fetch, and it is exact on
// purpose: the ClientHello test pins the versions, suites, groups and signature algorithms offered,
// and the handshake tests cover every common key kind, suite and chain, so a
// missing algorithm fails them.
//
// The library itself is set up without its config file and modules (the
// binary must behave the same on any host), without error strings, and
// without its tables of every cipher and digest by name; the digests that
// sign certificates are named, since the strength of a chain's signatures is
// looked up by name.
//
// Set up once per process at the first call; the context lives as long as
// the process, since connections and sessions may outlive any owner at exit.
#pragma once

#include <expected>

#include "http/error.h"

struct ossl_lib_ctx_st;

namespace http {

std::expected<ossl_lib_ctx_st*, Error> TlsLibraryContext();

// While it lives, the client's context is the library's default one on this
// thread; the one before is the default again after. Some of what the library
// does for a certificate looks things up in its default context whatever
// context the certificate belongs to (whether its fixed SHA-1 is SHA-1, the
// strength of a signature's digest), and the first such lookup builds that
// context's names, a fifth of a million instructions, for names the client's
// context already has. Set around the handshake alone: objects the library
// makes without a context note "the default" for their extra data, and look
// its callbacks up wherever they are freed, so what is made with callbacks of
// its own (the client's library context and trust store, the SSL objects) is
// made outside; what a handshake makes and outlives it (certificates, keys,
// sessions) has no such callbacks in either context.
class TlsLibraryScope {
 public:
  TlsLibraryScope();
  ~TlsLibraryScope();
  TlsLibraryScope(const TlsLibraryScope&) = delete;
  TlsLibraryScope& operator=(const TlsLibraryScope&) = delete;

 private:
  bool set_ = false;  // the client's context was set up and made the default
  ossl_lib_ctx_st* previous_ = nullptr;
};

}  // namespace http
