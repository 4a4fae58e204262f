// Certificates for the TLS tests, made at run time: an EC P-256 key and a certificate for
// 127.0.0.1 and localhost, valid over the days asked for, written as PEM files. The certificate
// is self-signed (makeTlsPair), or issued through an intermediate authority by a root one
// (makeTlsChain), as a public authority issues them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace asp::web::test {

struct TlsPair {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

namespace detail {

// A certificate and its key, owned until free().
struct Issued {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  void free() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate named `commonName`, signed by `issuer` (self-signed when null). An authority may
// issue certificates; any other one is for 127.0.0.1 and localhost.
inline Issued issue(const char* commonName, const Issued* issuer, bool authority, long serial,
                    long fromDays, long toDays) {
  Issued made{X509_new(), EVP_EC_gen("P-256")};
  X509_set_version(made.certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(made.certificate), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(made.certificate), toDays * 86400);
  X509_set_pubkey(made.certificate, made.key);
  X509_NAME* subject = X509_get_subject_name(made.certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  const Issued& signer = issuer ? *issuer : made;
  X509_set_issuer_name(made.certificate, X509_get_subject_name(signer.certificate));
  if (authority) {
    addExtension(made.certificate, signer.certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(made.certificate, signer.certificate, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    addExtension(made.certificate, signer.certificate, NID_subject_alt_name,
                 "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(made.certificate, signer.key, EVP_sha256());
  return made;
}

inline void writeCertificates(const std::filesystem::path& file,
                              std::initializer_list<X509*> certificates) {
  FILE* out = std::fopen(file.c_str(), "w");
  for (X509* certificate : certificates) PEM_write_X509(out, certificate);
  std::fclose(out);
}

inline void writeKey(const std::filesystem::path& file, EVP_PKEY* key) {
  FILE* out = std::fopen(file.c_str(), "w");
  ::chmod(file.c_str(), 0600);
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

}  // namespace detail

// Writes `folder`/`name`.crt, self-signed, and `name`.key (mode 0600); the certificate is valid
// from `fromDays` to `toDays` days from now (negative: in the past).
inline TlsPair makeTlsPair(const std::filesystem::path& folder, const std::string& name,
                           long fromDays = -1, long toDays = 30) {
  detail::Issued leaf = detail::issue("localhost", nullptr, false, 1, fromDays, toDays);
  const TlsPair pair{folder / (name + ".crt"), folder / (name + ".key")};
  detail::writeCertificates(pair.certificate, {leaf.certificate});
  detail::writeKey(pair.key, leaf.key);
  leaf.free();
  return pair;
}

// A certificate issued by an intermediate authority that a root authority issued.
struct TlsChain {
  TlsPair served;                       // the leaf, then the intermediate, in one file; its key
  std::filesystem::path leafAlone;      // the leaf without the intermediate
  std::filesystem::path rootAuthority;  // the root, the one certificate a client trusts
};

// Writes `folder`/`name`.crt (leaf and intermediate), `name`.key, `name`-leaf.crt and
// `name`-root.crt.
inline TlsChain makeTlsChain(const std::filesystem::path& folder, const std::string& name) {
  detail::Issued root = detail::issue("aspservice test root", nullptr, true, 1, -1, 60);
  detail::Issued intermediate =
      detail::issue("aspservice test intermediate", &root, true, 2, -1, 45);
  detail::Issued leaf = detail::issue("localhost", &intermediate, false, 3, -1, 30);
  const TlsChain chain{{folder / (name + ".crt"), folder / (name + ".key")},
                       folder / (name + "-leaf.crt"),
                       folder / (name + "-root.crt")};
  detail::writeCertificates(chain.served.certificate, {leaf.certificate, intermediate.certificate});
  detail::writeKey(chain.served.key, leaf.key);
  detail::writeCertificates(chain.leafAlone, {leaf.certificate});
  detail::writeCertificates(chain.rootAuthority, {root.certificate});
  leaf.free();
  intermediate.free();
  root.free();
  return chain;
}

}  // namespace asp::web::test
