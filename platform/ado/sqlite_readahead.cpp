// The read-ahead file layer. Every call goes to the default layer's file; reads of a main database
// file that follow each other go through a block read ahead.
//
// Why the block is never stale: SQLite reads a database file only inside a read transaction, and
// while one lasts the bytes of every page it reads from the file stay put (in rollback-journal
// mode no other connection may write while it holds its shared lock; in WAL mode a checkpoint
// only copies frames the transaction would read from the WAL itself). A transaction begins and
// ends with a lock call (xLock, xUnlock, or xShmLock in WAL mode), so the block is dropped at
// each of them, and at each write, truncation and file control of this connection.
//
// Whether a database's journal and WAL file exist is asked at the start of every read
// transaction in rollback-journal mode (the hot-journal check, then the check for a WAL another
// connection made). The answer is a stat of a name that is usually missing; it is remembered per
// database with a FileWatch mark of the folder the names are in, and given again while the watch
// shows no event since the mark. Every way the answer can change passes through that folder: the
// name created, removed or renamed, the file written or truncated (an empty file counts as
// missing), the folder or one above it moved or given other rights. Only a write through a hard
// link in another folder would pass unseen, and SQLite makes none. Any event, a lost event queue,
// a fork, or a folder the watch cannot follow sends the question to the default layer as before.
#include "platform/ado/detail/sqlite_readahead.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/com/file_watch.h"

namespace asp::ado {

namespace {

// Larger blocks were slower here: the kernel's copy into a block that no longer fits the first
// level caches costs more than the calls it saves.
constexpr int kMaxBlock = 64 * 1024;
// A read that starts this far past the end of the one before still counts as reading in order
// (a table's leaves are interleaved with its inner pages and with other tables' pages).
constexpr sqlite3_int64 kInOrderGap = 64 * 1024;

sqlite3_vfs* inner = nullptr;  // the default layer, set once before the first open

// One database file's journal and WAL names, and the answers last given for them.
struct WatchedDatabase {
  WatchedDatabase(std::string journalName, std::string walName, std::string folderName)
      : journal(std::move(journalName)), wal(std::move(walName)), folder(std::move(folderName)) {}

  const std::string journal, wal, folder;
  FileWatch watch;
  // Set when the folder cannot be watched: arming again would cost more than the stat it saves.
  std::atomic<bool> unwatchable{false};
  // Each: kNothingRemembered, or the mark the answer was taken under shifted left by two, with
  // the answer in bit 1 and bit 0 set. One word, so that a reader never pairs one answer with
  // another's mark. (Marks alike but for the bits shifted out are over 2^60 drains apart.)
  std::atomic<std::uint64_t> journalExists{0}, walExists{0};
  // The last mark `watch.armFolder` gave, shifted left by one with bit 0 set; 0 before the first.
  std::atomic<std::uint64_t> armed{0};
};
constexpr std::uint64_t kNothingRemembered = 0;

// A database's entry stays for the process; past this many, further databases are asked about
// every time.
constexpr std::size_t kMaxWatchedDatabases = 16;

// Entries are added under addMutex_ and published by `count_`; a published entry never changes
// but for its atomics, so lookups take no lock.
class WatchedDatabases {
 public:
  // Requires: `database` is a main database's name as xOpen gets it.
  void add(sqlite3_filename database) {
    const char* journal = sqlite3_filename_journal(database);
    const char* wal = sqlite3_filename_wal(database);
    if (!journal || !wal) return;
    const std::string_view journalName(journal);
    const std::size_t slash = journalName.rfind('/');
    // Both names sit beside the database, and only the folder's watch can tell about them.
    if (slash == std::string_view::npos ||
        std::string_view(wal).substr(0, slash + 1) != journalName.substr(0, slash + 1)) {
      return;
    }
    std::lock_guard lock(addMutex_);
    const std::size_t count = count_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
      if (entries_[i]->journal == journalName) return;
    }
    if (count == entries_.size()) return;
    entries_[count] = std::make_unique<WatchedDatabase>(
        std::string(journalName), std::string(wal),
        std::string(journalName.substr(0, std::max<std::size_t>(slash, 1))));
    count_.store(count + 1, std::memory_order_release);
  }

