// The page host's Server, Request, Response, Application and Session objects.
#include "platform/web/page_objects.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/web/detail/site_path.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"
#include "src/automation/render.h"
#include "src/com/class_table.h"
#include "src/host/host_tables.h"

namespace asp::web {

// ---- Server ----

HResult WebServer::CreateObject(const Text& progId, Dispatch** out) noexcept {
  // The throw stays inside guarded because the method is noexcept and answers with an HResult. The
  // out pointer is nulled before the object is made, so a failed creation leaves the caller null
  // and not a stale pointer; detach then hands the new reference over to the caller.
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    *out = nullptr;
    *out = createInstanceAs<Dispatch>(progId.utf8(), kIidDispatch).detach();
  });
}

HResult WebServer::MapPath(const Text& path, Text* out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    const auto mapped = mapVirtualPath(siteRoot_, pagePath_, path.utf8());
    // No value means that the path, resolved against the page's own virtual path and the site
    // root, would end outside the site folder. The out text is written only after this check, so a
    // refused path leaves it as it was.
    if (!mapped) {
      throw AutomationError(kInvalidArg,
                            "The path \"" + std::string(path.utf8()) + "\" leaves the site folder",
                            "Server.MapPath");
    }
    *out = Text(mapped->string());
  });
}

const TypeInfo& WebServer::typeInfo() { return host::hostTypeInfo<host::kServerContract>; }

// ---- Request ----

namespace {

// The object Request.Item gives: its default member is the variable's value.
class RequestValue final : public DispatchObject<RequestValue> {
 public:
  static const TypeInfo& typeInfo();
  explicit RequestValue(Variant value) : value_(std::move(value)) {}
  const Variant& value() const noexcept { return value_; }

 private:
  Variant value_;
};

void invokeValue(Dispatch& self, Args, Variant& result) {
  result = RequestValue::self(self).value();
}

// A name that is not in the table still gives an object, one holding a default Variant, so a
// script can ask for an absent variable without an error.
ComPtr<Dispatch> valueObject(const RequestVariables& variables, const Text& name) {
  const auto found = variables.find(name.utf8());
  return makeObject<RequestValue>(found ? Variant(*found) : Variant());
}

// One of the request's collections, as Request.QueryString and the others give it.
class RequestCollection final : public DispatchObject<RequestCollection> {
 public:
  static const TypeInfo& typeInfo();
  // The collection holds a reference to the request itself, because variables() returns a
  // reference into tables that the request owns. A script may keep the collection in a variable
  // and read it later.
  RequestCollection(ComPtr<WebRequest> request, WebRequest::Collection which)
      : request_(std::move(request)), which_(which) {}
  // Looked up at each use and not in the constructor, so taking Request.ServerVariables without
  // reading it does not yet build that table.
  const RequestVariables& variables() const { return request_->collection(which_); }

 private:
  ComPtr<WebRequest> request_;
  WebRequest::Collection which_;
};

void invokeCollectionItem(Dispatch& self, Args args, Variant& result) {
  result =
      Variant::object(valueObject(RequestCollection::self(self).variables(), textOf(*args[0])));
}

void invokeCollectionCount(Dispatch& self, Args, Variant& result) {
  result = Variant::longInt(
      static_cast<std::int32_t>(RequestCollection::self(self).variables().names().size()));
}

constexpr host::OwnInvoker kValueOwn[] = {
    {"Item", host::table::kGet, &invokeValue},
};

constexpr host::OwnInvoker kCollectionOwn[] = {
    {"Item", host::table::kGet, &invokeCollectionItem},
    {"Count", InvokeKind::PropertyGet, &invokeCollectionCount},
};

}  // namespace

const TypeInfo& RequestValue::typeInfo() {
  return host::hostTypeInfo<host::kRequestItemContract, kValueOwn>;
}

const TypeInfo& RequestCollection::typeInfo() {
  return host::hostTypeInfo<host::kRequestCollectionContract, kCollectionOwn>;
}

