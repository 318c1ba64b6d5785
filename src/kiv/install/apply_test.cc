// Applying policy: the pieces that need no accounts (the signing time, the
// signers file, standing keys, the OS rules, root's answer, the bare
// policy), and whole installations as root in a host of the test's own
// with the real useradd and ssh-keygen and a stand-in systemctl: every
// installed file byte for byte with its owner and mode, the refusals, the
// enrollment's first part, the inbox files and the bundle.
#include "kiv/install/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hostpart/hostpart.h"
#include "kiv/install/inbox.h"
#include "kiv/install/test_hosts.h"
#include "kiv/install/test_parts.h"
#include "platform/host_os.h"
#include "policy/policy.h"
#include "support/namespace_host.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::install {
namespace {

using namespace std::chrono_literals;
using kiv::testing::NamespaceHost;
using kiv::testing::ReadFile;
using kiv::testing::SshKey;
using kiv::testing::TempDir;
using testing::Published;
using testing::PartFields;

// Turns an Error into its message, or "ok" when there is none, so each expectation compares one
// string whether the call succeeded or failed.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// ---------------------------------------------------------------------------
// Without accounts.

TEST(PolicySignedAt, TheFirstSignedLineDecides) {
  // Each text with what policySignedAt should give, formatted by FormatRFC3339Nano with the offset
  // as written, or "none" for nullopt. Blanks around the marker and the time are trimmed and
  // fractional seconds are kept. The first signed line wins even when a later one is newer. A
  // first signed line whose time does not parse gives none, even with a valid line after it.
  struct Case {
    std::string text;
    std::string want;  // RFC 3339, or "none"
  } cases[] = {
      {"# kiv-policy-signed 2026-03-01T10:00:00+01:00\nrender: []\n", "2026-03-01T10:00:00+01:00"},
      {"  # kiv-policy-signed   2026-03-01T09:00:00.5Z  \n", "2026-03-01T09:00:00.5Z"},
      {"# other\n# kiv-policy-signed 2026-03-01T09:00:00Z\n# kiv-policy-signed 2027-01-01T00:00:00Z\n",
       "2026-03-01T09:00:00Z"},
      {"# kiv-policy-signed yesterday\n# kiv-policy-signed 2026-03-01T09:00:00Z\n", "none"},
      {"# kiv-policy-signed\nrender: []\n", "none"},
      {"render: []\n", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    std::optional<Time> t = policySignedAt(c.text);
    // The case text goes with a failure so the failing input is visible.
    EXPECT_EQ(t ? FormatRFC3339Nano(*t) : "none", c.want) << c.text;
  }
}

// Of the file's lines only two qualify. The commented line and the bare line without namespaces
// are skipped. The line naming only kiv-split is skipped. An unquoted namespaces word is accepted,
// and a fifth word after the key is ignored.
TEST(ReadSigners, OnlyTheKeysThatMaySignPolicy) {
  TempDir dir;
  const std::string owner = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/ugWvvrmLyW1zawwXuuee/5LmPjzXz66h4rMYO5xAR";
  const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2weqgbvYIiPU8lkIeXo5LPOTVMqMtn/etPWdM+6UNX";
  const std::string path = dir.Write("signers",
                                     "# The owner's signing keys\n"
                                     "admin namespaces=\"kiv-split,kiv-policy\" " + owner + "\n" +
                                         "admin namespaces=\"kiv-split\" " + testing::kMachineKey + "\n" +
                                         "#admin namespaces=\"kiv-policy\" " + testing::kApproveKey + "\n" +
                                         "admin namespaces=kiv-policy " + other + " comment\n" +
                                         "admin " + testing::kApproveKey + "\n");
  Result<std::vector<sshsig::PublicKey>> keys = readSigners(path);
  ASSERT_TRUE(keys.ok()) << keys.error();
  // The keys come back in file order: the quoted kiv-split,kiv-policy line first, the unquoted one
  // second.
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(sshsig::AuthorizedKeyText((*keys)[0]), owner);
  EXPECT_EQ(sshsig::AuthorizedKeyText((*keys)[1]), other);

  // None that may sign policy.
  EXPECT_EQ(Msg(readSigners(dir.Write("bundle-only", testing::SignersLine("kiv-split", owner))).error()),
            "no signing_keys");
  // A missing file keeps its not-exist identity, so callers can tell it apart with Is rather than
  // by the message.
  EXPECT_TRUE(Is(readSigners(dir.Path("missing")).error(), ErrNotExist()));
}

TEST(NoStandingKeys, NamesEveryMachineAndFile) {
  // Two pins: builder with the shared machine key, tester with a key written out in full. Both
  // keys are looked for in the files below.
  Result<std::vector<grant::Pin>> pins = grant::ParsePins(
      std::string("builder 100.64.0.7 fd7a:115c:a1e0::7 ") + testing::kMachineKey + "\n" +
      "tester 100.64.0.8 fd7a:115c:a1e0::8 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2weqgbvYIiPU8lkIeXo5LPOTVMqMtn/etPWdM+6UNX\n");
  ASSERT_TRUE(pins.ok()) << pins.error();
  // Root's file holds a key that no pin has, so nothing is reported yet.
  std::vector<core::keyFile> files = {
      {"/root/.ssh/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/ugWvvrmLyW1zawwXuuee/5LmPjzXz66h4rMYO5xAR\n"},
  };
  EXPECT_EQ(Msg(noStandingKeys(*pins, files)), "ok");
  // The key's base64 appears after an options prefix and before a comment. It is still found,
  // because the search covers the whole text, not the start of a line.
  files.push_back({"/home/agent-ci/.ssh/authorized_keys",
                   std::string("command=\"x\" ssh-ed25519 ") + testing::kMachineKeyBase64 + " ci\n"});
  // Bob's file holds tester's key and then builder's base64 alone, without a key type or a
  // newline. Both count.
  files.push_back({"/home/bob/.ssh/authorized_keys2",
                   "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2weqgbvYIiPU8lkIeXo5LPOTVMqMtn/etPWdM+6UNX\n" +
                       std::string(testing::kMachineKeyBase64)});
  // Notes run machine by machine in pin order, and within a machine file by file. So builder's two
  // files come before tester's one, all joined by "; ".
  EXPECT_EQ(Msg(noStandingKeys(*pins, files)),
            "standing keys: builder's key is in /home/agent-ci/.ssh/authorized_keys; builder's key is in "
            "/home/bob/.ssh/authorized_keys2; tester's key is in /home/bob/.ssh/authorized_keys2: remove those "
            "lines first, they let the machine in without an approval");
}

class ByHostOS : public ::testing::Test {
 protected:
  // SetHostOS changes a setting that outlives the test. Restoring the build's OS after each test
  // keeps later tests from checking against another platform's rules.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }
};

TEST_F(ByHostOS, WhatEachOSCannotGive) {
  const std::string owner = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/ugWvvrmLyW1zawwXuuee/5LmPjzXz66h4rMYO5xAR";
  // Builds a parsed part from a policy snippet and an agent-users list. With plain, the TLS log
  // server line is swapped for sudo_log_server_plain and the CA is dropped. A part that fails to
  // parse records a failure and yields an empty Part.
  auto part = [&](std::string policy, std::string users, bool plain = false) {
    PartFields fields;
    fields.owner = owner;
    fields.bundle = testing::kMachineKey;
    fields.policy = std::move(policy);
    fields.users = std::move(users);
    fields.ca = !plain;  // a CA goes with the TLS log server only
    std::string text = testing::Part(fields);
    if (plain)
      text = testing::Replace(text, "  sudo_log_server: logs.example.test:30344\n",
                              "  sudo_log_server_plain: 100.64.0.9:30343\n");
    Result<hostpart::Part> p = hostpart::Parse(text);
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? *p : hostpart::Part();
  };
  // An SSH rule with no sudo level, so level none, next to the same rule with sudo: command. Only
  // the second needs a log server on macOS.
  const std::string sshNone = "\n  ssh:\n    - {machine: builder, principals: [agent-kivt-ci], max_duration: 1h}";
  const std::string sshCommand =
      "\n  ssh:\n    - {machine: builder, principals: [agent-kivt-ci], max_duration: 1h, sudo: command}";
  // The sudo rule names kivt-nobody, a user no host has. Checks that come before the account
  // lookups refuse it without any lookup.
  const std::string sudo = "\n  sudo:\n    - {user: kivt-nobody, max_duration: 1h}";
  const std::string render = "\n  render:\n    - {group: deploy, names: [A], max_ttl: 15m}";
  core::config c = core::config::Defaults();
  // The host name is the one the "does not exist on hosta" message carries.
  c.host = "hosta";

  // FreeBSD refuses a sudo command level and a sudo rule alike, but allows level none with a
  // secrets rule. macOS refuses any sudo rule, even with a plain log server. It refuses sudo
  // commands without sudo_log_server_plain and allows them with it. On Linux the first missing
  // agent user in list order is named, so root-kivt-nobody comes before kivt-nobody.
  struct Case {
    platform::OS os;
    hostpart::Part part;
    std::string want;
  } cases[] = {
      {platform::OS::kFreeBSD, part(sshCommand, ""),
       "no root and no sudo users through kiv on OPNsense: the policy must not give this host any"},
      {platform::OS::kFreeBSD, part(sudo, "kivt-nobody"),
       "no root and no sudo users through kiv on OPNsense: the policy must not give this host any"},
      {platform::OS::kFreeBSD, part(sshNone + render, ""), "ok"},
      {platform::OS::kDarwin, part(sudo, "kivt-nobody", true),
       "no local sudo users through kiv on macOS: the policy must not give this host any"},
      {platform::OS::kDarwin, part(sshCommand, ""),
       "the rules allow sudo commands, but the site names no sudo_log_server_plain to record them from a Mac"},
      {platform::OS::kDarwin, part(sshCommand, "", true), "ok"},
      {platform::OS::kLinux, part(sshCommand + render, ""), "ok"},
      {platform::OS::kLinux, part(render, "kivt-nobody"),
       "agent user kivt-nobody does not exist on hosta: create it first"},
      {platform::OS::kLinux, part(sudo, "root-kivt-nobody, kivt-nobody"),
       "agent user root-kivt-nobody does not exist on hosta: create it first"},
  };
  for (const Case& k : cases) {
    // The OS is set before each check because checkPartAccounts picks its rules from the host OS
    // at call time.
    platform::SetHostOS(k.os);
    EXPECT_EQ(Msg(checkPartAccounts(c, k.part)), k.want) << static_cast<int>(k.os);
  }
}

TEST(SudoUserGroups, AnUnknownUser) {
  // The unknown user fails at the lookup. Its error is wrapped once as "sudo user %s: %w" before
  // any group is compared.
  EXPECT_EQ(Msg(sudoUserGroups("kivt-nobody")), "sudo user kivt-nobody: user: unknown user kivt-nobody");
  // Pins the size of the forbidden-group list, so adding or dropping a group shows up here.
  EXPECT_EQ(sudoForbiddenGroups().size(), 18u);
}

TEST(KivReadable, OwnerGroupAndMode) {
  TempDir dir;
  core::config c = core::config::Defaults();
  // The owner is the test's own effective uid, so the file can be given to that owner without
  // privileges whether or not the test runs as root.
  c.ownerUID = static_cast<std::uint32_t>(::geteuid());
  // A group name that does not exist, to show what each kind of owner does without the group.
  c.kivUser = "kivt-no-such-group";
  const std::string path = dir.Path("policy.part");
  Error err = kivReadable(c, path, "part\n");
  struct stat st;
  // As root the missing group is an error and no file is left behind. With kivUser "root" the
  // group resolves to gid 0 and the file is written.
  if (c.ownerUID == 0) {
    // Root must name the group: nothing is written without it.
    EXPECT_EQ(Msg(err), "group kivt-no-such-group: group: unknown group kivt-no-such-group");
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    c.kivUser = "root";
    ASSERT_EQ(Msg(kivReadable(c, path, "part\n")), "ok");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
  } else {
    // Another owner keeps the group the file is made with.
    ASSERT_EQ(Msg(err), "ok");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  }
  // In both branches the owner, the mode 0640 and the bytes are as asked.
  EXPECT_EQ(st.st_uid, c.ownerUID);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(path), "part\n");
}

// The result file's answer to one submission.
TEST(AnswerFromRoot, TakesOnlyTheAnswerToThisSubmission) {
  TempDir dir;
  const std::string path = dir.Path("policy.result");
  const Time start = Now();
  // Writes a result file for sum with the given outcome and time. The time is stored in UTC, as
  // root writes it.
  auto write = [&](const std::string& sum, bool ok, Time at) {
    appwire::policyResult r;
    r.sum = sum;
    r.version = "2026-03-01T10:00:00+01:00";
    r.ok = ok;
    r.message = ok ? "installed\n" : "refused";
    r.at = at.UTC();
    ASSERT_FALSE(replaceFile(path, json::EncodeIndent(r) + "\n"));
  };
  // Sixty-four hex characters, the length of a SHA-256 hex digest like the sums the inbox test
  // compares.
  const std::string sum(64, 'a');
  // The 202 body is built from the sum and version asked about, with ok false and the zero time.
  const std::string pending =
      "{\"sum\":\"" + sum +
      "\",\"version\":\"2026-03-01T10:00:00+01:00\",\"ok\":false,\"message\":\"handed to root; the host's health "
      "says when it is in place\",\"at\":\"0001-01-01T00:00:00Z\"}\n";
  // These cases give 202 with the pending body: no file, a result for another sum, a file that
  // does not decode, and a matching result written 1.1 s before start. A matching result gives 200
  // when installed and 422 when refused. A result written half a second before start still counts,
  // so the tolerance lies between 0.5 and 1.1 seconds.
  struct Case {
    std::string name;
    std::function<void()> setup;
    int status;
  } cases[] = {
      {"no result", [&] { ::unlink(path.c_str()); }, 202},
      {"installed", [&] { write(sum, true, start); }, 200},
      {"refused", [&] { write(sum, false, start.Add(5s)); }, 422},
      {"half a second early", [&] { write(sum, true, start.Add(-500ms)); }, 200},
      {"from an earlier submission", [&] { write(sum, true, start.Add(-1100ms)); }, 202},
      {"another part", [&] { write(std::string(64, 'b'), true, start); }, 202},
      {"not a result", [&] { ASSERT_FALSE(replaceFile(path, "{\"sum\":")); }, 202},
  };
  for (const Case& k : cases) {
    k.setup();
    net::Response res;
    // Each case waits 300 ms and polls every 50 ms, so a 202 case costs the whole wait and no
    // longer.
    answerFromRoot(res, path, sum, "2026-03-01T10:00:00+01:00", start, 300ms, 50ms);
    EXPECT_EQ(res.status, k.status) << k.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << k.name;
    // Only the pending answer is compared byte for byte. A 200 or 422 body is decoded and must
    // echo the asked sum with ok matching the status.
    if (k.status == 202) {
      EXPECT_EQ(res.body, pending) << k.name;
    } else {
      Result<appwire::policyResult> r = json::Decode<appwire::policyResult>(res.body);
      ASSERT_TRUE(r.ok()) << k.name << ": " << res.body;
      EXPECT_EQ(r->sum, sum);
      EXPECT_EQ(r->ok, k.status == 200);
    }
  }

  // Root answers while serve polls: taken at the next poll, long before
  // the wait is over.
  ::unlink(path.c_str());
  // The result appears 600 ms into a 20 s wait. Finishing within 5 s shows the answer is taken at
  // the next poll, not when the wait ends.
  std::thread root([&] {
    std::this_thread::sleep_for(600ms);
    write(sum, true, Now());
  });
  const auto began = std::chrono::steady_clock::now();
  net::Response res;
  answerFromRoot(res, path, sum, "", start, 20s);
  // Joined before the checks so the writer thread has finished before the function returns.
  root.join();
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// The older path: a bare policy document with its own signature.
class BarePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration directory is the temporary directory and the owner is the current user, so
    // the bare path runs without root.
    c_ = core::config::Defaults();
    c_.host = "hosta";
    c_.etc = dir_.path();
    c_.ownerUID = static_cast<std::uint32_t>(::geteuid());
    c_.sshKeygen = kiv::testing::kSshKeygen;
    owner_ = kiv::testing::MakeEd25519Key(dir_, "owner");
  }
  // Writes the text, signs it with the owner's key under kiv-policy, and applies it. Returns the
  // printed report, "=> ", then "ok" or the error.
  std::string Apply(const std::string& text) {
    const std::string policy = dir_.Write("new-policy", text);
    const std::string sig = dir_.Write("new-policy.sig", kiv::testing::SshSign(dir_, owner_, "kiv-policy", text));
    std::ostringstream out;
    Error err = applyBarePolicy(out, c_, policy, sig);
    return out.str() + "=> " + Msg(err);
  }
  TempDir dir_;
  core::config c_;
  SshKey owner_;
};

