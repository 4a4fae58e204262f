/*
 * Drives the scripting file-system object through late-bound calls by name, the way a page reaches
 * it, and checks the results against the real disk. Most tests walk a table of cases: a throw-away
 * folder is set up, OpenTextFile is called inside errorOf, and then both the error raised and the
 * state of the files afterwards are compared. Checking the files as well as the error shows that a
 * refused open changed nothing. The fixture's newFileSystemObject registers the classes before it
 * creates the object, so the tests can run alone or in any order.
 */
#include "platform/scripting/file_system_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/automation/operations.h"
#include "tests/scripting/scripting_fixture.h"

namespace asp::scripting::test {
namespace {

TEST(FileSystemObjectTest, IsCreatedByProgIdInAnyCaseAndByClassId) {
  registerClasses();
  for (std::string_view name : {std::string_view("Scripting.FileSystemObject"),
                                std::string_view("scripting.filesystemobject")}) {
    SCOPED_TRACE(name);
    ComPtr<Dispatch> fso = createInstanceAs<Dispatch>(name, kIidDispatch);
    ASSERT_TRUE(fso);
    EXPECT_EQ(typeNameOf(Variant::object(fso)).utf8(), "FileSystemObject");
  }
  ComPtr<Dispatch> byClsid =
      createInstanceAs<Dispatch>(kClsidFileSystemObject.toString(), kIidDispatch);
  EXPECT_TRUE(byClsid);
}

TEST(FileSystemObjectTest, OpenTextFileGivesATextStream) {
  TempFolder folder;
  // Mode 2 needs the create argument here because the folder is fresh and a.txt does not exist
  // yet.
  const Variant stream =
      call(newFileSystemObject(), "OpenTextFile",
           {text((folder / "a.txt").string()), Variant::integer(2), Variant::boolean(true)});
  EXPECT_EQ(typeNameOf(stream).utf8(), "TextStream");
}

// Each mode with and without `create`, on a file that holds "old\n" or does not exist. A stream
// that opens is given "new" as one line and closed; a reading stream is read to the end.
TEST(FileSystemObjectTest, ModesWithAndWithoutCreate) {
  struct Case {
    const char* name;
    int mode;  // 0: the argument left out
    bool create;
    bool exists;
    int error;          // 0 when the open succeeds
    const char* read;   // what a reading stream gives
    const char* after;  // the file afterwards; nullptr: does not exist
  };
  static const Case kCases[] = {
      {"default mode reads", 0, false, true, 0, "old\n", "old\n"},
      {"read", 1, false, true, 0, "old\n", "old\n"},
      {"read missing", 1, false, false, errors::kFileNotFound, nullptr, nullptr},
      {"read missing, create", 1, true, false, 0, "", ""},
      {"read, create", 1, true, true, 0, "old\n", "old\n"},
      {"write truncates", 2, false, true, 0, nullptr, "new\n"},
      {"write missing", 2, false, false, errors::kFileNotFound, nullptr, nullptr},
      {"write missing, create", 2, true, false, 0, nullptr, "new\n"},
      {"write, create", 2, true, true, 0, nullptr, "new\n"},
      {"append", 8, false, true, 0, nullptr, "old\nnew\n"},
      {"append missing", 8, false, false, errors::kFileNotFound, nullptr, nullptr},
      {"append missing, create", 8, true, false, 0, nullptr, "new\n"},
      {"append, create", 8, true, true, 0, nullptr, "old\nnew\n"},
  };
  // One object serves all the cases, so an open that failed must not spoil the ones after it.
  const Variant fso = newFileSystemObject();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a file made by one case from turning a later "missing" case
    // into an existing one.
    TempFolder folder;
    const std::string path = folder / "file.txt";
    if (c.exists) writeFile(path, "old\n");
    std::vector<Variant> args{text(path)};
    // Mode 0 leaves out both optional arguments, so the case's create value is not passed at all.
    if (c.mode != 0) {
      args.push_back(Variant::integer(static_cast<std::int16_t>(c.mode)));
      args.push_back(Variant::boolean(c.create));
    }
    Variant stream;
    const auto error = errorOf([&] { stream = call(fso, "OpenTextFile", args); });
    if (c.error != 0) {
      // This must be an ASSERT: the next lines dereference the optional, which is undefined when
      // no error was raised.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->number(), c.error);
      EXPECT_NE(error->description().find(path), std::string::npos) << error->description();
    } else {
      ASSERT_FALSE(error) << error->description();
      // The test is on the pointer, not the text. "read missing, create" has "" here, so it still
      // calls ReadAll and expects an empty result; only nullptr selects the writing branch.
      if (c.read) {
        EXPECT_EQ(textOf(call(stream, "ReadAll")).utf8(), c.read);
      } else {
        call(stream, "WriteLine", {text("new")});
      }
      // Closing comes before the file is read back, so the comparison does not depend on when the
      // stream flushes.
      call(stream, "Close");
    }
    if (c.after) {
      EXPECT_EQ(readFile(path), c.after);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(FileSystemObjectTest, CreatedFilesAre0644LessTheUmask) {
  TempFolder folder;
  const std::string path = folder / "log.txt";
  // The mask can only be read by setting another one, so it is put back at once; it belongs to the
  // whole process and would otherwise affect files made later.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  call(newFileSystemObject(), "OpenTextFile",
       {text(path), Variant::integer(8), Variant::boolean(true)});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The & 0777 drops the file-type bits of st_mode. With a umask of 022 the expected mode is 0644,
  // with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(FileSystemObjectTest, BackslashesAreSeparators) {
  TempFolder folder;
  fs::create_directory(folder.path() / "logs");
  static const char* const kSuffixes[] = {"\\logs\\a.txt", "/logs\\b.txt", "\\logs/c.txt"};
  const Variant fso = newFileSystemObject();
  for (const char* suffix : kSuffixes) {
    SCOPED_TRACE(suffix);
    // Joined as strings, since the path operator would take "/logs\b.txt" as absolute and discard
    // the temporary folder.
    const std::string path = folder.path().string() + suffix;
    Variant stream =
        call(fso, "OpenTextFile", {text(path), Variant::integer(8), Variant::boolean(true)});
    call(stream, "WriteLine", {text("x")});
    // The stream is let go without a Close, so the read below also requires the written line to
    // reach the file without one.
    stream.clear();
    // readFile uses the standard library, for which a backslash is an ordinary character in a
    // POSIX file name, so it needs the normalised path.
    EXPECT_EQ(readFile(normalisePath(path)), "x\n");
    EXPECT_TRUE(call(fso, "FileExists", {text(path)}).asBoolean());
  }
  EXPECT_TRUE(call(fso, "FolderExists", {text(folder.path().string() + "\\logs")}).asBoolean());
}

TEST(FileSystemObjectTest, PathsThatCannotBeOpenedNameThePath) {
  struct Case {
    const char* name;
    const char* relative;  // under the temporary folder
    int mode;
    bool create;
    int error;
  };
  // A missing last component gives kFileNotFound, a missing or unusable folder before it
  // kPathNotFound, whatever the mode. Create does not help there, as it covers the file and not
  // its parents.
  static const Case kCases[] = {
      {"missing folder, append", "missing/log.txt", 8, true, errors::kPathNotFound},
      {"missing folder, write", "missing/log.txt", 2, true, errors::kPathNotFound},
      {"missing folder, read", "missing/log.txt", 1, false, errors::kPathNotFound},
      {"missing folders, backslashes", "missing\\deeper\\log.txt", 8, true, errors::kPathNotFound},
      {"a file as folder", "plain.txt/log.txt", 8, true, errors::kPathNotFound},
      {"missing file, read", "absent.txt", 1, false, errors::kFileNotFound},
      {"a folder, read", "sub", 1, false, errors::kPermissionDenied},
      {"a folder, append", "sub", 8, true, errors::kPermissionDenied},
  };
  const Variant fso = newFileSystemObject();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    writeFile(folder / "plain.txt", "plain\n");
    fs::create_directory(folder.path() / "sub");
    const std::string path = folder.path().string() + "/" + c.relative;
    const auto error = errorOf([&] {
      call(fso, "OpenTextFile",
           {text(path), Variant::integer(static_cast<std::int16_t>(c.mode)),
            Variant::boolean(c.create)});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), c.error);
    // The message carries the normalised path, which matters for the case written with
    // backslashes.
    EXPECT_NE(error->description().find(normalisePath(path)), std::string::npos)
        << error->description();
    EXPECT_FALSE(fs::exists(folder.path() / "missing")) << "the open made a folder";
    EXPECT_EQ(readFile(folder / "plain.txt"), "plain\n");
  }
}

TEST(FileSystemObjectTest, MissingRightsArePermissionDenied) {
  if (runningAsRoot()) GTEST_SKIP() << "running as root: permissions do not bind the superuser";
  TempFolder folder;
  fs::create_directory(folder.path() / "locked");
  writeFile(folder / "readonly.txt", "keep\n");
  fs::permissions(folder / "readonly.txt", fs::perms::owner_read);
  // Read and execute without write lets the folder be searched but not added to. The execute bit
  // also lets the closing check look for log.txt inside it.
  fs::permissions(folder.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    const char* relative;
    int mode;
  };
  static const Case kCases[] = {
      {"new file in a read-only folder", "locked/log.txt", 8},
      {"read-only file, append", "readonly.txt", 8},
      {"read-only file, write", "readonly.txt", 2},
  };
  const Variant fso = newFileSystemObject();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / c.relative;
    const auto error = errorOf([&] {
      call(fso, "OpenTextFile",
           {text(path), Variant::integer(static_cast<std::int16_t>(c.mode)),
            Variant::boolean(true)});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), errors::kPermissionDenied);
    EXPECT_NE(error->description().find(path), std::string::npos) << error->description();
  }
  EXPECT_EQ(readFile(folder / "readonly.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(folder.path() / "locked" / "log.txt"));
}

TEST(FileSystemObjectTest, ModesAndFormatsOutsideTheirSetsAreInvalidCalls) {
  TempFolder folder;
  const std::string path = folder / "file.txt";
  writeFile(path, "old\n");
  struct Case {
    std::int16_t mode;
    std::int16_t format;
    int error;
  };
  // Mode 0 is passed explicitly here and is refused, unlike an omitted mode, which reads. Formats
  // 0, -1 and -2 are accepted and 1 is not.
  static const Case kCases[] = {
      {1, 0, 0},
      {1, -1, 0},
      {1, -2, 0},
      {8, -2, 0},
      {0, 0, errors::kInvalidProcedureCall},
      {3, 0, errors::kInvalidProcedureCall},
      {4, 0, errors::kInvalidProcedureCall},
      {1, 1, errors::kInvalidProcedureCall},
  };
  const Variant fso = newFileSystemObject();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " format " << c.format);
    const auto error = errorOf([&] {
      call(fso, "OpenTextFile",
           {text(path), Variant::integer(c.mode), Variant::boolean(false),
            Variant::integer(c.format)});
    });
    EXPECT_EQ(error ? error->number() : 0, c.error);
  }
  // The one append case that opens writes nothing, so the content must be unchanged after all the
  // cases.
  EXPECT_EQ(readFile(path), "old\n");
}

TEST(FileSystemObjectTest, FileAndFolderExistence) {
  TempFolder folder;
  writeFile(folder / "plain.txt", "x");
  fs::create_directory(folder.path() / "sub");
  struct Case {
    const char* relative;
    bool file;
    bool folder;
  };
  static const Case kCases[] = {
      {"plain.txt", true, false},
      {"sub", false, true},
      {"absent", false, false},
      {"sub\\..\\plain.txt", true, false},
  };
  const Variant fso = newFileSystemObject();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.relative);
    // The backslashes in "sub\..\plain.txt" pass through this join untouched, leaving the object
    // to resolve them.
    const Variant path = text((folder / c.relative).string());
    // The odd casing of the two member names is deliberate: names are looked up without regard to
    // case.
    EXPECT_EQ(call(fso, "fileexists", {path}).asBoolean(), c.file);
    EXPECT_EQ(call(fso, "FOLDEREXISTS", {path}).asBoolean(), c.folder);
  }
}

// A descriptor that outlived an exec would keep the log open in every program a page starts.
TEST(FileSystemObjectTest, StreamsDoNotLeakIntoStartedPrograms) {
  TempFolder folder;
  const std::string path = folder / "log.txt";
  // The stream must stay in a variable: its descriptor has to be open while the folder of
  // descriptors is scanned.
  const Variant stream = call(newFileSystemObject(), "OpenTextFile",
                              {text(path), Variant::integer(8), Variant::boolean(true)});
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read gives an empty path, which does not match, so such an entry is
    // skipped instead of throwing.
    if (fs::read_symlink(entry.path(), ec) != fs::path(path)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // With O_APPEND the kernel moves to the end of the file for each write, so several writers to
    // one log do not overwrite each other.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_APPEND, 0);
    ++found;
  }
  // Without this count the test would pass when no descriptor matched, since the checks in the
  // loop would not run.
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace asp::scripting::test
