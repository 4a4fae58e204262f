/*
 * Lets pages open text files and ask whether files and folders exist, through a table that ties
 * each callable name to a function here. Such a function turns its variants into plain values,
 * makes the system call and puts the answer into a variant; an opened file goes out as a stream
 * object that owns the descriptor. Failures become automation errors through one pair of functions
 * that map an errno to a run-time number and add the path. Nothing is kept between calls, so the
 * order of calls does not matter.
 */
#include "platform/scripting/file_system_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/scripting/detail/file_errors.h"
#include "platform/scripting/text_stream.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"
#include "src/com/class_table.h"

namespace asp::scripting {

namespace {

// What a caller passes in place of a skipped optional argument.
constexpr std::int32_t kParamNotFound = hresult(0x80020004);

// The views point at string literals, so they stay valid after the return. A number without a case
// gets the text of 75, while fileError still reports the number it was given.
std::string_view standardText(std::int32_t number) {
  switch (number) {
    case errors::kInvalidProcedureCall:
      return "Invalid procedure call or argument";
    case errors::kFileNotFound:
      return "File not found";
    case fileErrors::kBadFileMode:
      return "Bad file mode";
    case fileErrors::kDeviceIo:
      return "Device I/O error";
    case fileErrors::kDiskFull:
      return "Disk full";
    case fileErrors::kInputPastEnd:
      return "Input past end of file";
    case errors::kPermissionDenied:
      return "Permission denied";
    case errors::kPathNotFound:
      return "Path not found";
    default:
      return "Path/File access error";
  }
}

// False also when stat itself fails, as for a missing path or one behind a folder that may not be
// searched. Symbolic links are followed.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder part of `path`: "." for a bare file name, "/" for a file at the root.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Without `create` a missing file makes open fail with ENOENT in every mode. With it, even Reading
// makes an empty file. O_APPEND makes the kernel move to the end of the file at each write, which
// the streams rely on to keep entries whole.
int openFlags(IoMode mode, bool create) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case IoMode::Reading:
      flags |= O_RDONLY;
      break;
    case IoMode::Writing:
      flags |= O_WRONLY | O_TRUNC;
      break;
    case IoMode::Appending:
      flags |= O_WRONLY | O_APPEND;
      break;
  }
  if (create) flags |= O_CREAT;
  return flags;
}

// The cast is valid because only the three values of IoMode reach it; 4, say, raises error 5 with
// "IOMode 4" in its text.
IoMode ioModeOf(const Variant& value) {
  const std::int16_t mode = toInteger(value);
  switch (mode) {
    case 1:
    case 2:
    case 8:
      return static_cast<IoMode>(mode);
    default:
      throw AutomationError(errors::kInvalidProcedureCall,
                            "Invalid procedure call or argument: IOMode " + std::to_string(mode),
                            std::string(kErrorSource));
  }
}

// Only checks the value: nothing is returned, and the stream is opened the same way for 0, -1 and
// -2.
void checkFormat(const Variant& value) {
  const std::int16_t format = toInteger(value);
  if (format != 0 && format != -1 && format != -2) {
    throw AutomationError(errors::kInvalidProcedureCall,
                          "Invalid procedure call or argument: Format " + std::to_string(format),
                          std::string(kErrorSource));
  }
}

ComPtr<Dispatch> openTextFile(const std::string& path, IoMode mode, bool create) {
  const int fd = ::open(path.c_str(), openFlags(mode, create), 0644);
  if (fd < 0) {
    // Saved at once, because the stat inside isFolder may overwrite errno before it is turned into
    // an error.
    const int err = errno;
    // ENOENT does not say which part of the path is missing, so the folder is looked at
    // separately. For /srv/logs/a.txt, a missing /srv/logs gives 76; if the folder is there and
    // only a.txt is missing, the error is 53.
    if ((err == ENOENT || err == ENOTDIR) && !isFolder(folderOf(path))) {
      throw fileError(errors::kPathNotFound, path);
    }
    throw fileErrorOfErrno(err, path);
  }
  // Reading a folder opens without complaint; refuse it here rather than at the first read.
  struct stat st {};
  // Opening a folder for writing already fails with EISDIR, which maps to 70 as well, so a folder
  // gives the same error in every mode.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw fileError(errors::kPermissionDenied, path);
  }
  return ComPtr<Dispatch>(makeObject<TextStream>(fd, mode, path));
}

