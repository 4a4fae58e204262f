// Standard descriptions, the per-thread error information, and the two directions of the
// interface boundary (error to status, status to error).
#include "src/automation/status.h"

#include <array>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

namespace asp {

namespace {

// One table row. `number` is a run-time number in the first table and a signed status in the
// second; `text` views a string literal, so it stays valid for the life of the program.
struct Description {
  std::int32_t number;
  std::string_view text;
};

// Run-time error numbers as the page sees them.
constexpr Description kRunTimeDescriptions[] = {
    {3, "Return without GoSub"},
    {errors::kInvalidProcedureCall, "Invalid procedure call or argument"},
    {errors::kOverflow, "Overflow"},
    {7, "Out of memory"},
    {9, "Subscript out of range"},
    {10, "This array is fixed or temporarily locked"},
    {errors::kDivisionByZero, "Division by zero"},
    {errors::kTypeMismatch, "Type mismatch"},
    {14, "Out of string space"},
    {17, "Can't perform requested operation"},
    {28, "Out of stack space"},
    {35, "Sub or Function not defined"},
    {48, "Error in loading DLL"},
    {51, "Internal error"},
    {52, "Bad file name or number"},
    {errors::kFileNotFound, "File not found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {57, "Device I/O error"},
    {58, "File already exists"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {errors::kPermissionDenied, "Permission denied"},
    {71, "Disk not ready"},
    {74, "Can't rename with different drive"},
    {75, "Path/File access error"},
    {errors::kPathNotFound, "Path not found"},
    {errors::kObjectVariableNotSet, "Object variable or With block variable not set"},
    {92, "For loop not initialized"},
    {93, "Invalid pattern string"},
    {errors::kInvalidUseOfNull, "Invalid use of Null"},
    {errors::kObjectRequired, "Object required"},
    {429, "Component can't create object"},
    {430, "Class doesn't support Automation"},
    {432, "File name or class name not found during Automation operation"},
    {errors::kObjectDoesntSupport, "Object doesn't support this property or method"},
    {440, "Automation error"},
    {445, "Object doesn't support this action"},
    {446, "Object doesn't support named arguments"},
    {448, "Named argument not found"},
    {449, "Argument not optional"},
    {450, "Wrong number of arguments or invalid property assignment"},
    {451, "Object not a collection"},
};

// Statuses that are not run-time numbers.
constexpr Description kStatusDescriptions[] = {
    {kNotImplemented, "Not implemented"},
    {kNoInterface, "No such interface supported"},
    {kPointer, "Invalid pointer"},
    {kFail, "Unspecified error"},
    {kUnexpected, "Catastrophic failure"},
    {kOutOfMemory, "Not enough storage is available to complete this operation."},
    {kInvalidArg, "The parameter is incorrect."},
    {hresult(0x8007007E), "The specified module could not be found."},
    {hresult(0x8007007F), "The specified procedure could not be found."},
    {kMemberNotFound, "Member not found."},
    {kUnknownName, "Unknown name."},
    {kDispException, "Exception occurred."},
    {kBadParamCount, "Invalid number of parameters."},
    {kTypeMismatchStatus, "Type mismatch."},
    {kClassNotAvailable, "ClassFactory cannot supply requested class"},
    {kNoAggregation, "Class does not support aggregation (or class object is remote)"},
    {kClassNotRegistered, "Class not registered"},
    {kInvalidClassString, "Invalid class string"},
    {kWrongThread,
     "The application called an interface that was marshalled for a different thread."},
};

// Scans the table from the front and gives a pointer into it, or nullptr when the number is
// absent. The array is taken by reference so that its size is deduced and a new row needs no other
// change.
template <std::size_t N>
const std::string_view* lookup(const Description (&table)[N], std::int32_t number) {
  for (const Description& d : table) {
    if (d.number == number) return &d.text;
  }
  return nullptr;
}

// Empty when nothing is waiting to be collected. There is one slot, not a stack: a second failure
// on the same thread replaces the first.
thread_local std::optional<ErrorInfo> threadErrorInfo;

}  // namespace

// Tries the run-time table or the status table, depending on the range of the number, then falls
// back to a text made from the number. 0x800A000D becomes 13 first and so reads "Type mismatch".
std::string describeNumber(std::int32_t number) {
  // A run-time number that arrives in its status form is described as the number.
  number = numberOfStatus(number);
  // Numbers in this range never reach the status table: 1000, which has no row, gets the general
  // text below. Zero and negative values go on to the statuses.
  if (number > 0 && number <= 0xFFFF) {
    if (const std::string_view* text = lookup(kRunTimeDescriptions, number)) {
      return std::string(*text);
    }
    return "Application-defined or object-defined error";
  }
  if (const std::string_view* text = lookup(kStatusDescriptions, number)) return std::string(*text);
  char hex[16];
  // The cast prints the bit pattern of a negative status: one without a row, such as 0x80070005,
  // gives "Automation error 0x80070005". Eight digits and the NUL fit in the buffer.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(number));
  return std::string("Automation error 0x") + hex;
}

AutomationError::AutomationError(std::int32_t number)
    : AutomationError(number, describeNumber(number)) {}

// An empty description is replaced by the standard one, so what() and description() hold the same
// text. The base class is initialized before the members, so it has copied `description` by the
// time `description_` moves from it.
AutomationError::AutomationError(std::int32_t number, std::string description, std::string source)
    : std::runtime_error(description.empty() ? describeNumber(number) : description),
      number_(number),
      description_(description.empty() ? describeNumber(number) : std::move(description)),
      source_(std::move(source)) {}

void setErrorInfo(ErrorInfo info) noexcept { threadErrorInfo = std::move(info); }

void clearErrorInfo() noexcept { threadErrorInfo.reset(); }

std::optional<ErrorInfo> takeErrorInfo() noexcept {
  std::optional<ErrorInfo> taken = std::move(threadErrorInfo);
  // Moving from an optional leaves it engaged, so without this reset the next call would give the
  // old status again with moved-from texts.
  threadErrorInfo.reset();
  return taken;
}

HResult reportError(const AutomationError& error) noexcept {
  ErrorInfo info;
  info.status = error.status();
  // Copying the strings can throw, and an exception leaving this noexcept function would end the
  // process. The status is set beforehand so that it survives a failed copy.
  try {
    info.description = error.description();
    info.source = error.source();
  } catch (...) {
    // Out of memory while copying texts: the status alone still says what failed.
  }
  setErrorInfo(std::move(info));
  return error.status();
}

// Must be called while an exception is being handled, since `throw;` with none active terminates.
// AutomationError and bad_alloc both derive from std::exception, so their handlers have to come
// before the general one.
HResult reportCurrentException() noexcept {
  try {
    throw;
  } catch (const AutomationError& e) {
    return reportError(e);
  } catch (const std::bad_alloc&) {
    return reportError(AutomationError(kOutOfMemory));
  } catch (const std::exception& e) {
    // An empty what() ends up as the standard text for kFail, through the constructor.
    return reportError(AutomationError(kFail, e.what()));
  } catch (...) {
    return reportError(AutomationError(kUnexpected));
  }
}

// Always throws, even for a success status, so callers test first as `check` does.
void raiseStatus(HResult status) {
  // Taking the information empties the slot whether or not it matches, so it cannot be attached to
  // a later failure.
  std::optional<ErrorInfo> info = takeErrorInfo();
  // Information left by an older failure does not belong to this status and is dropped.
  if (info && failed(info->status) && (info->status == status || status == kDispException)) {
    // The number comes from the recorded status, not the argument: kDispException with 0x800A000D
    // recorded raises 13.
    throw AutomationError(numberOfStatus(info->status), std::move(info->description),
                          std::move(info->source));
  }
  throw AutomationError(numberOfStatus(status));
}

}  // namespace asp
