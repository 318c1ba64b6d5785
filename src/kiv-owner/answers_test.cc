// What the owner's commands do and say about a request and a grant, against
// approval ports of the test's own: the code checked before anything is
// signed, the confirmation at a terminal, SSH batches that only some hosts
// took, ends and extensions that say what happened, pending and show for
// people and for programs (-json), the help, and times in the owner's zone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/ids.h"
#include "base/zone.h"
#include "crypto/ed25519.h"
#include "kiv-owner/cli.h"
#include "kiv-owner/console.h"
#include "kiv-owner/statements.h"
#include "kiv-owner/test_port.h"
#include "sshsig/public_key.h"
#include "support/temp_dir.h"

namespace kiv::owner {
namespace {

using kiv::testing::TempDir;
using namespace std::chrono_literals;

// A host of the test: an approval port and the release key that signs its
// TLS statement.
struct Host {
  std::string name;
  std::unique_ptr<Port> port = std::make_unique<Port>();
  ReleaseKey release = NewReleaseKey();
};

std::string OtherKeyLines(const std::string& host) {
  std::string text;
  for (const char* what : {"kiv-gate", "kiv-announce"}) {
    Result<SecretBytes> k = crypto::Ed25519GenerateKey();
    text += sshsig::AuthorizedKeyText(*sshsig::NewEd25519PublicKey(k->span().subspan(32))) + " " + what + "@" + host +
            "\n";
  }
  return text;
}

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Out = [this](std::string_view s) { out += s; };
    env.Err = [this](std::string_view s) { err += s; };
    env.ReadInput = [](std::size_t) -> Result<std::string> { return std::string(); };
    env.Getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.Now = [this] { return now; };
    env.Random = [](std::size_t n) -> Result<SecretBytes> { return SecretBytes::CopyOf(*ReadRandom(n)); };
    env.Interactive = [this] { return terminal; };
    env.ReadLine = [this]() -> Result<std::string> {
      ++asked;
      return reply;
    };
    vars["HOME"] = tmp.path();
    vars["TZ"] = "UTC";
    ASSERT_EQ(Run({"init"}), kOK) << err;
  }

  int Run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    env.When = nullptr;  // Main finds the zone from TZ on each run
    return Main(args, env);
  }

  Host& AddHost(const std::string& name) {
    hosts.push_back(std::make_unique<Host>());
    Host& h = *hosts.back();
    h.name = name;
    h.port->Statement(h.release, name, h.port->Pin(), now);
    const std::string keys = h.release.text + " kiv-release@" + name + "\n" + OtherKeyLines(name);
    env.ReadInput = [keys](std::size_t) -> Result<std::string> { return keys; };
    EXPECT_EQ(Run({"learn", "-address", h.port->Address(), name}), kOK) << err;
    return h;
  }

  Console Opened() { return *Console::Open(tmp.Path(".kiv-owner")); }

  void Ring(const std::string& host, const std::string& id, const std::string& type, const std::string& batch = "") {
    ASSERT_FALSE(Opened().SaveDoorbell(Doorbell{1, host, id, type, batch, now.Add(-90s)}));
  }

  SSHView SSH(const std::string& host, const std::string& id, const std::string& code, BatchView batch = {}) {
    SSHView v;
    v.host = host;
    v.id = id;
    v.code = code;
    v.machine = "ci";
    v.fingerprint = "SHA256:x";
    v.principal = "agent-deploy";
    v.duration = 1800;
    v.reason = "roll out release 42";
    v.batch = batch.id.empty() ? BatchView{id, {host}} : batch;
    v.asked = now.Add(-90s);
    v.expires = now.Add(510s);
    return v;
  }

  SudoView Sudo(const std::string& host, const std::string& id, const std::string& code) {
    SudoView v;
    v.host = host;
    v.id = id;
    v.code = code;
    v.user = "ops";
    v.uid = 1001;
    v.duration = 600;
    v.root = true;
    v.reason = "restart the mail server";
    v.asked = now.Add(-30s);
    v.expires = now.Add(570s);
    return v;
  }

  static void Shows(Host& h, const SSHView& v) {
    h.port->Route("/app/v1/ssh/" + v.id, 200, json::EncodeCompact(v) + "\n");
    h.port->RoutePost("/app/v1/ssh-batch/" + v.id, 200, "{\"result\":\"approved\"}\n");
  }
  static void Shows(Host& h, const SudoView& v) {
    h.port->Route("/app/v1/sudo/" + v.id, 200, json::EncodeCompact(v) + "\n");
    h.port->RoutePost("/app/v1/sudo/" + v.id, 200, "{\"result\":\"approved\"}\n");
  }

  // The hosts of the batch statement posted to h for id.
  static std::vector<std::string> BatchHosts(Host& h, const std::string& id) {
    const std::string posted = h.port->Posted("/app/v1/ssh-batch/" + id);
    Result<approval::BatchProof> p = json::Decode<approval::BatchProof>(posted);
    if (!p) return {"(nothing posted)"};
    Result<approval::BatchStatement> st = approval::ParseBatch(AsText(p->statement));
    if (!st) return {"(not a batch)"};
    std::vector<std::string> out;
    for (const approval::BatchGrant& g : st->grants) out.push_back(g.host);
    return out;
  }

  TempDir tmp;
  Env env;
  std::map<std::string, std::string> vars;
  Time now = Time::Unix(Now().UnixSec());
  bool terminal = false;
  std::string reply;
  int asked = 0;
  std::string out, err;
  std::vector<std::unique_ptr<Host>> hosts;
};

