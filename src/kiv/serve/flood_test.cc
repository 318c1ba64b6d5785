// A flooded spool: 2000 request files of every kind (valid, malformed,
// links, FIFOs, oversized, other owners) taken in by the daemon's intake in
// one sweep that nothing blocks, each refusal where it belongs, and the
// memory of the sweep bounded by one request at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "base/encoding.h"
#include "kiv/core/spool_sweep.h"
#include "kiv/serve/test_fixture.h"

namespace kiv::serve::testing {
namespace {

// The resident memory of this process, in bytes.
std::size_t Resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainMemory = false;  // freed memory is held back on purpose
#else
constexpr bool kPlainMemory = true;
#endif

TEST_F(ServeTest, FloodedSpoolInOneSweep) {
  const bool root = ::geteuid() == 0;
  const std::string spool = c.requestSpool();
  const std::string outside = tmp.Write("outside.json", RenderBody(RandomID(), "{{ secret \"DB_PASS\" }}"), 0644);
  int n = 0;
  auto name = [&](const char* kind) { return fmt::format("{}-{:04}", kind, n++); };

  // Counts of each kind; as root 100 of the valid ones become files of
  // other owners.
  const int valid = root ? 500 : 600, extra = 150, garbage = 150, sudo = 150, links = 200, fifos = 200,
            hardlinks = 200, big = 250, oversize = 100, unknownOwner = root ? 50 : 0, selfOwned = root ? 50 : 0;
  std::map<std::string, std::string> told;  // id -> the refusal told
  for (int i = 0; i < valid; ++i) {
    const std::string id = RandomID();
    Spool(name("valid"), RenderBody(id, "{{ secret \"DB_PASS\" }}"));
    told[id] = "no secret named DB_PASS on this host";
  }
  for (int i = 0; i < extra; ++i) {
    const std::string id = RandomID();
    Spool(name("extra"), R"({"v":1,"kind":"render","id":")" + id + R"(","extra":true})");
    told[id] = "request is not valid JSON of the expected shape";
  }
  for (int i = 0; i < garbage; ++i) Spool(name("garbage"), "\x01\x02 not json");
  for (int i = 0; i < sudo; ++i) {
    const std::string id = RandomID();
    Spool(name("sudo"), R"({"v":1,"kind":"sudo","id":")" + id + R"(","code":"ABCDE"})");
    told[id] = "unsupported request version or kind";
  }
  for (int i = 0; i < links; ++i)
    ASSERT_EQ(::symlink(outside.c_str(), (spool + "/" + name("link") + ".req").c_str()), 0);
  for (int i = 0; i < fifos; ++i) ASSERT_EQ(::mkfifo((spool + "/" + name("fifo") + ".req").c_str(), 0644), 0);
  for (int i = 0; i < hardlinks; ++i)
    ASSERT_EQ(::link(outside.c_str(), (spool + "/" + name("hard") + ".req").c_str()), 0);
  for (int i = 0; i < big; ++i) Spool(name("big"), std::string(81920, 'x'));
  for (int i = 0; i < oversize; ++i) Spool(name("oversize"), std::string(81921, 'x'));
  for (int i = 0; i < unknownOwner; ++i) {
    std::string p = Spool(name("stranger"), RenderBody(RandomID(), "{{ secret \"DB_PASS\" }}"));
    ASSERT_EQ(::chown(p.c_str(), 3999999, 3999999), 0);
  }
  for (int i = 0; i < selfOwned; ++i) {
    std::string p = Spool(name("self"), RenderBody(RandomID(), "{{ secret \"DB_PASS\" }}"));
    ASSERT_EQ(::chown(p.c_str(), selfUID, selfUID), 0);
  }
  ASSERT_EQ(n, 2000);
  // Files being written: old ones are left-overs and go, fresh ones stay.
  for (int i = 0; i < 100; ++i) {
    std::string p = tmp.Write("run/requests/" + name("old") + ".tmp", "{", 0644);
    struct timespec old[2] = {{clock.Now().UnixSec() - 120, 0}, {clock.Now().UnixSec() - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  for (int i = 0; i < 50; ++i) tmp.Write("run/requests/" + name("fresh") + ".tmp", "{", 0644);

  // The daemon's intake, driven by one sweep.
  Daemon daemon(c, opts);
  kiv::testing::LogCapture logs;
  core::SpoolSweep sweep{spool, selfUID, -1, "intake", clock.Fn()};
  const std::size_t before = Resident();
  std::size_t peak = before;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t taken = core::SweepSpool(sweep, [&](req::Raw& raw) {
    daemon.intake(raw.Name, raw.UID, raw.Body);
    peak = std::max(peak, Resident());
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("flooded spool: 2000 files in %.3f s, %.1f us per file; resident memory grew by %zu KiB\n", seconds,
              seconds * 1e6 / 2000, (peak - before) / 1024);

  EXPECT_EQ(taken, static_cast<std::size_t>(valid + extra + garbage + sudo + big + unknownOwner));
  // Nothing is left but the files still being written.
  std::vector<std::string> left = kiv::testing::ListDir(spool);
  EXPECT_EQ(left.size(), 50u);
  for (const std::string& l : left) EXPECT_EQ(l.rfind("fresh-", 0), 0u) << l;
  // What the links pointed at is untouched.
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);

  // Every refusal that can be told is in alice's directory, nothing else.
  std::vector<std::string> out = kiv::testing::ListDir(c.outDir("alice"));
  EXPECT_EQ(out.size(), told.size());
  for (const auto& [id, text] : told) EXPECT_EQ(kiv::testing::ReadFile(Err(id)), text + "\n") << id;

  // The rest is in the log, one line each.
  std::map<std::string, int> kinds;
  for (const std::string& l : logs.messages()) {
    if (l.find(": open: too many levels of symbolic links") != std::string::npos)
      ++kinds["link"];
    else if (l.find(": not a regular file") != std::string::npos) ++kinds["fifo"];
    else if (l.find(": file has more than one link") != std::string::npos) ++kinds["hard"];
    else if (l.find(": request too large") != std::string::npos) ++kinds["oversize"];
    else if (l.find(": request owned by kiv itself") != std::string::npos) ++kinds["self"];
    else if (l.find(": unknown uid 3999999") != std::string::npos) ++kinds["stranger"];
    else if (l.find("(requester not told)") != std::string::npos) ++kinds["untold"];
    else if (l.rfind("refused ", 0) == 0) ++kinds["told"];
    else ADD_FAILURE() << "unexpected: " << l;
  }
  EXPECT_EQ(kinds["link"], links);
  EXPECT_EQ(kinds["fifo"], fifos);
  EXPECT_EQ(kinds["hard"], hardlinks);
  EXPECT_EQ(kinds["oversize"], oversize);
  EXPECT_EQ(kinds["self"], selfOwned);
  EXPECT_EQ(kinds["stranger"], unknownOwner);
  EXPECT_EQ(kinds["untold"], garbage + big);
  EXPECT_EQ(kinds["told"], static_cast<int>(told.size()));

  // One body at a time: the 250 bodies of 80 KiB (20 MiB) never live
  // together.
  if (kPlainMemory) {
    EXPECT_LT(peak - before, std::size_t{12} << 20);
  }
}

}  // namespace
}  // namespace kiv::serve::testing
