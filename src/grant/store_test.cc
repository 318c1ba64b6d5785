/*
 * Tests the store: the five loaders, the three savers, the atomic writer and the add and remove
 * operations. Table tests fix each loader's messages for missing, malformed, oversized, linked and
 * non-regular files. Other tests check compact output and file modes, round trips, atomic
 * replacement and its failure messages, the validation and duplicate rules of each add, and proof
 * pruning by age and count. Two stress tests follow: threads adding at once, and a forked writer
 * killed with SIGKILL while readers check that every file seen is whole.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "grant/grant.h"
#include "grant/test_fixture.h"
#include "support/temp_dir.h"

namespace kiv::grant {
namespace {

using namespace std::chrono_literals;
using testing::Owner;
using testing::T0;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;

// Each loader, by name, reduced to "the error text, or the number of
// entries".
struct Loader {
  // The name is streamed with failures to say which loader went wrong.
  const char* name;
  // Loads a path and reduces the result to "N entries" or the error text.
  std::function<std::string(const std::string& path)> load;
};

template <class T>
std::string Outcome(const Result<std::vector<T>>& r) {
  return r.ok() ? std::to_string(r->size()) + " entries" : r.error().message();
}

// The order here is the column order of the DecodingMessages table, so the two must change
// together.
std::vector<Loader> Loaders() {
  return {
      {"grants", [](const std::string& p) { return Outcome(LoadGrants(p)); }},
      {"sudo", [](const std::string& p) { return Outcome(LoadSudoGrants(p)); }},
      {"ended", [](const std::string& p) { return Outcome(LoadEnded(p)); }},
      {"extended", [](const std::string& p) { return Outcome(LoadExtended(p)); }},
      {"stopped", [](const std::string& p) { return Outcome(LoadStopped(p)); }},
  };
}

// lstat reports on the link itself, never a target. The mask keeps the permission, setuid, setgid
// and sticky bits and drops the file type.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An atomic write renames a new file into place and changes the inode, so an unchanged inode shows
// that nothing was written.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Every loader turns a missing file into zero entries.
TEST(StoreTest, MissingFilesAreEmpty) {
  TempDir dir;
  for (const Loader& l : Loaders())
    EXPECT_EQ(l.load(dir.Path("none.json")), "0 entries") << l.name;
}

TEST(StoreTest, DecodingMessages) {
  // The content of each case, then the outcome per loader in the order of
  // Loaders(): grants, sudo, ended, extended, stopped.
  struct Case {
    std::string content;
    // One message per loader, in the order of Loaders().
    std::vector<std::string> want;
  } cases[] = {
      {"", {"grants: parse: json: unexpected end of JSON input",
            "sudo grants: parse: json: unexpected end of JSON input", "ended: malformed",
            "extended: malformed", "stopped grants: malformed"}},
      {"{\"v\":2}", {"grants: unsupported version", "sudo grants: unsupported version",
                    "ended: unsupported version", "extended: malformed",
                    "stopped grants: malformed"}},
      {"{}", {"grants: unsupported version", "sudo grants: unsupported version",
              "ended: unsupported version", "extended: malformed", "stopped grants: malformed"}},
      {"{\"v\":1} {}", {"grants: trailing data", "sudo grants: trailing data", "ended: malformed",
                       "extended: malformed", "stopped grants: malformed"}},
      {"{\"v\":1,\"x\":1}", {"grants: parse: json: unknown field \"x\"",
                             "sudo grants: parse: json: unknown field \"x\"", "ended: malformed",
                             "extended: malformed", "stopped grants: malformed"}},
      {"{\"v\":1}\n", {"0 entries", "0 entries", "0 entries", "0 entries", "0 entries"}},
      {"[]", {"grants: parse: json: want object", "sudo grants: parse: json: want object",
              "ended: malformed", "extended: malformed", "stopped grants: malformed"}},
  };
  TempDir dir;
  std::vector<Loader> loaders = Loaders();
  for (const Case& c : cases) {
    // The same file is rewritten for each case, and all five loaders read it.
    std::string path = dir.Write("f.json", c.content, 0600);
    for (std::size_t i = 0; i < loaders.size(); ++i) {
      std::string got = loaders[i].load(path);
      // Only "json: want object" is compared by prefix; every other message is compared whole.
      if (c.want[i].find("json: want object") != std::string::npos) {
        // The decoder's own wording is its own; the prefix is ours.
        EXPECT_EQ(got.substr(0, got.find("json:")), c.want[i].substr(0, c.want[i].find("json:")))
            << loaders[i].name << " " << c.content << ": " << got;
      } else {
        EXPECT_EQ(got, c.want[i]) << loaders[i].name << " " << c.content;
      }
    }
  }

  // Lists of each file's own name load; another file's list name is refused.
  EXPECT_EQ(Outcome(LoadGrants(dir.Write("g.json", "{\"v\":1,\"grants\":null}"))), "0 entries");
  EXPECT_EQ(Outcome(LoadEnded(dir.Write("e.json", "{\"v\":1,\"ends\":[]}"))), "0 entries");
  // The extended file's list name is an unknown field in the ended file, which that file reports
  // as "malformed".
  EXPECT_EQ(Outcome(LoadEnded(dir.Write("e.json", "{\"v\":1,\"extends\":[]}"))), "ended: malformed");
}

TEST(StoreTest, ReadingChecksTheFile) {
  TempDir dir;
  std::string good = dir.Write("good.json", "{\"v\":1,\"grants\":[]}");
  std::string link = dir.Path("link.json");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  // O_NOFOLLOW refuses the link even though its target is a good file.
  EXPECT_EQ(Outcome(LoadGrants(link)),
            "grants: open " + link + ": too many levels of symbolic links");

  std::string fifo = dir.Path("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is refused without the test blocking, because the open does not wait for a writer.
  EXPECT_EQ(Outcome(LoadGrants(fifo)), "grants: not a regular file");
  // A directory opens for reading but is not regular. The message keeps the "grants" prefix even
  // for the stopped file.
  EXPECT_EQ(Outcome(LoadStopped(dir.path())), "grants: not a regular file");

  // 1 MiB exactly is read; one byte more is too large.
  std::string body = "{\"v\":1,\"grants\":[]}";
  // Padding with spaces keeps the JSON valid while bringing the file to exactly kMaxFileSize
  // bytes.
  std::string exact = body + std::string(kMaxFileSize - body.size(), ' ');
  EXPECT_EQ(Outcome(LoadGrants(dir.Write("exact.json", exact))), "0 entries");
  EXPECT_EQ(Outcome(LoadGrants(dir.Write("big.json", exact + " "))), "grants: file too large");
  // The sudo loader shares the reader, so its size error also reads "grants: ...".
  EXPECT_EQ(Outcome(LoadSudoGrants(dir.Write("big.json", exact + " "))), "grants: file too large");
}

TEST(StoreTest, FilesAreCompactWithModeSet) {
  TempDir dir;
  std::string path = dir.Path("grants.json");
  ASSERT_TRUE(SaveGrants(path, {}, 0644).ok());
  // No spaces or newlines, and "v" comes before the list.
  EXPECT_EQ(ReadFile(path), "{\"v\":1,\"grants\":[]}");
  EXPECT_EQ(ModeOf(path), 0644u);

  // The mode is set whatever the creation mask says.
  mode_t old = ::umask(0077);
  Grant g;
  g.principal = "agent-x";
  g.expiry = T0();
  Error err = SaveGrants(path, {g}, 0644);
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ModeOf(path), 0644u);
  // Zero values are still written: empty strings, a null statement and the expiry as a UTC
  // timestamp.
  EXPECT_EQ(ReadFile(path),
            "{\"v\":1,\"grants\":[{\"fingerprint\":\"\",\"principal\":\"agent-x\",\"machine\":\"\","
            "\"expiry\":\"2026-01-02T15:00:00Z\",\"statement\":null}]}");
  // No temporary file is left behind after a successful write.
  EXPECT_EQ(::access((path + ".tmp").c_str(), F_OK), -1);

  ASSERT_TRUE(SaveStopped(dir.Path("stopped.json"), {}).ok());
  EXPECT_EQ(ReadFile(dir.Path("stopped.json")), "{\"v\":1,\"stopped\":[]}");
  // SaveStopped fixes 0600, while the sudo saver takes 0640 from the caller.
  EXPECT_EQ(ModeOf(dir.Path("stopped.json")), 0600u);
  ASSERT_TRUE(SaveSudoGrants(dir.Path("sudo.json"), {}, 0640).ok());
  EXPECT_EQ(ReadFile(dir.Path("sudo.json")), "{\"v\":1,\"grants\":[]}");
  EXPECT_EQ(ModeOf(dir.Path("sudo.json")), 0640u);
}

TEST(StoreTest, RecordsRoundTrip) {
  Owner owner;
  TempDir dir;
  Grant g = owner.MakeGrant(T0(), 1h);
  // The optional request and extension are filled in, so the round trip covers them as well.
  g.request = approval::SignedRequest{Bytes{'b', 'o', 'd', 'y'}, "-----BEGIN SSH SIGNATURE-----"};
  g.extension = owner.Extend(T0().Add(10min), g.statement->requestID, T0().Add(2h));
  ASSERT_TRUE(SaveGrants(dir.Path("g.json"), {g}, 0600).ok());
  Result<std::vector<Grant>> back = LoadGrants(dir.Path("g.json"));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  // Equality of the whole record shows every field survived encoding and decoding.
  EXPECT_EQ((*back)[0], g);

  Stopped s{g, T0().Add(5min), true};
  ASSERT_TRUE(SaveStopped(dir.Path("s.json"), {s}).ok());
  Result<std::vector<Stopped>> sback = LoadStopped(dir.Path("s.json"));
  ASSERT_TRUE(sback.ok()) << sback.error();
  EXPECT_EQ(sback->at(0), s);

  SudoGrant sg = owner.MakeSudoGrant(T0(), 1h);
  ASSERT_TRUE(SaveSudoGrants(dir.Path("sg.json"), {sg}, 0600).ok());
  Result<std::vector<SudoGrant>> sgback = LoadSudoGrants(dir.Path("sg.json"));
  ASSERT_TRUE(sgback.ok()) << sgback.error();
  EXPECT_EQ(sgback->at(0), sg);
}

TEST(StoreTest, WriteAtomicReplacesLeftoversAndReportsFailures) {
  TempDir dir;
  std::string path = dir.Path("x.json");
  // A leftover temporary file, even a symbolic link, is removed first.
  std::string target = dir.Write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  // The leftover link is replaced, not written through.
  ASSERT_TRUE(writeAtomic(path, "new", 0600).ok());
  EXPECT_EQ(ReadFile(path), "new");
  // The link's target keeps its old content.
  EXPECT_EQ(ReadFile(target), "keep");

  std::string missing = dir.Path("no/x.json");
  Error err = writeAtomic(missing, "x", 0600);
  // The parent directory is missing, so the temporary file cannot be made and only the "grants"
  // prefix is added.
  EXPECT_EQ(err.message(), "grants: open " + missing + ".tmp: no such file or directory");

  // A failure past the creation takes the temporary file away with it.
  std::string taken = dir.Path("d.json");
  // A directory at the target path lets the temporary file be written but makes the rename fail.
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  err = writeAtomic(taken, "x", 0600);
  EXPECT_EQ(err.message(),
            "grants: rename: rename " + taken + ".tmp " + taken + ": is a directory");
  // After that failure the temporary file is gone.
  EXPECT_EQ(::access((taken + ".tmp").c_str(), F_OK), -1);
}

TEST(StoreTest, AddGrant) {
  Owner owner;
  TempDir dir;
  std::string path = dir.Path("grants.json");
  Time now = T0().Add(1min);
  Grant good = owner.MakeGrant(T0(), 1h);

  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
    std::string want;
  } cases[] = {
      {"root principal", [](Grant& g) { g.principal = "root"; }, "grants: bad principal"},
      {"no statement", [](Grant& g) { g.statement.reset(); },
       "grants: grant carries no approval in the app"},
      {"no batch", [](Grant& g) { g.batch.reset(); }, "grants: grant carries no approval in the app"},
      {"browser proof", [](Grant& g) { g.proof = *json::RawJson::Parse("{}"); },
       "grants: grant carries no approval in the app"},
      {"expiry now", [&](Grant& g) { g.expiry = now; }, "grants: expiry not in the future"},
  };
  for (const Case& c : cases) {
    Grant g = good;
    c.change(g);
    EXPECT_EQ(AddGrant(path, now, g).message(), c.want) << c.name;
  }
  // Validation comes before any load, so refused grants never create the file.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "nothing written for refused grants";

  // The first add creates the file with mode 0600.
  ASSERT_TRUE(AddGrant(path, now, good).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  // The same request ID is refused while the first grant is live.
  EXPECT_EQ(AddGrant(path, now, good).message(), "grants: a live grant has this request ID");

  // Once it has expired, its request id may come again; the expired entry
  // is dropped.
  Grant again = owner.MakeGrant(T0().Add(2h), 1h);
  again.statement->requestID = good.statement->requestID;
  // At T0+2h the first grant, which ended at T0+1h, is no longer after now, so it is dropped and
  // the reused ID is accepted.
  Time later = T0().Add(2h);
  ASSERT_TRUE(AddGrant(path, later, again).ok());
  Result<std::vector<Grant>> all = LoadGrants(path);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], again);

  // A file that does not load stops the add.
  std::string bad = dir.Write("bad.json", "{");
  // "grants: parse: " is 15 characters, so only the prefix is compared and the decoder's wording
  // is free.
  EXPECT_EQ(AddGrant(bad, now, good).message().substr(0, 15), "grants: parse: ");
}

TEST(StoreTest, AddEndedKeepsDistinctCurrentProofs) {
  Owner owner;
  TempDir dir;
  std::string path = dir.Path("ended.json");
  Time now = T0();
  approval::EndProof p = owner.End(now, {RandomID()});
  ASSERT_TRUE(AddEnded(path, p.statement, p.sig, now).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  ino_t first = InodeOf(path);
  // The same bytes again (even with another signature): nothing written.
  ASSERT_TRUE(AddEnded(path, p.statement, Bytes(64, 1), now).ok());
  // The same inode shows the file was not rewritten.
  EXPECT_EQ(InodeOf(path), first);
  EXPECT_EQ(LoadEnded(path)->size(), 1u);

  // 201 distinct proofs: the oldest goes. (The first 200 are written in
  // one piece; the add of the 201st prunes.)
  std::vector<approval::EndProof> many{p};
  for (int i = 1; i < 200; ++i) many.push_back(owner.End(now, {RandomID()}));
  // writeAtomic bypasses AddEnded, so all 200 proofs are stored without pruning.
  ASSERT_TRUE(writeAtomic(path, "{\"v\":1,\"ends\":" + json::EncodeCompact(many) + "}", 0600).ok());
  ASSERT_EQ(LoadEnded(path)->size(), 200u);
  approval::EndProof last = owner.End(now, {RandomID()});
  ASSERT_TRUE(AddEnded(path, last.statement, last.sig, now).ok());
  Result<std::vector<approval::EndProof>> all = LoadEnded(path);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), kMaxProofs);
  // The 201st add trims to kMaxProofs, dropping many[0], the oldest in file order.
  EXPECT_EQ(all->front(), many[1]);
  EXPECT_EQ(all->back(), last);

  // Proofs issued more than 8h6m ago and ones that no longer parse are
  // dropped on the next add; future-dated ones stay.
  approval::EndProof stale = owner.End(now.Add(-8h - 6min - 1s), {RandomID()});
  approval::EndProof edge = owner.End(now.Add(-8h - 6min), {RandomID()});
  approval::EndProof future = owner.End(now.Add(1h), {RandomID()});
  std::string fresh = dir.Path("fresh.json");
  std::string junk = "{\"v\":1,\"ends\":[{\"statement\":\"" + Base64Encode("nonsense") +
                     "\",\"sig\":\"\"}]}";
  dir.Write("fresh.json", junk, 0600);
  // Adding to the junk file drops the unparseable entry, and each add prunes again, so stale goes
  // while edge, exactly at the cut-off, stays because Before is strict.
  for (const approval::EndProof* q : {&stale, &edge, &future})
    ASSERT_TRUE(AddEnded(fresh, q->statement, q->sig, now).ok());
  all = LoadEnded(fresh);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<approval::EndProof>{edge, future}));
}

TEST(StoreTest, AddExtendedKeepsDistinctCurrentProofs) {
  Owner owner;
  TempDir dir;
  std::string path = dir.Path("extended.json");
  Time now = T0();
  approval::ExtendProof p = owner.Extend(now, RandomID(), now.Add(1h));
  ASSERT_TRUE(AddExtended(path, p.statement, p.sig, now).ok());
  // The duplicate add is a no-op.
  ASSERT_TRUE(AddExtended(path, p.statement, p.sig, now).ok());
  approval::ExtendProof stale = owner.Extend(now.Add(-9h), RandomID(), now.Add(-1h));
  // A proof issued 9h ago is older than the retention and is pruned on its own add, which still
  // succeeds.
  ASSERT_TRUE(AddExtended(path, stale.statement, stale.sig, now).ok());
  Result<std::vector<approval::ExtendProof>> all = LoadExtended(path);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, std::vector<approval::ExtendProof>{p});
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(StoreTest, AddSudoGrant) {
  Owner owner;
  TempDir dir;
  std::string path = dir.Path("sudo-grants.json");
  Time now = T0().Add(1min);
  SudoGrant good = owner.MakeSudoGrant(T0(), 1h);

  struct Case {
    const char* name;
    std::function<void(SudoGrant&)> change;
    std::string want;
  } cases[] = {
      {"root", [](SudoGrant& g) { g.user = "root"; }, "sudo grants: bad user or no request"},
      {"agent", [](SudoGrant& g) { g.user = "agent-x"; }, "sudo grants: bad user or no request"},
      {"uid 0", [](SudoGrant& g) { g.uid = 0; }, "sudo grants: bad user or no request"},
      {"no request", [](SudoGrant& g) { g.request.clear(); }, "sudo grants: bad user or no request"},
      {"expired", [&](SudoGrant& g) { g.expiry = now; }, "sudo grants: expiry not in the future"},
  };
  for (const Case& c : cases) {
    SudoGrant g = good;
    c.change(g);
    EXPECT_EQ(AddSudoGrant(path, now, nullptr, g).message(), c.want) << c.name;
  }

  std::string asked;
  auto taken = [&](const std::string& id) {
    asked = id;
    return true;
  };
  // The taken callback is asked with the grant's request ID, and its "true" refuses before the
  // file exists.
  EXPECT_EQ(AddSudoGrant(path, now, taken, good).message(),
            "sudo grants: a live grant has this request ID");
  EXPECT_EQ(asked, good.requestID);
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);

  auto free = [](const std::string&) { return false; };
  // With the callback saying the ID is free, the add succeeds and the file is created 0600.
  ASSERT_TRUE(AddSudoGrant(path, now, free, good).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  // The file's own live entry refuses the repeat even though taken says free.
  EXPECT_EQ(AddSudoGrant(path, now, free, good).message(),
            "sudo grants: a live grant has this request ID");

  SudoGrant other = owner.MakeSudoGrant(T0(), 2h, "bob", 1002);
  ASSERT_TRUE(AddSudoGrant(path, now, nullptr, other).ok());
  // After the first expired, an add drops it.
  SudoGrant third = owner.MakeSudoGrant(T0().Add(1h), 1h, "carol", 1003);
  // At T0+1h the first grant, ending then, is no longer live and is dropped, leaving other and
  // third.
  ASSERT_TRUE(AddSudoGrant(path, T0().Add(1h), nullptr, third).ok());
  EXPECT_EQ(*LoadSudoGrants(path), (std::vector<SudoGrant>{other, third}));

  // Removal drops every entry of the id, and writes even when none matched.
  ASSERT_TRUE(RemoveSudoGrant(path, other.requestID).ok());
  EXPECT_EQ(*LoadSudoGrants(path), std::vector<SudoGrant>{third});
  std::string fresh = dir.Path("fresh.json");
  // Removing from a missing file writes an empty list.
  ASSERT_TRUE(RemoveSudoGrant(fresh, "nothing").ok());
  EXPECT_EQ(ReadFile(fresh), "{\"v\":1,\"grants\":[]}");
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

// The store lock covers the whole load-modify-write: no add is lost when
// threads add at once. (Run in the TSan build too.)
TEST(StoreLockTest, ConcurrentAddsLoseNothing) {
  Owner owner;
  TempDir dir;
  std::string grants = dir.Path("grants.json");
  std::string ended = dir.Path("ended.json");
  std::string sudo = dir.Path("sudo-grants.json");
  Time now = T0();
  // 4 threads × 8 adds = 32 entries per file. Each thread removes its odd-numbered sudo grants, 4
  // of 8, so 16 sudo grants remain.
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::vector<Grant>> gs(kThreads);
  std::vector<std::vector<approval::EndProof>> es(kThreads);
  std::vector<std::vector<SudoGrant>> ss(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      gs[t].push_back(owner.MakeGrant(now, 1h));
      es[t].push_back(owner.End(now, {RandomID()}));
      ss[t].push_back(owner.MakeSudoGrant(now, 1h, "user" + std::to_string(t), 1000 + t));
    }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A nonzero Error converts to true, so any failed call is counted.
        if (AddGrant(grants, now, gs[t][i])) ++failures;
        if (AddEnded(ended, es[t][i].statement, es[t][i].sig, now)) ++failures;
        if (AddSudoGrant(sudo, now, nullptr, ss[t][i])) ++failures;
        if (i % 2 == 1 && RemoveSudoGrant(sudo, ss[t][i].requestID)) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(LoadGrants(grants)->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(LoadEnded(ended)->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(LoadSudoGrants(sudo)->size(), std::size_t{kThreads * kEach / 2});
}

// A writer killed at any moment leaves the old or the new file, never a
// mix: a child saves two large contents in turn until it is killed with
// SIGKILL at a random moment; the file is then read back, also while the
// next child writes.
TEST(StoreTornWriteTest, KilledWriterLeavesWholeFiles) {
  TempDir dir;
  std::string path = dir.Path("grants.json");
  // The two contents differ in size and padding, so a mix of them matches neither. The padding is
  // JSON whitespace, so both load.
  std::string a = "{\"v\":1,\"grants\":[]}" + std::string(700 * 1024, ' ');
  std::string b = "{\"v\":1,\"grants\":[]}" + std::string(300 * 1024, '\n');
  ASSERT_TRUE(writeAtomic(path, a, 0600).ok());

  // A fixed seed makes the kill timings repeat from run to run. Pauses are 0 to 4 ms.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause(0, 4000);  // microseconds
  int seenA = 0, seenB = 0, interrupted = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child alternates b and a until killed. It exits with 3 only if a write fails, and
      // _exit skips the parent's atexit handlers and stdio flushing.
      for (int i = 0;; ++i)
        if (writeAtomic(path, i % 2 == 0 ? b : a, 0600)) ::_exit(3);
    }
    ::usleep(static_cast<useconds_t>(pause(rng)));
    // Readers during the writes.
    for (int r = 0; r < 3; ++r) {
      // Readers running while the child writes must always load a whole file.
      Result<std::vector<Grant>> live = LoadGrants(path);
      EXPECT_TRUE(live.ok()) << live.error();
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A writer that exited on its own means a write failed, not that it was killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    // A leftover temporary file shows the kill landed mid-write, yet the target must still be
    // whole.
    if (::access((path + ".tmp").c_str(), F_OK) == 0) ++interrupted;
    std::string got = ReadFile(path);
    // The file must equal one of the two contents exactly.
    ASSERT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes in round " << round;
    (got == a ? seenA : seenB)++;
    EXPECT_TRUE(LoadGrants(path).ok());
  }
  // Where the kills landed: with a temporary file left, during a write.
  RecordProperty("old", seenA);
  RecordProperty("new", seenB);
  RecordProperty("interrupted", interrupted);
}

}  // namespace
}  // namespace kiv::grant
