// The trusted roots TLS verifies against, found once and read lazily.
//
// Where they come from: SSL_CERT_FILE / SSL_CERT_DIR, or else the
// distributions' well-known bundle and directories (never OpenSSL's
// compiled-in paths). What is read at the first handshake is only what the
// chains it verifies need:
//   - a hashed directory (one with "1a2b3c4d.0" names: the well-known ones,
//     and SSL_CERT_DIR directories that have such names) is looked up by the
//     subject hash of the issuer a chain needs, one file per candidate;
//   - a bundle (and every file of a directory without hashed names) is read
//     once and indexed by a coarse key of each certificate's subject name
//     taken from its first bytes (its attribute types and the first and last
//     character of each value, as the library compares names); only the
//     certificates that share it with the issuer a chain asks for are read
//     again, and those whose subject may be that issuer decoded (from the
//     file as it was indexed: one changed since is not read from again).
// Verification is the library's own, unchanged: the lazily found certificates
// enter the store before it looks, so every candidate it would have seen in a
// store loaded in full is there when it looks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/error.h"

struct x509_store_st;
struct ossl_lib_ctx_st;

namespace http {

// The trust-store settings taken from the environment (empty means unset).
struct TrustStoreEnv {
  std::string cert_file;  // SSL_CERT_FILE
  std::string cert_dir;   // SSL_CERT_DIR, a colon-separated list of directories
};

// Where the trusted roots come from. Only directories that exist are listed.
struct TrustStore {
  std::string file;               // a PEM bundle; empty when there is none
  std::vector<std::string> dirs;  // every file in them is trusted (no hashed names there)
  // Searched by subject-hash file name ("1a2b3c4d.0") only when a chain needs
  // an issuer: the distributions' directories mostly repeat the bundle, and
  // parsing them all would double the cost of the first handshake.
  std::vector<std::string> hashed_dirs;
};

// Chooses the trust store. SSL_CERT_FILE replaces the well-known bundles and
// SSL_CERT_DIR the well-known directories; otherwise the first well-known
// bundle that exists under root, and the well-known directories that exist
// there (as hashed_dirs). An SSL_CERT_DIR directory that holds hashed names
// is searched by them (hashed_dirs); one without any is read in full (dirs).
// root is "/" for real use; tests point it at a scratch tree.
TrustStore FindTrustStore(const TrustStoreEnv& env, const std::filesystem::path& root);

struct X509StoreFree {
  void operator()(x509_store_st* store) const;
};
using X509StorePtr = std::unique_ptr<x509_store_st, X509StoreFree>;

// A fresh OpenSSL certificate store over store's roots: the bundle and the
// files of dirs are read and indexed now, their certificates decoded when a
// chain needs them (in library, the default context when null); hashed
// directories are looked up then. Unreadable or oversized files are
// skipped; no certificate at all (with no hashed directory to fall back on)
// is an error. The store is safe to verify with from many threads at once.
std::expected<X509StorePtr, Error> LoadTrustStore(const TrustStore& store,
                                                  ossl_lib_ctx_st* library = nullptr);

// The pieces of the bundle index, pure functions over bytes.

// One PEM certificate block of a text ("CERTIFICATE", "X509 CERTIFICATE" or
// "TRUSTED CERTIFICATE", the labels the library reads certificates from):
// from its BEGIN line to the end of its END line.
struct PemBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<PemBlock> FindPemCertificates(std::string_view text);

// A key of a DER Name that any two names the library matches as equal share:
// the same attribute types in the same relative names (in any order within
// one), and values equal once outer spaces are dropped, inner runs of them
// made one and ASCII letters folded, whatever string type holds them. Different names may share a
// key; the library's own comparison decides. nullopt for an encoding the key does not cover (a
// certificate with such a subject is decoded for every look-up).
std::optional<std::uint64_t> NameMatchKey(std::span<const unsigned char> name_der);

// The NameMatchKey of the subject of the certificate in a PEM block, from the
// base64 of its first bytes only; nullopt when that cannot be read so.
std::optional<std::uint64_t> PemSubjectKey(std::string_view block);

}  // namespace http