// There is no admin_signers and the signature is garbage, yet the refusal names the missing
// signing time. That check comes before the signature and before admin_signers is read.
TEST_F(BarePolicy, RefusedWithoutASigningTimeBeforeTheSignature) {
  // No admin_signers at all: the signing time is asked for first.
  const std::string policy = dir_.Write("p", "render: []\n");
  const std::string sig = dir_.Write("p.sig", "not a signature\n");
  std::ostringstream out;
  EXPECT_EQ(Msg(applyBarePolicy(out, c_, policy, sig)),
            "the policy has no signing time (a \"# kiv-policy-signed <time>\" line): sign it in the kiv app");
}

TEST_F(BarePolicy, InstalledWhenNewerAndAddingNothing) {
  // admin_signers lets the owner's key sign under both namespaces, as an enrolled host's does.
  dir_.Write("admin_signers", testing::SignersLine("kiv-split,kiv-policy", owner_.public_key));
  const std::string body = "ssh:\n  - {machine: builder, principals: [agent-kivt-ci], max_duration: 1h}\n";
  dir_.Write("policy", "# kiv-policy-signed 2026-03-01T09:00:00Z\n" + body);
  // Signed at 11:00+01:00, which is 10:00Z, an hour after the installed 09:00Z. It keeps the one
  // agent machine and adds one secrets rule.
  const std::string v2 = "# kiv-policy-signed 2026-03-01T11:00:00+01:00\n" + body +
                         "render:\n  - {group: deploy, names: [A], max_ttl: 15m}\n";
  EXPECT_EQ(Apply(v2),
            "policy installed: 1 agent machines, 0 sudo users, 1 secrets rules; the next request uses it\n=> ok");
  EXPECT_EQ(ReadFile(dir_.Path("policy")), v2);
  // The applied version is the signing time turned to UTC, unlike the part path, which keeps the
  // version as written.
  EXPECT_EQ(ReadFile(dir_.Path("policy.applied")), "2026-03-01T10:00:00Z\n");
  EXPECT_EQ(ReadFile(dir_.Path("policy.sig")), ReadFile(dir_.Path("new-policy.sig")));

  // 09:30Z is after the old 09:00Z but before the 10:00Z now installed. The refusal names both
  // times, the installed one in UTC.
  EXPECT_EQ(Apply("# kiv-policy-signed 2026-03-01T09:30:00Z\n" + body),
            "=> this policy was signed 2026-03-01T09:30:00Z, before the one hosta has (2026-03-01T10:00:00Z): sign it "
            "again");
  // Newer, but it adds a principal. The bare path creates no accounts, so the policy is refused
  // however new it is.
  EXPECT_EQ(Apply("# kiv-policy-signed 2026-03-02T09:00:00Z\nssh:\n  - {machine: builder, principals: "
                  "[agent-kivt-ci, agent-kivt-new], max_duration: 1h}\n"),
            "=> it adds agent-kivt-new: the install creates agent accounts, so reinstall kiv with this policy "
            "instead");
  const std::string unsigned_ = dir_.Write("u", "# kiv-policy-signed 2026-03-02T09:00:00Z\n" + body);
  std::ostringstream out;
  // A signature under kiv-split, the wrong namespace, fails verification. Only the message's start
  // and end are fixed; the part in parentheses between them is not compared.
  Error err = applyBarePolicy(out, c_, unsigned_, dir_.Write("u.sig", kiv::testing::SshSign(dir_, owner_, "kiv-split", "x")));
  EXPECT_EQ(Msg(err).rfind("the policy's signature: not signed by an admin key (", 0), 0u) << Msg(err);
  EXPECT_TRUE(Msg(err).ends_with(") (admin_signers must list the key for kiv-policy: reinstall kiv once)"))
      << Msg(err);
  // None of the three refusals touched the installed policy.
  EXPECT_EQ(ReadFile(dir_.Path("policy")), v2);
}