  struct Found {
    WatchedDatabase* entry = nullptr;  // nullptr: not a watched database's journal or WAL name
    std::atomic<std::uint64_t>* exists = nullptr;
  };
  Found find(std::string_view name) const {
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      WatchedDatabase& e = *entries_[i];
      if (e.journal == name) return {&e, &e.journalExists};
      if (e.wal == name) return {&e, &e.walExists};
    }
    return {};
  }

 private:
  std::mutex addMutex_;
  std::atomic<std::size_t> count_{0};
  std::array<std::unique_ptr<WatchedDatabase>, kMaxWatchedDatabases> entries_;
};

// Never destroyed: a session on another thread may still open a database while the process
// exits.
WatchedDatabases& watchedDatabases() {
  static WatchedDatabases* const databases = new WatchedDatabases;
  return *databases;
}

// Whether `name` exists, as the default layer answers SQLITE_ACCESS_EXISTS, from the remembered
// answer while the folder's watch shows nothing happened since it was taken.
int existsRemembered(WatchedDatabase& entry, std::atomic<std::uint64_t>& remembered,
                     const char* name, int* out) {
  if (entry.unwatchable.load(std::memory_order_relaxed)) {
    return inner->xAccess(inner, name, SQLITE_ACCESS_EXISTS, out);
  }
  const std::optional<FileWatch::Mark> now = entry.watch.now();
  if (now) {
    const std::uint64_t state = remembered.load(std::memory_order_acquire);
    if (state != kNothingRemembered && (*now << 2) == (state & ~std::uint64_t{3})) {
      *out = (state & 2) != 0 ? 1 : 0;
      return SQLITE_OK;
    }
  }
  // The mark is taken before the look, so that a change racing with the look comes after it.
  // When the folder was armed since the last event (for the other name, or by another thread),
  // that mark serves: its watches were all in place before `armed` said so.
  std::optional<FileWatch::Mark> mark;
  if (now && entry.armed.load(std::memory_order_acquire) == ((*now << 1) | 1)) {
    mark = now;
  } else {
    mark = entry.watch.armFolder(entry.folder);
    if (!mark) {
      entry.unwatchable.store(true, std::memory_order_relaxed);
    } else {
      entry.armed.store((*mark << 1) | 1, std::memory_order_release);
    }
  }
  const int rc = inner->xAccess(inner, name, SQLITE_ACCESS_EXISTS, out);
  if (mark && rc == SQLITE_OK) {
    remembered.store((*mark << 2) | (*out != 0 ? 2 : 0) | 1, std::memory_order_release);
  }
  return rc;
}

struct ReadaheadFile {
  sqlite3_file base;  // what SQLite sees; its pMethods points at `methods`
  sqlite3_io_methods methods;
  sqlite3_file* real;  // the default layer's file, in the bytes right after this struct
  bool readsAhead;     // a main database file
  char* block;         // kMaxBlock bytes, allocated on first use
  sqlite3_int64 blockStart;
  int blockLength;  // 0: nothing held
  int window;       // the next block's length; 0 while reads do not follow each other
  sqlite3_int64 lastEnd;
  sqlite3_int64 size;  // the file's size as of the first block of this transaction, -1 unknown
};
// The default layer's file follows in the same allocation, which SQLite aligns to 8 bytes.
static_assert(sizeof(ReadaheadFile) % 8 == 0);

ReadaheadFile* of(sqlite3_file* file) { return reinterpret_cast<ReadaheadFile*>(file); }
sqlite3_file* realOf(sqlite3_file* file) { return of(file)->real; }

void forget(ReadaheadFile* f) {
  f->blockLength = 0;
  f->window = 0;
  f->lastEnd = -1;
  f->size = -1;
}

int doClose(sqlite3_file* file) {
  ReadaheadFile* f = of(file);
  const int rc = f->real->pMethods->xClose(f->real);
  sqlite3_free(f->block);
  f->block = nullptr;
  return rc;
}

