// A host for kiv expire's tests: its configuration, state directories, the
// owner's approval key, two pinned agent machines with real keys, a policy,
// and grants made the way the gate records them (a batch the owner signed,
// this host's statement from it, and for root or a command the agent's
// request signed with its machine key by the real ssh-keygen).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <cstdlib>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "grant/grant.h"
#include "kiv/core/config.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/seams.h"
#include "reqbody/body.h"
#include "reqport/client/protocol.h"
#include "support/owner.h"
#include "support/ssh_keys.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::expire::testing {

using namespace std::chrono_literals;

inline constexpr char kHost[] = "web1";

// 2026-01-02T15:00:00Z, a time with whole seconds.
inline Time T0() { return Time::Unix(1767366000); }

// The policy every test host starts with: builder may log in as agent-ci
// and agent-b with any sudo level, other as agent-o without; web1 itself
// is pinned and allowed too, so that only the self-grant rule refuses it.
inline constexpr char kPolicy[] =
    "ssh:\n"
    "  - machine: builder\n"
    "    principals: [agent-ci, agent-b]\n"
    "    max_duration: 8h\n"
    "    sudo: root\n"
    "  - machine: other\n"
    "    principals: [agent-o]\n"
    "    max_duration: 8h\n"
    "  - machine: web1\n"
    "    principals: [agent-w]\n"
    "    max_duration: 8h\n";

// An agent machine: its key and the addresses it is pinned with.
struct Machine {
  std::string name;
  kiv::testing::SshKey key;
  std::string fingerprint;
  std::string ipv4, ipv6;

  std::string PinLine() const {
    return name + " " + ipv4 + " " + ipv6 + " " + key.public_key + "\n";
  }
};

// What a grant asks for.
struct GrantShape {
  std::string machine = "builder";
  std::string principal = "agent-ci";
  bool root = false;
  std::vector<std::string> command;
  // The agent's signed request: made for root and command grants unless
  // set false; signed this long before the approval, asking for this long.
  bool request = true;
  Duration requestBefore = 1min;
  std::string requestDuration = "1h0m0s";
};

// What a local sudo window asks for. The user is the test's local user
// (LocalUser) unless set.
struct SudoShape {
  std::string user;
  std::uint32_t uid = 0;
  bool root = true;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> secrets;
  // The user's request: written as sudo-in/<id>.approved unless false;
  // made this long before the approval, asking for this long (empty: the
  // window's length).
  bool requestFile = true;
  Duration requestBefore = 1min;
  std::string requestDuration;
};

// The local account the tests' sudo windows are for: as root, "nobody"
// (the request files are given to it); otherwise the test's own account.
struct LocalAccount {
  std::string name;
  std::uint32_t uid = 0;
};
inline LocalAccount LocalUser() {
  if (::geteuid() == 0) return {"nobody", 65534};
  const char* user = std::getenv("USER");
  return {user ? user : "", static_cast<std::uint32_t>(::geteuid())};
}

// One announcement the fake announcer saw.
struct Sent {
  // "granted", "ended", "extended"; for sudo windows "sudo granted" and
  // "sudo ended", with the request id as machine and the statement as key.
  std::string kind;
  std::string principal, machine, key;
  Time until;
  std::chrono::steady_clock::time_point deadline;
};

class Host {
 private:
  kiv::testing::TempDir own_;  // first: the keys and files below live in it

 public:
  // Directories of the test's own (etc, gate state, expire state).
  Host() : Host("", "", "") {}

  // Directories given as the test sees them (they must exist).
  Host(std::string etc, std::string gate, std::string expireState) {
    if (etc.empty()) {
      etc = own_.Path("etc");
      gate = own_.Path("gate");
      expireState = own_.Path("expire");
      for (const std::string& d : {etc, gate, expireState}) EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    }
    c = core::config::Defaults();
    c.host = kHost;
    c.etc = std::move(etc);
    c.gateState = std::move(gate);
    c.expireState = std::move(expireState);
    // The generated sudoers file and the runtime directory are the test's
    // own, whatever the directories given.
    for (const std::string& d : {own_.Path("sudoers.d"), own_.Path("run"), own_.Path("run/sudo-in")})
      EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    c.sudoers = own_.Path("sudoers.d/zz-kiv-root");
    c.run = own_.Path("run");
    c.ownerUID = ::geteuid();
    c.sshKeygen = kiv::testing::kSshKeygen;
    c.pushURL = "https://relay.invalid";
    machines = {MakeMachine("builder", "100.64.0.7", "fd7a:115c::7"),
                MakeMachine("other", "100.64.0.8", "fd7a:115c::8"),
                MakeMachine("web1", "100.64.0.1", "fd7a:115c::1")};
    stranger = MakeMachine("stranger", "100.64.0.9", "fd7a:115c::9");
    WriteApprovers({&owner});
    WritePins(machines);
    WritePolicy(kPolicy);
    EXPECT_TRUE(core::pushKey(c.announceKey(), true).ok());
  }