namespace {

// The variables of every request beside its headers.
constexpr std::string_view kServerVariables[] = {
    "REQUEST_METHOD", "QUERY_STRING", "SCRIPT_NAME", "PATH_INFO",       "REMOTE_ADDR",
    "REMOTE_PORT",    "SERVER_NAME",  "SERVER_PORT", "SERVER_PROTOCOL", "CONTENT_TYPE",
    "CONTENT_LENGTH", "AUTH_USER",    "REMOTE_USER", "LOGON_USER",      "AUTH_TYPE",
};

// A header name's byte in its variable's name (HTTP_ and the name so written).
constexpr char variableChar(char c) noexcept { return c == '-' ? '_' : upperAscii(c); }

// Whether header `name` is the one whose variable is HTTP_`upper`.
bool isHeaderVariable(std::string_view name, std::string_view upper) noexcept {
  // Only the header's side is folded, so `upper` must already be in capitals with underscores.
  // Both "Content-Type" and "content_type" match "CONTENT_TYPE".
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (variableChar(name[i]) != upper[i]) return false;
  }
  return true;
}

// Whether `name` can name a server variable at all: a header's (HTTP_...) or one of the others.
bool mayBeServerVariable(std::string_view name) noexcept {
  // This is a cheap filter ahead of the lookup and not the lookup itself: a name with the HTTP_
  // prefix passes even when the request has no such header, and the table then decides.
  constexpr std::string_view kHeaderPrefix = "HTTP_";
  if (name.size() >= kHeaderPrefix.size() &&
      equalsIgnoringAsciiCase(name.substr(0, kHeaderPrefix.size()), kHeaderPrefix)) {
    return true;
  }
  for (const std::string_view variable : kServerVariables) {
    if (equalsIgnoringAsciiCase(name, variable)) return true;
  }
  return false;
}

}  // namespace

WebRequest::WebRequest(RequestData request) : request_(std::move(request)) {
  addUrlEncoded(queryString_, request_.query);
  // The headers are read before the body, because the content type decides whether the body is
  // parsed at all. Cookies add up over several Cookie headers, while a repeated Content-Type or
  // Content-Length leaves the last value in place.
  for (const auto& [name, value] : request_.headers) {
    if (isHeaderVariable(name, "COOKIE")) addCookies(cookies_, value);
    if (isHeaderVariable(name, "CONTENT_TYPE")) contentType_ = value;
    if (isHeaderVariable(name, "CONTENT_LENGTH")) contentLength_ = value;
  }
  // The media type alone decides whether the body is a form; parameters such as a charset follow.
  std::string_view mediaType(contentType_);
  // With no semicolon, find gives npos and substr keeps the whole value.
  // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" is cut at the semicolon, loses its
  // trailing space and is lowered, and so counts as a form.
  mediaType = mediaType.substr(0, mediaType.find(';'));
  while (!mediaType.empty() && mediaType.back() == ' ') mediaType.remove_suffix(1);
  std::string lowered(mediaType);
  for (char& c : lowered) c = lowerAscii(c);
  if (lowered == "application/x-www-form-urlencoded") addUrlEncoded(form_, request_.body);
  // The size has to be taken before the body is dropped on the next line; CONTENT_LENGTH falls
  // back to it when the request sent no such header.
  bodySize_ = request_.body.size();
  request_.body = std::string();
}

// Built once and kept. The request's fields do not change after the constructor, so the table
// cannot go stale, and the returned reference stays good for as long as the request lives.
const RequestVariables& WebRequest::serverVariables() const {
  if (serverVariables_) return *serverVariables_;
  RequestVariables variables;
  variables.reserve(request_.headers.size() + std::size(kServerVariables));
  for (const auto& [name, value] : request_.headers) {
    // A header sent as "Accept-Language" becomes HTTP_ACCEPT_LANGUAGE.
    std::string variable = "HTTP_";
    for (const char c : name) variable.push_back(variableChar(c));
    variables.add(variable, value);
  }
  // Each value is paired by position with the name in kServerVariables. The static_assert below
  // compares only the two lengths, so a change in the order of one list must be made in the other
  // too. The path stands twice, for SCRIPT_NAME and PATH_INFO, and the user three times, for
  // AUTH_USER, REMOTE_USER and LOGON_USER.
  const std::string values[] = {
      request_.method,
      request_.query,
      request_.path,
      request_.path,
      request_.remoteAddress,
      std::to_string(request_.remotePort),
      request_.serverName,
      std::to_string(request_.serverPort),
      request_.protocol,
      contentType_,
      contentLength_.empty() ? std::to_string(bodySize_) : contentLength_,
      request_.authUser,
      request_.authUser,
      request_.authUser,
      request_.authType,
  };
  static_assert(std::size(values) == std::size(kServerVariables));
  for (std::size_t i = 0; i < std::size(values); ++i) variables.add(kServerVariables[i], values[i]);
  return serverVariables_.emplace(std::move(variables));
}

