// The library's writes under faults, as SQLite's own tests inject them: an
// index run (a library made, tracks added, closed, opened again, a track
// added and one replaced) with every I/O call failing in turn, every
// allocation of SQLite failing in turn, and the power failing at every
// write. Afterwards the library opens for writing, passes SQLite's
// integrity check, holds only whole tracks exactly as they were stored, and
// holds the tracks of a prefix of the run's commits: nothing the run
// committed is lost to an error, and a power loss takes only the commits
// after the WAL was last synced (the library writes with synchronous=NORMAL).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/library/library.h"
#include "tests/cli/fingerprint_fixture.h"
#include "tests/library/fault_vfs.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;

// One version of a track the run stores; a later version of a path replaces
// the earlier one.
struct Version {
  std::string path;
  std::vector<FeatureBlock> blocks;
  std::string document;
};

// The run's stores, in order, in two sessions of one open library each
// (closing the first checkpoints the WAL into the database and removes it).
const std::vector<Version>& Versions() {
  static const std::vector<Version> versions = [] {
    std::vector<Version> v;
    const char* paths[] = {"/music/a.flac", "/music/b.flac", "/music/c.flac", "/music/a.flac"};
    for (int i = 0; i < 4; ++i) {
      std::vector<FeatureBlock> blocks = fixture::VaryingBlocks(120 + 40 * size_t(i));
      for (FeatureBlock& b : blocks) b.values[0] += float(i + 1);
      v.push_back({paths[i], blocks, fixture::Document(blocks)});
    }
    return v;
  }();
  return versions;
}
const std::vector<std::vector<size_t>> kSessions = {{0, 1}, {2, 3}};

bool SameBlocks(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

// What a run did: the versions stored (AddDocument returned true), the
// shim's write count when each returned, and the version being stored when
// the run stopped (-1: none).
struct RunLog {
  std::vector<size_t> stored;
  std::vector<int64_t> writesWhenStored;
  long inFlight = -1;
};

bool Store(Library& library, size_t version, std::string* error) {
  TrackFacts facts;
  facts.path = Versions()[version].path;
  facts.size = 1000 + int64_t(version);
  facts.format = "flac";
  facts.inputRate = facts.rate = 44100;
  facts.channels = 2;
  return library.AddDocument(facts, Versions()[version].document, TrackSummaryColumns(), error);
}

// SQLite's allocator, wrapped so that allocation number n (1-based) fails,
// or every one from it; while an object lives (SQLite is shut down around
// the change, as it must be).
class FailingAllocations {
 public:
  FailingAllocations() {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &original_);
    sqlite3_mem_methods failing = original_;
    failing.xMalloc = Malloc;
    failing.xRealloc = Realloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &failing);
    sqlite3_initialize();
    faultvfs::Register();
  }
  ~FailingAllocations() {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_MALLOC, &original_);
    sqlite3_initialize();
    faultvfs::Register();
  }
  static void FailAt(int64_t n, bool persistent) {
    calls_ = 0;
    failAt_ = n;
    persistent_ = persistent;
    hit_ = false;
  }
  static bool Hit() { return hit_; }

 private:
  static bool Fails() {
    const int64_t call = ++calls_;
    if (failAt_ <= 0 || call < failAt_ || (call > failAt_ && !persistent_)) return false;
    hit_ = true;
    return true;
  }
  static void* Malloc(int bytes) { return Fails() ? nullptr : original_.xMalloc(bytes); }
  static void* Realloc(void* p, int bytes) { return Fails() ? nullptr : original_.xRealloc(p, bytes); }

  static inline sqlite3_mem_methods original_{};
  static inline std::atomic<int64_t> calls_{0};
  static inline std::atomic<int64_t> failAt_{0};
  static inline std::atomic<bool> persistent_{false};
  static inline std::atomic<bool> hit_{false};
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brenn-faults-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "library.sqlite").string();
    faultvfs::Register();
    faultvfs::Reset();
  }
  void TearDown() override {
    faultvfs::Reset();
    fs::remove_all(dir_);
  }

  void Clear() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_ + suffix);
    faultvfs::Reset();
  }

  // A call of the run; after a failure it is tried once more when retry is
  // set, and the second try must succeed (the fault was a single one).
  static bool Attempt(const std::function<bool(std::string*)>& call, bool retry) {
    std::string error;
    if (call(&error)) return true;
    if (!retry) return false;
    const bool again = call(&error);
    EXPECT_TRUE(again) << "a second try after one failure fails too: " << error;
    return again;
  }

  // The index run through the fault VFS; it stops at the first call that
  // fails (for good).
  RunLog IndexRun(bool retry) {
    RunLog log;
    for (const std::vector<size_t>& session : kSessions) {
      Library library;
      const auto open = [&](std::string* error) {
        return library.Open(db_, Library::Mode::kWrite, error, faultvfs::kName);
      };
      if (!Attempt(open, retry)) return log;
      for (size_t version : session) {
        log.inFlight = long(version);
        if (!Attempt([&](std::string* error) { return Store(library, version, error); }, retry)) return log;
        log.stored.push_back(version);
        log.writesWhenStored.push_back(faultvfs::Writes());
      }
      log.inFlight = -1;
    }
    return log;
  }

  // The library after the run, opened as the next brenn index opens it:
  // whole, its tracks those after the first `commits` stores of the run for
  // some commits in [fewest, most] (to *found when given), and still writable.
  void ExpectWholeAfterAPrefix(size_t fewest, size_t most, size_t* found = nullptr) {
    Library library;
    std::string error;
    ASSERT_TRUE(library.Open(db_, Library::Mode::kWrite, &error)) << error;
    ExpectIntegrity();
    std::map<std::string, long> stored;  // path -> version
    std::vector<TrackRow> rows;
    ASSERT_TRUE(library.Tracks(&rows, &error)) << error;
    for (const TrackRow& row : rows) {
      std::vector<FeatureBlock> blocks;
      ASSERT_TRUE(library.TrackBlocks(row.id, &blocks, &error)) << error;
      EXPECT_EQ(blocks.size(), row.blockCount) << row.facts.path;
      long version = -1;
      for (size_t v = 0; v < Versions().size(); ++v)
        if (Versions()[v].path == row.facts.path && SameBlocks(Versions()[v].blocks, blocks)) version = long(v);
      EXPECT_NE(version, -1) << row.facts.path << " is not a track the run stored";
      stored[row.facts.path] = version;
    }
    ASSERT_EQ(error, "");
    bool prefix = false;
    for (size_t commits = fewest; commits <= most && !prefix; ++commits) {
      std::map<std::string, long> expected;
      for (size_t v = 0; v < commits; ++v) expected[Versions()[v].path] = long(v);
      prefix = expected == stored;
      if (prefix && found != nullptr) *found = commits;
    }
    EXPECT_TRUE(prefix) << "the tracks are not those of " << fewest << " to " << most << " commits";
    EXPECT_TRUE(Store(library, 1, &error)) << "the library no longer takes tracks: " << error;
  }

  void ExpectIntegrity() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
    sqlite3_finalize(s);
    sqlite3_close(db);
  }

  static size_t InFlight(const RunLog& log) { return log.inFlight >= 0 ? 1 : 0; }

  fs::path dir_;
  std::string db_;
};