  const Machine& M(const std::string& name) const {
    for (const Machine& m : machines)
      if (m.name == name) return m;
    return stranger;
  }

  void WriteApprovers(const std::vector<const kiv::testing::ApprovalKey*>& keys) {
    Write(c.approvers(), json::EncodeIndent(kiv::testing::ApproversFor(c.host, keys)), 0644);
  }
  void WritePins(const std::vector<Machine>& ms) {
    std::string text;
    for (const Machine& m : ms) text += m.PinLine();
    Write(c.pins(), text, 0644);
  }
  void WritePolicy(const std::string& text) { Write(c.policy(), text, 0644); }

  // A grant issued at issued for window (expiry issued + window), from a
  // batch that also holds an entry for another host.
  grant::Grant Grant(Time issued, Duration window, const GrantShape& shape = {}) const {
    const Machine& m = M(shape.machine);
    approval::BatchGrant mine = kiv::testing::NewBatchGrant(c.host);
    mine.machine = shape.machine;
    mine.fingerprint = m.fingerprint;
    mine.principal = shape.principal;
    mine.root = shape.root;
    mine.command = shape.command;
    approval::BatchGrant elsewhere = kiv::testing::NewBatchGrant("db1");
    approval::BatchStatement b = kiv::testing::NewBatch(issued, window, {elsewhere, mine});
    grant::Grant g;
    g.batch = kiv::testing::SignBatch(owner, b);
    approval::Approvers a = kiv::testing::ApproversFor(c.host, {&owner});
    Result<approval::VerifiedBatch> v = a.VerifyBatch(*g.batch);
    EXPECT_TRUE(v.ok()) << v.error();
    if (v.ok()) g.statement = v->statement;
    g.machine = shape.machine;
    g.fingerprint = m.fingerprint;
    g.principal = shape.principal;
    g.expiry = issued.Add(window);
    if ((shape.root || !shape.command.empty()) && shape.request) {
      reqport::signedBody body;
      body.v = 1;
      body.kind = "ssh";
      body.target = c.host;
      body.machine = shape.machine;
      body.principal = shape.principal;
      body.duration = shape.requestDuration;
      body.root = shape.root;
      body.reason = "deploy the release";
      body.command = shape.command;
      body.ts = FormatRFC3339(issued.Add(-shape.requestBefore).UTC());
      body.nonce = RandomID();
      body.id = mine.requestID;
      body.code = "ABCDE";
      g.request = kiv::testing::SignRequest(own_, m.key, json::EncodeCompact(body));
    }
    return g;
  }

  // A sudo window approved at issued for window (expiry issued + window),
  // as the gate records it: the owner's signed statement, and the user's
  // request file (its bytes in the grant, the file as
  // sudo-in/<id>.approved owned by the user).
  grant::SudoGrant Sudo(Time issued, Duration window, SudoShape shape = {}) const {
    if (shape.user.empty()) {
      LocalAccount a = LocalUser();
      shape.user = a.name;
      shape.uid = a.uid;
    }
    approval::SudoStatement st = kiv::testing::NewSudo(c.host, shape.user, shape.uid, issued, window);
    st.root = shape.root;
    st.commands = shape.commands;
    st.secrets = shape.secrets;
    req::SudoBody body;
    body.Kind = "sudo";
    body.ID = st.requestID;
    body.Code = "ABCDE";
    body.Host = c.host;
    body.User = shape.user;
    body.Reason = "restart the service";
    body.Duration = shape.requestDuration.empty() ? DurationString(window) : shape.requestDuration;
    body.Root = shape.root;
    body.Commands = shape.commands;
    body.TS = issued.Add(-shape.requestBefore);
    body.Secrets = shape.secrets;
    if (!shape.secrets.empty()) body.SecretsRequest = RandomID();
    grant::SudoGrant g;
    g.requestID = st.requestID;
    g.user = shape.user;
    g.uid = shape.uid;
    g.expiry = issued.Add(window);
    g.proof = kiv::testing::SignSudo(owner, st);
    const std::string text = json::EncodeCompact(body);
    g.request.assign(text.begin(), text.end());
    if (shape.requestFile) WriteRequest(g.requestID, text, shape.uid);
    return g;
  }