// The arguments are all converted and checked before the file is opened. Writing truncates on
// open, so a bad Format must raise while the old content is still there.
void invokeOpenTextFile(Dispatch&, Args args, Variant& result) {
  const std::string path = normalisePath(textOf(*args[0]).utf8());
  const IoMode mode = hasArgument(args, 1) ? ioModeOf(*args[1]) : IoMode::Reading;
  const bool create = hasArgument(args, 2) && toBoolean(*args[2]);
  if (hasArgument(args, 3)) checkFormat(*args[3]);
  result = Variant::object(openTextFile(path, mode, create));
}

void invokeFileExists(Dispatch&, Args args, Variant& result) {
  const std::string path = normalisePath(textOf(*args[0]).utf8());
  struct stat st {};
  // Anything that is not a folder counts as a file, a device or a pipe included. A dangling link
  // gives False, since stat follows it.
  result = Variant::boolean(::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
}

void invokeFolderExists(Dispatch&, Args args, Variant& result) {
  result = Variant::boolean(isFolder(normalisePath(textOf(*args[0]).utf8())));
}

// The order here is the order of the indexes invokeOpenTextFile reads: 0 is the path, 3 the
// format. Moving a row means changing that function too.
constexpr ParamInfo kOpenTextFileParams[] = {
    {"FileName", Kind::String, kParamIn},
    {"IOMode", Kind::Integer, kParamIn | kParamOptional},
    {"Create", Kind::Boolean, kParamIn | kParamOptional},
    {"Format", Kind::Integer, kParamIn | kParamOptional},
};
constexpr ParamInfo kPathParams[] = {{"FileSpec", Kind::String, kParamIn}};

// A member can be called by a page only through a row here, which joins its name, its parameters,
// the kind of its result and the function that runs it.
constexpr MemberInfo kMembers[] = {
    {"OpenTextFile", 0x44c, InvokeKind::Method, kOpenTextFileParams, Kind::Object, 1,
     invokeOpenTextFile},
    {"FileExists", 0x3f2, InvokeKind::Method, kPathParams, Kind::Boolean, 1, invokeFileExists},
    {"FolderExists", 0x3f3, InvokeKind::Method, kPathParams, Kind::Boolean, 1, invokeFolderExists},
};

}  // namespace

AutomationError fileError(std::int32_t number, std::string_view path) {
  std::string description(standardText(number));
  description += ": ";
  description += path;
  return AutomationError(number, std::move(description), std::string(kErrorSource));
}

// Several causes share one number: a read-only file system, missing rights and a program file in
// use all give 70, and an exceeded quota gives 61 like a full disk.
AutomationError fileErrorOfErrno(int err, std::string_view path) {
  switch (err) {
    case ENOENT:
      return fileError(errors::kFileNotFound, path);
    case ENOTDIR:
    case ELOOP:
      return fileError(errors::kPathNotFound, path);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return fileError(errors::kPermissionDenied, path);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return fileError(fileErrors::kDiskFull, path);
    case EIO:
      return fileError(fileErrors::kDeviceIo, path);
    default: {
      AutomationError plain = fileError(fileErrors::kPathFileAccess, path);
      // Number 75 covers many causes, so the system's own text is added: "Path/File access error:
      // /srv/a.txt (Too many open files)".
      return AutomationError(plain.number(), plain.description() + " (" + std::strerror(err) + ")",
                             plain.source());
    }
  }
}

// Only the one marker code counts as skipped. A variant holding another error code counts as given
// and goes on to the conversion of its argument.
bool hasArgument(Args args, std::size_t index) noexcept {
  if (index >= args.size() || args[index] == nullptr) return false;
  const Variant& v = *args[index];
  return !(v.kind() == Kind::Error && v.asError() == kParamNotFound);
}

std::string normalisePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Built on the first call, once even when several threads arrive together, and kept until the
// process ends, so the reference stays good.
const TypeInfo& FileSystemObject::typeInfo() {
  static const TypeInfo info{
      .className = "FileSystemObject",
      .interfaceName = "IFileSystem",
      .iid = kIidFileSystemObject,
      .flags = kTypeDual | kTypeOleAutomation,
      .members = kMembers,
  };
  return info;
}

// Two results are kept apart: `made` tells whether the guarded code ran through, `status` what
// QueryInterface answered. The second counts only when the first is no failure.
HResult FileSystemObject::create(const Guid& iid, void** out) noexcept {
  HResult status = kOk;
  const HResult made =
      guarded([&] { status = makeObject<FileSystemObject>()->QueryInterface(iid, out); });
  return failed(made) ? made : status;
}

void registerClasses() {
  ClassTable::instance().add(kClsidFileSystemObject, std::string(kProgIdFileSystemObject),
                             ComPtr<ClassFactory>(new SimpleClassFactory<FileSystemObject>()));
}

}  // namespace asp::scripting