const RequestVariables& WebRequest::collection(Collection which) const {
  switch (which) {
    case Collection::QueryString:
      return queryString_;
    case Collection::Form:
      return form_;
    case Collection::Cookies:
      return cookies_;
    case Collection::ServerVariables:
      // Leaves the switch for the call below it, which builds the table on first use; the other
      // three were filled by the constructor.
      break;
  }
  return serverVariables();
}

HResult WebRequest::get_Item(const Text& name, Dispatch** out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    *out = nullptr;
    // The first table that has the name wins, so a query variable "id" hides a form field "id".
    // When no table has it, the end of the method gives an object with an empty value and still
    // succeeds.
    for (const RequestVariables* variables : {&queryString_, &form_, &cookies_}) {
      if (auto found = variables->find(name.utf8())) {
        *out = makeObject<RequestValue>(Variant(std::move(*found))).detach();
        return;
      }
    }
    // A name no server variable has needs them not made.
    if (mayBeServerVariable(name.utf8())) {
      if (auto found = serverVariables().find(name.utf8())) {
        *out = makeObject<RequestValue>(Variant(std::move(*found))).detach();
        return;
      }
    }
    *out = makeObject<RequestValue>(Variant()).detach();
  });
}

namespace {

// The invoker table holds plain function pointers with no room for extra data, so the collection
// is a template argument and each one gets its own function.
template <WebRequest::Collection which>
void invokeCollection(Dispatch& self, Args args, Variant& result) {
  WebRequest& request = WebRequest::self(self);
  // Request.Form("a") goes straight to the value object, just as the collection's Item would
  // through the same valueObject, and makes no collection on the way. Request.Form alone gives the
  // collection.
  if (!args.empty()) {
    result = Variant::object(valueObject(request.collection(which), textOf(*args[0])));
    return;
  }
  result = Variant::object(makeObject<RequestCollection>(ComPtr<WebRequest>(&request), which));
}

constexpr host::OwnInvoker kRequestOwn[] = {
    {"QueryString", host::table::kGet, &invokeCollection<WebRequest::Collection::QueryString>},
    {"Form", host::table::kGet, &invokeCollection<WebRequest::Collection::Form>},
    {"Cookies", host::table::kGet, &invokeCollection<WebRequest::Collection::Cookies>},
    {"ServerVariables", host::table::kGet,
     &invokeCollection<WebRequest::Collection::ServerVariables>},
};

}  // namespace

const TypeInfo& WebRequest::typeInfo() {
  return host::hostTypeInfo<host::kRequestContract, kRequestOwn>;
}

// ---- Response ----

namespace {

constexpr std::string_view kSource = "Response";

// A header value must not be able to end its line and start another.
std::string headerValue(const Text& value) {
  for (const char byte : value.utf8()) {
    // Where char is signed, the bytes of non-ASCII text are negative and would pass for control
    // characters in the test below, so they are compared as unsigned. A tab is refused along with
    // CR and LF.
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F) {
      throw AutomationError(kInvalidArg, "A response header value cannot hold control characters",
                            std::string(kSource));
    }
  }
  return std::string(value.utf8());
}

// Up to this long a piece is scanned whole for ASCII (isAsciiBytes, copyAsciiBytes), which costs
// less than a search for the bytes that matter; a longer one is searched.
constexpr std::size_t kShortPiece = 256;

// Whether the text's bytes are exactly what Write sends: it holds no lone surrogate (stored as
// the three-byte form ED A0..BF xx), which goes out as U+FFFD instead.
inline bool writesAsStored(std::string_view utf8) noexcept {
  // A short piece that is not pure ASCII is not refused here; it goes on to the search below.
  if (utf8.size() <= kShortPiece && isAsciiBytes(utf8)) return true;
  for (std::size_t i = utf8.find('\xED'); i != std::string_view::npos;
       i = utf8.find('\xED', i + 1)) {
    // ED is a lead byte in UTF-8, and the byte after it tells the two cases apart: U+D55C is
    // stored as ED 95 9C and goes out unchanged, while the lone surrogate U+D800 is stored as ED
    // A0 80 and has to be rendered.
    if (i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0xA0) return false;
  }
  return true;
}

}  // namespace

constexpr std::size_t kFirstBuffer = 8 * 1024;

