// An SQLite VFS for the library's fault tests: it wraps the default VFS,
// fails the Nth I/O call, and simulates a power loss.
//
// The files are the real ones; syncs are not passed on (they are markers of
// what a power loss keeps, and the runs stay fast). Every write and truncate
// since a file's last sync is recorded; PowerLoss() then rewrites the files
// as a disk may hold them after the power failed at that moment: the synced
// content, plus none, all or a random subset of the writes made since, in
// their order (SQLite's own crash tests do the same). A file's unsynced
// writes survive its closing and reopening, as they do in the page cache.
//
// Register() once, then open the library with vfs kName. One test at a time:
// the state is global (guarded, since SQLite may call from any thread).
#pragma once

#include <cstdint>

namespace faultvfs {

constexpr char kName[] = "brenn-faults";

// Registers the VFS (not as the default); safe to call again.
void Register();

// Forgets every fault, count and record.
void Reset();

// The I/O calls counted: xOpen, xDelete, xRead, xWrite, xTruncate, xSync,
// xFileSize and xShmMap.
int64_t IoCalls();
// Call number n (1-based, as IoCalls counts) fails with its SQLITE_IOERR_*
// (SQLITE_CANTOPEN for xOpen); persistent: every later one fails too.
void FailIoCall(int64_t n, bool persistent);
// Whether the chosen call was reached.
bool IoFaultHit();

// xWrite calls made; WriteCountAtLastWalSync() is this count when a WAL
// file was last synced (a commit whose writes came before it is durable).
int64_t Writes();
int64_t WriteCountAtLastWalSync();
// At xWrite number n (1-based) the power fails: that write and every later
// write, truncate, sync, delete and open fail, so the program stops making
// changes. Whether the point was reached: PowerFailed().
void PowerFailAt(int64_t n);
bool PowerFailed();

// What the disk keeps of the writes made since each file's last sync.
enum class Unsynced { kNone, kAll, kRandom };
// Rewrites the files as the disk holds them after the power failed, with
// every connection closed. kRandom keeps each write with probability 1/2
// (seeded). Returns false when a file cannot be rewritten.
bool PowerLoss(Unsynced keep, uint64_t seed);

}  // namespace faultvfs
