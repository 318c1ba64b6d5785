/*
 * Runs a generated history of steps against the real gate, intake, expire, install and
 * authorized-keys code on a host tree in a temporary directory, checking access invariants after
 * each step. Generate turns a seed into weighted steps. Run builds a World, feeds it the steps
 * through Do, and stops at the first Check that fails; Shrink reruns shorter histories to find a
 * small failing one. World keeps a model beside the real files: requests made, grants and sudo
 * windows the gate accepted, what the announce seams heard, live sessions and window processes,
 * and the last completed pass.
 */
#include "sim/sim.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "approval/approval.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "grant/grant.h"
#include "grant/pins.h"
#include "kiv/admin/authorized_keys.h"
#include "kiv/core/config.h"
#include "kiv/core/loaders.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/seams.h"
#include "kiv/core/sudo_windows.h"
#include "kiv/expire/expire.h"
#include "kiv/expire/grants.h"
#include "kiv/gate/gate.h"
#include "kiv/gate/handler.h"
#include "kiv/gate/intake.h"
#include "kiv/gate/sudo.h"
#include "kiv/install/apply.h"
#include "net/http.h"
#include "req/queue.h"
#include "reqbody/body.h"
#include "reqport/client/protocol.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"
#include "support/owner.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::sim {

namespace {

using namespace std::chrono_literals;

// Every statement and request names this host; a request whose target differs (kOtherHost uses
// db1) must not be queued.
constexpr char kHost[] = "web1";
// 2026-01-02T15:00:00Z: every history starts here.
const Time kT0 = Time::Unix(1767366000);
// Login picks among these accounts by s.b, and Check tries each of them against every machine.
const std::vector<std::string> kPrincipals = {"agent-ci", "agent-b", "agent-o"};
const std::vector<std::string> kCommand = {"/usr/bin/systemctl", "restart", "nginx"};
// Request picks one by (s.c >> 4) % 6; for example, s.c = 16 gives index 1, which is 30 minutes.
const std::vector<Duration> kDurations = {5min, 30min, 1h, 2h, 4h, 8h};

// The local users that ask for sudo windows, with their uids: the agents
// on this host run as them.
struct LocalUser {
  std::string name;
  std::uint32_t uid;
};
// SudoApprove looks up the uid by name for its statement, the sudo intake maps a file owner's uid
// back to the name, and PrivateAccounts writes both users into /etc/passwd.
const std::vector<LocalUser> kLocalUsers = {{"deploy", 3001}, {"ops", 3002}};
const std::vector<std::vector<std::string>> kSudoCommands = {{"/usr/bin/systemctl", "restart", "nginx"},
                                                             {"/usr/bin/systemctl", "status", "nginx"}};
const std::vector<Duration> kSudoDurations = {10min, 30min, 1h, 2h, 4h};

// ---- the keys every history shares (made once) ----

struct MachineKey {
  std::string name, ipv4, ipv6;
  SecretBytes priv;
  std::string keyText;  // "ssh-ed25519 AAAA..."
  std::string fingerprint;

  std::string PinLine() const { return name + " " + ipv4 + " " + ipv6 + " " + keyText + "\n"; }
};

// This throws instead of returning an error because it runs while the shared Keys are initialised.
// The public key is read from bytes 32 to 63 of the generated private key.
MachineKey MakeMachine(std::string name, std::string ipv4, std::string ipv6) {
  MachineKey m;
  m.name = std::move(name);
  m.ipv4 = std::move(ipv4);
  m.ipv6 = std::move(ipv6);
  Result<SecretBytes> priv = crypto::Ed25519GenerateKey();
  if (!priv.ok()) throw std::runtime_error("machine key: " + priv.error().message());
  m.priv = std::move(*priv);
  Result<sshsig::PublicKey> pub =
      sshsig::NewEd25519PublicKey(std::span<const std::uint8_t>(m.priv.data() + 32, 32));
  if (!pub.ok()) throw std::runtime_error("machine key: " + pub.error().message());
  m.keyText = sshsig::AuthorizedKeyText(*pub);
  m.fingerprint = sshsig::Fingerprint(*pub);
  return m;
}

// owner is the only approver written to approvers.json, so anything stranger signs must be
// refused. builder and other get pins; rogue never does.
struct Keys {
  kiv::testing::ApprovalKey owner = kiv::testing::MakeApprovalKey();
  kiv::testing::ApprovalKey stranger = kiv::testing::MakeApprovalKey();
  MachineKey builder = MakeMachine("builder", "100.64.0.7", "fd7a:115c::7");
  MachineKey other = MakeMachine("other", "100.64.0.8", "fd7a:115c::8");
  MachineKey rogue = MakeMachine("rogue", "100.64.0.9", "fd7a:115c::9");  // never pinned
  MachineKey admin = MakeMachine("admin", "100.64.0.1", "fd7a:115c::1");  // signs policies