WebResponse::WebResponse(ResponseStream& stream, std::size_t bufferLimit,
                         std::chrono::steady_clock::time_point deadline)
    : stream_(&stream),
      bufferLimit_(bufferLimit),
      deadline_(deadline),
      // Room for a short page's whole response from the start, so that it is not grown and
      // copied a few times over on every request.
      buffer_(std::clamp<std::size_t>(bufferLimit, 1, kFirstBuffer)) {
  // The bound starts at 0, which would send every Write down the full path. With a limit of 65536
  // and a capacity of exactly 8192 it becomes 8193, so up to 8192 bytes can go in before the
  // buffer must grow.
  refreshInPlaceBound();
}

// Status, content type and charset are read by the first flush alone, so a later change would be
// lost without a word; it is refused instead.
void WebResponse::requireHeadersOpen() const {
  if (headersSent_) {
    throw AutomationError(kFail, "The response headers have already been sent",
                          std::string(kSource));
  }
}

// Both flush and sendFailure get the stream through here, so nothing is sent after detach() or
// after a send that failed.
ResponseStream& WebResponse::stream() const {
  if (!stream_) {
    throw AutomationError(kUnexpected, "The page's response is over", std::string(kSource));
  }
  if (broken_) {
    throw AutomationError(kFail, "The client has gone away or stopped reading",
                          std::string(kSource));
  }
  return *stream_;
}

HResult WebResponse::put_CharSet(const Text& charSet) noexcept {
  return guarded([&] {
    requireHeadersOpen();
    charSet_ = headerValue(charSet);
  });
}

HResult WebResponse::put_ContentType(const Text& contentType) noexcept {
  return guarded([&] {
    requireHeadersOpen();
    contentType_ = headerValue(contentType);
  });
}

// A number sets the code and leaves the reason empty. "404 Not Found" is split into 404 and "Not
// Found". Nothing is stored until the range check has passed, so a refused status leaves the
// earlier one in force.
void WebResponse::setStatus(const Variant& status) {
  requireHeadersOpen();
  unsigned code = 0;
  std::string reason;
  if (status.isNumber()) {
    // A negative number wraps to a very large unsigned one, which the range check below refuses:
    // -1 becomes 4294967295.
    code = static_cast<unsigned>(toLong(status));
  } else {
    const std::string text = headerValue(textOf(status));
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    // Text with no leading digits and a number too large for unsigned both end as 0, and so are
    // refused by the range check.
    if (ec != std::errc()) code = 0;
    std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    reason = std::string(rest);
  }
  if (code < 100 || code > 999) {
    throw AutomationError(kInvalidArg, "A response status is a number from 100 to 999",
                          std::string(kSource));
  }
  status_ = code;
  reason_ = std::move(reason);
}

Text WebResponse::status() const {
  return Text(reason_.empty() ? std::to_string(status_) : std::to_string(status_) + " " + reason_);
}

// Every Write asks: a load of the flag the process's deadline thread raises.
inline bool WebResponse::pastDeadline() const noexcept { return deadline_.passed(); }

// Reached only from the full path. The in-place path merely asks pastDeadline() and, when it
// holds, declines, so that the write arrives here and the error is raised in one place.
void WebResponse::checkDeadline() {
  if (pastDeadline()) {
    throw AutomationError(kFail, "The page ran past its time-out", std::string(kSource));
  }
}

std::size_t WebResponse::boundOfState() const noexcept {
  const std::size_t held = buffer_.size();
  // The smaller of limit and capacity counts, since passing the first calls for a flush and
  // passing the second for an allocation. With limit 100, capacity 64 and 60 bytes held, room is
  // 64 and the bound 5: a write of 4 bytes fits, one of 5 does not. The added one lets an empty
  // write through a full buffer, while 0 refuses even that.
  const std::size_t room = std::min(bufferLimit_, buffer_.capacity());
  return stream_ && !ended_ && !broken_ && held <= room ? room - held + 1 : 0;
}

inline bool WebResponse::appendsInPlace(std::size_t bytes) const noexcept {
  assert(inPlaceBound_ == boundOfState());
  return bytes < inPlaceBound_ && !pastDeadline();
}

inline void WebResponse::commitInPlace(std::size_t bytes) noexcept {
  assert(bytes < inPlaceBound_);
  buffer_.added(bytes);
  // The capacity has not changed, so lowering the bound by the bytes added gives what
  // boundOfState() would compute anew. It cannot fall below 1, because `bytes` was less than the
  // bound.
  inPlaceBound_ -= bytes;
  assert(inPlaceBound_ == boundOfState());
}

