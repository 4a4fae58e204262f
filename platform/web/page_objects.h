// The page host's own Server, Request, Response, Application and Session objects, and
// `PageObjects`, the set a page runs with.
//
// The host makes one set per request on the worker thread that runs the page; the objects belong
// to that page and are called only from that thread (Application is the site's and outlives the
// page, but holds nothing). The Response writes through a ResponseStream that is valid only while
// the page runs: after the run the host calls `WebResponse::detach`, and any call on an object a
// page kept beyond its run fails instead of touching a finished connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/deadline.h"
#include "platform/web/request_variables.h"
#include "platform/web/response_stream.h"
#include "src/automation/byte_buffer.h"
#include "src/com/dispatch_object.h"
#include "src/host/host_objects.h"
#include "src/host/page_context.h"

namespace asp::web {

// The request a page runs for, as the connection parsed it.
struct RequestData {
  std::string method;    // "GET", "HEAD", "POST"
  std::string path;      // the decoded virtual path of the page, "/a/b.asp"
  std::string query;     // the raw query string
  std::string protocol;  // "HTTP/1.1"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  std::string serverName;
  std::uint16_t serverPort = 0;
  // Set by the access rules: AUTH_USER, REMOTE_USER and LOGON_USER, and AUTH_TYPE ("Basic",
  // "Bearer"); empty for a request no credential was checked for.
  std::string authUser;
  std::string authType;
};

class WebServer final : public DispatchObject<WebServer, host::IServer> {
 public:
  static const TypeInfo& typeInfo();
  // Requires: `siteRoot` canonical; `pagePath` the page's virtual path.
  WebServer(std::filesystem::path siteRoot, std::string pagePath)
      : siteRoot_(std::move(siteRoot)), pagePath_(std::move(pagePath)) {}

  // The process's class table first, then the registry.
  HResult CreateObject(const Text& progId, Dispatch** out) noexcept override;
  HResult MapPath(const Text& path, Text* out) noexcept override;

 private:
  std::filesystem::path siteRoot_;
  std::string pagePath_;
};

class WebRequest final : public DispatchObject<WebRequest, host::IRequest> {
 public:
  static const TypeInfo& typeInfo();
  explicit WebRequest(RequestData request);

  // QueryString, then Form, then Cookies, then ServerVariables.
  HResult get_Item(const Text& name, Dispatch** out) noexcept override;

  enum class Collection { QueryString, Form, Cookies, ServerVariables };
  const RequestVariables& collection(Collection which) const;

 private:
  // Made at the first look, from the request's fields: most pages read none of them.
  const RequestVariables& serverVariables() const;

  RequestVariables queryString_;
  RequestVariables form_;
  RequestVariables cookies_;
  RequestData request_;  // without its body, which only the form and CONTENT_LENGTH read
  std::size_t bodySize_ = 0;
  std::string contentType_;
  std::string contentLength_;
  mutable std::optional<RequestVariables> serverVariables_;
};

class WebResponse final : public DispatchObject<WebResponse, host::IResponse> {
 public:
  static const TypeInfo& typeInfo();
  // Requires: `stream` stays valid until detach().
  WebResponse(ResponseStream& stream, std::size_t bufferLimit,
              std::chrono::steady_clock::time_point deadline);

  HResult put_CharSet(const Text& charSet) noexcept override;
  HResult put_ContentType(const Text& contentType) noexcept override;
  HResult Write(const Variant& value) noexcept override;
  HResult WriteText(std::string_view utf8) noexcept override;
  HResult End() noexcept override;

  // Status as a script sets it: "404 Not Found", or a number. Refused once the headers are out.
  void setStatus(const Variant& status);
  Text status() const;
  Text charSet() const { return Text(charSet_); }
  Text contentType() const { return Text(contentType_); }

  // After the page has returned: sends what is still held, as a complete response. Raises when the
  // stream fails.
  void complete();
  // After the page failed, before anything went out: drops the body and sends a short 500.
  void sendFailure();
  bool headersSent() const noexcept { return headersSent_; }
  bool ended() const noexcept { return ended_; }
  // Cuts the object loose from the connection once the page's run is over.
  void detach() noexcept {
    stream_ = nullptr;
    refreshInPlaceBound();
  }