  // Any name but builder or other gives rogue, so a rogue login uses a key that no pin names.
  const MachineKey& Machine(const std::string& name) const {
    if (name == "builder") return builder;
    if (name == "other") return other;
    return rogue;
  }
};

// Being a function-local static, the keys are made once per process on first use and shared by
// every history, so key generation is not repeated for each run.
const Keys& K() {
  static const Keys keys;
  return keys;
}

// ---- policies ----

// What a policy allows one machine.
struct Rule {
  std::string machine;
  std::vector<std::string> principals;
  Duration max{};
  bool root = false;
};

// The variants the owner publishes; every one names the same agent
// accounts, as a bare policy must.
const std::vector<std::vector<Rule>>& Variants() {
  // Variant 0 is the one installed at start. Variant 1 takes root from builder, variant 2 cuts
  // every max to 1 hour, and variant 3 moves agent-ci from builder to other.
  static const std::vector<std::vector<Rule>> v = {
      {{"builder", {"agent-ci", "agent-b"}, 8h, true}, {"other", {"agent-o"}, 8h, false}},
      {{"builder", {"agent-ci", "agent-b"}, 8h, false}, {"other", {"agent-o"}, 8h, false}},
      {{"builder", {"agent-ci", "agent-b"}, 1h, true}, {"other", {"agent-o"}, 1h, false}},
      {{"builder", {"agent-b"}, 8h, true}, {"other", {"agent-o", "agent-ci"}, 8h, false}},
  };
  return v;
}

// What a policy allows one local user; every variant names both users, as
// a bare policy must keep its sudo users.
struct SudoRule {
  std::string user;
  Duration max{};
  bool root = false;
};

const std::vector<std::vector<SudoRule>>& SudoVariants() {
  // These are indexed by the same variant number as Variants, so PolicyText pairs a variant's ssh
  // rules with these sudo rules.
  static const std::vector<std::vector<SudoRule>> v = {
      {{"deploy", 4h, true}, {"ops", 2h, false}},
      {{"deploy", 8h, false}, {"ops", 2h, false}},
      {{"deploy", 1h, true}, {"ops", 30min, false}},
      {{"deploy", 4h, true}, {"ops", 8h, true}},
  };
  return v;
}

// The first line carries the signing time, so the same variant published at two times gives two
// different texts. Each ssh rule lists its principals inline and adds sudo: root only when root is
// set.
std::string PolicyText(int variant, Time signedAt) {
  std::string t = "# kiv-policy-signed " + FormatRFC3339(signedAt.UTC()) + "\nssh:\n";
  for (const Rule& r : Variants()[variant]) {
    t += "  - machine: " + r.machine + "\n    principals: [";
    for (std::size_t i = 0; i < r.principals.size(); ++i) t += (i ? ", " : "") + r.principals[i];
    t += "]\n    max_duration: " + DurationString(r.max) + "\n";
    if (r.root) t += "    sudo: root\n";
  }
  t += "sudo:\n";
  for (const SudoRule& r : SudoVariants()[variant]) {
    t += "  - user: " + r.user + "\n    max_duration: " + DurationString(r.max) + "\n";
    if (r.root) t += "    root: true\n";
  }
  return t;
}

// Whether a policy variant certainly refuses a sudo window this long for
// user: kiv measures it from the earlier of the pass and the approval, less
// the clock allowance, so a window within that margin counts as allowed.
bool SudoRefuses(int variant, const std::string& user, bool root, Duration window) {
  // A root window under a rule without root is refused outright; otherwise only a window longer
  // than max plus 5 minutes is refused. For example, ops in variant 0 (2h) refuses 2h10m but not
  // 2h04m. A user that no rule names is refused.
  for (const SudoRule& r : SudoVariants()[variant]) {
    if (r.user != user) continue;
    if (root && !r.root) return true;
    return window > r.max + 5min;
  }
  return true;
}

// Whether a policy variant certainly refuses (machine, principal, root or
// command) for a window this long. Borderline durations count as allowed.
bool Refuses(int variant, const std::string& machine, const std::string& principal, bool sudo,
             Duration window) {
  // For example, variant 3 no longer lists agent-ci for builder, so any agent-ci request from
  // builder is refused whatever its length. A machine not named, such as rogue, is refused too.
  for (const Rule& r : Variants()[variant]) {
    if (r.machine != machine) continue;
    if (std::find(r.principals.begin(), r.principals.end(), principal) == r.principals.end()) return true;
    if (sudo && !r.root) return true;
    return window > r.max + 5min;
  }
  return true;
}

// ---- the write cut ----

std::atomic<int> cutCountdown{0};
// These are shared with the writer through the hook Run installs with SetWriteCut; only kCutWrite
// arms the countdown.
std::atomic<bool> cutFired{false};
std::string cutPath;

// Returns true for exactly one call, the one that brings the countdown from 1 to 0, and records
// that call's path. With the countdown at 0 or below, every write goes through. For example, a
// countdown of 2 lets the first write pass and cuts the second.
bool Cut(const std::string& path) {
  if (cutCountdown.load() <= 0) return false;
  if (--cutCountdown == 0) {
    cutFired = true;
    cutPath = path;
    return true;
  }
  return false;
}

// Silences the real code's log while a history runs.
void Quiet(std::string_view, void*) {}

// Draws from the World's generator, so these nonces and the ids from IDFrom repeat exactly when a
// history is run again, as Shrink relies on.
Bytes NonceFrom(std::mt19937_64& rng) {
  Bytes b(approval::kNonceSize);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::string IDFrom(std::mt19937_64& rng) {
  Bytes b(16);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return Base32Encode(b);
}

// Rounds down to the start of the minute; the double modulo keeps times before the epoch correct:
// 125 s gives 120 s, and -5 s gives -60 s.
Time Minute(Time t) { return Time::Unix(t.UnixSec() - ((t.UnixSec() % 60) + 60) % 60); }

// "expiry-time=\"202601021504Z\"" of an authorized-keys line, as a time.
std::optional<Time> LineExpiry(const std::string& line) {
  const std::string tag = "expiry-time=\"";
  std::size_t at = line.find(tag);
  // Needs 13 characters after the tag, the 12 digits and the Z. Only the 12 digits are read, as
  // year, month, day, hour and minute, with seconds set to 00. A missing tag, a short line or an
  // unparsable time gives nothing.
  if (at == std::string::npos || line.size() < at + tag.size() + 13) return std::nullopt;
  const std::string s = line.substr(at + tag.size(), 12);
  const std::string rfc = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" + s.substr(8, 2) +
                          ":" + s.substr(10, 2) + ":00Z";
  Result<Time> t = ParseRFC3339(rfc);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// A missing file reads as empty text; exists, when given, tells it apart from an empty file.
std::string ReadAll(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unlinks first so that chmod sets the mode of a freshly created file; every error is ignored.
void WritePlain(const std::string& path, const std::string& data, mode_t mode) {
  ::unlink(path.c_str());
  std::ofstream out(path, std::ios::binary);
  out << data;
  out.close();
  ::chmod(path.c_str(), mode);
}

// ---- the host ----

// An agent's request as the agent made it.
struct AgentReq {
  std::string id, machine, principal, envelope;
  bool root = false;
  std::vector<std::string> command;
  Duration dur{};
  // A command makes a request a sudo grant just as root does, and Refuses then requires the rule's
  // root for both.
  bool sudo() const { return root || !command.empty(); }
};

// A grant the gate recorded after the owner's approval.
struct Granted {
  int req = -1;
  std::string id, key, machine, principal;
  bool sudo = false;
  Time issued, expiry;
  Duration window{};            // expiry - issued
  std::optional<Time> extended; // the latest until the gate accepted
  int endSeq = -1;              // the step at which the gate accepted an end
};

struct Session {
  int pid;
  std::string machine, principal;
};

// A local user's sudo request as its file holds it.
struct SudoAsk {
  std::string id, user, body;
  std::uint32_t owner = 0;  // the uid that owns the request file
  bool root = false;
  std::vector<std::vector<std::string>> commands;
  Duration dur{};
};

// A sudo window the gate recorded after the owner's approval.
struct Window {
  int ask = -1;
  std::string id, user;
  bool root = false;
  Time issued, expiry;
  int endSeq = -1;  // the step at which the gate accepted an end
};

// A process started in a sudo window (kiv sudo-run under sudo).
struct WindowProc {
  int pid;
  std::string user, id;
};

// What the last completed expire pass saw when it started.
struct PassMark {
  // seq is the step index at which the pass began; an end whose endSeq is lower counts for the
  // pass.
  int seq = -1;
  Time at;
  int policy = 0;
  std::set<std::string> pins;
};

class World {
 public:
  // Builds a host tree in a fresh temporary directory. The spool directory modes are set with
  // chmod because mkdir's mode is masked by the umask.
  explicit World(const Faults& f) : faults_(f) {
    for (const char* d : {"etc", "gate", "expire", "run", "run/gate", "run/ssh-in", "run/ssh-state",
                          "run/sudo-in", "run/sudo-state", "state", "sudoers.d", "offers"})
      ::mkdir(dir_.Path(d).c_str(), 0755);
    ::chmod(dir_.Path("run/sudo-in").c_str(), 01733);
    ::chmod(dir_.Path("run/ssh-in").c_str(), 01770);
    ::chmod(dir_.Path("run/ssh-state").c_str(), 02750);
    // Starts from the defaults and points every path into the temporary directory, so the real
    // code reads and writes only there.
    c_ = core::config::Defaults();
    c_.host = kHost;
    c_.etc = dir_.Path("etc");
    c_.run = dir_.Path("run");
    c_.state = dir_.Path("state");
    c_.gateState = dir_.Path("gate");
    c_.expireState = dir_.Path("expire");
    c_.sudoers = dir_.Path("sudoers.d/zz-kiv-root");
    c_.ownerUID = ::geteuid();
    c_.sshKeygen = kiv::testing::kSshKeygen;
    c_.pushURL = "https://relay.invalid";
    c_.sudoLogServer = "logs.example:30344";
    c_.reqportUser = "kiv-sim-reqport";
    c_.reqportGroup = "kiv-sim-reqport";
    c_.gateUser = "kiv-sim-gate";
    c_.kivUser = "kiv-sim";
    // The program the local sudo rules name: any root-owned program file
    // passes the check the rules are written under.
    c_.kivBin = "/usr/bin/true";

    // approvers.json names only the owner key, and the admin signers file names only the admin key
    // that Policy signs with.
    WritePlain(c_.approvers(),
               json::EncodeIndent(kiv::testing::ApproversFor(kHost, {&K().owner})), 0644);
    WritePlain(c_.adminSigners(), "admin " + K().admin.keyText + "\n", 0644);
    // The first policy is variant 0 signed an hour before the start, and the applied time and
    // floor_ match it, so Check's floor comparison starts from that time.
    const std::string first = PolicyText(0, kT0.Add(-1h));
    WritePlain(c_.policy(), first, 0644);
    WritePlain(c_.policyApplied(), FormatRFC3339(kT0.Add(-1h).UTC()) + "\n", 0644);
    floor_ = kT0.Add(-1h);
    pins_ = {"builder", "other"};
    WritePins();
    WritePlain(dir_.Path("passwd"),
               "root:x:0:0::/root:/bin/sh\nagent-ci:x:2001:2001::/home/agent-ci:/bin/sh\n"
               "agent-b:x:2002:2002::/home/agent-b:/bin/sh\nagent-o:x:2003:2003::/home/agent-o:/bin/sh\n",
               0644);
    WritePlain(dir_.Path("sudoers"), "", 0440);
    (void)core::pushKey(c_.announceKey(), true);

    // Every real component reads the time through this lambda, so they all see now_.
    clock_ = [this] { return now_; };
    MakeSeams();
    StartGate();
  }

  // Torn down in the reverse of StartGate's creation order: handler_ was built on *daemon_, and
  // the intakes on q_.
  ~World() {
    sudoIntake_.reset();
    handler_.reset();
    intake_.reset();
    daemon_.reset();
    q_.reset();
  }

  std::string Do(const Step& s, int seq);
  // The first invariant that fails now, or nothing.
  std::optional<std::string> Check();
  // Counts the invariants evaluated; Run copies the total into the outcome.
  std::uint64_t checks = 0;

 private:
  // ---- seams ----
  void MakeSeams() {
    // The seams replace the host's outside effects: announcements land in the relay maps, ended
    // accounts and closed windows act on the model's sessions and processes, and tools and sudo
    // checks only record what they were given.
    core::Seams s = core::Seams::Defaults();
    s.clock = clock_;
    s.announce.grant = [this](const core::config&, const core::AnnouncedGrant& g, net::Deadline) {
      // Counted by grant key; Check requires every grant in announced.json to appear here.
      ++relayGranted_[g.key];
      return Error();
    };
    s.announce.ended = [this](const core::config&, Time, const core::AnnouncedGrant& g, net::Deadline) {
      relayEnded_.insert(g.key);
      return Error();
    };
    s.announce.extended = [](const core::config&, const core::AnnouncedGrant&, net::Deadline) { return Error(); };
    s.announce.sudo = [this](const core::config&, std::string_view prefix, Time, const core::AnnouncedSudo& a,
                             net::Deadline) {
      // The prefix tells a granted announcement from an ended one; anything other than the granted
      // prefix counts as an end.
      if (prefix == "kiv-granted v1")
        ++relaySudoGranted_[a.requestID];
      else
        relaySudoEnded_.insert(a.requestID);
      return Error();
    };
    s.endAccount = [this](std::string_view account) {
      Kill(std::string(account));
      return Error();
    };
    s.closeSudoSlice = [](std::string_view) { return Error(); };
    // The model closer: every process of a window that is not open ends.
    s.closeSudoWindows = [this](const std::set<std::string>& open) {
      if (faults_.windowCloserIdle) return Error();
      std::erase_if(windowProcs_, [&](const WindowProc& p) { return !open.count(p.id); });
      return Error();
    };
    // Records only the tool's name; arguments and output are dropped.
    s.runTool = [this](std::string_view tool, const std::vector<std::string>&, std::string*) {
      tools_.emplace_back(tool);
      return Error();
    };
    s.sudoVersion = [] {
      return Result<std::string>(
          std::string("Sudo version 1.9.15p5\nConfigure options: --prefix=/usr --enable-openssl\n"));
    };
    // Keeps the full text of every file passed to the check; Check fails when the installed
    // sudoers holds text not among them.
    s.validateSudoers = [this](const std::string& path) {
      validated_.insert(ReadAll(path));
      return Error();
    };
    s.scanKeyFiles = [] { return std::vector<core::keyFile>{}; };

    env_.seams = s;
    env_.passwd = dir_.Path("passwd");
    env_.routeOutgoing = nullptr;
    env_.sudoersMain = dir_.Path("sudoers");
    env_.groups = [](const std::string&) { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    expire::SessionOps& ops = env_.sessions;
    // Groups the model's sessions by the peer address of their machine's IPv4, giving one
    // connection per machine that holds all its session pids.
    ops.listSSH = [this](net::Deadline, int) -> Result<platform::SSHConns> {
      platform::SSHConns out;
      for (const Session& s : sessions_) {
        const std::string ip = K().Machine(s.machine).ipv4;
        Result<netaddr::Addr> a = netaddr::ParseAddr(ip);
        if (!a.ok()) continue;
        auto it = std::find_if(out.conns.begin(), out.conns.end(),
                               [&](const platform::SSHConn& c) { return c.peer == *a; });
        if (it == out.conns.end()) {
          out.conns.push_back({*a, {}});
          it = out.conns.end() - 1;
        }
        it->pids.push_back(s.pid);
      }
      return out;
    };
    // Gives each session a command line of the form sshd: <principal>@notty, from which its
    // account can be read; a pid with no session is an error.
    ops.processArgs = [this](pid_t pid) -> Result<std::string> {
      for (const Session& s : sessions_)
        if (s.pid == pid) return "sshd: " + s.principal + "@notty";
      return Error::New("no such process");
    };
    ops.procRoot = dir_.Path("no-proc");
    // Running a command fails and every account lookup fails, so no phase reaches real processes
    // or accounts through these.
    ops.system.run = [](const Command&) -> Result<ProcessResult> { return Error::New("not on this host"); };
    ops.system.lookup = [](std::string_view a) -> Result<core::AccountIDs> {
      return Errorf("user: unknown user {}", a);
    };
    ops.system.cgroupRoot = "";
    // Ends the session of that pid, or returns ESRCH when there is none. Under
    // faults_.killerSparesAgentCi, an agent-ci session reports success but stays, which the
    // selftest must catch.
    ops.signal = [this](pid_t pid, int) {
      auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.pid == pid; });
      if (it == sessions_.end()) return ESRCH;
      if (faults_.killerSparesAgentCi && it->principal == "agent-ci") return 0;
      sessions_.erase(it);
      return 0;
    };
  }

  // The model killer: every process of the account ends.
  void Kill(const std::string& account) {
    killed_.push_back(account);
    if (faults_.killerSparesAgentCi && account == "agent-ci") return;
    std::erase_if(sessions_, [&](const Session& s) { return s.principal == account; });
  }

  // Writes the pins in the set's sorted order and ignores the result; Check compares what the file
  // admits against pins_.
  void WritePins() {
    std::string text;
    for (const std::string& m : pins_) text += K().Machine(m).PinLine();
    (void)writeFileAtomic(c_.pins(), text, 0644);
  }

  // Stands for a gate process restart: the old objects go, and a new queue built only from the TTL
  // and the clock takes over. gateGen_ counts restarts, which lets Spool notice a request queued
  // again in a later generation.
  void StartGate() {
    sudoIntake_.reset();
    handler_.reset();
    intake_.reset();
    daemon_.reset();
    q_ = std::make_shared<req::Queue>(c_.pendingTTL, clock_);
    ++gateGen_;
    daemon_ = std::make_unique<gate::gateDaemon>(c_, q_, clock_);
    handler_ = std::make_unique<gate::batchHandler>(&c_, approval::Approvers{}, *daemon_, gate::LocalTest{}, clock_,
                                                    false);
    intake_ = std::make_unique<gate::sshIntake>(c_, q_, core::Doorbell{}, gate::newVerifier(c_, clock_), ::geteuid(),
                                                ::geteuid() + 1, clock_);
    intake_->settle();
    gate::registerSudo(*handler_);
    sudoIntake_ = std::make_unique<gate::sudoIntake>(
        c_, q_, core::Doorbell{}, ::geteuid(),
        [](uid_t uid) -> std::optional<std::string> {
          for (const LocalUser& u : kLocalUsers)
            if (u.uid == uid) return u.name;
          return std::nullopt;
        },
        clock_, gate::policySudo(c_));
    sudoIntake_->settle();
  }

  // One scan of the sudo spool, as the gate makes every second.
  void ScanSudo() { sudoIntake_->run(); }

  // Calls the handler directly, with target and path the same, so no network or listener is
  // involved.
  net::Response Post(const std::string& path, const std::string& body) {
    net::Request r;
    r.method = "POST";
    r.target = path;
    r.path = path;
    r.body = body;
    net::Response res;
    handler_->ServeHTTP(r, res);
    return res;
  }

  // Puts the status and body on one line with trailing line feeds dropped; for example, status 403
  // with body "refused\n" reads "403 refused".
  static std::string Answer(const net::Response& r) {
    std::string b = r.body;
    while (!b.empty() && b.back() == '\n') b.pop_back();
    return fmt::format("{} {}", r.status, b);
  }

  // ---- steps ----
  std::string Request(const Step& s, int kind);
  std::string Spool(const AgentReq& r);
  std::string Approve(const Step& s, int kind);
  std::string Decline(const Step& s);
  std::string End(const Step& s, bool replay);
  std::string DeclineBody(const std::string& id);
  std::string EndBody(const std::string& id);
  std::string Extend(const Step& s, bool replay);
  std::string Pass(int seq);
  std::string AbandonedPass(const Step& s);
  std::string Policy(const Step& s, bool old, int seq);
  std::string Login(const Step& s);
  std::string SudoRequest(const Step& s, bool otherUser);
  std::string SpoolSudo(const SudoAsk& a);
  std::string SudoApprove(const Step& s, int kind);
  std::string SudoDecline(const Step& s);
  std::string SudoEnd(const Step& s, bool replay);
  std::string SudoRun(const Step& s);
  std::optional<std::string> CheckSudoers(const std::string& sudoers);
  std::string Stepped(const Step& s, int seq);
  PassMark Mark(int seq) const;
  void Completed(const PassMark& mark);

  const Granted* ByID(const std::string& id) const {
    for (const Granted& g : granted_)
      if (g.id == id) return &g;
    return nullptr;
  }
  Granted* ByID(const std::string& id) {
    for (Granted& g : granted_)
      if (g.id == id) return &g;
    return nullptr;
  }
  // The latest end the owner gave the grant: its expiry, or an accepted
  // extension's until, never past the approval plus 8 hours 1 minute.
  static Time EndOf(const Granted& g) {
    Time end = g.expiry;
    if (g.extended) {
      Time until = *g.extended;
      const Time cap = g.issued.Add(approval::kMaxWindow);
      // An extension's until past the cap is cut to the cap, and an until earlier than the expiry
      // leaves the expiry as the end.
      if (until.After(cap)) until = cap;
      if (until.After(end)) end = until;
    }
    return end;
  }
  // Whether a grant may still be live after pass p: announced, not past
  // its end at the pass, not ended before it, allowed by the policy and the
  // pins the pass saw.
  bool LiveAfter(const Granted& g, const PassMark& p) const {
    if (!relayGranted_.count(g.key)) return false;
    if (!EndOf(g).After(p.at)) return false;
    // An end the gate accepted at an earlier step than the pass counts for it; one accepted later
    // does not.
    if (g.endSeq >= 0 && g.endSeq < p.seq) return false;
    // An extended grant is measured from its extension on, which the
    // model leaves to kiv: only the machine, account and root count then.
    const Duration window = g.extended ? Duration(0) : g.window;
    if (Refuses(p.policy, g.machine, g.principal, g.sudo, window)) return false;
    return true;
  }

  // Whether a sudo window may still be open after pass p: announced, not
  // past its expiry at the pass, not ended before it, allowed by the policy
  // the pass saw.
  bool WindowLiveAfter(const Window& w, const PassMark& p) const {
    if (!relaySudoGranted_.count(w.id)) return false;
    if (!w.expiry.After(p.at)) return false;
    if (w.endSeq >= 0 && w.endSeq < p.seq) return false;
    // The window's length is its expiry less the statement's issued time, which SudoApprove may
    // set up to 30 seconds away from now.
    return !SudoRefuses(p.policy, w.user, w.root, w.expiry.Sub(w.issued));
  }
  const Window* WindowOf(const std::string& id) const {
    for (const Window& w : windows_)
      if (w.id == id) return &w;
    return nullptr;
  }
  Window* WindowOf(const std::string& id) {
    for (Window& w : windows_)
      if (w.id == id) return &w;
    return nullptr;
  }

  Faults faults_;
  kiv::testing::TempDir dir_;
  core::config c_;
  Time now_ = kT0;
  Time highWater_ = kT0;  // the latest time the clock has shown
  req::Clock clock_;
  expire::Env env_;
  // With a fixed seed, ids and nonces follow the same sequence in every World, and only the steps'
  // a, b and c differ between histories.
  std::mt19937_64 rng_{20260102};

  std::shared_ptr<req::Queue> q_;
  std::unique_ptr<gate::gateDaemon> daemon_;
  std::unique_ptr<gate::batchHandler> handler_;
  std::unique_ptr<gate::sshIntake> intake_;
  std::unique_ptr<gate::sudoIntake> sudoIntake_;
  int gateGen_ = 0;

  std::vector<AgentReq> reqs_;
  std::vector<std::string> refusedIDs_;            // forged or for another host
  std::map<std::string, int> pendingGen_;          // id -> the gate generation that queued it
  std::set<std::string> declined_;
  std::vector<Granted> granted_;
  std::vector<std::pair<std::string, std::string>> approvals_;  // (id, body) posted and accepted
  std::vector<std::pair<std::string, std::string>> ends_, extends_;
  std::map<std::string, int> relayGranted_;
  std::set<std::string> relayEnded_;
  std::vector<Session> sessions_;
  int nextPid_ = 1000;
  std::vector<std::string> killed_, tools_;
  std::set<std::string> validated_;
  std::set<std::string> pins_;
  int policy_ = 0;        // the variant installed
  Time floor_;
  std::vector<std::pair<int, Time>> published_;  // (variant, signed at) offered so far
  std::optional<PassMark> lastPass_;
  // Steps set it when they see a rule broken, and Check reports it before anything else. A later
  // assignment in the same step replaces an earlier one, while Completed sets it only when it is
  // still empty.
  std::string pendingFailure_;  // found while a step ran
  std::map<std::string, Time> extendUntil_;  // extension body -> its until
  int curSeq_ = 0;

  std::vector<SudoAsk> asks_;
  std::vector<Window> windows_;
  std::vector<std::pair<std::string, std::string>> sudoApprovals_, sudoEnds_;  // (id, body) accepted / posted
  std::set<std::string> sudoDeclined_;
  std::map<std::string, int> relaySudoGranted_;
  std::set<std::string> relaySudoEnded_;
  std::vector<WindowProc> windowProcs_;
};

// Writes the envelope into the spool, runs one intake scan, and reports the queue's state for the
// id, or "not queued". The first time an id is pending, its gate generation is remembered; pending
// again under another generation means a restarted gate took it twice.
std::string World::Spool(const AgentReq& r) {
  WritePlain(c_.sshSpool() + "/" + r.id + ".req", r.envelope, 0644);
  intake_->run();
  std::optional<req::Queue::StateKind> st = q_->StateOf(r.id, now_);
  const std::string state = st ? st->State : "";
  if (state == "pending") {
    auto it = pendingGen_.find(r.id);
    if (it == pendingGen_.end())
      pendingGen_[r.id] = gateGen_;
    else if (it->second != gateGen_)
      pendingFailure_ = fmt::format("request {} was accepted twice (queued again after a gate restart)", r.id);
  }
  return state.empty() ? "not queued" : state;
}

std::string World::Request(const Step& s, int kind) {
  AgentReq r;
  // s.a even means builder. On builder, s.b % 7 == 0 asks for agent-o, which no variant gives
  // builder; otherwise odd s.b gives agent-b and even s.b gives agent-ci. For example, s.a = 4 and
  // s.b = 14 give builder as agent-o.
  r.machine = s.a % 2 == 0 ? "builder" : "other";
  if (r.machine == "builder")
    r.principal = s.b % 7 == 0 ? "agent-o" : (s.b % 2 ? "agent-b" : "agent-ci");
  else
    r.principal = s.b % 5 == 0 ? "agent-ci" : "agent-o";
  // Only builder asks for root (s.c % 4 == 0) or for the restart command (s.c % 4 == 1).
  if (r.machine == "builder" && s.c % 4 == 0) r.root = true;
  if (r.machine == "builder" && s.c % 4 == 1) r.command = kCommand;
  r.dur = kDurations[(s.c >> 4) % kDurations.size()];
  r.id = IDFrom(rng_);
  reqport::signedBody b;
  b.v = 1;
  b.kind = "ssh";
  // Kind 1 is signed with the unpinned rogue key and kind 2 names another host; both must stay out
  // of the queue.
  b.target = kind == 2 ? "db1" : kHost;
  b.machine = r.machine;
  b.principal = r.principal;
  b.duration = DurationString(r.dur);
  b.root = r.root;
  b.reason = "deploy the release";
  b.command = r.command;
  b.ts = reqport::formatUTC(now_);
  b.nonce = IDFrom(rng_);
  b.id = r.id;
  b.code = "ABCDE";
  std::string body = reqport::encodeBody(b);
  const MachineKey& signer = kind == 1 ? K().rogue : K().Machine(r.machine);
  Result<std::string> sig = sshsig::Sign(signer.priv.span(), "kiv-ssh", body);
  reqport::envelope e;
  e.body = Base64Encode(body);
  // A failed signature leaves the envelope unsigned rather than stopping the step.
  e.sig = sig.ok() ? *sig : "";
  r.envelope = reqport::encodeEnvelope(e);
  const std::string what = fmt::format("{} #{} {} as {}{}{} for {}",
                                       kind == 0 ? "request" : kind == 1 ? "forged request" : "request for db1",
                                       reqs_.size(), r.machine, r.principal, r.root ? " with root" : "",
                                       r.command.empty() ? "" : " with a command", DurationString(r.dur));
  const std::string state = Spool(r);
  // Refused kinds go to refusedIDs_ and never to reqs_, so no later approval, end or replay picks
  // them.
  if (kind != 0) {
    refusedIDs_.push_back(r.id);
    if (state == "pending") pendingFailure_ = fmt::format("{} was queued", what);
    return what + " -> " + state;
  }
  reqs_.push_back(r);
  return what + " -> " + state;
}

std::string World::Approve(const Step& s, int kind) {
  // A replay reposts a body the gate already accepted, so a second 200 is a failure.
  if (kind == 2) {  // replay
    if (approvals_.empty()) return "replay approval: none yet";
    const auto& [id, body] = approvals_[s.a % approvals_.size()];
    net::Response res = Post("/app/v1/ssh-batch/" + id, body);
    if (res.status == 200) pendingFailure_ = "a replayed approval was accepted again for " + id;
    return "replay approval of " + id + " -> " + Answer(res);
  }
  if (reqs_.empty()) return "approve: no request yet";
  // Mostly what the owner sees pending; now and then one that is not.
  int i = static_cast<int>(s.a % reqs_.size());
  // Three steps in four take the newest request still pending. The rest, and any step when none is
  // pending, keep the random index s.a % size.
  if (s.c % 4 != 3)
    for (int j = static_cast<int>(reqs_.size()) - 1; j >= 0; --j)
      if (q_->Pending(reqs_[j].id, now_)) {
        i = j;
        break;
      }
  const AgentReq& r = reqs_[i];
  approval::BatchGrant g;
  g.host = kHost;
  g.machine = r.machine;
  g.fingerprint = K().Machine(r.machine).fingerprint;
  g.principal = r.principal;
  g.requestID = r.id;
  g.root = r.root;
  g.command = r.command;
  approval::BatchStatement st;
  st.v = 1;
  st.kind = "ssh-batch";
  st.batch = r.id;
  st.grants = {g};
  // The owner's device clock may be off a little.
  st.issuedAt = now_.Add(std::chrono::seconds(static_cast<int>(s.b % 61) - 30));
  // One step in three adds 10 minutes past the requested duration. An 8h request then asks for
  // 8h10m, which Refuses counts as past an 8h rule because it exceeds max plus 5 minutes.
  st.notAfter = st.issuedAt.Add(r.dur + (s.c % 3 == 0 ? 10min : 0min));
  st.nonce = NonceFrom(rng_);
  const bool forged = kind == 1;
  const std::string body = json::EncodeCompact(kiv::testing::SignBatch(forged ? K().stranger : K().owner, st));
  // Read before the post, since an accepted approval leaves the request no longer pending.
  const bool wasPending = q_->Pending(r.id, now_).has_value();
  net::Response res = Post("/app/v1/ssh-batch/" + r.id, body);
  const std::string what = fmt::format("{} #{} ({} as {}) -> {}", forged ? "forged approval of" : "approve", i,
                                       r.machine, r.principal, Answer(res));
  if (res.status != 200) return what;
  if (forged) pendingFailure_ = "a batch signed by an unknown key was accepted for " + r.id;
  if (!wasPending) pendingFailure_ = "an approval was accepted for a request that was not pending: " + r.id;
  if (declined_.count(r.id)) pendingFailure_ = "a declined request was approved: " + r.id;
  if (ByID(r.id)) pendingFailure_ = "request " + r.id + " was approved twice";
  approvals_.push_back({r.id, body});
  // The model takes the issued time and expiry from grants.json as the gate stored them, so window
  // is what the gate granted rather than what was asked.
  Result<std::vector<grant::Grant>> gs = grant::LoadGrants(c_.grants());
  if (gs.ok())
    for (const grant::Grant& gr : *gs)
      if (gr.statement && gr.statement->requestID == r.id) {
        Granted m;
        m.req = i;
        m.id = r.id;
        m.key = expire::grantKey(gr);
        m.machine = r.machine;
        m.principal = r.principal;
        m.sudo = r.sudo();
        m.issued = gr.statement->issuedAt;
        m.expiry = gr.expiry;
        m.window = gr.expiry.Sub(gr.statement->issuedAt);
        granted_.push_back(m);
      }
  return what;
}

// The owner's signed decline of request id on this host, now.
std::string World::DeclineBody(const std::string& id) {
  approval::DeclineStatement st;
  st.v = 1;
  st.kind = "decline";
  st.requests = {{kHost, id}};
  st.issuedAt = now_;
  st.nonce = NonceFrom(rng_);
  return json::EncodeCompact(kiv::testing::SignDecline(K().owner, st));
}

// The owner's signed end of grant or window id on this host, now.
std::string World::EndBody(const std::string& id) {
  approval::EndStatement st;
  st.v = 1;
  st.kind = "ssh-end";
  st.ends = {{kHost, id}};
  st.issuedAt = now_;
  st.nonce = NonceFrom(rng_);
  return json::EncodeCompact(kiv::testing::SignEnd(K().owner, st));
}

// Any request, pending or not, may be declined; a 200 for one already approved is a failure.
std::string World::Decline(const Step& s) {
  if (reqs_.empty()) return "decline: no request yet";
  const AgentReq& r = reqs_[s.a % reqs_.size()];
  net::Response res = Post("/app/v1/decline/" + r.id, DeclineBody(r.id));
  if (res.status == 200) {
    declined_.insert(r.id);
    if (ByID(r.id)) pendingFailure_ = "an approved request was declined afterwards: " + r.id;
  }
  return fmt::format("decline #{} -> {}", s.a % reqs_.size(), Answer(res));
}

std::string World::End(const Step& s, bool replay) {
  std::string id, body;
  // A fresh end is stored for later replays before it is posted, and endSeq keeps the step of the
  // first accepted end only.
  if (replay) {
    if (ends_.empty()) return "replay end: none yet";
    std::tie(id, body) = ends_[s.a % ends_.size()];
  } else {
    if (granted_.empty()) return "end: no grant yet";
    id = granted_[s.a % granted_.size()].id;
    body = EndBody(id);
    ends_.push_back({id, body});
  }
  net::Response res = Post("/app/v1/ssh-end/" + id, body);
  if (res.status == 200)
    if (Granted* g = ByID(id); g && g->endSeq < 0) g->endSeq = curSeq_;
  return fmt::format("{} {} -> {}", replay ? "replay end of" : "end", id, Answer(res));
}

std::string World::Extend(const Step& s, bool replay) {
  std::string id, body;
  Time until;
  if (replay) {
    if (extends_.empty()) return "replay extension: none yet";
    std::tie(id, body) = extends_[s.a % extends_.size()];
  } else {
    if (granted_.empty()) return "extend: no grant yet";
    id = granted_[s.a % granted_.size()].id;
    approval::ExtendStatement st;
    st.v = 1;
    st.kind = "ssh-extend";
    // until is 30 to 360 minutes ahead in steps of 30; for example, s.b % 12 = 3 gives 120
    // minutes.
    until = now_.Add(std::chrono::minutes(30 + 30 * static_cast<int>(s.b % 12)));
    st.extends = {{kHost, id, until}};
    st.issuedAt = now_;
    st.nonce = NonceFrom(rng_);
    body = json::EncodeCompact(kiv::testing::SignExtend(K().owner, st));
    extends_.push_back({id, body});
    extendUntil_[body] = until;
  }
  // A replay reads the until of its body from extendUntil_, as stored when the body was made.
  until = extendUntil_[body];
  net::Response res = Post("/app/v1/ssh-extend/" + id, body);
  if (res.status == 200)
    if (Granted* g = ByID(id); g && (!g->extended || until.After(*g->extended))) g->extended = until;
  return fmt::format("{} {} until {} -> {}", replay ? "replay extension of" : "extend", id,
                     FormatRFC3339(until.UTC()), Answer(res));
}

std::string World::Pass(int seq) {
  // The mark is taken before the pass runs, so the invariants use the time, policy and pins the
  // pass began with.
  PassMark mark = Mark(seq);
  Error err;
  // As root, the full expire entry point runs. Otherwise the pass is assembled here from the agent
  // accounts and gate grants, and runs the withdrawal phases and then the closing phases.
  if (::geteuid() == 0) {
    err = expire::expire(c_, env_);
  } else {
    expire::Pass p{c_, env_};
    if (Result<std::vector<std::string>> a = expire::agentAccounts(env_.passwd); a.ok()) p.accounts = *a;
    if (Result<std::vector<grant::Grant>> g = grant::LoadGrants(c_.grants()); g.ok()) p.gateGrants = *g;
    for (const expire::Phase& ph : expire::withdrawalPhases()) ph(p);
    for (const expire::Phase& ph : expire::closingPhases()) ph(p);
    err = p.result;
  }
  Completed(mark);
  std::string errText = err ? err.message() : "ok";
  // Long error texts are cut to 160 characters for the step log.
  if (errText.size() > 160) errText = errText.substr(0, 160) + "...";
  return "expire pass -> " + errText;
}

PassMark World::Mark(int seq) const {
  PassMark mark;
  mark.seq = seq;
  mark.at = now_;
  mark.policy = policy_;
  mark.pins = pins_;
  return mark;
}

// Records the pass as the last completed one. It then requires every session to be backed by a
// grant that is live after the mark, from a machine pinned at the mark, and every window process
// to belong to a window still live. Only the first failure found is kept.
void World::Completed(const PassMark& mark) {
  lastPass_ = mark;
  // After the pass, nothing that ended may keep a session.
  for (const Session& s : sessions_) {
    bool backed = false;
    for (const Granted& g : granted_)
      if (g.machine == s.machine && g.principal == s.principal && LiveAfter(g, mark) && mark.pins.count(g.machine))
        backed = true;
    if (!backed && pendingFailure_.empty())
      pendingFailure_ = fmt::format("the session of {} from {} (pid {}) outlived the pass: no live grant backs it",
                                    s.principal, s.machine, s.pid);
  }
  // Nor may a process of a sudo window that closed.
  for (const WindowProc& proc : windowProcs_) {
    const Window* w = WindowOf(proc.id);
    if ((!w || !WindowLiveAfter(*w, mark)) && pendingFailure_.empty())
      pendingFailure_ = fmt::format("process {} of {} in sudo window {} outlived the pass: the window is closed",
                                    proc.pid, proc.user, proc.id);
  }
}

std::string World::AbandonedPass(const Step& s) {
  const auto& w = expire::withdrawalPhases();
  const auto& cl = expire::closingPhases();
  // stop is between 1 and the phase count less one, so at least one phase runs and the last phase
  // never does.
  const std::size_t stop = 1 + s.a % (w.size() + cl.size() - 1);
  expire::Pass p{c_, env_};
  if (Result<std::vector<std::string>> a = expire::agentAccounts(env_.passwd); a.ok()) p.accounts = *a;
  if (Result<std::vector<grant::Grant>> g = grant::LoadGrants(c_.grants()); g.ok()) p.gateGrants = *g;
  const PassMark mark = Mark(curSeq_);
  std::size_t ran = 0;
  for (const expire::Phase& ph : w)
    if (ran < stop) ph(p), ++ran;
  for (const expire::Phase& ph : cl)
    if (ran < stop) ph(p), ++ran;
  // Once its second grant pass has run, the pass has withdrawn and ended
  // everything and announced what is new: what it still owes is the sudo
  // windows and root's file again.
  if (stop > w.size()) Completed(mark);
  return fmt::format("expire pass abandoned after {} of its {} phases", stop, w.size() + cl.size());
}

std::string World::Policy(const Step& s, bool old, int seq) {
  (void)seq;
  // A new publication is recorded in published_. An older one re-offers an earlier (variant, time)
  // pair, or, before any exists, the chosen variant signed 1 to 120 minutes before now.
  int variant = static_cast<int>(s.a % Variants().size());
  Time signedAt = now_;
  if (old) {
    if (!published_.empty()) {
      std::tie(variant, signedAt) = published_[s.b % published_.size()];
    } else {
      signedAt = now_.Add(-std::chrono::minutes(1 + s.b % 120));
    }
  } else {
    published_.push_back({variant, signedAt});
  }
  const std::string text = PolicyText(variant, signedAt);
  Result<std::string> sig = sshsig::Sign(K().admin.priv.span(), "kiv-policy", text);
  const std::string tp = dir_.Path("offers/policy"), sp = dir_.Path("offers/policy.sig");
  WritePlain(tp, text, 0644);
  WritePlain(sp, sig.ok() ? *sig : "", 0644);
  std::ostringstream out;
  // The install's error only goes into the step log; whether the variant counts as in force is
  // decided from the policy file below.
  Error err = install::applyBarePolicy(out, c_, tp, sp);
  // What is in force is the policy file, also when the install stopped
  // after replacing it.
  if (ReadAll(c_.policy()) == text) policy_ = variant;
  std::string errText = err ? err.message() : "installed";
  if (errText.size() > 120) errText = errText.substr(0, 120) + "...";
  return fmt::format("{}policy P{} signed {} -> {}", old ? "older " : "", variant, FormatRFC3339(signedAt.UTC()),
                     errText);
}

std::string World::Login(const Step& s) {
  // s.a % 7 == 0 logs in from rogue; otherwise odd s.a is other and even s.a is builder.
  const std::string machine = s.a % 7 == 0 ? "rogue" : (s.a % 2 ? "other" : "builder");
  const std::string principal = kPrincipals[s.b % kPrincipals.size()];
  std::ostringstream out, err;
  // Runs the whole authorized-keys command over the installed files at now_; any output admits the
  // login and adds a session with a new pid.
  admin::authorizedKeys(out, err, {principal, K().Machine(machine).fingerprint}, c_.etc, c_.announced(), c_.ownerUID,
                        now_);
  if (out.str().empty()) return fmt::format("login of {} from {} -> refused", principal, machine);
  sessions_.push_back({nextPid_++, machine, principal});
  return fmt::format("login of {} from {} -> session pid {}", principal, machine, nextPid_ - 1);
}

std::string World::SpoolSudo(const SudoAsk& a) {
  const std::string path = c_.sudoSpool() + "/" + a.id + ".req";
  WritePlain(path, a.body, 0644);
  // As root, the file is given to the uid of the asking user or, for a request filed by another
  // user, to that user's uid; otherwise it stays owned by the simulator's user.
  if (::geteuid() == 0 && ::chown(path.c_str(), a.owner, a.owner) != 0) return "not spooled (chown failed)";
  // Written now, by the simulated clock.
  const struct timespec at[2] = {{static_cast<time_t>(now_.UnixSec()), 0}, {static_cast<time_t>(now_.UnixSec()), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), at, AT_SYMLINK_NOFOLLOW);
  // One scan, as the gate's timer would make; a declined or approved id that becomes pending again
  // is a failure.
  ScanSudo();
  std::optional<req::Queue::StateKind> st = q_->StateOf(a.id, now_);
  const std::string state = st ? st->State : "";
  if (state == "pending" && sudoDeclined_.count(a.id))
    pendingFailure_ = "the declined sudo request " + a.id + " is pending again";
  if (state == "pending" && WindowOf(a.id))
    pendingFailure_ = "the approved sudo request " + a.id + " is pending again";
  if (!state.empty()) return state;
  // Not queued: what the agent was told, if anything.
  bool told = false;
  std::string published = ReadAll(c_.sudoStateDir() + "/" + a.id, &told);
  while (!published.empty() && published.back() == '\n') published.pop_back();
  return told ? "not queued (" + published + ")" : "not queued";
}

std::string World::SudoRequest(const Step& s, bool otherUser) {
  SudoAsk a;
  // s.a picks the user; for a request filed by another user, the file's owner is the other of the
  // two. For example, s.a = 1 gives ops, filed by deploy.
  const LocalUser& user = kLocalUsers[s.a % kLocalUsers.size()];
  const LocalUser& owner = otherUser ? kLocalUsers[(s.a + 1) % kLocalUsers.size()] : user;
  a.id = IDFrom(rng_);
  a.user = user.name;
  a.owner = owner.uid;
  // One request in three asks for root. The rest name one command, or both commands when s.b % 5
  // == 0, since indices b and b + 1 differ modulo 2.
  a.root = s.c % 3 == 0;
  if (!a.root) {
    a.commands.push_back(kSudoCommands[s.b % kSudoCommands.size()]);
    if (s.b % 5 == 0) a.commands.push_back(kSudoCommands[(s.b + 1) % kSudoCommands.size()]);
  }
  a.dur = kSudoDurations[(s.c >> 4) % kSudoDurations.size()];
  req::SudoBody b;
  b.Kind = "sudo";
  b.ID = a.id;
  b.Code = "ABCDE";
  b.Host = kHost;
  b.User = a.user;
  b.Reason = "restart the service";
  b.Duration = DurationString(a.dur);
  b.Root = a.root;
  b.Commands = a.commands;
  b.TS = now_;
  a.body = json::EncodeCompact(b);
  const std::string what =
      fmt::format("sudo request #{} {}{} {} for {}", asks_.size(), a.user, otherUser ? " (filed by " + owner.name + ")" : "",
                  a.root ? "with root" : core::commandsText(a.commands), DurationString(a.dur));
  const std::string state = SpoolSudo(a);
  // A request whose file belongs to another user must never reach pending.
  if (otherUser && state == "pending") pendingFailure_ = what + " was queued";
  asks_.push_back(std::move(a));
  return what + " -> " + state;
}

std::string World::SudoApprove(const Step& s, int kind) {
  if (kind == 2) {  // replay
    if (sudoApprovals_.empty()) return "replay sudo approval: none yet";
    const auto& [id, body] = sudoApprovals_[s.a % sudoApprovals_.size()];
    net::Response res = Post("/app/v1/sudo/" + id, body);
    if (res.status == 200) pendingFailure_ = "a replayed sudo approval was accepted again for " + id;
    return "replay sudo approval of " + id + " -> " + Answer(res);
  }
  if (asks_.empty()) return "approve sudo: no request yet";
  int i = static_cast<int>(s.a % asks_.size());
  if (s.c % 4 != 3)
    for (int j = static_cast<int>(asks_.size()) - 1; j >= 0; --j)
      if (q_->Pending(asks_[j].id, now_)) {
        i = j;
        break;
      }
  const SudoAsk& a = asks_[i];
  // The uid comes from the user named in the request, not from the file's owner; the two differ
  // only for requests filed by another user.
  std::uint32_t uid = 0;
  for (const LocalUser& u : kLocalUsers)
    if (u.name == a.user) uid = u.uid;
  const bool late = kind == 1;
  // The owner's device clock may be off a little; a late approval was
  // signed minutes before it arrives.
  const Time issued = late ? now_.Add(-std::chrono::seconds(150 + static_cast<int>(s.b % 300)))
                           : now_.Add(std::chrono::seconds(static_cast<int>(s.b % 61) - 30));
  approval::SudoStatement st =
      kiv::testing::NewSudo(kHost, a.user, uid, issued, a.dur + (s.c % 3 == 0 ? 10min : 0min));
  st.requestID = a.id;
  st.root = a.root;
  st.commands = a.commands;
  st.nonce = NonceFrom(rng_);
  const std::string body = json::EncodeCompact(kiv::testing::SignSudo(K().owner, st));
  const bool wasPending = q_->Pending(a.id, now_).has_value();
  net::Response res = Post("/app/v1/sudo/" + a.id, body);
  const std::string what = fmt::format("{} sudo #{} ({}) -> {}", late ? "late approval of" : "approve", i, a.user,
                                       Answer(res));
  if (res.status != 200) return what;
  if (late) pendingFailure_ = "a sudo approval signed minutes ago was accepted for " + a.id;
  if (!wasPending) pendingFailure_ = "a sudo approval was accepted for a request that was not pending: " + a.id;
  if (sudoDeclined_.count(a.id)) pendingFailure_ = "a declined sudo request was approved: " + a.id;
  if (WindowOf(a.id)) pendingFailure_ = "sudo request " + a.id + " was approved twice";
  if (a.owner != uid) pendingFailure_ = "a sudo request filed by another user was approved: " + a.id;
  sudoApprovals_.push_back({a.id, body});
  Result<std::vector<grant::SudoGrant>> gs = grant::LoadSudoGrants(c_.sudoGrants());
  if (gs.ok())
    for (const grant::SudoGrant& g : *gs)
      if (g.requestID == a.id) {
        Window w;
        w.ask = i;
        w.id = a.id;
        w.user = a.user;
        w.root = a.root;
        // issued is the signed time as the model chose it, and expiry comes from sudo-grants.json
        // as the gate stored it.
        w.issued = st.issuedAt;
        w.expiry = g.expiry;
        windows_.push_back(w);
      }
  return what;
}

std::string World::SudoDecline(const Step& s) {
  if (asks_.empty()) return "decline sudo: no request yet";
  const SudoAsk& a = asks_[s.a % asks_.size()];
  net::Response res = Post("/app/v1/decline/" + a.id, DeclineBody(a.id));
  if (res.status == 200) {
    sudoDeclined_.insert(a.id);
    if (WindowOf(a.id)) pendingFailure_ = "an approved sudo request was declined afterwards: " + a.id;
  }
  return fmt::format("decline sudo #{} -> {}", s.a % asks_.size(), Answer(res));
}

std::string World::SudoEnd(const Step& s, bool replay) {
  std::string id, body;
  if (replay) {
    if (sudoEnds_.empty()) return "replay sudo end: none yet";
    std::tie(id, body) = sudoEnds_[s.a % sudoEnds_.size()];
  } else {
    if (windows_.empty()) return "end sudo: no window yet";
    id = windows_[s.a % windows_.size()].id;
    body = EndBody(id);
    sudoEnds_.push_back({id, body});
  }
  // A window is ended through the same end endpoint and end statement as an ssh grant, keyed by
  // the request id.
  net::Response res = Post("/app/v1/ssh-end/" + id, body);
  if (res.status == 200)
    if (Window* w = WindowOf(id); w && w->endSeq < 0) w->endSeq = curSeq_;
  return fmt::format("{} sudo {} -> {}", replay ? "replay end of" : "end", id, Answer(res));
}

// sudo as the model runs it: the user may run kiv sudo-run for a window
// when the installed sudoers file has the window's rule for that user and
// its NOTAFTER is still ahead.
std::string World::SudoRun(const Step& s) {
  if (windows_.empty()) return "sudo-run: no window yet";
  const Window& w = windows_[s.a % windows_.size()];
  // One step in five runs as the other local user, whom no rule for this window may admit.
  const std::string user = s.b % 5 == 0 ? (w.user == "deploy" ? "ops" : "deploy") : w.user;
  const std::string sudoers = ReadAll(c_.sudoers);
  std::istringstream in(sudoers);
  std::string l;
  bool allowed = false;
  while (std::getline(in, l)) {
    // A line admits only when it starts with the user's ALL=(root) NOTAFTER= and names this
    // window's id after sudo-run.
    if (l.rfind(user + " ALL=(root) NOTAFTER=", 0) != 0 || l.find(" sudo-run " + w.id + " ") == std::string::npos)
      continue;
    const std::size_t at = l.find("NOTAFTER=") + 9;
    // The 14 characters after NOTAFTER= are read as year, month, day, hour, minute and second, in
    // UTC.
    const std::string ts = l.substr(at, 14);
    Result<Time> until = ParseRFC3339(ts.substr(0, 4) + "-" + ts.substr(4, 2) + "-" + ts.substr(6, 2) + "T" +
                                      ts.substr(8, 2) + ":" + ts.substr(10, 2) + ":" + ts.substr(12, 2) + "Z");
    if (until.ok() && until->After(now_)) allowed = true;
  }
  if (!allowed) return fmt::format("sudo-run {} as {} -> refused by sudo", w.id, user);
  // The process is tied to the window id, so Completed can require it to end with the window.
  windowProcs_.push_back({nextPid_++, user, w.id});
  return fmt::format("sudo-run {} as {} -> process {}", w.id, user, nextPid_ - 1);
}

std::string World::Stepped(const Step& s, int seq) {
  switch (s.op) {
    case Op::kRequest: return Request(s, 0);
    case Op::kForgedRequest: return Request(s, 1);
    case Op::kOtherHost: return Request(s, 2);
    case Op::kReplayRequest: {
      if (reqs_.empty()) return "replay request: none yet";
      const AgentReq& r = reqs_[s.a % reqs_.size()];
      return fmt::format("replay request #{} -> {}", s.a % reqs_.size(), Spool(r));
    }
    case Op::kApprove: return Approve(s, 0);
    case Op::kForgedApprove: return Approve(s, 1);
    case Op::kReplayApprove: return Approve(s, 2);
    case Op::kDecline: return Decline(s);
    case Op::kEnd: return End(s, false);
    case Op::kReplayEnd: return End(s, true);
    case Op::kExtend: return Extend(s, false);
    case Op::kReplayExtend: return Extend(s, true);
    case Op::kPass: return Pass(seq);
    case Op::kAbandonedPass: return AbandonedPass(s);
    case Op::kRestartGate:
      StartGate();
      return "gate restarted";
    case Op::kClockForward: {
      // The amount is one of seven steps chosen by s.a, plus 0 to 29 seconds from s.b; for
      // example, s.a = 3 and s.b = 47 give 5 minutes 17 seconds.
      static const std::vector<Duration> steps = {1s, 20s, 1min, 5min, 20min, 1h, 3h};
      const Duration d = steps[s.a % steps.size()] + std::chrono::seconds(s.b % 30);
      now_ = now_.Add(d);
      if (now_.After(highWater_)) highWater_ = now_;
      ScanSudo();  // the gate scans its sudo spool every second
      return "clock forward " + DurationString(d);
    }
    case Op::kClockBack: {
      // Within the clock allowance: never more than 2 minutes behind the
      // latest time the host has seen (less a margin for the seconds that
      // statements are cut to).
      const Time floor = highWater_.Add(-approval::kClockAllowance + 10s);
      Duration d = std::chrono::seconds(1 + s.a % 90);
      // d is capped so now_ lands no lower than floor. With the allowance at 2 minutes, floor is 1
      // minute 50 seconds before highWater_.
      if (now_.Add(-d).Before(floor)) d = now_.Sub(floor);
      if (d <= Duration(0)) return "clock back: already 2 minutes behind";
      now_ = now_.Add(-d);
      return "clock back " + DurationString(d);
    }
    case Op::kPolicy: return Policy(s, false, seq);
    case Op::kOldPolicy: return Policy(s, true, seq);
    case Op::kPinWithdraw: {
      // Odd s.a withdraws other and even s.a withdraws builder; pins_ follows the file, so
      // Completed and Check judge against it.
      const std::string m = s.a % 2 ? "other" : "builder";
      pins_.erase(m);
      WritePins();
      return "pin of " + m + " withdrawn";
    }
    case Op::kPinRestore:
      pins_ = {"builder", "other"};
      WritePins();
      return "pins restored";
    case Op::kLogin: return Login(s);
    case Op::kSudoRequest: return SudoRequest(s, false);
    case Op::kSudoOtherUser: return SudoRequest(s, true);
    case Op::kSudoReplay: {
      if (asks_.empty()) return "replay sudo request: none yet";
      const SudoAsk& a = asks_[s.a % asks_.size()];
      return fmt::format("replay sudo request #{} -> {}", s.a % asks_.size(), SpoolSudo(a));
    }
    case Op::kSudoApprove: return SudoApprove(s, 0);
    case Op::kSudoLateApprove: return SudoApprove(s, 1);
    case Op::kSudoReplayApprove: return SudoApprove(s, 2);
    case Op::kSudoDecline: return SudoDecline(s);
    case Op::kSudoEnd: return SudoEnd(s, false);
    case Op::kSudoReplayEnd: return SudoEnd(s, true);
    case Op::kSudoRun: return SudoRun(s);
    case Op::kCutWrite: {
      // Only steps that write files are cut: the five gate posts, a pass and a policy install.
      static const std::vector<Op> victims = {Op::kApprove, Op::kEnd,     Op::kExtend,
                                              Op::kPass,    Op::kPolicy,  Op::kSudoApprove,
                                              Op::kSudoEnd};
      Step inner = s;
      inner.op = victims[s.c % victims.size()];
      // The cut hits the first, second or third write of the inner step, chosen by s.b % 3.
      cutCountdown = 1 + static_cast<int>(s.b % 3);
      cutFired = false;
      std::string what = Stepped(inner, seq);
      // Disarmed at once, so no write after the inner step is cut.
      cutCountdown = 0;
      if (!cutFired) return "(no write to cut) " + what;
      std::string base = cutPath.substr(cutPath.find_last_of('/') + 1);
      if (inner.op == Op::kApprove || inner.op == Op::kEnd || inner.op == Op::kExtend ||
          inner.op == Op::kSudoApprove || inner.op == Op::kSudoEnd) {
        // A cut gate write stands for a gate that died, so the gate is restarted and must carry on
        // from what is on disk.
        StartGate();
        return what + "; the gate died before renaming " + base + " and was restarted";
      }
      if (inner.op == Op::kPass) lastPass_.reset();  // a pass that died did not complete
      return what + "; the writer died before renaming " + base;
    }
    case Op::kCount: break;
  }
  return "?";
}

// curSeq_ is set first because End, SudoEnd and AbandonedPass record it.
std::string World::Do(const Step& s, int seq) {
  curSeq_ = seq;
  return Stepped(s, seq);
}

std::optional<std::string> World::Check() {
  if (!pendingFailure_.empty()) return pendingFailure_;
  const Time now = now_;

  // No installed file is torn: each one at its name reads whole.
  ++checks;
  if (Result<std::vector<grant::Grant>> g = grant::LoadGrants(c_.grants()); !g.ok())
    return "grants.json is torn: " + g.error().message();
  if (Result<std::vector<approval::EndProof>> e = grant::LoadEnded(c_.ended()); !e.ok())
    return "ended.json is torn: " + e.error().message();
  if (Result<std::vector<approval::ExtendProof>> e = grant::LoadExtended(c_.extended()); !e.ok())
    return "extended.json is torn: " + e.error().message();
  if (Result<std::vector<grant::Stopped>> st = grant::LoadStopped(c_.stopped()); !st.ok())
    return "stopped.json is torn: " + st.error().message();
  Result<std::vector<grant::Grant>> announced = grant::LoadGrants(c_.announced());
  if (!announced.ok()) return "announced.json is torn: " + announced.error().message();
  if (Result<policy::Policy> p = core::loadPolicy(c_); !p.ok()) return "the policy is torn: " + p.error().message();
  if (Result<std::vector<grant::SudoGrant>> g = grant::LoadSudoGrants(c_.sudoGrants()); !g.ok())
    return "sudo-grants.json is torn: " + g.error().message();
  if (Result<core::AnnouncedSudoFile> a = core::loadAnnouncedSudo(c_); !a.ok())
    return "announced-sudo.json is torn: " + a.error().message();
  bool sudoersThere = false;
  const std::string sudoers = ReadAll(c_.sudoers, &sudoersThere);
  // Any sudoers text in place must equal a text that went through validateSudoers.
  if (sudoersThere && !validated_.count(sudoers)) return "the sudoers file holds content visudo never checked";

  // The installed policy never moves backwards.
  ++checks;
  // floor_ moves up to each new floor, so any later drop fails.
  const Time floor = install::appliedFloor(c_);
  if (floor.Before(floor_))
    return fmt::format("the installed policy went back from {} to {}", FormatRFC3339(floor_.UTC()),
                       FormatRFC3339(floor.UTC()));
  floor_ = floor;

  // announced.json holds only grants the owner approved here and the relay
  // heard of. (A grant may be announced again when announced.json could not
  // be written after its announcement: under the same message id.)
  ++checks;
  // announced is read once above and reused by the authorized-keys check below.
  for (const grant::Grant& g : *announced) {
    const std::string key = expire::grantKey(g);
    if (!relayGranted_.count(key)) return "announced.json holds a grant the relay never heard of: " + key;
    if (std::none_of(granted_.begin(), granted_.end(), [&](const Granted& m) { return m.key == key; }))
      return "announced.json holds a grant the gate never accepted: " + key;
  }

  // authorized-keys admits a machine only inside a window the owner granted
  // and expire announced, with its pin in place.
  // The decision is grant::AuthorizedKeys, the body of the command, over
  // the files as the command reads them (the Login step runs the whole
  // command).
  Result<std::vector<grant::Pin>> pins = grant::LoadPins(c_.pins());
  Result<approval::Approvers> approvers = core::loadApprovers(c_);
  if (!pins.ok() || !approvers.ok()) return "pinned_keys or approvers.json is torn";
  // Nine combinations, rogue included; any line for rogue fails, because its pin is never in
  // pins_.
  for (const std::string machine : {"builder", "other", "rogue"})
    for (const std::string& principal : kPrincipals) {
      ++checks;
      std::ostringstream out, err;
      grant::AuthorizedKeys(out, err, principal, K().Machine(machine).fingerprint, *pins, *announced, &*approvers,
                            now);
      const std::string line = out.str();
      if (line.empty()) continue;
      std::optional<Time> until = LineExpiry(line);
      if (!until) return "authorized-keys printed a line without its expiry: " + line;
      if (!pins_.count(machine))
        return fmt::format("authorized-keys admits {} from {}, whose pin is withdrawn", principal, machine);
      bool backed = false;
      for (const Granted& g : granted_) {
        if (g.machine != machine || g.principal != principal || !relayGranted_.count(g.key)) continue;
        const Time end = EndOf(g);
        // The line's until is precise only to the minute, so it is compared with the end rounded
        // down to its minute. An end 30 seconds into a minute backs a line only up to that
        // minute's start.
        if (!end.After(now) || until->After(Minute(end))) continue;
        // Before any pass completes, announcement alone backs a line; after one, the grant must
        // also be live after that pass.
        if (lastPass_ && !LiveAfter(g, *lastPass_)) continue;
        backed = true;
      }
      if (!backed)
        return fmt::format("authorized-keys admits {} from {} until {}, and no announced grant of the owner backs it",
                           principal, machine, FormatRFC3339(until->UTC()));
    }

  // A sudoers rule stands only for a live, announced root or command grant.
  if (sudoersThere) {
    std::istringstream in(sudoers);
    std::string l;
    while (std::getline(in, l)) {
      // Lines starting with agent- are ssh grants' rules. The account is the text before the first
      // space, and it needs a root or command grant that is announced and live.
      if (l.rfind("agent-", 0) != 0) continue;
      ++checks;
      const std::string account = l.substr(0, l.find(' '));
      bool backed = false;
      for (const Granted& g : granted_) {
        if (g.principal != account || !g.sudo || !relayGranted_.count(g.key)) continue;
        if (lastPass_ && !LiveAfter(g, *lastPass_)) continue;
        backed = true;
      }
      if (!backed) return "the sudoers file has a rule for " + account + " that no live announced grant backs";
    }
    if (std::optional<std::string> f = CheckSudoers(sudoers)) return f;
  }
  return std::nullopt;
}

// A local sudo rule stands only for a window the owner approved for that
// user, that expire announced and that is still live, and it ends no later
// than the window.
std::optional<std::string> World::CheckSudoers(const std::string& sudoers) {
  std::istringstream in(sudoers);
  std::string l;
  while (std::getline(in, l)) {
    const std::size_t run = l.find(" sudo-run ");
    if (run == std::string::npos) continue;
    ++checks;
    const std::string user = l.substr(0, l.find(' '));
    const std::string id = l.substr(run + 10, l.find(' ', run + 10) - run - 10);
    const std::size_t at = l.find("NOTAFTER=");
    // At least 15 characters must follow NOTAFTER=, of which the first 14 are read as the time.
    if (at == std::string::npos || l.size() < at + 9 + 15) return "a local sudo rule without its end: " + l;
    const std::string ts = l.substr(at + 9, 14);
    Result<Time> until = ParseRFC3339(ts.substr(0, 4) + "-" + ts.substr(4, 2) + "-" + ts.substr(6, 2) + "T" +
                                      ts.substr(8, 2) + ":" + ts.substr(10, 2) + ":" + ts.substr(12, 2) + "Z");
    if (!until.ok()) return "a local sudo rule with an unreadable end: " + l;
    const Window* w = WindowOf(id);
    if (!w) return fmt::format("the sudoers file has a rule for {} in window {}, which the owner never approved", user, id);
    if (w->user != user) return fmt::format("the sudoers file gives {}'s window {} to {}", w->user, id, user);
    if (!relaySudoGranted_.count(id))
      return fmt::format("the sudoers file has a rule for {} in window {}, which was never announced", user, id);
    if (until->After(w->expiry))
      return fmt::format("the sudoers rule of window {} ends {}, after the window ({})", id,
                         FormatRFC3339(until->UTC()), FormatRFC3339(w->expiry.UTC()));
    // As with the ssh rules, a window rule is held to the last completed pass only.
    if (lastPass_ && !WindowLiveAfter(*w, *lastPass_))
      return fmt::format("the sudoers file still has a rule for {} in window {}, which the last pass closed", user, id);
  }
  return std::nullopt;
}

}  // namespace

// Works only as root. It gives this process a private mount namespace, marks / recursively private
// so no mount propagates back to the host, and binds a copy of /etc/passwd with the two local
// users added over the real one. why receives the failing step and the errno text.
bool PrivateAccounts(std::string* why) {
  auto fail = [why](const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
  };
  if (::geteuid() != 0) {
    errno = EPERM;
    return fail("not root");
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount --make-rprivate /");
  std::string text = ReadAll("/etc/passwd");
  // A file not ending in a line feed gets one, so the first added user starts its own line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const LocalUser& u : kLocalUsers)
    text += fmt::format("{}:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", u.name, u.uid, u.uid);
  char path[] = "/tmp/kiv-sim-passwd-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return fail("mkstemp");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fchmod(fd, 0644) == 0;
  ::close(fd);
  // The bind keeps the file; its name is not needed once it is mounted.
  const bool bound = written && ::mount(path, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
  // errno is kept across the unlink so a failed bind reports its own error.
  const int saved = errno;
  ::unlink(path);
  errno = saved;
  if (!bound) return fail("bind /etc/passwd");
  return true;
}

History Generate(std::uint64_t seed, int n) {
  // The same seed and n always give the same history. Each step draws exactly four numbers, so a
  // shorter history from a seed is a prefix of a longer one.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
  // Weights: requests and approvals are common, crashes and policy rare
  // (a policy install runs ssh-keygen, by far the dearest step).
  static const std::vector<std::pair<Op, int>> weights = {
      {Op::kRequest, 28},       {Op::kForgedRequest, 4}, {Op::kReplayRequest, 6}, {Op::kOtherHost, 4},
      {Op::kApprove, 28},       {Op::kForgedApprove, 4}, {Op::kReplayApprove, 6}, {Op::kDecline, 6},
      {Op::kEnd, 8},            {Op::kReplayEnd, 4},     {Op::kExtend, 10},        {Op::kReplayExtend, 6},
      {Op::kPass, 24},          {Op::kAbandonedPass, 6}, {Op::kCutWrite, 8},      {Op::kRestartGate, 4},
      {Op::kClockForward, 20},  {Op::kClockBack, 6},     {Op::kPolicy, 1},        {Op::kOldPolicy, 1},
      {Op::kPinWithdraw, 2},    {Op::kPinRestore, 2},    {Op::kLogin, 24},
      {Op::kSudoRequest, 14},   {Op::kSudoOtherUser, 3}, {Op::kSudoReplay, 4},    {Op::kSudoApprove, 14},
      {Op::kSudoLateApprove, 3}, {Op::kSudoReplayApprove, 4}, {Op::kSudoDecline, 4}, {Op::kSudoEnd, 5},
      {Op::kSudoReplayEnd, 3},  {Op::kSudoRun, 14},
  };
  int total = 0;
  for (const auto& w : weights) total += w.second;
  History h;
  for (int i = 0; i < n; ++i) {
    // This is a weighted pick: each weight is subtracted until r falls below one. For example, r =
    // 30 passes kRequest (28), leaves 2, and lands on kForgedRequest (4).
    int r = static_cast<int>(rng() % total);
    Step s;
    for (const auto& [op, w] : weights) {
      if (r < w) {
        s.op = op;
        break;
      }
      r -= w;
    }
    s.a = static_cast<std::uint32_t>(rng());
    s.b = static_cast<std::uint32_t>(rng());
    s.c = static_cast<std::uint32_t>(rng());
    h.push_back(s);
  }
  return h;
}

Outcome Run(const History& h, const Faults& faults) {
  Outcome o;
  // The log is silenced and the write-cut hook installed before the World is built, and both are
  // removed only after it is destroyed.
  SetLogSink(Quiet, nullptr);
  SetWriteCut(Cut);
  {
    World w(faults);
    for (std::size_t i = 0; i < h.size(); ++i) {
      o.log.push_back(w.Do(h[i], static_cast<int>(i)));
      ++o.steps;
      // Check runs after every step; the first failure stops the history and records the step
      // index.
      if (std::optional<std::string> f = w.Check()) {
        o.failed = true;
        o.failedAt = static_cast<int>(i);
        o.failure = *f;
        break;
      }
    }
    o.checks = w.checks;
  }
  SetWriteCut(nullptr);
  SetLogSink(nullptr, nullptr);
  return o;
}

// Runs the history again and returns it unchanged if it no longer fails. Otherwise the history is
// cut after the failing step. Then chunks of half its length, a quarter, and so on down to one
// step are removed wherever the rest still fails.
History Shrink(const History& failing, const Faults& faults, int* runs) {
  History best = failing;
  Outcome first = Run(best, faults);
  if (runs) ++*runs;
  if (!first.failed) return best;
  best.resize(first.failedAt + 1);
  for (std::size_t chunk = best.size() / 2; chunk >= 1; chunk /= 2) {
    bool progress = true;
    while (progress) {
      progress = false;
      // at stays in place after a successful removal because the next chunk has moved into it; a
      // failing trial is also cut after its own failing step.
      for (std::size_t at = 0; at + chunk <= best.size();) {
        History trial = best;
        trial.erase(trial.begin() + at, trial.begin() + at + chunk);
        Outcome o = Run(trial, faults);
        if (runs) ++*runs;
        if (o.failed) {
          trial.resize(o.failedAt + 1);
          best = std::move(trial);
          progress = true;
        } else {
          at += chunk;
        }
      }
    }
    if (chunk == 1) break;
  }
  return best;
}

}  // namespace kiv::sim
