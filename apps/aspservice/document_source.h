// Where `aspservice fetch` reads a document from: an http:// or https:// URL (one GET, the body
// streamed as it arrives, whether chunked, sized by Content-Length or ended by the close), a
// file, or standard input ("-").
//
// A source is read by one thread, piece by piece; it never holds more than one piece. An HTTPS
// source checks the server's certificate and name against the system's certificate authorities,
// or against the file given in SourceOptions::caFile.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asp::app {

// The input could not be had at all: a bad URL, no connection, a status other than 200, a file
// that cannot be read. Nothing of the document has been read.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transport knows that the body stopped short: the connection closed in the middle of a
// chunked body or before Content-Length bytes, or went silent for longer than the time-out.
class CutInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // Up to `size` bytes into `buffer`; 0 once the input has ended. Raises SourceError or CutInput.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

struct SourceOptions {
  // For each step (resolving, connecting, the TLS handshake, sending) and each wait for data.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // https: the PEM certificates to trust instead of the system's.
  std::string caFile;
  // Request headers beyond the source's own, in order: one the request already has is replaced,
  // and one with an empty value is taken out. Names and values are the caller's to check.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpUrl {
  bool tls = false;
  std::string host;        // without the brackets of an IPv6 address
  std::string port;        // "80" or "443" when the URL names none
  std::string target;      // path and query, percent-encoded where HTTP requires; no fragment
  std::string hostHeader;  // host[:port] as the Host header carries it
};

// Raises SourceError naming what is wrong with `url`.
HttpUrl parseHttpUrl(std::string_view url);

// Whether `location` is to be read as a URL (it starts with a scheme and "://").
bool isUrl(std::string_view location);

// Opens `location`: a URL, "-" for standard input, else a file path. Raises SourceError.
std::unique_ptr<DocumentSource> openDocumentSource(const std::string& location,
                                                   const SourceOptions& options);

}  // namespace asp::app
