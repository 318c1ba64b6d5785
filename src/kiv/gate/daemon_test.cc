// kiv gate as a process, beside kiv reqport as a process: an agent
// machine's request signed by the real ssh-keygen crosses the request port,
// the gate verifies and queues it and rings the relay, the app approves it
// over the gate's socket, the agent's client sees "done", and sshd's
// authorized-keys command prints the machine's key line from the same
// files. SIGTERM ends the gate cleanly.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "base/netaddr.h"
#include "crypto/ed25519.h"
#include "grant/grant.h"
#include "grant/pins.h"
#include "kiv/core/push_relay.h"
#include "kiv/gate/test_world.h"
#include "reqport/client/client.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/program.h"
#include "support/relay_double.h"

namespace kiv::gate {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ChildProcess;
using testing::World;
namespace t = kiv::testing;

constexpr uid_t kNobody = 65534;

// Runs kiv with args, as uid (and the same gid) unless uid is 0.
std::unique_ptr<ChildProcess> StartKiv(std::vector<std::string> args, uid_t uid = 0) {
  return std::make_unique<ChildProcess>([args, uid]() mutable -> int {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) return 99;
    std::string bin = KIV_BIN_PATH;
    std::vector<char*> argv = {bin.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    ::execve(bin.c_str(), argv.data(), envp);
    return 98;
  });
}

std::vector<std::string> GateArgs(const World& w, const std::string& relay) {
  return {"gate",          "-host",          w.c.host,      "-etc",           w.c.etc,
          "-run",          w.c.run,          "-gate-state", w.c.gateState,    "-expire-state",
          w.c.expireState, "-reqport-user",  "nobody",      "-reqport-group", "nogroup",
          "-push-url",     relay};
}

TEST(GateProcess, WithoutAPushURLItDoesNotStart) {
  World w;
  t::Outcome out = t::RunKiv({"gate", "-host", "web1", "-etc", w.c.etc, "-run", w.c.run,
                              "-gate-state", w.c.gateState});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.output,
            "kiv: no -push-url: grants cannot be announced: no device would hear of a request\n");
}

TEST(GateProcess, WithoutTheRequestPortGroupItDoesNotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the gate trusts root's files only";
  World w;
  std::vector<std::string> args = GateArgs(w, "http://127.0.0.1:9");
  args.push_back("-reqport-group");
  args.push_back("kiv-no-such-group");
  t::Outcome out = t::RunKiv(args);
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.output,
            "kiv: ssh grants disabled: group kiv-no-such-group not found\n"
            "kiv: SSH grants are disabled here (no kiv-reqport group)\n");
}