// ---------------------------------------------------------------------------
// Whole installations, as root in a host of the test's own.

class InstallHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installing creates real accounts, so without root, or without a host of its own, the test is
    // skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: installing makes accounts, in a host of its own";
    host_ = std::make_unique<NamespaceHost>(testing::InstallHostOptions(dir_));
    if (!host_->ok()) GTEST_SKIP() << host_->why();
    ASSERT_EQ(testing::PrepareInstallHost(*host_), "");
    owner_ = kiv::testing::MakeEd25519Key(dir_, "owner");
    bundle_ = kiv::testing::MakeEd25519Key(dir_, "bundle");
    other_ = kiv::testing::MakeEd25519Key(dir_, "other");
    // Starts the host as enrolled: admin_signers lists the owner's key for both namespaces.
    Put("admin_signers", testing::SignersLine("kiv-split,kiv-policy", owner_.public_key));
  }

  // A part's fields with the owner's and the bundle's keys. Versions differ per test and must rise
  // where a test installs twice.
  PartFields Fields(std::string version = "2026-03-01T10:00:00+01:00") const {
    PartFields s;
    s.version = std::move(version);
    s.owner = owner_.public_key;
    s.bundle = bundle_.public_key;
    return s;
  }
  Published Publish(const PartFields& s, const SshKey* key = nullptr) const {
    // Signs with the owner's key unless another is given, so the refusal cases can sign with the
    // wrong key.
    return testing::Publish(dir_, key ? *key : owner_, s);
  }

  // The configuration as the host's kiv has it.
  static core::config Config() {
    core::config c = core::config::Defaults();
    c.host = "hosta";
    return c;
  }

  // Runs body inside the host as a Linux host; its text comes back.
  std::string Inside(const std::function<std::string(core::config&)>& body) const {
    // The body runs in a child process inside the host, with the OS forced to Linux. Its returned
    // text comes back as the child's output, and a child that does not exit 0 fails the test.
    kiv::testing::ChildEnd end = testing::RunInHost(host_->init(), [&] {
      platform::SetHostOS(platform::OS::kLinux);
      core::config c = Config();
      return body(c);
    });
    EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.output;
    return end.output;
  }

  // applyPartBytes inside: its report, then "=> ok" or "=> <error>".
  std::string Apply(const Published& p, bool enrolling = false) const {
    return Inside([&](core::config& c) {
      // The flag is set inside the child, on that child's own configuration, so it affects this
      // one call.
      if (enrolling) c.enrolling.store(true);
      std::ostringstream out;
      Error err = applyPartBytes(out, c, p.part, p.list, p.sig);
      return out.str() + "=> " + Msg(err);
    });
  }

  std::string Etc(std::string_view name) const { return host_->Path("/usr/local/etc/kiv/" + std::string(name)); }
  std::string File(std::string_view name) const { return ReadFile(Etc(name)); }
  bool Exists(std::string_view name) const {
    struct stat st;
    return ::lstat(Etc(name).c_str(), &st) == 0;
  }
  // A file of the configuration directory, root's, mode 0644.
  void Put(std::string_view name, std::string_view data) const {
    ::unlink(Etc(name).c_str());
    // replaceFile returns an error, so false means the file was written.
    ASSERT_FALSE(replaceFile(Etc(name), data));
  }
  // "<owner>:<group> <mode>" as the host names them.
  std::string Owner(std::string_view name) const {
    // stat runs inside the host so names come from the host's own passwd and group files, where
    // the kiv group exists.
    kiv::testing::Outcome o =
        host_->Run({"/usr/bin/stat", "-c", "%U:%G %a", "/usr/local/etc/kiv/" + std::string(name)});
    return std::string(TrimSpace(o.output));
  }
  void MustRun(const std::vector<std::string>& argv) const {
    kiv::testing::Outcome o = host_->Run(argv);
    ASSERT_EQ(o.code, 0) << argv[0] << ": " << o.output;
  }
  // Every systemctl call made in the host so far, one line each, in order, across all applies of a
  // test.
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_.Path("systemctl.calls")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<NamespaceHost> host_;
  SshKey owner_, bundle_, other_;
};

