// TLS credentials: the certificate chain and key a TLS listener serves with, loaded and checked
// as one step so that a bad pair is refused before it serves anyone.
//
// loadTlsContext is called at the host's start and on every reload, from one thread at a time; the
// context it returns is shared by the connections made with it and lives as long as the last one.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/web/settings.h"

namespace asp::web {

// A certificate closer than this to its end is served with a warning.
inline constexpr std::chrono::hours kCertificateWarning{14 * 24};

// A server context for `tls`: TLS 1.2 and 1.3 only, forward-secret AEAD ciphers, ALPN
// http/1.1, session resumption by cache and tickets. Raises std::runtime_error with one line
// naming the file when the certificate or key cannot be read or parsed, when they do not belong
// together, or when the certificate has expired or is not valid yet. Appends to `warnings` when
// the certificate expires within kCertificateWarning or the key file is readable by others than
// its owner.
std::shared_ptr<boost::asio::ssl::context> loadTlsContext(const TlsSettings& tls,
                                                          std::vector<std::string>& warnings);

}  // namespace asp::web
