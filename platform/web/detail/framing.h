// The framing rules of a request's head: which heads the host refuses before it routes them (a
// body it could take for something else, no single valid Host), the absolute form of a target, a
// host name without its port, and the request's Accept-Encoding as one list. Free functions of
// their arguments alone, safe from any thread; they keep nothing.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace asp::web::detail {

// A request the host answers itself with `status` and the text `text`, instead of a page.
struct Refusal {
  boost::beast::http::status status;
  const char* text;
};

// Whether `value` is a valid Host value: `host [ ":" port ]` (RFC 9112, 3.2; RFC 3986, 3.2.2), or
// empty.
bool validHost(std::string_view value);

// What is wrong with the framing of a request's head, if anything: a body the host could take
// for something else than what the client sent (RFC 9112, 6.1 and 6.3), no single valid Host, or
// a body in a content coding (Content-Encoding), which the host does not decode (415).
std::optional<Refusal> framingFault(const boost::beast::http::request_header<>& request);

// Whether the request head `head` (its bytes as received) folds a Transfer-Encoding value over
// more than one line (obs-fold, RFC 9112, 5.2): a value another reader may take otherwise.
bool foldedFraming(std::string_view head);

// An absolute-form target (RFC 9112, 3.2.2) split into its authority and the origin form of the
// rest.
struct AbsoluteTarget {
  std::string_view authority;  // a view of the target given to absoluteTarget
  std::string originForm;
};

// `target` split, when it is in absolute form; nothing for any other form.
std::optional<AbsoluteTarget> absoluteTarget(std::string_view target);

// The host name of an authority or Host value, without its port (nor any user part).
std::string_view hostName(std::string_view authority);

// The first line of what a client sent (at most 200 bytes of it), for the log of a request that
// could not be read whole.
std::string firstLine(std::string_view seen);

// Accept-Encoding as one list, however many header lines it came on; nothing without any.
std::optional<std::string> acceptEncoding(const boost::beast::http::request_header<>& request);

}  // namespace asp::web::detail
