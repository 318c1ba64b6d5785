// Trust in an approval port through the host's TLS statement, against a
// port of the test's that presents a self-signed P-256 certificate as
// serve does.
#include "kiv-owner/hostlink.h"

#include <gtest/gtest.h>

#include "kiv-owner/test_port.h"
#include "sshsig/sshsig.h"

namespace kiv::owner {
namespace {

using namespace std::chrono_literals;

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Now = [] { return Now(); };
    release = NewReleaseKey();
    rec = HostRecord{1, "alpha", port.Address(), release.text, "", ""};
  }
  std::string TrustError() {
    HostLink link(rec, env);
    Error e = link.Trust();
    return e ? e.message() : "ok";
  }

  Port port;
  Env env;
  ReleaseKey release;
  HostRecord rec;
};

TEST_F(HostLinkTest, TrustsTheKeyTheStatementNamesAndThenOnlyIt) {
  port.Statement(release, "alpha", port.Pin(), Now());
  HostLink link(rec, env);
  ASSERT_FALSE(link.Trust());
  Result<Answer> a = link.Do("GET", "/app/v1/ping");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(port.pings(), 1);

  // Another port at the address the host had, with a key of its own: the
  // pin learned from the statement refuses it before anything is asked.
  Port impostor;
  impostor.Statement(release, "alpha", port.Pin(), Now());  // a copied statement does not help
  HostLink viaImpostor(HostRecord{1, "alpha", impostor.Address(), release.text, "", ""}, env);
  EXPECT_EQ(viaImpostor.Trust().message(),
            "alpha's approval port presents a key its TLS statement does not name: refusing to talk to it");
  EXPECT_EQ(impostor.pings(), 0);
}

TEST_F(HostLinkTest, StatementsThatAreRefused) {
  const ReleaseKey stranger = NewReleaseKey();
  const Time now = Now();
  struct Case {
    std::function<void()> set;
    std::string want;
  } cases[] = {
      {[&] { port.Statement(stranger, "alpha", port.Pin(), now); },
       "alpha's TLS statement is not signed by its release key (sshsig: signed by another key)"},
      {[&] { port.Statement(release, "beta", port.Pin(), now); }, "the TLS statement names host \"beta\", not alpha"},
      {[&] { port.Statement(release, "alpha", "p256/AAAA", now); },
       "alpha's approval port presents a key its TLS statement does not name: refusing to talk to it"},
      {[&] { port.Statement(release, "alpha", port.Pin(), Time::Unix(1790000000)); },
       "alpha's TLS statement is not current (issued 2026-09-21T16:13:20+02:00, good until "
       "2026-09-21T17:13:20+02:00)"},
      {[&] { port.Answer(503, "{\"error\":\"no TLS key on this host\"}\n"); },
       "alpha refused: no TLS key on this host (503)"},
      {[&] { port.Answer(200, "not json\n"); }, "alpha's TLS statement is malformed"},
      {[&] {
         // Signed as a TLS statement, but none.
         Result<std::string> sig = sshsig::Sign(release.priv.span(), "kiv-tls", std::string_view("{}"));
         port.Answer(200, json::EncodeCompact(split::Envelope{Bytes{'{', '}'}, *sig}));
       },
       "alpha's TLS statement is malformed"},
      {[&] {
         // A release request's signature is no TLS statement's.
         Result<std::string> sig = sshsig::Sign(release.priv.span(), "kiv-release", std::string_view("{}"));
         port.Answer(200, json::EncodeCompact(split::Envelope{Bytes{'{', '}'}, *sig}));
       },
       "alpha's TLS statement is not signed by its release key (sshsig: wrong namespace)"},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(TrustError(), c.want);
  }
  // One from the future beyond the clock allowance.
  port.Statement(release, "alpha", port.Pin(), now.Add(3min));
  EXPECT_EQ(TrustError().rfind("alpha's TLS statement is not current", 0), 0u);
  port.Statement(release, "alpha", port.Pin(), now.Add(1min));
  EXPECT_EQ(TrustError(), "ok");

  HostRecord unknown = rec;
  unknown.releaseKey.clear();
  EXPECT_EQ(HostLink(unknown, env).Trust().message(),
            "the release key of alpha is not known: learn it first (kiv release-key on alpha, then kiv-owner learn "
            "alpha)");
}

}  // namespace
}  // namespace kiv::owner
