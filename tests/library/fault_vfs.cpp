/*
 * Passes SQLite's file calls on to the default VFS through a gate that can refuse them. A counted
 * call takes the lock on the one global state, is checked against the armed fault, and, if it is a
 * write or truncate, leaves a record; the lock is released before the real call. A sync drops the
 * file's record instead of reaching the disk, and PowerLoss replays the remaining records onto the
 * real files. A power test runs in the order Register, Reset, arm, work, close, PowerLoss, Reset,
 * because Reset throws the records away.
 */
#include "tests/library/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace faultvfs {

namespace {

// A write (or, truncate set, a truncate to offset) made since the file's
// last sync.
struct Change {
  bool truncate = false;
  int64_t offset = 0;
  std::string bytes;
};

// What a file held at its last sync and what was done to it since.
struct History {
  // Empty for a file that did not exist at its first recorded change.
  std::string synced;
  std::vector<Change> changes;
};

struct State {
  std::mutex mutex;
  // Set once in Register, before the VFS is registered, so the forwarding calls read it without
  // the lock.
  sqlite3_vfs* base = nullptr;
  int64_t ioCalls = 0;
  // Compared with ioCalls; 0 or less arms no fault.
  int64_t failAt = 0;
  bool persistent = false;
  bool hit = false;
  int64_t writes = 0;
  // Holds the value of writes, which counts the writes to all files, not just to the WAL.
  int64_t walSyncWrite = 0;
  int64_t powerAt = 0;
  bool powerFailed = false;
  std::map<std::string, History> histories;  // by path, for the files changed since their last sync
};

State& S() {
  static State state;
  return state;
}

// Counts an I/O call (the lock held); true when it is to fail.
bool CountedFails(State& s) {
  ++s.ioCalls;
  // With failAt 3, calls 1 and 2 pass and call 3 fails; call 4 passes for a single fault and fails
  // for a persistent one.
  if (s.failAt <= 0 || s.ioCalls < s.failAt || (s.ioCalls > s.failAt && !s.persistent)) return false;
  s.hit = true;
  return true;
}

// A file that cannot be opened reads as empty, which gives a new file its empty synced content.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records a change of the file at path before it is made (the lock held);
// the first one since a sync keeps the synced content.
void Record(State& s, const char* path, Change change) {
  if (path == nullptr) return;  // a temporary file, gone after a power loss anyway
  auto [it, fresh] = s.histories.try_emplace(path);
  // Must run before the change reaches the real file, or the new bytes would be taken for synced
  // ones. Later changes find the entry and leave this content alone.
  if (fresh) it->second.synced = ReadWhole(path);
  it->second.changes.push_back(std::move(change));
}

// The wrapper of an open file: the real file of the default VFS follows it.
struct File {
  // Must stay the first member: SQLite holds a pointer to it, and each call casts that pointer
  // back to File.
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // valid until xClose; null for a temporary file
  bool wal;
};
// Rounded up to a multiple of 8 so that the real file behind it is aligned: 28 would become 32,
// and 32 stays 32.
constexpr size_t kFileHeader = (sizeof(File) + 7) & ~size_t(7);

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }

int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  {
    // Reads do not look at powerFailed, so they still work after the power has failed.
    std::lock_guard<std::mutex> lock(S().mutex);
    if (CountedFails(S())) return SQLITE_IOERR_READ;
  }
  return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
}

int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.powerFailed) return SQLITE_IOERR_WRITE;
    // With powerAt 5, writes 1 to 4 go through and the fifth is refused without a record, so no
    // replay can contain it. Later writes return above, leaving the count at 5. A powerAt of 0
    // never matches, since the count is at least 1 here.
    if (++s.writes == s.powerAt) {
      s.powerFailed = true;
      return SQLITE_IOERR_WRITE;
    }
    if (CountedFails(s)) return SQLITE_IOERR_WRITE;
    Record(s, reinterpret_cast<File*>(f)->path,
           Change{false, offset, std::string(static_cast<const char*>(data), size_t(amount))});
  }
  return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.powerFailed || CountedFails(s)) return SQLITE_IOERR_TRUNCATE;
    Record(s, reinterpret_cast<File*>(f)->path, Change{true, size, {}});
  }
  return Real(f)->pMethods->xTruncate(Real(f), size);
}

// The disk now holds the file as it is; the real sync is left out.
int Sync(sqlite3_file* f, int) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.powerFailed || CountedFails(s)) return SQLITE_IOERR_FSYNC;
  const File* file = reinterpret_cast<File*>(f);
  // The next change finds no entry and reads the file afresh as its new synced content.
  if (file->path != nullptr) s.histories.erase(file->path);
  // If 12 writes were made before this sync, a store that returned at count 12 is durable and one
  // that returned at 13 may not be.
  if (file->wal) s.walSyncWrite = s.writes;
  return SQLITE_OK;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (CountedFails(S())) return SQLITE_IOERR_FSTAT;
  }
  return Real(f)->pMethods->xFileSize(Real(f), size);
}

