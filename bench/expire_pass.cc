// The whole-process cost of one `kiv expire` pass with 100 and with 1000
// live announced grants, as the timer runs it: the real program, its
// announcements going through `kiv net-dial` children to a relay that
// answers (plain HTTP on 127.0.0.1, which kiv allows for a local relay).
// Each pass finds its grants as the gate left them (every announced grant
// offered again) plus one new grant to announce, so each pass does the
// same work: re-examine every grant twice, announce one.
//
// The pass runs as root. In a private mount namespace of this program,
// /etc/passwd is a copy without agent accounts (the pass would end their
// processes) and with kiv-announce (as nobody), so nothing of the host is
// touched.
//
//   expire_pass <kiv binary> [runs]
//   e.g. build/bench/bench/expire_pass build/bench/src/kiv/kiv 7
//
// Prints the median time of a pass for each size and their ratio; the
// ratio must stay at most 10 (linear growth), else the exit status is 1.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval.h"
#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "grant/grant.h"
#include "net/server.h"
#include "sshsig/public_key.h"
#include "signed_grant.h"

namespace {

using namespace std::chrono_literals;
using namespace kiv;
using Clock = std::chrono::steady_clock;

constexpr char kHost[] = "bench";

[[noreturn]] void Die(const std::string& what) { bench::Die("expire_pass", what); }

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  if (Error e = grant::writeAtomic(path, data, mode)) Die(e.message());
}

void MkDir(const std::string& p) {
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + p);
}

// A host's files for n announced grants, plus one new grant offered.
struct State {
  std::string root, etc, gate, expire;
  std::string announced;  // announced.json as the pass finds it

  State(const std::string& base, int n) {
    root = base + "/n" + std::to_string(n);
    etc = root + "/etc";
    gate = root + "/gate";
    expire = root + "/expire";
    for (const std::string& d : {root, etc, gate, expire}) MkDir(d);

    bench::Owner owner = bench::NewOwner("expire_pass", kHost);
    const SecretBytes& approval = owner.key;
    const approval::Approvers& approvers = owner.approvers;
    WriteFile(etc + "/approvers.json", json::EncodeIndent(approvers));
    bench::Machine machine = bench::NewMachine("expire_pass");
    const std::string& fingerprint = machine.fingerprint;
    WriteFile(etc + "/pinned_keys", machine.pinLine + "\n");
    WriteFile(etc + "/policy",
              "ssh:\n  - machine: builder\n    principals: [agent-ci]\n    max_duration: 8h\n");
    // The announce key: a 32-byte seed, root's alone.
    SecretBytes seed = bench::NewKey("expire_pass");
    WriteFile(expire + "/announce_key", std::string(reinterpret_cast<const char*>(seed.data()), 32), 0600);

    const Time issued = Now().Truncate(1s);
    std::vector<grant::Grant> grants;
    for (int i = 0; i <= n; ++i)
      grants.push_back(bench::SignedGrant("expire_pass", approval, approvers, fingerprint, issued, issued.Add(2h),
                                          issued.Add(1h).Add(std::chrono::seconds(i))));
    // The gate offers all of them; the last one is new.
    if (Error e = grant::SaveGrants(gate + "/grants.json", grants, 0600)) Die(e.message());
    grants.pop_back();
    if (Error e = grant::SaveGrants(expire + "/announced.json", grants, 0644)) Die(e.message());
    std::ifstream in(expire + "/announced.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    announced = s.str();
  }

  // Puts announced.json back as the pass finds it.
  void Reset() const {
    WriteFile(expire + "/announced.json", announced, 0644);
    ::unlink((expire + "/stopped.json").c_str());
  }
};

// One pass; its time.
Duration Pass(const std::string& kiv, const State& s, const std::string& relay, int sshPort) {
  s.Reset();
  Command cmd;
  cmd.path = kiv;
  cmd.args = {"expire",          "-host",       kHost,     "-etc",     s.etc,
              "-gate-state",     s.gate,        "-expire-state", s.expire, "-push-url",
              relay,             "-kiv-bin",    kiv,       "-ssh-port", std::to_string(sshPort)};
  cmd.timeout = 120s;
  const auto start = Clock::now();
  Result<ProcessResult> r = RunProcess(cmd);
  const Duration took = Clock::now() - start;
  if (!r.ok()) Die(r.error().message());
  if (!r->exited || r->exit_code != 0 || r->output.find("kiv: expire: announced the grant") == std::string::npos)
    Die("the pass did not announce its grant: " + ProcessStatusText(*r) + "\n" + r->output);
  return took;
}

Duration Median(std::vector<Duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) Die("usage: expire_pass <kiv binary> [runs]");
  const std::string kiv = std::filesystem::absolute(argv[1]).string();
  const int runs = argc == 3 ? std::atoi(argv[2]) : 7;
  if (runs < 1) Die("runs must be at least 1");
  if (::geteuid() != 0) Die("kiv expire runs as root: run this as root");

  // Before any thread: a mount namespace of our own, with our passwd.
  if (::unshare(CLONE_NEWNS) != 0) Die("unshare: " + std::string(std::strerror(errno)));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount: making / private");
  char tmpl[] = "/tmp/kiv-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string work = tmpl;
  {
    std::ifstream in("/etc/passwd");
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("agent-", 0) != 0 && line.rfind("kiv-announce:", 0) != 0) out += line + "\n";
    out += "kiv-announce:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
    WriteFile(work + "/passwd", out, 0644);
    if (::mount((work + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      Die("binding the passwd copy");
  }

  // The relay: every well-formed post is taken.
  std::atomic<int> posts{0};
  net::Server relay;
  relay.Handle("POST", "/v1/publish", [&posts](const net::Request&, net::Response& res) {
    res = net::Response::JSON(200, "{\"seq\":" + std::to_string(++posts) + ",\"delivered\":1}");
  });
  if (Error e = relay.ListenTCP("127.0.0.1:0")) Die(e.message());
  std::thread serving([&relay] { relay.Serve(); });
  const std::string url = "http://" + relay.Address();
  // No sshd behind this port: nothing to end.
  const int sshPort = 1;

  const std::vector<int> sizes = {100, 1000};
  std::vector<Duration> medians;
  for (int n : sizes) {
    State s(work, n);
    Pass(kiv, s, url, sshPort);  // warm the caches
    std::vector<Duration> times;
    for (int i = 0; i < runs; ++i) times.push_back(Pass(kiv, s, url, sshPort));
    medians.push_back(Median(times));
    std::printf("%4d live announced grants: %d passes, median %.1f ms (min %.1f, max %.1f)\n", n, runs,
                Ms(medians.back()), Ms(*std::min_element(times.begin(), times.end())),
                Ms(*std::max_element(times.begin(), times.end())));
  }
  relay.Close();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);

  const double ratio = Ms(medians[1]) / Ms(medians[0]);
  std::printf("relay posts: %d (one new grant per pass)\n", posts.load());
  std::printf("ratio 1000/100: %.2f (at most 10 for linear growth)\n", ratio);
  return ratio <= 10.0 ? 0 : 1;
}