// Every I/O call of the run fails in turn, once (the run's retry must then
// succeed) or from then on (the run stops there).
TEST_F(FaultInjection, EveryFailingIoCallLosesNothingCommitted) {
  for (bool persistent : {false, true}) {
    int64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE((persistent ? "every I/O call from call " : "I/O call ") + std::to_string(n) + " failing");
      Clear();
      faultvfs::FailIoCall(n, persistent);
      const RunLog log = IndexRun(!persistent);
      if (!faultvfs::IoFaultHit()) break;
      faultvfs::Reset();
      ExpectWholeAfterAPrefix(log.stored.size(), log.stored.size() + InFlight(log));
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 100) << "the run makes fewer I/O calls than expected";
    Clear();
    EXPECT_EQ(IndexRun(false).stored.size(), Versions().size());
  }
}

// Every allocation SQLite makes in the run fails in turn, once (the retry
// must succeed) or from then on. (The host's own code allocates through the
// C++ runtime, which has no such hook: it throws.)
TEST_F(FaultInjection, EveryFailingAllocationOfSqliteLosesNothingCommitted) {
  FailingAllocations allocations;
  for (bool persistent : {false, true}) {
    int64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE((persistent ? "every allocation from allocation " : "allocation ") + std::to_string(n) +
                   " failing");
      Clear();
      FailingAllocations::FailAt(n, persistent);
      const RunLog log = IndexRun(!persistent);
      const bool hit = FailingAllocations::Hit();
      FailingAllocations::FailAt(0, false);
      if (!hit) break;
      ExpectWholeAfterAPrefix(log.stored.size(), log.stored.size() + InFlight(log));
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 100) << "the run makes fewer allocations than expected";
  }
}

// The power fails at every write of the run in turn; the disk then keeps
// none, all or some of the writes since each file's last sync.
TEST_F(FaultInjection, APowerLossAtEveryWriteKeepsAPrefixOfTheCommits) {
  using faultvfs::Unsynced;
  for (Unsynced keep : {Unsynced::kNone, Unsynced::kAll, Unsynced::kRandom}) {
    int64_t n = 1;
    int lostCommits = 0;  // runs that lost a commit
    for (;; ++n) {
      SCOPED_TRACE("power lost at write " + std::to_string(n) + ", unsynced writes kept: " +
                   (keep == Unsynced::kNone ? "none" : keep == Unsynced::kAll ? "all" : "some"));
      Clear();
      faultvfs::PowerFailAt(n);
      const RunLog log = IndexRun(false);
      if (!faultvfs::PowerFailed()) break;
      // The commits whose writes all came before the WAL's last sync are on the disk.
      size_t durable = 0;
      while (durable < log.stored.size() &&
             log.writesWhenStored[durable] <= faultvfs::WriteCountAtLastWalSync())
        ++durable;
      ASSERT_TRUE(faultvfs::PowerLoss(keep, uint64_t(n)));
      faultvfs::Reset();
      const size_t fewest = keep == Unsynced::kAll ? log.stored.size() : durable;
      size_t found = 0;
      ExpectWholeAfterAPrefix(fewest, log.stored.size() + InFlight(log), &found);
      if (HasFailure()) return;
      if (found < log.stored.size()) ++lostCommits;
    }
    EXPECT_GT(n, 20) << "the run makes fewer writes than expected";
    // With synchronous=NORMAL a commit waits for no sync: a power loss
    // takes the commits made since the last checkpoint whose writes the
    // disk did not keep.
    if (keep == Unsynced::kNone) {
      EXPECT_GT(lostCommits, 0);
    } else if (keep == Unsynced::kAll) {
      EXPECT_EQ(lostCommits, 0);
    }
  }
}

}  // namespace