TEST(GateProcess, TheRoadOfAnSSHRequest) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: runs kiv reqport as another account, and trusts root's files";
  World w;
  // The request port's account and group own the spool side.
  ASSERT_EQ(::chown(w.c.sshSpool().c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chown(w.c.sshStateDir().c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(w.c.sshSpool().c_str(), 01770), 0);
  ASSERT_EQ(::chmod(w.c.sshStateDir().c_str(), 02750), 0);
  // The gate's doorbell key, and a relay that knows it.
  Result<SecretBytes> key = core::pushKey(w.c.gatePushKey(), true);
  ASSERT_TRUE(key.ok()) << key.error();
  Result<Bytes> raw = crypto::Ed25519PublicKey(key->span());
  ASSERT_TRUE(raw.ok());
  Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(*raw);
  ASSERT_TRUE(pub.ok());
  t::RelayDouble relay({*pub}, /*tls=*/false);

  // The agent machine posts from loopback: it is pinned there.
  w.builder.pin.IPv4 = *netaddr::ParseAddr("127.0.0.1");
  w.tmp.Write("usr/local/etc/kiv/pinned_keys",
              "builder 127.0.0.1 fd7a:115c::7 " + w.builder.key.public_key + "\n" +
                  World::PinLine(w.laptop) + World::PinLine(w.self),
              0644);

  const int port = t::FreeLoopbackPort();
  const std::string port_url = "http://127.0.0.1:" + std::to_string(port);
  auto reqport = StartKiv({"reqport", "-host", "web1", "-run", w.c.run, "-etc", w.c.etc,
                           "-reqport", "127.0.0.1:" + std::to_string(port), "-kiv-user",
                           "kiv-no-such-user"},
                          kNobody);
  ASSERT_TRUE(reqport->WaitForOutput("kiv: reqport: forwarding", 10s));
  auto gate = StartKiv(GateArgs(w, relay.URL()));
  ASSERT_TRUE(gate->WaitForOutput("kiv: gate serving the app's SSH and sudo endpoints on " +
                                      w.c.gateSocket() + " (through kiv serve)",
                                  10s));
  struct stat st;
  ASSERT_EQ(::lstat(w.c.gateSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // The agent machine asks, signing with the real ssh-keygen.
  reqport::Client client;
  client.Interval = 200ms;
  reqport::RequestAsk ask;
  ask.Machine = "builder";
  ask.Principal = "agent-ci";
  ask.Duration = 1h;
  ask.Reason = "deploy the new release";
  Result<reqport::Submitted> sent = client.SubmitBatch(reqport::Context::WithTimeout(30s), port_url,
                                                       w.builder.key.path, "web1", ask);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(w.WaitState(sent->ID, "pending"));

  // The owner's devices hear of it through the relay.
  ASSERT_TRUE(relay.WaitForPosts(1, 20s));
  t::RelayPost bell = relay.Posts().at(0);
  EXPECT_TRUE(bell.verified) << bell.refusal;
  ASSERT_TRUE(bell.message);
  EXPECT_EQ(bell.message->kind, "doorbell");
  EXPECT_EQ(bell.message->type, "ssh");
  EXPECT_EQ(bell.message->request, sent->ID);
  EXPECT_EQ(bell.message->host, "web1");

  // The agent waits for the answer while the owner decides.
  auto waited = std::async(std::launch::async, [&] {
    return client.Wait(reqport::Context::WithTimeout(60s), port_url, sent->ID);
  });

  net::ClientResponse view = testing::AppCall(w.c, "GET", "/app/v1/ssh/" + sent->ID);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_NE(view.body.find("\"code\":\"" + sent->Code + "\""), std::string::npos) << view.body;

  reqport::signedBody asked;
  asked.id = sent->ID;
  asked.principal = "agent-ci";
  const Time now = Now();
  net::ClientResponse res = testing::AppCall(w.c, "POST", "/app/v1/ssh-batch/" + sent->ID,
                                            w.BatchBody(w.BatchFor(asked, w.builder, now, 1h)));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"result\":\"approved\"}\n");

  Result<std::string> final = waited.get();
  ASSERT_TRUE(final.ok()) << final.error();
  EXPECT_EQ(*final, "done");

  // The grant, as the store reads it, and as sshd's command prints it.
  Result<std::vector<grant::Grant>> grants = grant::LoadGrants(w.c.grants());
  ASSERT_TRUE(grants.ok()) << grants.error();
  ASSERT_EQ(grants->size(), 1u);
  Result<approval::Approvers> ap = approval::Load(w.c.approvers());
  ASSERT_TRUE(ap.ok());
  EXPECT_FALSE(grant::VerifyGrant(&*ap, Now(), grants->at(0)));
  ASSERT_FALSE(grant::SaveGrants(w.c.announced(), *grants, 0644));
  t::NamespacedOutcome keys = t::RunInMountNamespace(
      KIV_BIN_PATH, {"authorized-keys", "agent-ci", w.builder.pin.Fingerprint},
      {{w.tmp.Path("usr/local/etc"), "/usr/local/etc"}, {w.tmp.Path("var"), "/var"}});
  if (keys.ran) {
    EXPECT_EQ(keys.err, "");
    EXPECT_EQ(keys.out, grant::AuthorizedKeyLine(w.builder.pin, grants->at(0).expiry));
  }

  gate->Signal(SIGTERM);
  t::ChildEnd end = gate->Wait(20s);
  EXPECT_TRUE(end.exited) << end.output;
  EXPECT_EQ(end.code, 0) << end.output;
  EXPECT_NE(end.output.find("kiv: granted ssh agent-ci from builder until "), std::string::npos)
      << end.output;
  reqport->Signal(SIGTERM);
  EXPECT_EQ(reqport->Wait(10s).code, 0);
}

}  // namespace
}  // namespace kiv::gate