int directRead(ReadaheadFile* f, void* out, int amount, sqlite3_int64 offset) {
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int doRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  ReadaheadFile* f = of(file);
  if (!f->readsAhead || amount <= 0 || amount > kMaxBlock / 2) {
    return directRead(f, out, amount, offset);
  }
  if (f->blockLength > 0 && offset >= f->blockStart &&
      offset + amount <= f->blockStart + f->blockLength) {
    std::memcpy(out, f->block + (offset - f->blockStart), static_cast<std::size_t>(amount));
    f->lastEnd = offset + amount;
    return SQLITE_OK;
  }
  const bool inOrder =
      f->lastEnd >= 0 && offset >= f->lastEnd && offset - f->lastEnd <= kInOrderGap;
  f->lastEnd = offset + amount;
  if (!inOrder) {
    f->window = 0;
    return directRead(f, out, amount, offset);
  }
  f->window = std::min(kMaxBlock, std::max(f->window * 2, amount * 4));
  if (f->size < 0 && f->real->pMethods->xFileSize(f->real, &f->size) != SQLITE_OK) {
    f->size = -1;
    return directRead(f, out, amount, offset);
  }
  const sqlite3_int64 length = std::min<sqlite3_int64>(f->window, f->size - offset);
  if (length <= amount) return directRead(f, out, amount, offset);
  if (!f->block) {
    f->block = static_cast<char*>(sqlite3_malloc(kMaxBlock));
    if (!f->block) return directRead(f, out, amount, offset);
  }
  f->blockLength = 0;
  if (directRead(f, f->block, static_cast<int>(length), offset) != SQLITE_OK) {
    // A fault or a short read in the block: the read asked for says what it is.
    f->window = 0;
    return directRead(f, out, amount, offset);
  }
  f->blockStart = offset;
  f->blockLength = static_cast<int>(length);
  std::memcpy(out, f->block, static_cast<std::size_t>(amount));
  return SQLITE_OK;
}

int doWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  forget(of(file));
  return realOf(file)->pMethods->xWrite(realOf(file), data, amount, offset);
}
int doTruncate(sqlite3_file* file, sqlite3_int64 size) {
  forget(of(file));
  return realOf(file)->pMethods->xTruncate(realOf(file), size);
}
int doSync(sqlite3_file* file, int flags) {
  return realOf(file)->pMethods->xSync(realOf(file), flags);
}
int doFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}
int doLock(sqlite3_file* file, int level) {
  forget(of(file));
  return realOf(file)->pMethods->xLock(realOf(file), level);
}
int doUnlock(sqlite3_file* file, int level) {
  forget(of(file));
  return realOf(file)->pMethods->xUnlock(realOf(file), level);
}
int doCheckReservedLock(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}
int doFileControl(sqlite3_file* file, int op, void* arg) {
  forget(of(file));
  return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}
int doSectorSize(sqlite3_file* file) { return realOf(file)->pMethods->xSectorSize(realOf(file)); }
int doDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}
int doShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, out);
}
int doShmLock(sqlite3_file* file, int offset, int n, int flags) {
  forget(of(file));
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void doShmBarrier(sqlite3_file* file) { realOf(file)->pMethods->xShmBarrier(realOf(file)); }
int doShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}
int doFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return realOf(file)->pMethods->xFetch(realOf(file), offset, amount, out);
}
int doUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return realOf(file)->pMethods->xUnfetch(realOf(file), offset, page);
}

// This file's table: the same version and the same optional members as the default layer's own,
// so SQLite sees what that file can do (shared memory for WAL, memory-mapped pages).
sqlite3_io_methods methodsLike(const sqlite3_io_methods& real) {
  sqlite3_io_methods m{};
  m.iVersion = std::min(real.iVersion, 3);
  m.xClose = doClose;
  m.xRead = doRead;
  m.xWrite = doWrite;
  m.xTruncate = doTruncate;
  m.xSync = doSync;
  m.xFileSize = doFileSize;
  m.xLock = doLock;
  m.xUnlock = doUnlock;
  m.xCheckReservedLock = doCheckReservedLock;
  m.xFileControl = doFileControl;
  m.xSectorSize = doSectorSize;
  m.xDeviceCharacteristics = doDeviceCharacteristics;
  if (m.iVersion >= 2) {
    m.xShmMap = real.xShmMap ? doShmMap : nullptr;
    m.xShmLock = real.xShmLock ? doShmLock : nullptr;
    m.xShmBarrier = real.xShmBarrier ? doShmBarrier : nullptr;
    m.xShmUnmap = real.xShmUnmap ? doShmUnmap : nullptr;
  }
  if (m.iVersion >= 3) {
    m.xFetch = real.xFetch ? doFetch : nullptr;
    m.xUnfetch = real.xUnfetch ? doUnfetch : nullptr;
  }
  return m;
}

int doOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  ReadaheadFile* f = of(file);
  std::memset(f, 0, sizeof(ReadaheadFile));
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  const int rc = inner->xOpen(inner, name, f->real, flags, outFlags);
  if (!f->real->pMethods) {
    file->pMethods = nullptr;  // nothing was opened, so nothing is closed
    return rc;
  }
  f->methods = methodsLike(*f->real->pMethods);
  f->readsAhead = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (f->readsAhead && name && rc == SQLITE_OK) watchedDatabases().add(name);
  forget(f);
  file->pMethods = &f->methods;  // even on failure: SQLite then calls xClose, which closes `real`
  return rc;
}

int doDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return inner->xDelete(inner, name, syncDir);
}
int doAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (flags == SQLITE_ACCESS_EXISTS && name) {
    const WatchedDatabases::Found found = watchedDatabases().find(name);
    if (found.entry) return existsRemembered(*found.entry, *found.exists, name, out);
  }
  return inner->xAccess(inner, name, flags, out);
}
int doFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return inner->xFullPathname(inner, name, size, out);
}
void* doDlOpen(sqlite3_vfs*, const char* name) { return inner->xDlOpen(inner, name); }
void doDlError(sqlite3_vfs*, int size, char* out) { inner->xDlError(inner, size, out); }
void (*doDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return inner->xDlSym(inner, handle, symbol);
}
void doDlClose(sqlite3_vfs*, void* handle) { inner->xDlClose(inner, handle); }
int doRandomness(sqlite3_vfs*, int size, char* out) { return inner->xRandomness(inner, size, out); }
int doSleep(sqlite3_vfs*, int microseconds) { return inner->xSleep(inner, microseconds); }
int doCurrentTime(sqlite3_vfs*, double* out) { return inner->xCurrentTime(inner, out); }
int doGetLastError(sqlite3_vfs*, int size, char* out) {
  return inner->xGetLastError ? inner->xGetLastError(inner, size, out) : 0;
}
int doCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return inner->xCurrentTimeInt64(inner, out);
}
int doSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return inner->xSetSystemCall(inner, name, call);
}
sqlite3_syscall_ptr doGetSystemCall(sqlite3_vfs*, const char* name) {
  return inner->xGetSystemCall(inner, name);
}
const char* doNextSystemCall(sqlite3_vfs*, const char* name) {
  return inner->xNextSystemCall(inner, name);
}

sqlite3_vfs layer{};

bool registerLayer() {
  inner = sqlite3_vfs_find(nullptr);
  if (!inner) return false;
  layer.iVersion = std::min(inner->iVersion, 3);
  layer.szOsFile = static_cast<int>(sizeof(ReadaheadFile)) + inner->szOsFile;
  layer.mxPathname = inner->mxPathname;
  layer.zName = "aspservice-readahead";
  layer.xOpen = doOpen;
  layer.xDelete = doDelete;
  layer.xAccess = doAccess;
  layer.xFullPathname = doFullPathname;
  layer.xDlOpen = inner->xDlOpen ? doDlOpen : nullptr;
  layer.xDlError = inner->xDlError ? doDlError : nullptr;
  layer.xDlSym = inner->xDlSym ? doDlSym : nullptr;
  layer.xDlClose = inner->xDlClose ? doDlClose : nullptr;
  layer.xRandomness = doRandomness;
  layer.xSleep = doSleep;
  layer.xCurrentTime = doCurrentTime;
  layer.xGetLastError = doGetLastError;
  if (layer.iVersion >= 2)
    layer.xCurrentTimeInt64 = inner->xCurrentTimeInt64 ? doCurrentTimeInt64 : nullptr;
  if (layer.iVersion >= 3) {
    layer.xSetSystemCall = inner->xSetSystemCall ? doSetSystemCall : nullptr;
    layer.xGetSystemCall = inner->xGetSystemCall ? doGetSystemCall : nullptr;
    layer.xNextSystemCall = inner->xNextSystemCall ? doNextSystemCall : nullptr;
  }
  return sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
}

}  // namespace

const char* readaheadFileLayer() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = registerLayer(); });
  return registered ? layer.zName : nullptr;
}

}  // namespace asp::ado
