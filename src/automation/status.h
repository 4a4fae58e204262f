// Statuses and automation errors.
//
// Across an interface every call returns an `HResult`; a failure status travels with the calling
// thread's error information (number, description, source). Inside a module code raises
// `AutomationError` instead. `guarded` turns an exception into a status plus error information at
// the interface boundary; `check` turns a failing status back into an `AutomationError` on the
// caller's side. The error information slot is per thread and needs no lock.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asp {

using HResult = std::int32_t;

// Signed 32-bit form of a status written in hex.
[[nodiscard]] constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotImplemented = hresult(0x80004001);
inline constexpr HResult kNoInterface = hresult(0x80004002);
inline constexpr HResult kPointer = hresult(0x80004003);
inline constexpr HResult kFail = hresult(0x80004005);
inline constexpr HResult kUnexpected = hresult(0x8000FFFF);
inline constexpr HResult kOutOfMemory = hresult(0x8007000E);
inline constexpr HResult kInvalidArg = hresult(0x80070057);
inline constexpr HResult kMemberNotFound = hresult(0x80020003);  // no such member of that kind
inline constexpr HResult kUnknownName = hresult(0x80020006);
inline constexpr HResult kDispException = hresult(0x80020009);  // error information carries it
inline constexpr HResult kBadParamCount = hresult(0x8002000E);
inline constexpr HResult kTypeMismatchStatus = hresult(0x80020005);
inline constexpr HResult kClassNotAvailable = hresult(0x80040111);
inline constexpr HResult kNoAggregation = hresult(0x80040110);
inline constexpr HResult kClassNotRegistered = hresult(0x80040154);
inline constexpr HResult kInvalidClassString = hresult(0x800401F3);
inline constexpr HResult kWrongThread = hresult(0x8001010E);

constexpr bool failed(HResult status) { return status < 0; }
constexpr bool succeeded(HResult status) { return status >= 0; }

// Run-time error numbers used by the component and the Variant operations.
namespace errors {
inline constexpr std::int32_t kOverflow = 6;
inline constexpr std::int32_t kDivisionByZero = 11;
inline constexpr std::int32_t kTypeMismatch = 13;
inline constexpr std::int32_t kObjectVariableNotSet = 91;
inline constexpr std::int32_t kInvalidUseOfNull = 94;
inline constexpr std::int32_t kObjectRequired = 424;
inline constexpr std::int32_t kObjectDoesntSupport = 438;  // property or method not supported
inline constexpr std::int32_t kInvalidProcedureCall = 5;
inline constexpr std::int32_t kFileNotFound = 53;
inline constexpr std::int32_t kPermissionDenied = 70;
inline constexpr std::int32_t kPathNotFound = 76;
}  // namespace errors

// The status that carries an error number across an interface: run-time numbers (1..65535) travel
// in the 0x800A facility, anything else (already a status) as itself.
[[nodiscard]] constexpr HResult statusOfNumber(std::int32_t number) {
  return (number > 0 && number <= 0xFFFF)
             ? hresult(0x800A0000u | static_cast<std::uint32_t>(number))
             : number;
}
// The error number a caller sees for a failing status: the inverse of `statusOfNumber`.
constexpr std::int32_t numberOfStatus(HResult status) {
  return (static_cast<std::uint32_t>(status) & 0xFFFF0000u) == 0x800A0000u ? (status & 0xFFFF)
                                                                           : status;
}

// The standard description of a status or run-time error number, for errors raised without one.
std::string describeNumber(std::int32_t number);

// An automation error raised inside a module. `number` is what the page sees as the error number:
// a run-time number such as 13, or a status such as 0x80004005 as a signed 32-bit number.
class AutomationError : public std::runtime_error {
 public:
  explicit AutomationError(std::int32_t number);  // standard description
  AutomationError(std::int32_t number, std::string description, std::string source = {});

  std::int32_t number() const noexcept { return number_; }
  const std::string& description() const noexcept { return description_; }
  const std::string& source() const noexcept { return source_; }
  [[nodiscard]] HResult status() const noexcept { return statusOfNumber(number_); }

 private:
  std::int32_t number_;
  std::string description_;
  std::string source_;
};

// The thread's error information: what the last failing interface call left for its caller.
struct ErrorInfo {
  HResult status = kOk;
  std::string description;
  std::string source;
};
void setErrorInfo(ErrorInfo info) noexcept;
void clearErrorInfo() noexcept;
// Takes (and clears) the thread's error information.
std::optional<ErrorInfo> takeErrorInfo() noexcept;

// Records `error` as the thread's error information and returns its status.
[[nodiscard]] HResult reportError(const AutomationError& error) noexcept;

// Inside a handler: records the exception being handled as the thread's error information and
// returns its status (AutomationError as it is, bad_alloc as out of memory, another std::exception
// as a failure with its text, anything else as unexpected).
[[nodiscard]] HResult reportCurrentException() noexcept;

// Interface boundary: runs `body`, returning kOk, or the status of whatever it raised with the
// error information set. Nothing escapes. The handler is one call, so that a caller's small body
// stays small enough to be inlined with it; always inline, as the compiler otherwise keeps the
// wrapper of a body used at many places (a member read) as a call of its own.
template <class Body>
[[nodiscard, gnu::always_inline]] inline HResult guarded(Body&& body) noexcept {
  try {
    body();
    return kOk;
  } catch (...) {
    return reportCurrentException();
  }
}

// Caller side: a failing status becomes an AutomationError, with the thread's error information
// when it belongs to this status (or when the status is the generic kDispException).
void raiseStatus(HResult status);
inline void check(HResult status) {
  if (failed(status)) raiseStatus(status);
}

}  // namespace asp