const std::string kReload = "daemon-reload";
// A try-restart leaves services that are not running stopped. Only the start line brings them up.
const std::string kRestart = "try-restart kiv.service kiv-gate.service kiv-reqport.service kiv-sudo-relay.service";
const std::string kStart =
    "start kiv.service kiv-gate.service kiv-reqport.service kiv-sudo-relay.service kiv-expire.timer kiv-expire.path "
    "kiv-policy.path";

std::string Installed(std::string_view version) {
  // The final report line for the test part: one agent machine, one sudo user, one secrets rule,
  // and the part's two ports.
  return "policy of " + std::string(version) +
         " installed: 1 agent machines, 1 sudo users, 1 secrets rules, ports 8443 and 8444; the next request uses "
         "it\n";
}

TEST_F(InstallHost, InstallsEveryFileByteForByteWithItsOwnerAndMode) {
  // Both files exist beforehand so the test can show that applying removes them.
  Put("release-key.asc", "an older release key\n");
  Put("owner-fingerprint", "X\n");
  const Published p = Publish(Fields());
  // The report lists, in order: the account created, the group membership, the approval key, the
  // services line, then the final line.
  EXPECT_EQ(Apply(p), std::string("created the agent account agent-kivt-ci\n") + "added kivt-alice to kiv-agents\n" +
                          "approval key added: " + testing::kApproveKeyText + "\n" +
                          "kiv's services follow this host's networks and relay\n" +
                          Installed("2026-03-01T10:00:00+01:00") + "=> ok");

  // The part's files, as the owner's app meant them.
  const std::string policyHeader =
      "# kiv-policy-signed 2026-03-01T10:00:00+01:00\n"
      "# This host's part of the policy, from the kiv app; replaced by the next one.\n";
  struct Want {
    std::string name, owner, content;
  } files[] = {
      {"policy.part", "root:kiv 640", p.part},
      {"policy.list", "root:kiv 640", p.list},
      {"policy.list.sig", "root:kiv 640", p.sig},
      {"policy.applied", "root:root 644", "2026-03-01T10:00:00+01:00\n"},
      {"site", "root:root 644",
       "# This host's site settings, from its part of the policy; replaced by the next one.\n"
       "domain example.test\n"
       "networks 100.64.0.0/10 fd7a:115c:a1e0::/48\n"
       "relay https://127.0.0.1:9/\n"
       "ports 8443 8444\n"
       "sudo_log_server logs.example.test:30344\n"},
      {"admin_signers", "root:root 644",
       "# The owner's signing keys, from this host's part of the policy.\n" +
           testing::SignersLine("kiv-split,kiv-policy", owner_.public_key) +
           testing::SignersLine("kiv-split", bundle_.public_key)},
      {"pinned_keys", "root:root 644", "builder 100.64.0.7 fd7a:115c:a1e0::7 " + std::string(testing::kMachineKey) + "\n"},
      {"agent_users", "root:root 644", "kivt-alice\n"},
      {"sudo-log-server.pem", "root:root 644", testing::kTestCA},
      {"approvers.json", "root:root 644",
       "{\n  \"v\": 1,\n  \"host\": \"hosta\",\n  \"approveKeys\": [\n    \"" + std::string(testing::kApproveKeyText) +
           "\"\n  ]\n}"},
  };
  for (const Want& w : files) {
    EXPECT_EQ(File(w.name), w.content) << w.name;
    EXPECT_EQ(Owner(w.name), w.owner) << w.name;
  }
  // The policy: the signing-time header, then the part's policy.
  const std::string policy = File("policy");
  EXPECT_EQ(Owner("policy"), "root:root 644");
  ASSERT_EQ(policy.substr(0, policyHeader.size()), policyHeader);
  Result<policy::Policy> installed = policy::Parse(policy);
  // The test policy is stored indented, so it is unindented before parsing. The two are compared
  // as parsed policies, not as text.
  Result<policy::Policy> meant = policy::Parse(testing::Replace(testing::kTestPolicy, "\n  ", "\n"));
  ASSERT_TRUE(installed.ok() && meant.ok());
  EXPECT_EQ(*installed, *meant);
  EXPECT_FALSE(Exists("release-key.asc"));
  EXPECT_FALSE(Exists("owner-fingerprint"));
  // The agent account is a real one of the host.
  EXPECT_NE(ReadFile(host_->Path("/etc/passwd")).find("\nagent-kivt-ci:"), std::string::npos);
  // A first install reloads the units, restarts whatever runs, then starts everything.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{kReload, kRestart, kStart}));

  // The same part again: accepted, nothing made, the drop-ins as they are.
  EXPECT_EQ(Apply(p), std::string("approval key kept : ") + testing::kApproveKeyText + "\n" +
                          Installed("2026-03-01T10:00:00+01:00") + "=> ok");
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{kReload, kRestart, kStart, kStart}));
}

