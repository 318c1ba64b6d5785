// The approval port's views of the host: the enrollment keys with the TLS
// key in use, and the health report, full for a signed request, reduced
// otherwise, cached for 30 seconds; read by the built kiv-owner.
#include "kiv/serve/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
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

}  // namespace
}  // namespace kiv::serve::testing