inline void WebResponse::appendInPlace(std::string_view bytes) noexcept {
  assert(bytes.size() < inPlaceBound_);
  // An empty view may have no data pointer at all.
  if (!bytes.empty()) std::memcpy(buffer_.end(), bytes.data(), bytes.size());
  commitInPlace(bytes.size());
}

// The head goes with the first send only. stream() comes first, so that a missing or broken stream
// raises before any state has changed.
void WebResponse::flush(std::string_view extra, bool last) {
  ResponseStream& out = stream();
  ResponseHead head;
  const ResponseHead* headToSend = nullptr;
  if (!headersSent_) {
    head.status = status_;
    head.reason = reason_;
    head.contentType = charSet_.empty() ? contentType_ : contentType_ + "; charset=" + charSet_;
    // The length is known only if the whole response leaves in this one send. When an earlier
    // flush has already sent the head, this is not reached, and a first flush that is not the last
    // leaves the length unset.
    if (last) head.contentLength = buffer_.size() + extra.size();
    headToSend = &head;
  }
  const std::array<std::string_view, 2> pieces{buffer_.view(), extra};
  // Whatever happens now, part of the response may have gone: a 500 can no longer replace it.
  headersSent_ = true;
  try {
    // The buffer's piece is passed even when empty; `extra` is left out when it has no bytes.
    out.send(headToSend, std::span(pieces.data(), extra.empty() ? 1 : 2), last);
  } catch (...) {
    // Setting broken_ and then refreshing brings the bound to 0, so the next Write cannot append
    // in place and reaches stream(), which raises.
    broken_ = true;
    refreshInPlaceBound();
    throw;
  }
  // Cleared only after the send, because the first piece is a view of these bytes.
  buffer_.clear();
  refreshInPlaceBound();
}

bool WebResponse::beginWrite() {
  // Asked before the stream and the deadline, so a Write after End succeeds and does nothing, even
  // once the response has been detached or the time is up.
  if (ended_) return false;
  stream();
  checkDeadline();
  return true;
}

void WebResponse::appendStored(std::string_view utf8) {
  // With a limit of 100 and 30 bytes held, a piece of 101 is sent at once behind those 30. A piece
  // of 80 is appended, which makes 110, and the flush at the end sends them all together.
  if (utf8.size() > bufferLimit_) {
    // A large piece goes out from the caller's own bytes, behind what the buffer holds.
    flush(utf8, false);
    return;
  }
  buffer_.append(utf8);
  // The append may have moved both size and capacity, so the bound is computed afresh; past the
  // limit it comes to 0 until the flush restores it.
  refreshInPlaceBound();
  if (buffer_.size() > bufferLimit_) flush({}, false);
}

void WebResponse::appendRendered(const Variant& value) {
  // Clearing keeps the allocation, so the next rendered value can use it again.
  rendered_.clear();
  appendWriteText(rendered_, value);
  buffer_.append(rendered_);
  refreshInPlaceBound();
  // A large rendering (a long byte array's base64) is not kept for the rest of the page.
  if (rendered_.capacity() > bufferLimit_) std::string().swap(rendered_);
  if (buffer_.size() > bufferLimit_) flush({}, false);
}

// A short piece is copied into the room as it is checked; it counts only when it is ASCII.
inline bool WebResponse::appendAsciiInPlace(std::string_view bytes) noexcept {
  // The order matters: the copy writes straight to the buffer's end, so the room must be proved
  // first. If a non-ASCII byte turns up, what was copied lies beyond the buffer's counted size and
  // the next append overwrites it.
  if (bytes.size() > kShortPiece || !appendsInPlace(bytes.size()) ||
      !copyAsciiBytes(buffer_.end(), bytes)) {
    return false;
  }
  commitInPlace(bytes.size());
  return true;
}

HResult WebResponse::Write(const Variant& value) noexcept {
  if (value.isString()) {
    if (value.asText().isAscii() && appendAsciiInPlace(value.asText().utf8())) return kOk;
  } else if (isPlainKind(value) && appendsInPlace(kPlainTextBytes)) {
    // A number or date goes in as its text, which is what rendering it gives, written in place.
    try {
      commitInPlace(writePlainText(buffer_.end(), value));
    } catch (...) {
      // This path runs outside guarded, and the method is noexcept, so an exception must be turned
      // into a result here. Nothing has been committed by then, and the buffer is as it was.
      return reportCurrentException();
    }
    return kOk;
  }
  return writeFull(value);
}