constexpr char kSSH[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kSudo[] = "bbbbbbbbbbbbbbbbbbbbbbbbbb";

// Nothing is signed unless the code the owner gives is the request's; at a
// terminal without -code the owner sees the request and its code and says
// yes first. What reaches the host is the proof: a refusal posts nothing.
TEST_F(Answers, TheCodeIsCheckedBeforeAnythingIsSigned) {
  Host& alpha = AddHost("alpha");
  Shows(alpha, SSH("alpha", kSSH, "K7M2Q"));
  Shows(alpha, Sudo("alpha", kSudo, "HX4RT"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool terminal;
    std::string reply;
    int status;
    bool signs;
    std::string said;  // a part of standard error
  } cases[] = {
      {"the right code", {"approve", "alpha", kSSH, "-code", "K7M2Q"}, false, "", kOK, true, "(the code matches)"},
      {"the right code in small letters, before the request",
       {"approve", "-code", "k7m2q", "alpha", kSSH},
       true,
       "",
       kOK,
       true,
       "(the code matches)"},
      {"another request's code", {"approve", "alpha", kSSH, "-code", "HX4RT"}, false, "", kFailed, false,
       "kiv-owner: HX4RT is not the code of alpha's request " + std::string(kSSH) + ": nothing was signed"},
      {"a wrong code for a sudo window", {"approve", "alpha", kSudo, "-code", "K7M2Q"}, true, "y", kFailed, false,
       "nothing was signed"},
      {"not a code", {"approve", "alpha", kSSH, "-code", "K7M2"}, false, "", kUsageError, false,
       "kiv-owner: \"K7M2\" is not a confirmation code: 5 of ABCDEFGHJKMNPQRSTVWXYZ23456789"},
      {"a letter no code has", {"approve", "alpha", kSSH, "-code", "K7M2O"}, false, "", kUsageError, false,
       "is not a confirmation code"},
      {"no code, no terminal: as before, the code shown", {"approve", "alpha", kSSH}, false, "", kOK, true,
       "kiv-owner: approving ssh request " + std::string(kSSH) + " on alpha, code K7M2Q\n"},
      {"no code at a terminal, yes", {"approve", "alpha", kSudo}, true, "yes", kOK, true,
       "Only if the requester shows the code HX4RT [y/N] "},
      {"no code at a terminal, no", {"approve", "alpha", kSSH}, true, "n", kFailed, false,
       "kiv-owner: not approved: nothing was signed"},
      {"no code at a terminal, just Enter", {"approve", "alpha", kSudo}, true, "", kFailed, false,
       "kiv-owner: not approved: nothing was signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alpha.port->ClearPosted();
    terminal = c.terminal;
    reply = c.reply;
    asked = 0;
    EXPECT_EQ(Run(c.args), c.status) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(!alpha.port->PostedPaths().empty(), c.signs);
    // Only a terminal without -code is asked.
    const bool withCode = std::find(c.args.begin(), c.args.end(), "-code") != c.args.end();
    EXPECT_EQ(asked, c.terminal && !withCode ? 1 : 0);
    if (asked == 1) {
      // What the owner sees before answering: the reason and the code.
      EXPECT_NE(err.find("code:      " + std::string(c.args[2] == kSSH ? "K7M2Q" : "HX4RT")), std::string::npos)
          << err;
      EXPECT_NE(err.find("reason:    "), std::string::npos) << err;
    }
  }
}

// An SSH batch that only some hosts took: the owner approves those, the
// statement names exactly them, and the others are named with the reason;
// no advice is given that cannot be followed.
TEST_F(Answers, APartialBatchIsApprovedOnTheHostsThatTookIt) {
  Host& alpha = AddHost("alpha");
  Host& beta = AddHost("beta");
  Host& gamma = AddHost("gamma");
  const std::string batchID = "cccccccccccccccccccccccccc";
  const std::string idB = "dddddddddddddddddddddddddd", idG = "eeeeeeeeeeeeeeeeeeeeeeeeee";
  const BatchView batch{batchID, {"alpha", "beta", "gamma", "delta"}};
  Shows(alpha, SSH("alpha", kSSH, "K7M2Q", batch));
  Shows(beta, SSH("beta", idB, "R3TV9", batch));
  // gamma rang, but its request is no longer pending; delta never rang.
  Ring("alpha", kSSH, "ssh", batchID);
  Ring("beta", idB, "ssh", batchID);
  Ring("gamma", idG, "ssh", batchID);

  ASSERT_EQ(Run({"approve", "alpha", kSSH, "-code", "K7M2Q"}), kOK) << err;
  EXPECT_EQ(BatchHosts(alpha, kSSH), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(BatchHosts(beta, idB), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(gamma.port->PostedPaths().empty());
  EXPECT_NE(out.find("alpha: approved agent-deploy from ci until "), std::string::npos) << out;
  EXPECT_NE(out.find("beta: approved agent-deploy from ci until "), std::string::npos) << out;
  EXPECT_NE(err.find("kiv-owner: batch " + batchID + ": approving on 2 of 4 hosts: alpha, beta\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("kiv-owner: batch " + batchID + ": left out gamma: its request " + idG +
                     " is no longer pending (answered or expired)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("kiv-owner: batch " + batchID +
                     ": left out delta: no request of this batch has rung here from it (the host may have refused "
                     "it)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("once the relay"), std::string::npos) << err;
  EXPECT_EQ(err.find("all 4 hosts"), std::string::npos) << err;

  // A batch that every host took says nothing of hosts left out; the
  // statement names them all in the agent's order.
  alpha.port->ClearPosted();
  beta.port->ClearPosted();
  const BatchView both{batchID, {"alpha", "beta"}};
  Shows(alpha, SSH("alpha", kSSH, "K7M2Q", both));
  Shows(beta, SSH("beta", idB, "R3TV9", both));
  ASSERT_EQ(Run({"approve", "alpha", kSSH}), kOK) << err;
  EXPECT_EQ(BatchHosts(alpha, kSSH), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(err.find("left out"), std::string::npos) << err;

  // At a terminal the owner sees which hosts are in and which are not
  // before saying yes.
  alpha.port->ClearPosted();
  Shows(alpha, SSH("alpha", kSSH, "K7M2Q", batch));
  Shows(beta, SSH("beta", idB, "R3TV9", batch));
  terminal = true;
  reply = "n";
  EXPECT_EQ(Run({"approve", "alpha", kSSH}), kFailed);
  EXPECT_NE(err.find("batch " + batchID + ": approving on 2 of 4 hosts: alpha, beta\nbatch " + batchID +
                     ": left out gamma"),
            std::string::npos)
      << err;
  EXPECT_TRUE(alpha.port->PostedPaths().empty());
}

// end and extend say what happened on the host.
TEST_F(Answers, EndsAndExtensionsSayWhatHappened) {
  Host& alpha = AddHost("alpha");
  const std::string live = "ffffffffffffffffffffffffff", gone = "gggggggggggggggggggggggggg",
                    waiting = "hhhhhhhhhhhhhhhhhhhhhhhhhh", sudo = "iiiiiiiiiiiiiiiiiiiiiiiiii";
  const std::string noLive = "{\"error\":\"no live grant with that ID\"}\n";
  alpha.port->RoutePost("/app/v1/ssh-end/" + live, 200, "{\"result\":\"ended\"}\n");
  alpha.port->RoutePost("/app/v1/ssh-end/" + gone, 200, "{\"result\":\"ended\",\"already\":true}\n");
  alpha.port->RoutePost("/app/v1/ssh-end/" + waiting, 404, noLive);
  alpha.port->RoutePost("/app/v1/ssh-end/" + sudo, 404, noLive);
  alpha.port->Route("/app/v1/ssh/" + waiting, 200, json::EncodeCompact(SSH("alpha", waiting, "K7M2Q")) + "\n");
  const Time until = now.Add(3h);
  alpha.port->RoutePost("/app/v1/ssh-extend/" + live, 200,
                        "{\"result\":\"extended\",\"until\":\"" + FormatRFC3339(until) + "\"}\n");
  alpha.port->RoutePost("/app/v1/ssh-extend/" + gone, 403,
                        "{\"error\":\"the grant already lasts until 2026-01-02T17:00:00+01:00: an extension can only "
                        "lengthen it\"}\n");
  alpha.port->RoutePost("/app/v1/ssh-extend/" + sudo, 404,
                        "{\"error\":\"a sudo window is not extended: extension is for SSH logins\"}\n");
  alpha.port->RoutePost("/app/v1/ssh-extend/" + waiting, 404, noLive);
  vars["TZ"] = "Asia/Tokyo";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"end", "alpha", live}, kOK, "alpha: ended " + live + "\n", ""},
      {{"end", "alpha", gone}, kOK, "alpha: " + gone + " had been ended already\n", ""},
      {{"end", "alpha", waiting},
       kFailed,
       "",
       "kiv-owner: alpha: ssh request " + waiting +
           " still waits for approval: nothing to end yet (approve or decline it)\n"},
      {{"end", "alpha", sudo},
       kFailed,
       "",
       "kiv-owner: alpha: nothing to end under " + sudo +
           ": no live SSH login or sudo window has that id (it ended or expired, or was never approved)\n"},
      {{"extend", "alpha", live, "3h"}, kOK, "alpha: extended " + live + " until " + StampIn(until, LocalZone("Asia/Tokyo")) + "\n", ""},
      {{"extend", "alpha", gone, "1h"},
       kFailed,
       "",
       "kiv-owner: alpha refused: the grant already lasts until 2026-01-02T17:00:00+01:00: an extension can only "
       "lengthen it (403)\n"},
      {{"extend", "alpha", sudo, "1h"},
       kFailed,
       "",
       "kiv-owner: alpha refused: a sudo window is not extended: extension is for SSH logins (404)\n"},
      {{"extend", "alpha", waiting, "1h"},
       kFailed,
       "",
       "kiv-owner: alpha: ssh request " + waiting +
           " still waits for approval: nothing to extend yet (approve or decline it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  EXPECT_NE(StampIn(until, LocalZone("Asia/Tokyo")).find("+09:00"), std::string::npos);
}

// pending and show, for people and for programs: an unknown host or flag
// is an error; -json gives the request with its age and time left.
TEST_F(Answers, PendingAndShow) {
  Host& alpha = AddHost("alpha");
  Shows(alpha, SSH("alpha", kSSH, "K7M2Q"));
  Shows(alpha, Sudo("alpha", kSudo, "HX4RT"));
  Ring("alpha", kSSH, "ssh");
  Ring("alpha", kSudo, "sudo");
  vars["TZ"] = "Asia/Tokyo";
  const Zone tokyo = LocalZone("Asia/Tokyo");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } errors[] = {
      {{"pending", "gamma"}, kFailed, "kiv-owner: no host named gamma: learn its keys first (kiv-owner learn gamma)\n"},
      {{"pending", "-all"}, kUsageError, "flag provided but not defined: -all\n"},
      {{"pending", "alpha", "-json", "-x"}, kUsageError, "flag provided but not defined: -x\n"},
      {{"pending", "../alpha"}, kFailed, "kiv-owner: \"../alpha\" is not a host name\n"},
      {{"show", "-json", "alpha"}, kUsageError, "usage: kiv-owner show [-json] <host> <id>\n"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(out, "");
  }

  ASSERT_EQ(Run({"pending", "alpha", "-json"}), kOK) << err;
  const std::string sshJSON =
      "{\"host\":\"alpha\",\"type\":\"ssh\",\"id\":\"" + std::string(kSSH) +
      "\",\"code\":\"K7M2Q\",\"reason\":\"roll out release 42\",\"principal\":\"agent-deploy\",\"machine\":\"ci\","
      "\"fingerprint\":\"SHA256:x\",\"duration\":1800,\"batch\":{\"id\":\"" + std::string(kSSH) +
      "\",\"targets\":[\"alpha\"]},\"asked\":\"" + StampIn(now.Add(-90s), tokyo) + "\",\"age\":90,\"expires\":\"" +
      StampIn(now.Add(510s), tokyo) + "\",\"timeLeft\":510}";
  const std::string sudoJSON = "{\"host\":\"alpha\",\"type\":\"sudo\",\"id\":\"" + std::string(kSudo) +
                               "\",\"code\":\"HX4RT\",\"reason\":\"restart the mail server\",\"user\":\"ops\","
                               "\"uid\":1001,\"duration\":600,\"root\":true,\"asked\":\"" +
                               StampIn(now.Add(-30s), tokyo) + "\",\"age\":30,\"expires\":\"" +
                               StampIn(now.Add(570s), tokyo) + "\",\"timeLeft\":570}";
  // The doorbells are kept oldest first; both rang at the same time, so
  // compare as a set.
  EXPECT_TRUE(out == "[" + sshJSON + "," + sudoJSON + "]\n" || out == "[" + sudoJSON + "," + sshJSON + "]\n") << out;
  EXPECT_EQ(err, "");

  ASSERT_EQ(Run({"show", "alpha", kSudo, "-json"}), kOK) << err;
  EXPECT_EQ(out, sudoJSON + "\n");
  ASSERT_EQ(Run({"show", "alpha", kSSH}), kOK) << err;
  EXPECT_NE(out.find("code:      K7M2Q\n"), std::string::npos) << out;
  EXPECT_NE(out.find("asked:     " + StampIn(now.Add(-90s), tokyo) + " (1m30s ago)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("waits:     until " + StampIn(now.Add(510s), tokyo) + " (8m30s left)\n"), std::string::npos)
      << out;

  // Nothing pending: an empty list for programs, a sentence for people.
  alpha.port->Route("/app/v1/ssh/" + std::string(kSSH), 404, "{\"error\":\"no pending batch request with that ID\"}\n");
  alpha.port->Route("/app/v1/sudo/" + std::string(kSudo), 404, "{\"error\":\"no pending sudo request with that ID\"}\n");
  ASSERT_EQ(Run({"pending", "-json"}), kOK) << err;
  EXPECT_EQ(out, "[]\n");
  ASSERT_EQ(Run({"pending"}), kOK) << err;
  EXPECT_EQ(err, "kiv-owner: nothing waits for you\n");
}

// -h, --help and help print the usage on standard output and exit 0; it
// lists the exit statuses and one example for each command.
TEST_F(Answers, HelpAnswers) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"help"}, {"-dir", "/nowhere", "help"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Run(args), kOK);
    EXPECT_EQ(out, kUsage);
    EXPECT_EQ(err, "");
  }
  const std::string usage = kUsage;
  EXPECT_NE(usage.find("Exit status: 0 done; 1 failed"), std::string::npos);
  EXPECT_NE(usage.find("64 bad usage"), std::string::npos);
  for (const char* cmd : {"init", "keys", "learn", "hosts", "split", "relay", "logs", "sessions", "pending", "show",
                          "approve", "decline", "end", "extend", "publish", "bundle", "version"}) {
    EXPECT_NE(usage.find(std::string("\n  kiv-owner ") + cmd), std::string::npos) << "no example of " << cmd;
  }
  // A command's own -h lists its flags on standard output.
  EXPECT_EQ(Run({"approve", "-h"}), kOK);
  EXPECT_NE(out.find("-code"), std::string::npos) << out;
  EXPECT_EQ(err, "");
  // No command at all is still a usage error, on standard error.
  EXPECT_EQ(Run({}), kUsageError);
  EXPECT_EQ(err, kUsage);
  EXPECT_EQ(out, "");
}

// Times the owner reads are in the owner's zone: TZ, else /etc/localtime.
TEST_F(Answers, TimesInTheOwnersZone) {
  Host& alpha = AddHost("alpha");
  Shows(alpha, Sudo("alpha", kSudo, "HX4RT"));
  struct Case {
    std::optional<std::string> tz;
    std::string offset;
  } cases[] = {{"Asia/Tokyo", "+09:00"}, {"America/New_York", "-0"}, {"UTC", "Z"}, {"", "Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz.value_or("(not set)"));
    if (c.tz)
      vars["TZ"] = *c.tz;
    else
      vars.erase("TZ");
    ASSERT_EQ(Run({"approve", "alpha", kSudo, "-code", "HX4RT"}), kOK) << err;
    const std::string end = StampIn(now.Add(10min), LocalZone(c.tz));
    EXPECT_EQ(out, "alpha: approved sudo for ops until " + end + " (" + kSudo + ")\n");
    EXPECT_NE(end.find(c.offset), std::string::npos) << end;
  }
}

}  // namespace
}  // namespace kiv::owner