 private:
  void requireHeadersOpen() const;
  bool pastDeadline() const noexcept;
  // Raises when the page has run past its time-out.
  void checkDeadline();
  // Whether a Write of `bytes` bytes that go out as stored can be appended at once, with the
  // outcome the full path would give: the page is still writing to a sound stream before its
  // time-out, and the bytes fit in the room the buffer already has without passing its limit (so
  // neither an allocation nor a flush is due). Write and WriteText take the full path otherwise.
  bool appendsInPlace(std::size_t bytes) const noexcept;
  // Appends a piece of at most kShortPiece bytes in place when it is ASCII and appendsInPlace
  // holds for it; false, with nothing added, otherwise.
  bool appendAsciiInPlace(std::string_view bytes) noexcept;
  // inPlaceBound_ as the state it stands for gives it.
  std::size_t boundOfState() const noexcept;
  // Sets inPlaceBound_ after a change of the stream, the end, the buffer or its room.
  void refreshInPlaceBound() noexcept { inPlaceBound_ = boundOfState(); }
  // Counts in the `bytes` an in-place write (appendsInPlace held for them) has just put at the
  // buffer's end: the buffer's size and inPlaceBound_ move together, and only here.
  void commitInPlace(std::size_t bytes) noexcept;
  // Copies `bytes` to the buffer's end and commits them. Requires: appendsInPlace(bytes.size()).
  void appendInPlace(std::string_view bytes) noexcept;
  // Write and WriteText past their in-place cases: anything that allocates, flushes, fails or
  // is not ASCII. Out of line, so that the in-place cases save no registers for them.
  HResult writeFull(const Variant& value) noexcept;
  HResult writeTextFull(std::string_view utf8) noexcept;
  // Whether a Write goes on (false once ended); raises when the stream is gone or the page has run
  // past its time-out.
  bool beginWrite();
  // Bytes that go out as they are stored, and a value in its written form; each flushes once the
  // buffer is past its limit.
  void appendStored(std::string_view utf8);
  void appendRendered(const Variant& value);
  ResponseStream& stream() const;
  // Sends the buffer followed by `extra`; with `last` the response ends.
  void flush(std::string_view extra, bool last);

  ResponseStream* stream_;
  std::size_t bufferLimit_;
  Deadline deadline_;
  ByteBuffer buffer_;
  // A value's written form on its way into the buffer, when it is not appended in place.
  std::string rendered_;
  unsigned status_ = 200;
  std::string reason_;
  std::string charSet_;
  std::string contentType_ = "text/html";
  bool headersSent_ = false;
  bool ended_ = false;
  bool broken_ = false;
  // A Write of fewer bytes than this goes into the buffer at once (when the page is not past its
  // time-out): one more than the room left before the buffer's limit or its capacity, whichever
  // comes first, and 0 once no Write may append (no stream, ended, broken). Every member that
  // changes the stream, ended_, broken_ or the buffer otherwise refreshes it, and an in-place
  // write lowers it through commitInPlace alone; a Write then asks one compare.
  std::size_t inPlaceBound_ = 0;
};

// Application and Session exist so that a page can take and hold them; they have no members.
class WebApplication final : public DispatchObject<WebApplication, host::IApplicationObject> {
 public:
  static const TypeInfo& typeInfo();
};
class WebSession final : public DispatchObject<WebSession, host::ISessionObject> {
 public:
  static const TypeInfo& typeInfo();
};

// The objects of one page run. Native pages receive it; `context()` is the set the thread's object
// context hands out.
struct PageObjects {
  ComPtr<WebServer> Server;
  ComPtr<WebRequest> Request;
  ComPtr<WebResponse> Response;
  ComPtr<WebApplication> Application;
  ComPtr<WebSession> Session;

  host::PageContext context() const {
    return {ComPtr<host::IServer>(Server.get()), ComPtr<host::IRequest>(Request.get()),
            ComPtr<host::IResponse>(Response.get()),
            ComPtr<host::IApplicationObject>(Application.get()),
            ComPtr<host::ISessionObject>(Session.get())};
  }
};

}  // namespace asp::web
