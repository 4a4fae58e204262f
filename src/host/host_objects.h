// The host's page objects as the component sees them: Server, Request, Response, Application and
// Session, each an interface of the page host, early bound, plus the names by which a script reads
// them. Every call returns a status; a failing one leaves error information (status.h).
//
// The host implements these objects (platform/web for real, the test host in tests). An object
// belongs to the page that runs on one worker thread; it is called only from that thread.
#pragma once

#include "src/automation/guid.h"
#include "src/automation/unknown.h"
#include "src/automation/variant.h"

namespace asp::host {

inline constexpr Guid kIidServer = Guid::of("{D97A6DA0-A867-11CF-83AE-01A0C90C2BD8}");
inline constexpr Guid kIidRequest = Guid::of("{D97A6DA0-A861-11CF-93AE-00A0C90C2BD8}");
inline constexpr Guid kIidResponse = Guid::of("{D97A6DA0-A864-11CF-83BE-00A0C90C2BD8}");
inline constexpr Guid kIidApplicationObject = Guid::of("{D97A6DA0-A866-11CF-83AE-10A0C90C2BD8}");
inline constexpr Guid kIidSessionObject = Guid::of("{D97A6DA0-A865-11CF-83AF-00A0C90C2BD8}");
// The objects a request hands out: a variable's item, and one of its collections.
inline constexpr Guid kIidStringList = Guid::of("{3B7C2F1E-8D46-4E0A-B5A9-1C7E93D2F604}");
inline constexpr Guid kIidRequestDictionary = Guid::of("{6A0E4C2B-91F3-4D57-8E1A-2B9C07D5E3F8}");

class IServer : public Dispatch {
 public:
  // A new object of the class `progId` (a ProgID or a CLSID in braces), usable by name.
  virtual HResult CreateObject(const Text& progId, Dispatch** out) noexcept = 0;
  // The physical path of `path`: relative to the page's folder, or to the site root when it begins
  // with '/'. A path that leaves the site folder fails.
  virtual HResult MapPath(const Text& path, Text* out) noexcept = 0;

 protected:
  ~IServer() = default;
};

class IRequest : public Dispatch {
 public:
  // The request variable `name` as an object whose default value (member 0) is the variable's
  // value: a String, or Empty when the request has no such variable.
  virtual HResult get_Item(const Text& name, Dispatch** out) noexcept = 0;

 protected:
  ~IRequest() = default;
};

class IResponse : public Dispatch {
 public:
  // Refused (failure status) once the headers have gone out.
  virtual HResult put_CharSet(const Text& charSet) noexcept = 0;
  virtual HResult put_ContentType(const Text& contentType) noexcept = 0;
  // Appends the value's text to the body (strings as they are; other kinds rendered by the host).
  virtual HResult Write(const Variant& value) noexcept = 0;
  // Write of a String that holds these UTF-8 bytes (as Text stores them), for a caller that has
  // the text as bytes already: same outcome, same bytes in the body, without making the String.
  virtual HResult WriteText(std::string_view utf8) noexcept = 0;
  // Completes the response; later writes are discarded.
  virtual HResult End() noexcept = 0;

 protected:
  ~IResponse() = default;
};

class IApplicationObject : public Dispatch {
 protected:
  ~IApplicationObject() = default;
};

class ISessionObject : public Dispatch {
 protected:
  ~ISessionObject() = default;
};

}  // namespace asp::host
