// TLS credentials, checked before they serve.
#include "platform/web/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace asp::web {

namespace {

namespace ssl = boost::asio::ssl;

// For TLS 1.2; TLS 1.3's suites are all forward-secret AEAD ones and keep OpenSSL's default order.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Sessions resumed from the cache belong to this server only.
constexpr unsigned char kSessionContext[] = "aspservice";
// ALPN's wire form: the protocol name after its length.
constexpr unsigned char kHttp11[] = "\x08http/1.1";

// Takes the newest entry of this thread's OpenSSL error queue and then empties the queue, so that
// a later failure cannot report this one's reason. With nothing queued it falls back to a fixed
// text.
std::string lastOpensslError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string readWhole(const std::filesystem::path& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // The errno of the failed open has to be read before another call can change it.
    throw std::runtime_error(std::string("cannot read the TLS ") + what + " " + file.string() +
                             ": " + std::strerror(errno));
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads `text` in place and copies nothing, so the string must outlive it; loadTlsContext
// keeps both file texts until it returns.
Bio memoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A key file never prompts for a pass phrase: a server reading one would wait on its terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// On a match `chosen` points into kHttp11, whose static storage keeps *out valid after the
// callback returns. The length passed leaves out the literal's closing NUL, which would otherwise
// read as an empty protocol name.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned inLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11 - 1, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    // A client offering only other protocols goes on without ALPN rather than being cut.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The text takes 23 characters, so 32 bytes hold it with its NUL. A time that cannot be converted
// becomes "?", so the message around it is still given.
std::string timeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

// Everything about the files is checked before the context is made, and a failure at any step
// throws, so a caller never receives a half-configured context. Warnings are appended along the
// way and may already be there when a later step throws.
std::shared_ptr<ssl::context> loadTlsContext(const TlsSettings& tls,
                                             std::vector<std::string>& warnings) {
  const std::string certificateFile = tls.certificate.string();
  const std::string keyFile = tls.key.string();
  const std::string chainText = readWhole(tls.certificate, "certificate");
  const std::string keyText = readWhole(tls.key, "key");

  // Entries left by earlier OpenSSL calls on this thread would otherwise be taken for the reason
  // of a failure below.
  ERR_clear_error();
  std::unique_ptr<X509, X509Deleter> leaf;
  std::vector<std::unique_ptr<X509, X509Deleter>> chain;
  {
    const Bio in = memoryBio(chainText);
    // The first certificate in the file must be the server's own, since the key is compared with
    // this one.
    leaf.reset(PEM_read_bio_X509_AUX(in.get(), nullptr, noPassphrase, nullptr));
    if (!leaf) {
      throw std::runtime_error("the TLS certificate " + certificateFile +
                               " is not a PEM certificate: " + lastOpensslError());
    }
    // The BIO keeps its position, so reading goes on after the leaf, and the file's order becomes
    // the order of the chain.
    while (X509* next = PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr)) {
      chain.emplace_back(next);
    }
    ERR_clear_error();  // the end of the file reads as an error
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  {
    const Bio in = memoryBio(keyText);
    // The PEM reader passes over blocks of other kinds, so the key may stand in one file with its
    // certificates.
    key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
      throw std::runtime_error("the TLS key " + keyFile +
                               " is not an unencrypted PEM private key: " + lastOpensslError());
    }
  }
  // Compares the public halves. The message names both files instead of quoting OpenSSL, so the
  // queue is just emptied.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("the TLS key " + keyFile + " does not match the certificate " +
                             certificateFile);
  }
  // Both times are borrowed from `leaf` and must not be freed.
  const ASN1_TIME* notAfter = X509_get0_notAfter(leaf.get());
  const ASN1_TIME* notBefore = X509_get0_notBefore(leaf.get());
  // The comparison gives -1 for a time at or before now, 1 for a later one and 0 for one it cannot
  // read; `<= 0` therefore also refuses an unreadable end date.
  if (X509_cmp_current_time(notAfter) <= 0) {
    throw std::runtime_error("the TLS certificate " + certificateFile + " expired on " +
                             timeText(notAfter));
  }
  if (X509_cmp_current_time(notBefore) > 0) {
    throw std::runtime_error("the TLS certificate " + certificateFile + " is not valid before " +
                             timeText(notBefore));
  }
  // Now plus 336 hours: a certificate with 240 hours left ends before `soon` and gives a warning,
  // one with 400 left does not. Either is still loaded.
  std::time_t soon =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + kCertificateWarning);
  if (X509_cmp_time(notAfter, &soon) <= 0) {
    warnings.push_back("the TLS certificate " + certificateFile + " expires on " +
                       timeText(notAfter));
  }
  // Mode 0640 has the group's read bit and warns, 0600 does not. A failed stat only omits the
  // warning, as the key has already been read.
  struct stat status {};
  if (::stat(keyFile.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warnings.push_back("the TLS key " + keyFile +
                       " can be read by others than its owner (chmod 600 it)");
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // These bits are added to those already set. With server preference, kCipherList's order decides
  // a TLS 1.2 suite, not the client's.
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Names OpenSSL does not know are skipped; the call fails when no suite can be selected at all.
  if (SSL_CTX_set_cipher_list(native, kCipherList) != 1) {
    throw std::runtime_error("the TLS cipher list is not supported: " + lastOpensslError());
  }
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  // The context is the 10 bytes without the NUL, within OpenSSL's limit of 32. The cache belongs
  // to this SSL_CTX, so a newly loaded context starts with an empty one.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  // Both calls take references of their own, so `leaf` and `key` still free theirs on return. The
  // certificate goes first so that the key is checked against it.
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1) {
    throw std::runtime_error("the TLS certificate " + certificateFile +
                             " cannot be used: " + lastOpensslError());
  }
  for (auto& link : chain) {
    // The context takes the reference on success.
    if (SSL_CTX_add_extra_chain_cert(native, link.get()) != 1) {
      throw std::runtime_error("the TLS certificate chain " + certificateFile +
                               " cannot be used: " + lastOpensslError());
    }
    // Releasing before the call succeeded would leak the certificate; not releasing after it would
    // free it twice.
    link.release();
  }
  return context;
}

}  // namespace asp::web