[[gnu::noinline]] HResult WebResponse::writeFull(const Variant& value) noexcept {
  const bool storedText =
      value.isString() && (value.asText().isAscii() || writesAsStored(value.asText().utf8()));
  // A second try in place, for what Write passed over: ASCII longer than kShortPiece and non-ASCII
  // text that goes out as stored. Neither needs the guarded path while it fits.
  if (storedText && appendsInPlace(value.asText().bytes())) {
    appendInPlace(value.asText().utf8());
    return kOk;
  }
  return guarded([&] {
    if (!beginWrite()) return;
    if (storedText) {
      appendStored(value.asText().utf8());
    } else {
      appendRendered(value);
    }
  });
}

HResult WebResponse::WriteText(std::string_view utf8) noexcept {
  if (appendAsciiInPlace(utf8)) return kOk;
  return writeTextFull(utf8);
}

[[gnu::noinline]] HResult WebResponse::writeTextFull(std::string_view utf8) noexcept {
  const bool stored = writesAsStored(utf8);
  if (stored && appendsInPlace(utf8.size())) {
    appendInPlace(utf8);
    return kOk;
  }
  return guarded([&] {
    if (!beginWrite()) return;
    if (stored) {
      appendStored(utf8);
    } else {
      // Text arrives here only when it holds a lone surrogate, which the stored bytes cannot be
      // sent with; rendering puts the replacement in.
      appendRendered(Variant(Text(utf8)));
    }
  });
}

HResult WebResponse::End() noexcept {
  return guarded([&] {
    if (ended_) return;
    // Set before the flush, so that if the send fails, complete() does not try it again and later
    // writes are dropped.
    ended_ = true;
    refreshInPlaceBound();
    flush({}, true);
  });
}

// Does what End does, but lets the exception out to the caller where End turns it into a result.
// After an End by the page there is nothing left to send.
void WebResponse::complete() {
  if (ended_) return;
  ended_ = true;
  refreshInPlaceBound();
  flush({}, true);
}

void WebResponse::sendFailure() {
  static constexpr std::string_view kMessage = "The page failed.\n";
  // Fetched before anything changes, so a stream that is gone raises and leaves the response as it
  // was. The caller must have seen headersSent() false, since this sends a head of its own without
  // asking.
  ResponseStream& out = stream();
  buffer_.clear();
  ResponseHead head{500, {}, "text/plain; charset=utf-8", kMessage.size()};
  headersSent_ = true;
  ended_ = true;
  // ended_ already brings the bound to 0, so the catch below can set broken_ without another
  // refresh.
  refreshInPlaceBound();
  const std::array<std::string_view, 1> pieces{kMessage};
  try {
    out.send(&head, pieces, true);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

namespace {

void invokeGetCharSet(Dispatch& self, Args, Variant& result) {
  result = Variant(WebResponse::self(self).charSet());
}
void invokeGetContentType(Dispatch& self, Args, Variant& result) {
  result = Variant(WebResponse::self(self).contentType());
}
void invokePutStatus(Dispatch& self, Args args, Variant&) {
  WebResponse::self(self).setStatus(*args[0]);
}
void invokeGetStatus(Dispatch& self, Args, Variant& result) {
  result = Variant(WebResponse::self(self).status());
}

// CharSet and ContentType have only their getters here, because their setters are methods of the
// interface; Status has both, as the interface methods do not cover it.
constexpr host::OwnInvoker kResponseOwn[] = {
    {"CharSet", InvokeKind::PropertyGet, &invokeGetCharSet},
    {"ContentType", InvokeKind::PropertyGet, &invokeGetContentType},
    {"Status", InvokeKind::PropertyPut, &invokePutStatus},
    {"Status", InvokeKind::PropertyGet, &invokeGetStatus},
};

}  // namespace

const TypeInfo& WebResponse::typeInfo() {
  return host::hostTypeInfo<host::kResponseContract, kResponseOwn>;
}

const TypeInfo& WebApplication::typeInfo() {
  return host::hostTypeInfo<host::kApplicationContract>;
}

const TypeInfo& WebSession::typeInfo() { return host::hostTypeInfo<host::kSessionContract>; }

}  // namespace asp::web