int ShmMap(sqlite3_file* f, int region, int bytes, int extend, void volatile** memory) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (CountedFails(S())) return SQLITE_IOERR_SHMMAP;
  }
  return Real(f)->pMethods->xShmMap(Real(f), region, bytes, extend, memory);
}

// This call and the plain forwards below are neither counted nor refused, so locks can still be
// released after a fault or power failure.
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }

// Version 2: shared memory for WAL, no memory-mapped reads (every read is an xRead).
const sqlite3_io_methods kFileMethods = {
    2,        Close,   Read,     Write,    Truncate,   Sync,      FileSize,   Lock,   Unlock, CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, nullptr, nullptr};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  // SQLite calls xClose only when pMethods is set, so a refused open must leave it null: there is
  // no real file to close yet.
  file->base.pMethods = nullptr;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.powerFailed || CountedFails(s)) return SQLITE_CANTOPEN;
  }
  // The real file lives in the same block, which SQLite allocates with the szOsFile set in
  // Register.
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kFileHeader);
  file->path = name;
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = S().base->xOpen(S().base, name, file->real, flags, outFlags);
  // With a real file open, xClose is called even when the open failed.
  if (file->real->pMethods != nullptr) file->base.pMethods = &kFileMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.powerFailed || CountedFails(s)) return SQLITE_IOERR_DELETE;
    // A deletion counts as durable at once. A record left behind would make PowerLoss create the
    // file again.
    s.histories.erase(name);
  }
  return S().base->xDelete(S().base, name, syncDirectory);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return S().base->xAccess(S().base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return S().base->xFullPathname(S().base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return S().base->xDlOpen(S().base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { S().base->xDlError(S().base, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return S().base->xDlSym(S().base, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { S().base->xDlClose(S().base, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return S().base->xRandomness(S().base, n, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return S().base->xSleep(S().base, microseconds); }
int CurrentTime(sqlite3_vfs*, double* now) { return S().base->xCurrentTime(S().base, now); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return S().base->xGetLastError(S().base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) { return S().base->xCurrentTimeInt64(S().base, now); }

// The file as the disk holds it: its synced content and the kept changes.
bool Rewrite(const std::string& path, const History& history, Unsynced keep, std::mt19937_64& random) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, 0) == 0 &&
            ::pwrite(fd, history.synced.data(), history.synced.size(), 0) == ssize_t(history.synced.size());
  for (const Change& c : history.changes) {
    // A random number is drawn for each change in kRandom alone, so the same seed and records keep
    // the same subset.
    const bool kept = keep == Unsynced::kAll || (keep == Unsynced::kRandom && random() % 2 == 0);
    if (!kept || !ok) continue;
    // A kept write may lie past a dropped one: synced "abc", two bytes at 3 dropped and two at 5
    // kept, gives 7 bytes with zeros at 3 and 4.
    ok = c.truncate ? ::ftruncate(fd, c.offset) == 0
                    : ::pwrite(fd, c.bytes.data(), c.bytes.size(), c.offset) == ssize_t(c.bytes.size());
  }
  // Closes first, so the descriptor is released even when a step has failed.
  return ::close(fd) == 0 && ok;
}

}  // namespace

void Register() {
  // Static because SQLite keeps the pointer for as long as the VFS is registered.
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    S().base = base;
    vfs.iVersion = 2;
    // Room for the wrapper and, behind it, the default VFS's own file object.
    vfs.szOsFile = int(kFileHeader) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  });
  // Again after an sqlite3_shutdown, which may have dropped it.
  if (sqlite3_vfs_find(kName) == nullptr) sqlite3_vfs_register(&vfs, 0);
}

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // base is left out on purpose: Register sets it only once, and every forward needs it.
  s.ioCalls = s.failAt = s.writes = s.walSyncWrite = s.powerAt = 0;
  s.persistent = s.hit = s.powerFailed = false;
  s.histories.clear();
}

int64_t IoCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().ioCalls;
}

void FailIoCall(int64_t n, bool persistent) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // The count is not restarted, so n runs from the last Reset. If n has already passed, a single
  // fault never strikes, while a persistent one strikes at the next counted call.
  S().failAt = n;
  S().persistent = persistent;
}

bool IoFaultHit() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().hit;
}

int64_t Writes() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().writes;
}

int64_t WriteCountAtLastWalSync() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().walSyncWrite;
}

void PowerFailAt(int64_t n) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Also counted from the last Reset; a number the count has already reached never triggers.
  S().powerAt = n;
}

bool PowerFailed() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().powerFailed;
}

bool PowerLoss(Unsynced keep, uint64_t seed) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::mt19937_64 random(seed);
  bool ok = true;
  // Rewrite stands before ok so that the remaining files are still rewritten after one fails.
  for (const auto& [path, history] : s.histories) ok = Rewrite(path, history, keep, random) && ok;
  s.histories.clear();
  // Lets the library be opened through this VFS again. The counts and any armed I/O fault stay
  // until Reset.
  s.powerFailed = false;
  s.powerAt = 0;
  return ok;
}

}  // namespace faultvfs
