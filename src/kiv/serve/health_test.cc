// The approval port's views of the host: the enrollment keys with the TLS
// key in use, and the health report, full for a signed request, reduced
// otherwise, cached for 30 seconds; read by the built kiv-owner.
#include "kiv/serve/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/ed25519.h"
#include "sshsig/public_key.h"
#include "kiv/serve/test_fixture.h"
#include "push/push.h"
#include "state/state.h"
#include "support/owner.h"
#include "support/program.h"

namespace kiv::serve::testing {
namespace {

using namespace std::chrono_literals;

class HostViews : public ServeTest {};

TEST_F(HostViews, EnrollKeysNameTheTLSKeyInUse) {
  Start();
  net::ClientResponse r = Get("/app/v1/enroll");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"no host-keys on this host (kiv enroll writes them)\"}\n");

  Result<state::State> st = state::State::Load(c.state);
  ASSERT_TRUE(st.ok()) << st.error();
  Result<state::P256Key> key = st->TLSKey(false);
  ASSERT_TRUE(key.ok()) << key.error();
  const std::string pin = push::TLSPin(key->get());
  // Written before the TLS key was made anew; blank lines and blanks around.
  tmp.Write("etc/host-keys",
            "release ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs\n\n"
            "  gate ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG+nBDRZRvXzIEmas9dbdnf2PRDQcEwvE9EjiyrGl/r1 \n"
            "announce ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ\n"
            "tls p256/an-older-key\n",
            0644);
  r = Get("/app/v1/enroll");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  const nlohmann::json j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["host"], c.host);
  EXPECT_EQ(j["keys"], nlohmann::json::array(
                           {"release ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIApGjeSwWurjlUshv/c7Z6k34kd57tEkvra+VBSeyqAs",
                            "gate ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG+nBDRZRvXzIEmas9dbdnf2PRDQcEwvE9EjiyrGl/r1",
                            "announce ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII/OFk/jC75gEcpu9jVid79L9wiH/YOZCP8Qj62CitiQ",
                            "tls " + pin}));
  // From this host: refused.
  EXPECT_EQ(Get("/app/v1/enroll", "127.0.0.1").status, 403);
}

TEST_F(HostViews, HealthIsFullOnlyWhenSignedAndCachedForHalfAMinute) {
  InstallApprovers();
  Start();
  auto signedGet = [&](const kiv::testing::ApprovalKey& key, Time at) {
    const std::string secs = std::to_string(at.UnixSec());
    net::Headers h;
    h.Set("Kiv-Health",
          secs + " " + Base64Encode(kiv::testing::SignStatement(key, "kiv-health v1", c.host + "\n" + secs)));
    return Do("GET", "/app/v1/health", "", "127.0.0.2", h);
  };
  const Time start = clock.Now();
  net::ClientResponse r = signedGet(approver, start);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json full = nlohmann::json::parse(r.body);
  EXPECT_EQ(full["full"], true);
  EXPECT_EQ(full["v"], 2);
  EXPECT_TRUE(full.contains("os") && full.contains("build"));

  struct Case {
    std::string what;
    std::function<net::ClientResponse()> get;
  };
  const kiv::testing::ApprovalKey stranger = kiv::testing::MakeApprovalKey();
  const std::vector<Case> reduced = {
      {"no header", [&] { return Get("/app/v1/health"); }},
      {"three minutes old", [&] { return signedGet(approver, start.Add(-3min)); }},
      {"a key not pinned", [&] { return signedGet(stranger, start); }},
  };
  for (const Case& c : reduced) {
    r = c.get();
    ASSERT_EQ(r.status, 200) << c.what;
    const nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["full"], false) << c.what;
    for (const char* gone : {"build", "policy", "policyRefused", "os"}) EXPECT_FALSE(j.contains(gone)) << c.what;
    for (const auto& check : j["checks"]) EXPECT_FALSE(check.contains("info")) << c.what << check.dump();
    EXPECT_EQ(j["at"], full["at"]) << c.what;  // the one cached report
  }

  clock.Set(start.Add(10s));
  r = signedGet(approver, clock.Now());
  EXPECT_EQ(nlohmann::json::parse(r.body)["at"], full["at"]);
  clock.Set(start.Add(31s));
  r = signedGet(approver, clock.Now());
  EXPECT_NE(nlohmann::json::parse(r.body)["at"], full["at"]);
}


// The owner's console reads the host's health: the request it signs with
// its approval key gets the full report, and each failing check is a line.
TEST_F(HostViews, TheOwnersConsoleReadsTheFullReport) {
  local = [](const netaddr::Addr&) { return false; };  // the console asks from loopback
  Start();
  const std::string dir = tmp.Path("console");
  auto owner = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), {"-dir", dir});
    return kiv::testing::RunProgram(KIV_OWNER_BIN_PATH, std::move(args), kiv::testing::WithInput(std::move(input)));
  };
  kiv::testing::Outcome o = owner({"init"});
  ASSERT_EQ(o.code, 0) << o.output;
  o = owner({"keys", "-approve"});
  ASSERT_EQ(o.code, 0) << o.output;
  std::string approveKey = o.output.substr(0, o.output.find('\n'));
  // The console learns the release key, which signs the port's TLS statement.
  Result<std::string> seed = readSmall(c.releaseKeyFile(), 64);
  ASSERT_TRUE(seed.ok()) << seed.error();
  Result<SecretBytes> release =
      crypto::Ed25519KeyFromSeed({reinterpret_cast<const std::uint8_t*>(seed->data()), seed->size()});
  ASSERT_TRUE(release.ok()) << release.error();
  Result<Bytes> releasePub = crypto::Ed25519PublicKey(release->span());
  ASSERT_TRUE(releasePub.ok()) << releasePub.error();
  Result<sshsig::PublicKey> releaseKey = sshsig::NewEd25519PublicKey(*releasePub);
  ASSERT_TRUE(releaseKey.ok()) << releaseKey.error();
  o = owner({"learn", "-address", d->address(), c.host},
            sshsig::AuthorizedKeyText(*releaseKey) + " kiv-release@" + c.host + "\n");
  ASSERT_EQ(o.code, 0) << o.output;

  // Its approval key not pinned: the host answers the reduced report.
  o = owner({"health", c.host});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "kiv-owner: " + c.host + " did not take the signed request: it answered the reduced report\n");

  ::unlink(c.approvers().c_str());
  tmp.Write("etc/approvers.json", "{\"v\":1,\"host\":\"" + c.host + "\",\"approveKeys\":[\"" + approveKey + "\"]}",
            0644);
  clock.Set(clock.Now().Add(31s));  // past the cached report
  o = owner({"health"});
  EXPECT_EQ(o.code, 1) << o.output;  // a test host fails some checks
  const std::string prefix = c.host + ": FAIL ";
  std::size_t lines = 0;
  for (std::size_t at = 0; at < o.output.size(); at = o.output.find('\n', at) + 1) {
    EXPECT_EQ(o.output.compare(at, prefix.size(), prefix), 0) << o.output;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_NE(o.output.find(prefix + "kiv gate answers: "), std::string::npos) << o.output;
}

}  // namespace
}  // namespace kiv::serve::testing
