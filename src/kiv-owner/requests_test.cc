// Fetching a pending request from a host's approval port: where the console
// looks, and what a host that cannot answer makes of it.
#include "kiv-owner/requests.h"

#include <gtest/gtest.h>

#include "kiv-owner/test_port.h"

namespace kiv::owner {
namespace {

constexpr char kID[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kGateDown[] = "{\"error\":\"kiv gate is not answering on this host\"}\n";

std::string SSHAs(const std::string& host, const std::string& id) {
  SSHView v;
  v.v = 1;
  v.host = host;
  v.id = id;
  v.code = "ABCDE";
  v.machine = "ci";
  v.fingerprint = "SHA256:x";
  v.principal = "agent-deploy";
  v.duration = 600;
  v.reason = "roll out";
  return json::EncodeCompact(v) + "\n";
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Now = [] { return Now(); };
    release = NewReleaseKey();
    port.Statement(release, "alpha", port.Pin(), Now());
    link = std::make_unique<HostLink>(HostRecord{1, "alpha", port.Address(), release.text, "", ""}, env);
    ASSERT_FALSE(link->Trust());
  }
  // What Fetch gives, as text: "none", "<type> <code>" or the error.
  std::string Got(std::string_view id, std::string_view type) {
    Result<std::optional<Pending>> p = Fetch(*link, id, type);
    if (!p) return p.error().message();
    if (!*p) return "none";
    return (*p)->type() + " " + (*p)->code();
  }

  Port port;
  Env env;
  ReleaseKey release;
  std::unique_ptr<HostLink> link;
};

TEST_F(FetchTest, WhereItLooksAndWhatARefusalMeans) {
  const std::string ssh = std::string("/app/v1/ssh/") + kID;
  const std::string sudo = std::string("/app/v1/sudo/") + kID;
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string type;
    std::string want;
  } cases[] = {
      {"nothing anywhere", [] {}, "", "none"},
      {"an SSH request", [&] { port.Route(ssh, 200, SSHAs("alpha", kID)); }, "", "ssh ABCDE"},
      {"an SSH request, asked as one", [&] { port.Route(ssh, 200, SSHAs("alpha", kID)); }, "ssh", "ssh ABCDE"},
      {"an SSH request shown as another's", [&] { port.Route(ssh, 200, SSHAs("beta", kID)); }, "",
       std::string("alpha shows ssh request ") + kID + " as \"" + kID + "\" on \"beta\""},
      // A host whose gate is down: serve has nothing, the gate's routes
      // fail. Looking everywhere, the console says that nothing answered
      // rather than that nothing is pending.
      {"the gate down",
       [&] {
         port.Route(ssh, 502, kGateDown);
         port.Route(sudo, 502, kGateDown);
       },
       "",
       std::string("nothing answered for ") + kID +
           " on alpha (alpha refused: kiv gate is not answering on this host (502))"},
      {"the gate down, asked for a release", [&] { port.Route(ssh, 502, kGateDown); }, "release", "none"},
      {"the gate down, asked for an SSH request", [&] { port.Route(ssh, 502, kGateDown); }, "ssh",
       "alpha refused: kiv gate is not answering on this host (502)"},
      {"a sudo request routed while the gate's SSH route fails",
       [&] { port.Route(ssh, 502, kGateDown); }, "sudo", "none"},
  };
  for (const Case& c : cases) {
    port.Route(ssh, 404, "{\"error\":\"not found\"}\n");
    port.Route(sudo, 404, "{\"error\":\"not found\"}\n");
    c.set();
    EXPECT_EQ(Got(kID, c.type), c.want) << c.name;
  }
  EXPECT_EQ(Got("nope", ""), "\"nope\" is not a request id");
}

}  // namespace
}  // namespace kiv::owner