  // sudo-in/<id>.approved with content, owned by uid (when this process
  // may give it away).
  void WriteRequest(const std::string& id, const std::string& content, std::uint32_t uid) const {
    const std::string path = c.sudoSpool() + "/" + id + ".approved";
    Write(path, content, 0644);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    }
  }

  // The gate's sudo grants.
  void OfferSudo(const std::vector<grant::SudoGrant>& gs) {
    EXPECT_FALSE(grant::SaveSudoGrants(c.sudoGrants(), gs, 0600));
  }

  // The agent's signed request of g made again with another machine's key.
  approval::SignedRequest SignAs(const grant::Grant& g, const Machine& m) const {
    return kiv::testing::SignRequest(own_, m.key, AsText(g.request->body));
  }

  // The gate's files.
  void Offer(const std::vector<grant::Grant>& gs) {
    EXPECT_FALSE(grant::SaveGrants(c.grants(), gs, 0600));
  }
  void End(Time issued, const std::vector<std::string>& ids) {
    std::vector<approval::HostRequest> ends;
    for (const std::string& id : ids) ends.push_back({c.host, id});
    approval::EndProof p = kiv::testing::SignEnd(owner, kiv::testing::NewEnd(issued, ends));
    EXPECT_FALSE(grant::AddEnded(c.ended(), p.statement, p.sig, issued));
  }
  void Extend(Time issued, const std::string& id, Time until) {
    approval::ExtendProof p = kiv::testing::SignExtend(
        owner, kiv::testing::NewExtend(issued, {approval::ExtendEntry{c.host, id, until}}));
    EXPECT_FALSE(grant::AddExtended(c.extended(), p.statement, p.sig, issued));
  }

  // expire's files.
  void Announce(const std::vector<grant::Grant>& gs) {
    EXPECT_FALSE(grant::SaveGrants(c.announced(), gs, 0644));
  }
  std::vector<grant::Grant> Announced() const {
    Result<std::vector<grant::Grant>> gs = grant::LoadGrants(c.announced());
    EXPECT_TRUE(gs.ok()) << gs.error();
    return gs.ok() ? *gs : std::vector<grant::Grant>{};
  }
  std::vector<grant::Stopped> Stopped() const {
    Result<std::vector<grant::Stopped>> s = grant::LoadStopped(c.stopped());
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : std::vector<grant::Stopped>{};
  }

  // Seams whose announcer records what it is asked to send; fail makes
  // every announcement fail with that error.
  core::Seams FakeSeams() {
    core::Seams s = core::Seams::Defaults();
    auto record = [this](std::string kind, const core::AnnouncedGrant& g, Time until,
                         net::Deadline deadline) -> Error {
      std::lock_guard<std::mutex> lock(mu_);
      sent.push_back({std::move(kind), g.principal, g.machine, g.key, until, deadline});
      return fail;
    };
    s.announce.grant = [record](const core::config&, const core::AnnouncedGrant& g, net::Deadline d) {
      return record("granted", g, g.expiry, d);
    };
    s.announce.ended = [record](const core::config&, Time end, const core::AnnouncedGrant& g,
                                net::Deadline d) { return record("ended", g, end, d); };
    s.announce.extended = [record](const core::config&, const core::AnnouncedGrant& g, net::Deadline d) {
      return record("extended", g, g.expiry, d);
    };
    s.announce.sudo = [this](const core::config&, std::string_view prefix, Time until, const core::AnnouncedSudo& a,
                             net::Deadline deadline) -> Error {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string kind = prefix == "kiv-granted v1" ? "sudo granted" : "sudo ended";
      sent.push_back({kind, a.user, a.requestID, a.statement, until, deadline});
      return fail;
    };
    // A sudo that speaks TLS, unless a test says otherwise.
    s.sudoVersion = [] {
      return Result<std::string>(std::string("Sudo version 1.9.15p5\nConfigure options: --prefix=/usr --enable-openssl\n"));
    };
    s.closeSudoWindows = [this](const std::set<std::string>& open) {
      std::lock_guard<std::mutex> lock(mu_);
      openWindows.push_back(open);
      return Error();
    };
    s.endAccount = [this](std::string_view account) {
      std::lock_guard<std::mutex> lock(mu_);
      endedAccounts.emplace_back(account);
      return Error();
    };
    s.scanKeyFiles = [] { return std::vector<core::keyFile>{}; };
    return s;
  }

  static void Write(const std::string& path, const std::string& data, mode_t mode) {
    ::unlink(path.c_str());
    EXPECT_FALSE(AtomicWriteFileFor(path, data, mode)) << path;
  }

  core::config c;
  kiv::testing::ApprovalKey owner = kiv::testing::MakeApprovalKey();
  std::vector<Machine> machines;
  Machine stranger;  // a machine with a key that is not pinned
  std::vector<Sent> sent;
  std::vector<std::string> endedAccounts;
  std::vector<std::set<std::string>> openWindows;  // what closeSudoWindows was told
  Error fail;

 private:
  Machine MakeMachine(const std::string& name, const std::string& ipv4, const std::string& ipv6) {
    Machine m;
    m.name = name;
    m.key = kiv::testing::MakeEd25519Key(own_, name + "_key");
    m.fingerprint = kiv::testing::SshFingerprint(m.key.path + ".pub");
    m.ipv4 = ipv4;
    m.ipv6 = ipv6;
    return m;
  }

  static Error AtomicWriteFileFor(const std::string& path, const std::string& data, mode_t mode) {
    return grant::writeAtomic(path, data, mode);
  }

  std::mutex mu_;
};

}  // namespace kiv::expire::testing