TEST_F(InstallHost, RefusesBeforeChangingAnything) {
  const Published v1 = Publish(Fields());
  // v1 is installed first so each refusal is checked against a version that is already in place.
  ASSERT_EQ(Apply(v1), std::string("created the agent account agent-kivt-ci\n") + "added kivt-alice to kiv-agents\n" +
                           "approval key added: " + testing::kApproveKeyText + "\n" +
                           "kiv's services follow this host's networks and relay\n" +
                           Installed("2026-03-01T10:00:00+01:00") + "=> ok");
  const std::string newer = "2026-03-02T10:00:00+01:00";
  const std::string signedBy = "=> the policy list's signature: not signed by an admin key (";

  struct Case {
    std::string name;
    std::function<Published()> publish;
    std::vector<std::vector<std::string>> before, after;  // commands in the host
    std::string want;                                     // the whole answer, or its start
    bool prefix = false;
  } cases[] = {
      {"another host's part",
       [&] {
         PartFields s = Fields(newer);
         s.host = "hostb";
         return Publish(s);
       },
       {}, {}, "=> the list has no part for hosta"},
      {"another host's part where the list names it for this one",
       [&] {
         PartFields s = Fields(newer);
         s.host = "hostb";
         Published p = Publish(s);
         p.list = testing::List(newer, {{"hosta", p.part}});
         p.sig = kiv::testing::SshSign(dir_, owner_, "kiv-policy", p.list);
         return p;
       },
       {}, {}, "=> the part is for hostb, not hosta"},
      {"an older version", [&] { return Publish(Fields("2026-03-01T08:59:59Z")); }, {}, {},
       "=> this part is of 2026-03-01T08:59:59Z, older than the one hosta has (2026-03-01T10:00:00+01:00): publish "
       "again"},
      {"the same version with other bytes",
       [&] {
         // 09:00:00Z is the same instant as the installed 10:00+01:00, written differently.
         // Versions compare as instants, and dropping the CA changes the bytes.
         PartFields s = Fields("2026-03-01T09:00:00Z");
         s.ca = false;
         return Publish(s);
       },
       {}, {}, "=> hosta has another part of 2026-03-01T09:00:00Z already: publish again"},
      {"a sudo user in docker", [&] { return Publish(Fields(newer)); },
       {{"/usr/sbin/usermod", "-aG", "docker", "kivt-alice"}}, {{"/usr/bin/gpasswd", "-d", "kivt-alice", "docker"}},
       "=> sudo user kivt-alice is in group docker, which gives it root or its windows' secrets without kiv: remove "
       "it first (gpasswd -d kivt-alice docker)"},
      {"a standing key in an agent's authorized-keys file", [&] { return Publish(Fields(newer)); },
       {{"/bin/mkdir", "-p", "/home/agent-kivt-ci/.ssh"},
        {"/bin/sh", "-c",
         std::string("echo 'ssh-ed25519 ") + testing::kMachineKeyBase64 + " ci' > /home/agent-kivt-ci/.ssh/authorized_keys"}},
       {{"/bin/rm", "-r", "/home/agent-kivt-ci/.ssh"}},
       "=> standing keys: builder's key is in /home/agent-kivt-ci/.ssh/authorized_keys: remove those lines first, they "
       "let the machine in without an approval"},
      {"an agent user the host lacks",
       [&] {
         PartFields s = Fields(newer);
         s.users = "kivt-alice, kivt-nobody";
         return Publish(s);
       },
       {}, {}, "=> agent user kivt-nobody does not exist on hosta: create it first"},
      {"a list signed by a key of another", [&] { return Publish(Fields(newer), &other_); }, {}, {}, signedBy, true},
      {"a list signed by a bundle key", [&] { return Publish(Fields(newer), &bundle_); }, {}, {}, signedBy, true},
      {"a part that is not the one the list names",
       [&] {
         Published p = Publish(Fields(newer));
         p.part += "# changed\n";
         return p;
       },
       {}, {}, "=> the part is not the one the list names for hosta"},
  };
  // Read after v1 so every refusal can be shown to leave these three files untouched.
  const std::string applied = File("policy.applied"), part = File("policy.part"), site = File("site");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& cmd : k.before) MustRun(cmd);
    const std::string got = Apply(k.publish());
    if (k.prefix)
      EXPECT_EQ(got.substr(0, k.want.size()), k.want) << got;
    else
      EXPECT_EQ(got, k.want);
    for (const auto& cmd : k.after) MustRun(cmd);
    EXPECT_EQ(File("policy.applied"), applied);
    EXPECT_EQ(File("policy.part"), part);
    EXPECT_EQ(File("site"), site);
  }
  // With the docker membership and the standing key gone, the newer part
  // goes in.
  EXPECT_EQ(Apply(Publish(Fields(newer))),
            std::string("approval key kept : ") + testing::kApproveKeyText + "\n" + Installed(newer) + "=> ok");
}

