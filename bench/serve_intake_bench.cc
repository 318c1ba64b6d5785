// kiv serve's intake of a flooded spool, per file, against the bare cost
// of draining the same files (list, open without following links and
// without blocking, fstat, read, unlink) in one run. The spool holds 2000
// files of every kind an agent can drop: valid render requests (refused
// for a secret the host lacks, each told through an .err file), malformed
// and foreign bodies, symbolic and hard links, FIFOs, oversized files.
// A second case takes in valid requests that are queued: the bundle's
// admin signature checked by ssh-keygen, the policy, the one-time key and
// the signed release request, per request.
//
//   build/bench/bench/serve_intake_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "kiv/core/spool_sweep.h"
#include "kiv/serve/serve.h"
#include "ratio_reporter.h"
#include "split/bundle.h"

namespace {

namespace fs = std::filesystem;
using kiv::Error;
using kiv::Result;

constexpr int kFiles = 2000;
// Requests queued in one sweep of the second case.
constexpr int kQueued = 100;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup: %s\n", what);
    std::abort();
  }
}

void Write(const std::string& path, std::string_view data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  Must(fd >= 0, "open");
  Must(!kiv::WriteAll(fd, data, path), "write");
  ::close(fd);
}

// A host in a temporary directory.
struct Host {
  std::string root;
  kiv::core::config c;
  kiv::serve::Options opts;

  Host() {
    // The runtime directory of a host is a memory file system.
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/kiv-bench-XXXXXX" : "/tmp/kiv-bench-XXXXXX";
    Must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    root = tmpl;
    for (const char* d : {"/etc", "/run", "/run/out", "/run/requests"})
      Must(::mkdir((root + d).c_str(), 0755) == 0 || errno == EEXIST, "mkdir");
    Must(::mkdir((root + "/state").c_str(), 0700) == 0, "mkdir state");
    Must(::mkdir((root + "/run/out/alice").c_str(), 0700) == 0, "mkdir out");
    Must(::chmod((root + "/run/out/alice").c_str(), 02750) == 0, "chmod out");
    c = kiv::core::config::Defaults();
    c.host = "hosta";
    c.domain = "example.test";
    c.etc = root + "/etc";
    c.run = root + "/run";
    c.state = root + "/state";
    c.pushURL = "https://relay.invalid";
    c.sshKeygen = "/usr/bin/ssh-keygen";
    c.ownerUID = static_cast<std::uint32_t>(::geteuid());
    kiv::Bytes seed = kiv::RandomBytes(32);
    Write(c.releaseKeyFile(), std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), 0600);
    // Every requester is "alice" with the process's group, whatever its uid.
    auto table = std::make_shared<kiv::accounts::Table>();
    const auto gid = static_cast<std::uint32_t>(::getegid());
    table->Add({static_cast<std::uint32_t>(::geteuid()), "alice", gid, {"alice"}});
    for (std::uint32_t uid = 10000; uid < 10000 + kQueued; ++uid) table->Add({uid, "alice", gid, {"alice"}});
    table->SetPrimary(gid, {"alice"});
    opts.accounts = table;
    opts.selfUID = 4242424;
    opts.ring = [](const std::string&) {};
    opts.after = [](kiv::Duration, std::function<void()>) {};
  }
  ~Host() { fs::remove_all(root); }

  std::string Spool() const { return c.requestSpool(); }

  void Run(const std::vector<std::string>& args) const {
    kiv::Command cmd;
    cmd.path = "/usr/bin/ssh-keygen";
    cmd.args = args;
    cmd.timeout = std::chrono::seconds(10);
    Must(!kiv::Run(cmd), "ssh-keygen");
  }

  // A bundle with DB_PASS, signed by an admin key of the bench's.
  void InstallBundle() {
    Run({"-q", "-t", "ed25519", "-N", "", "-f", root + "/admin"});
    std::string pub;
    {
      Result<std::string> p = kiv::readSmall(root + "/admin.pub", 4096);
      Must(p.ok(), "admin.pub");
      pub = *p;
    }
    Write(c.adminSigners(), "admin " + pub);
    kiv::Bytes a = kiv::RandomBytes(32), half = kiv::RandomBytes(32);
    Result<kiv::split::Credential> cred = kiv::split::Seal(a, half, "hosta", "DB_PASS", 1, kiv::AsBytes("pw"));
    Must(cred.ok(), "seal");
    std::string text = R"({"v":2,"host":"hosta","lastmodified":"2026-11-06T15:30:27Z","credentials":{"DB_PASS":[)" +
                       kiv::json::EncodeCompact(*cred) + "]}}";
    Write(c.splitBundle(), text, 0640);
    Must(::chmod(c.splitBundle().c_str(), 0640) == 0, "chmod bundle");
    Run({"-Y", "sign", "-q", "-f", root + "/admin", "-n", "kiv-split", c.splitBundle()});
    Must(::rename((c.splitBundle() + ".sig").c_str(), c.splitSig().c_str()) == 0, "sig");
  }

  void ClearOutputs() const {
    for (const auto& e : fs::directory_iterator(c.outDir("alice"))) fs::remove(e.path());
  }

  static std::string Render(const std::string& id) {
    return R"({"v":1,"kind":"render","id":")" + id +
           R"(","code":"ABCDE","template":"{{ secret \"DB_PASS\" }}","reason":"bench","ttl":"10m"})";
  }

  // The flood: 2000 files of every kind.
  void Flood() const {
    const std::string s = Spool();
    const std::string outside = root + "/outside.json";
    Write(outside, Render(kiv::RandomID()));
    int n = 0;
    auto path = [&](const char* kind) { return s + "/" + kind + std::to_string(n++) + ".req"; };
    for (int i = 0; i < 600; ++i) Write(path("valid"), Render(kiv::RandomID()));
    for (int i = 0; i < 150; ++i)
      Write(path("extra"), R"({"v":1,"kind":"render","id":")" + kiv::RandomID() + R"(","x":1})");
    for (int i = 0; i < 150; ++i) Write(path("garbage"), "\x01 not json");
    for (int i = 0; i < 150; ++i)
      Write(path("sudo"), R"({"v":1,"kind":"sudo","id":")" + kiv::RandomID() + R"(","code":"ABCDE"})");
    for (int i = 0; i < 200; ++i) Must(::symlink(outside.c_str(), path("link").c_str()) == 0, "symlink");
    for (int i = 0; i < 200; ++i) Must(::mkfifo(path("fifo").c_str(), 0644) == 0, "mkfifo");
    for (int i = 0; i < 200; ++i) Must(::link(outside.c_str(), path("hard").c_str()) == 0, "link");
    for (int i = 0; i < 250; ++i) Write(path("big"), std::string(81920, 'x'));
    for (int i = 0; i < 100; ++i) Write(path("oversize"), std::string(81921, 'x'));
    Must(n == kFiles, "count");
  }
};