TEST_F(InstallHost, APartWithoutTheCARemovesItsPEM) {
  ASSERT_TRUE(Apply(Publish(Fields())).ends_with("=> ok"));
  ASSERT_EQ(File("sudo-log-server.pem"), testing::kTestCA);
  // Each install needs a newer version, so the version moves a day per step.
  PartFields s = Fields("2026-03-02T10:00:00+01:00");
  s.ca = false;
  EXPECT_TRUE(Apply(Publish(s)).ends_with(Installed("2026-03-02T10:00:00+01:00") + "=> ok"));
  EXPECT_FALSE(Exists("sudo-log-server.pem"));
  // Again without one: nothing to remove is no error.
  s.version = "2026-03-03T10:00:00+01:00";
  EXPECT_TRUE(Apply(Publish(s)).ends_with("=> ok"));
}

TEST_F(InstallHost, TheFirstPartOfAnEnrollment) {
  ::unlink(Etc("admin_signers").c_str());
  // Enrollment began ten minutes ago. Parts published after that time count as from this
  // enrollment.
  const std::string began = FormatRFC3339(Now().Add(-10min).UTC());
  Result<sshsig::AuthorizedKeyLine> ownerKey = sshsig::ParseAuthorizedKey(owner_.public_key);
  ASSERT_TRUE(ownerKey.ok());
  const std::string fingerprint = hostpart::OwnerFingerprint({ownerKey->key});

  // Not enrolling: no signing keys to check the list with.
  const Published recent = Publish(Fields(FormatRFC3339(Now().Add(-5min).UTC())));
  // The enrolling flag alone does not make an enrollment: with no owner-fingerprint file the list
  // has nothing to be checked against.
  EXPECT_EQ(Apply(recent, true), "=> hosta has no signing keys and is not enrolling: run kiv enroll");

  // The fingerprint typed was another owner's.
  Result<sshsig::AuthorizedKeyLine> otherKey = sshsig::ParseAuthorizedKey(other_.public_key);
  ASSERT_TRUE(otherKey.ok());
  // The owner-fingerprint file holds the fingerprint on its first line and the enrollment start on
  // its second.
  Put("owner-fingerprint", hostpart::OwnerFingerprint({otherKey->key}) + "\n" + began + "\n");
  EXPECT_EQ(Apply(recent, true), "=> the owner's keys in this part (fingerprint " + fingerprint +
                                     ") are not the ones typed into kiv enroll: check the fingerprint");

  // Typed in lower case with blanks: the owner's. A part from before the
  // enrollment began is refused; one from after is installed, without
  // starting the services.
  std::string typed = fingerprint;
  // Dashes become blanks and letters lower case. The file still matches, so the comparison ignores
  // case and those separators.
  for (char& ch : typed) ch = ch == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Put("owner-fingerprint", typed + "\n" + began + "\n");
  const std::string old = FormatRFC3339(Now().Add(-15min).UTC());
  // A part from fifteen minutes ago predates the start ten minutes ago, so it is refused.
  EXPECT_EQ(Apply(Publish(Fields(old)), true), "=> this part is of " + old +
                                                 ", from before kiv enroll began on hosta (" + began +
                                                 "): approve in the app to publish a new one");
  // A bundle key cannot sign the list, also while enrolling.
  EXPECT_EQ(Apply(Publish(Fields(FormatRFC3339(Now().Add(-5min).UTC())), &bundle_), true)
                .rfind("=> the policy list's signature: not signed by an admin key (", 0),
            0u);
  // The recent part installs. The enrollment file is removed, and admin_signers now comes from the
  // part.
  const std::string got = Apply(recent, true);
  EXPECT_TRUE(got.ends_with("=> ok")) << got;
  EXPECT_FALSE(Exists("owner-fingerprint"));
  EXPECT_EQ(File("admin_signers"), "# The owner's signing keys, from this host's part of the policy.\n" +
                                       testing::SignersLine("kiv-split,kiv-policy", owner_.public_key) +
                                       testing::SignersLine("kiv-split", bundle_.public_key));
  // The drop-ins were written and reloaded, but nothing started.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{kReload, kRestart}));
}

TEST_F(InstallHost, TheInbox) {
  const std::string incoming = host_->Path("/var/db/kiv/policy-incoming.json");
  // Places the published part, list and signature in the inbox file that applyIncomingAll reads.
  auto hand = [&](const Published& p) {
    appwire::incomingPolicy in{p.part, p.list, p.sig};
    ::unlink(incoming.c_str());
    ASSERT_FALSE(replaceFile(incoming, json::EncodeCompact(in)));
  };
  auto run = [&] {
    return Inside([](core::config& c) {
      std::ostringstream out;
      Error err = applyIncomingAll(out, c);
      return out.str() + "=> " + Msg(err);
    });
  };
  auto result = [&] {
    Result<appwire::policyResult> r = readResult(Etc("policy.result"));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : appwire::policyResult();
  };

  // Nothing incoming: nothing to do.
  EXPECT_EQ(run(), "=> ok");
  EXPECT_FALSE(Exists("policy.result"));

  // A part: installed, the file taken away, the result written.
  const Published p = Publish(Fields());
  hand(p);
  const Time before = Now();
  const std::string report = std::string("created the agent account agent-kivt-ci\n") +
                             "added kivt-alice to kiv-agents\napproval key added: " + testing::kApproveKeyText + "\n" +
                             "kiv's services follow this host's networks and relay\n" +
                             Installed("2026-03-01T10:00:00+01:00");
  EXPECT_EQ(run(), report + "=> ok");
  struct stat st;
  EXPECT_NE(::lstat(incoming.c_str(), &st), 0);
  appwire::policyResult r = result();
  // The result carries the SHA-256 of the part, the version as written, the full report, and a UTC
  // time no earlier than a second before the run.
  EXPECT_EQ(r.sum, testing::Sha256Hex(p.part));
  EXPECT_EQ(r.version, "2026-03-01T10:00:00+01:00");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, report);
  EXPECT_FALSE(r.at.Before(before.Add(-1s)));
  EXPECT_EQ(r.at.Offset(), 0);
  EXPECT_EQ(Owner("policy.result"), "root:root 644");
  // The restart the drop-ins asked for came after the result.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{kReload, kStart, kRestart}));

  // A refused part: the result says why, and so does the command.
  const Published older = Publish(Fields("2026-02-01T10:00:00+01:00"));
  hand(older);
  const std::string why =
      "this part is of 2026-02-01T10:00:00+01:00, older than the one hosta has (2026-03-01T10:00:00+01:00): publish "
      "again";
  // A refusal is printed and also returned, and the result file records it with an empty version.
  EXPECT_EQ(run(), why + "=> " + why);
  r = result();
  EXPECT_EQ(r.sum, testing::Sha256Hex(older.part));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.message, why);

  // Not an incoming part: refused and taken away all the same.
  ASSERT_FALSE(replaceFile(incoming, "{\"part\":\"\",\"extra\":1}"));
  // An unknown field is refused, and the file is removed anyway so it does not come back on the
  // next run.
  EXPECT_EQ(run(), "=> policy-incoming.json: json: unknown field \"extra\"");
  EXPECT_NE(::lstat(incoming.c_str(), &st), 0);

  // A symbolic link is not followed, and goes.
  const std::string elsewhere = dir_.Write("elsewhere.json", json::EncodeCompact(appwire::incomingPolicy{p.part, p.list, p.sig}));
  ASSERT_EQ(::symlink(elsewhere.c_str(), incoming.c_str()), 0);
  // The inbox is opened without following links. The link is removed and its target's bytes stay
  // as they were.
  EXPECT_EQ(run(), "=> open /var/db/kiv/policy-incoming.json: too many levels of symbolic links");
  EXPECT_NE(::lstat(incoming.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(elsewhere), json::EncodeCompact(appwire::incomingPolicy{p.part, p.list, p.sig}));
}