void Quiet() {
  kiv::SetLogSink([](std::string_view, void*) {}, nullptr);
}

void BM_ServeSweepFlood(benchmark::State& state) {
  Quiet();
  Host h;
  for (auto _ : state) {
    state.PauseTiming();
    h.ClearOutputs();
    h.Flood();
    auto d = std::make_unique<kiv::serve::Daemon>(h.c, h.opts);
    kiv::core::SpoolSweep sweep{h.Spool(), 4242424, -1, "intake"};
    state.ResumeTiming();
    std::size_t n = kiv::core::SweepSpool(sweep, [&](kiv::req::Raw& raw) { d->intake(raw.Name, raw.UID, raw.Body); });
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ServeSweepFlood)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The least any intake does with the same files.
void BM_BareDrain(benchmark::State& state) {
  Host h;
  for (auto _ : state) {
    state.PauseTiming();
    h.Flood();
    state.ResumeTiming();
    const std::string s = h.Spool();
    DIR* dir = ::opendir(s.c_str());
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
      const std::string p = s + "/" + name;
      int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
          Result<std::string> body = kiv::ReadUpTo(fd, 81921, p);
          benchmark::DoNotOptimize(body);
        }
        ::close(fd);
      }
      ::unlink(p.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BareDrain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Valid requests that are queued, each from an account of its own.
void BM_ServeSweepQueued(benchmark::State& state) {
  Quiet();
  Host h;
  h.InstallBundle();
  const int n = kQueued;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) Write(h.Spool() + "/q" + std::to_string(i) + ".req", Host::Render(kiv::RandomID()));
    auto d = std::make_unique<kiv::serve::Daemon>(h.c, h.opts);
    state.ResumeTiming();
    // The owner of every file is the bench's uid; the intake is called as
    // if each came from another account.
    std::uint32_t uid = 10000;
    kiv::core::SpoolSweep sweep{h.Spool(), 4242424, -1, "intake"};
    kiv::core::SweepSpool(sweep, [&](kiv::req::Raw& raw) { d->intake(raw.Name, uid++, raw.Body); });
    state.PauseTiming();
    // Every one was queued: nobody was told a refusal.
    Must(fs::is_empty(h.c.outDir("alice")), "a request was refused");
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ServeSweepQueued)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kiv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double flood = reporter.MicrosPerItem("BM_ServeSweepFlood"), bare = reporter.MicrosPerItem("BM_BareDrain"),
               queued = reporter.MicrosPerItem("BM_ServeSweepQueued");
  if (flood > 0 && bare > 0)
    std::printf("flooded spool: %.1f us per file in serve's sweep, %.1f us bare: ratio serve/bare %.2f\n", flood, bare,
                flood / bare);
  if (queued > 0) std::printf("queued requests: %.0f us per request (bundle checked by ssh-keygen each time)\n", queued);
  benchmark::Shutdown();
  return 0;
}