TEST_F(InstallHost, BundlesSignedByTheOwnerOrABundleKey) {
  // A part is installed first, so the host has the owner's and the bundle's keys in admin_signers.
  ASSERT_TRUE(Apply(Publish(Fields())).ends_with("=> ok"));
  const std::string incoming = host_->Path("/var/db/kiv/bundle-incoming.json");
  auto send = [&](const std::string& bundle, const SshKey& key, std::string_view ns = "kiv-split") {
    appwire::incomingBundle in{bundle, kiv::testing::SshSign(dir_, key, ns, bundle)};
    ::unlink(incoming.c_str());
    EXPECT_FALSE(replaceFile(incoming, json::EncodeCompact(in)));
    return Inside([](core::config& c) {
      std::ostringstream out;
      Error err = applyIncomingAll(out, c);
      return out.str() + "=> " + Msg(err);
    });
  };
  // The bundle's time is +01:00. Its result records the same instant in UTC, while the refusal
  // message quotes the installed time as written.
  const std::string b1 = testing::BundleText("hosta", "2026-11-06T16:30:27+01:00", {"DB_PASSWORD", "API_TOKEN"});
  const std::string b0 = testing::BundleText("hosta", "2026-11-01T00:00:00Z", {"DB_PASSWORD"});

  // A bundle key may sign a bundle, under kiv-split only.
  const std::string installed = "secrets bundle of 2026-11-06T15:30:27Z installed: 2 credentials\n";
  EXPECT_EQ(send(b1, bundle_), installed + "=> ok");
  EXPECT_EQ(File("split.json"), b1);
  EXPECT_EQ(Owner("split.json"), "root:kiv 640");
  EXPECT_EQ(Owner("split.json.sig"), "root:kiv 640");
  Result<appwire::policyResult> r = readResult(Etc("bundle.result"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sum, testing::Sha256Hex(b1));
  EXPECT_EQ(r->version, "2026-11-06T15:30:27Z");
  EXPECT_TRUE(r->ok);

  // The same bundle again, by the owner: accepted.
  EXPECT_EQ(send(b1, owner_), installed + "=> ok");
  // Older: refused, naming both times.
  const std::string older =
      "this bundle is of 2026-11-01T00:00:00Z, older than the one hosta has (2026-11-06T16:30:27+01:00): send it "
      "again from the app";
  EXPECT_EQ(send(b0, owner_), older + "=> " + older);
  // Signed by a stranger, or under the policy's namespace.
  for (const auto& [key, ns] : {std::pair{&other_, "kiv-split"}, std::pair{&owner_, "kiv-policy"}}) {
    const std::string got = send(b1, *key, ns);
    EXPECT_EQ(got.rfind("the bundle's signature: not signed by an admin key (", 0), 0u) << got;
  }
  // For another host.
  const std::string b2 = testing::BundleText("hostb", "2026-12-01T00:00:00Z", {"X"});
  // A bundle for hostb is refused, with no fixed message, and the installed split.json stays the
  // earlier bundle.
  EXPECT_NE(send(b2, owner_).find("=> "), std::string::npos);
  EXPECT_EQ(File("split.json"), b1);
}

}  // namespace
}  // namespace kiv::install
