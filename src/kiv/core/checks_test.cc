// The host's checks and health report: the signed request decides between
// the full and the reduced report; the report itself read back as plain
// JSON and checked member by member; the listening test over kernel tables
// of the test's own.
#include "kiv/core/checks.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "support/loopback.h"
#include "support/owner.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Lower-case hex of the SHA-256 of s, two digits per byte, so 64 characters; the report's
// policySHA256 and partSHA256 are compared against this form.
std::string HexSha256(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

// Each test gets a fresh temporary directory as etc, with state and run inside it, and one
// approval key listed for hosta.
class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = config::Defaults();
    c_.host = "hosta";
    c_.domain = "example.test";
    c_.etc = dir_.path();
    c_.state = dir_.Path("state");
    c_.run = dir_.Path("run");
    c_.reqListen = "";
    // The files the test writes belong to the running user, so taking that uid as the owner lets
    // the ownership checks on etc's files pass without root.
    c_.ownerUID = ::geteuid();
    ::mkdir(c_.state.c_str(), 0700);
    // Only keys listed here for hosta can sign a health request that signedHealth accepts.
    testing::WriteApprovers(dir_, "hosta", {&key_});
  }

  // The header value as the app sends it: the seconds, and the signature
  // over "<host>\n<seconds>" under "kiv-health v1".
  std::string Header(const testing::ApprovalKey& key, std::string host, std::int64_t t) const {
    // The seconds are signed as the same decimal text that is sent, so the string in the statement
    // and the string in the header cannot drift apart.
    const std::string secs = std::to_string(t);
    return secs + " " + Base64Encode(testing::SignStatement(key, "kiv-health v1", host + "\n" + secs));
  }

  TempDir dir_;
  config c_;
  testing::ApprovalKey key_ = testing::MakeApprovalKey();
};

// The window is inclusive at two minutes either side and refuses three. The host name, the listed
// key, and the header's shape (two words, base64, decimal seconds) must each match.
TEST_F(Health, OnlyARecentSignatureOfAnApprovalKeyIsSigned) {
  const Time now = Now();
  const std::int64_t t = now.UnixSec();
  const testing::ApprovalKey stranger = testing::MakeApprovalKey();
  struct Case {
    std::string what, header;
    bool full;
  };
  const std::vector<Case> cases = {
      {"signed now", Header(key_, "hosta", t), true},
      {"two minutes old", Header(key_, "hosta", t - 120), true},
      {"two minutes ahead", Header(key_, "hosta", t + 120), true},
      {"three minutes old", Header(key_, "hosta", t - 180), false},
      {"no header", "", false},
      {"another host's", Header(key_, "hostb", t), false},
      {"a key not pinned", Header(stranger, "hosta", t), false},
      {"one word", std::to_string(t), false},
      {"three words", Header(key_, "hosta", t) + " x", false},
      {"not base64", std::to_string(t) + " !!!", false},
      {"seconds not decimal", "0x10 " + Header(key_, "hosta", t).substr(std::to_string(t).size() + 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(signedHealth(c_, c.header, now), c.full) << c.what;
  // Without a readable approvers file nothing is signed.
  ::chmod(c_.approvers().c_str(), 0666);
  // Mode 0666 makes the approvers file writable by group and others, and from then on even a
  // correctly signed header is refused.
  EXPECT_FALSE(signedHealth(c_, Header(key_, "hosta", t), now));
}

TEST_F(Health, TheFullReportAndTheReducedOne) {
  const std::string policyText = "ssh: []\n";
  dir_.Write("policy", policyText);
  dir_.Write("policy.applied", "2026-03-01T10:00:00Z\n");
  dir_.Write("policy.part", "the part\n");
  // A refusal of another part is reported; the installed part's own is not.
  dir_.Write("policy.result",
             "{\"sum\":\"0000\",\"ok\":false,\"message\":\"refused: too old\",\"at\":\"2026-03-01T11:00:00Z\"}");
  // policy-incoming.json is backdated 61 seconds, one past the 60-second limit, so the
  // stale-incoming check fails for it.
  const std::string incoming = dir_.Write("state/policy-incoming.json", "{}");
  const Time now = Now();
  const timespec old[2] = {{now.UnixSec() - 61, 0}, {now.UnixSec() - 61, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, incoming.c_str(), old, 0), 0);

  const appwire::healthReport full = buildHealth(c_, now);
  // The report is encoded to compact JSON and parsed back, so the member names are checked as the
  // app reads them.
  const nlohmann::json j = nlohmann::json::parse(json::EncodeCompact(full));
  EXPECT_EQ(j["v"], 2);
  EXPECT_EQ(j["host"], "hosta");
  EXPECT_EQ(j["full"], true);
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["policy"], policyText);
  EXPECT_EQ(j["policySHA256"], HexSha256(policyText));
  EXPECT_EQ(j["partSHA256"], HexSha256("the part\n"));
  EXPECT_EQ(j["policyVersion"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(j["policyRefused"], "refused: too old");
  // No split bundle is written, so the count of credentials is zero.
  EXPECT_EQ(j["credentials"], 0);
  EXPECT_TRUE(j["at"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(j.contains("build") && j.contains("version"));
  std::set<std::string> names;
  bool anyInfo = false;
  for (const auto& check : j["checks"]) {
    names.insert(check["name"].get<std::string>());
    anyInfo = anyInfo || check.contains("info");
    EXPECT_TRUE(check["ok"].is_boolean());
    // A failed check must always say why in detail.
    if (!check["ok"].get<bool>()) {
      EXPECT_TRUE(check.contains("detail")) << check.dump();
    }
  }
  EXPECT_TRUE(anyInfo);
  for (const char* want : {"site file", "-push-url", "pinned_keys", "policy", "admin_signers", "approval key",
                           "state directory", "kiv gate answers", "root takes what the app sends"})
    EXPECT_TRUE(names.count(want)) << want << " in " << j["checks"].dump();
  const appwire::checkResult* stale = nullptr;
  // The struct is searched for the stale check so its detail can be matched: file name, then the
  // time waited since, then the systemctl hint.
  for (const appwire::checkResult& r : full.checks)
    if (r.name == "root takes what the app sends") stale = &r;
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(stale->detail.starts_with("policy-incoming.json has waited since ")) << stale->detail;
  EXPECT_TRUE(stale->detail.ends_with(": check kiv-policy.path (systemctl status kiv-policy.path)"));

  // The reduced report drops build, policy text, refusal and os, but keeps the hashes, version and
  // count, and the same number of checks with their notes removed.
  const nlohmann::json r = nlohmann::json::parse(json::EncodeCompact(reducedHealth(full)));
  EXPECT_EQ(r["full"], false);
  for (const char* gone : {"build", "policy", "policyRefused", "os"}) EXPECT_FALSE(r.contains(gone)) << gone;
  for (const char* kept : {"policySHA256", "partSHA256", "policyVersion", "credentials"})
    EXPECT_EQ(r[kept], j[kept]) << kept;
  for (const auto& check : r["checks"]) EXPECT_FALSE(check.contains("info")) << check.dump();
  EXPECT_EQ(r["checks"].size(), j["checks"].size());
}

// With no policy file, both the hash and the text are empty and the policy check still passes.
TEST_F(Health, WithoutAPolicyTheDefaultPasses) {
  const appwire::healthReport r = buildHealth(c_, Now());
  EXPECT_EQ(r.policySHA256, "");
  EXPECT_EQ(r.policy, "");
  for (const appwire::checkResult& c : r.checks)
    if (c.name == "policy") {
      EXPECT_TRUE(c.ok) << c.detail;
    }
}

TEST(DialCheck, PassesOrNamesTheLastReason) {
  // A listening loopback socket makes the dial pass. After it is closed, a free port gives
  // "connection refused" and a missing unix socket path gives "no such file or directory", each
  // only the error's last part.
  testing::BoundSocket s = testing::BindLoopback(4);
  appwire::checkResult r = dialCheck("up", "tcp", "127.0.0.1:" + std::to_string(s.port));
  EXPECT_TRUE(r.ok) << r.detail;
  ::close(s.fd);
  r = dialCheck("down", "tcp", "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "connection refused");
  r = dialCheck("gate", "unix", "/nonexistent/gate.sock");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "no such file or directory");
}

TEST(Listening, ReadsTheKernelTables) {
  TempDir dir;
  // The tables follow the /proc/net/tcp layout: local address and port in hex, then the state
  // column, where 0A marks a listening socket and 01 a connected one.
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  const std::string tcp = dir.Write(
      "tcp", header + "   0: 0100007F:20FB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
                      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0\n");
  const std::string tcp6 = dir.Write(
      "tcp6", header + "   0: 00000000000000000000000000000000:115C 00000000000000000000000000000000:0000 0A 0 0 0\n");
  struct Case {
    std::string port;
    bool want;
  };
  // 70000 does not fit in 16 bits, and "x" and the empty string are not decimal, so none of them
  // can match a table row.
  for (const Case& c : std::vector<Case>{{"8443", true},   // 20FB listens
                                         {"4444", true},   // 115C in tcp6
                                         {"8080", false},  // 1F90 only connected
                                         {"443", false},
                                         {"70000", false},
                                         {"x", false},
                                         {"", false}})
    EXPECT_EQ(listeningIn(c.port, {tcp, tcp6}), c.want) << c.port;
  // Neither table readable: a connection to 127.0.0.1 decides.
  testing::BoundSocket s = testing::BindLoopback(4);
  // The table path does not exist, so the connection decides: the bound socket accepts, and after
  // it is closed a free port gives false.
  EXPECT_TRUE(listeningIn(std::to_string(s.port), {dir.Path("none")}));
  ::close(s.fd);
  EXPECT_FALSE(listeningIn(std::to_string(testing::FreeLoopbackPort()), {dir.Path("none")}));
}

}  // namespace
}  // namespace kiv::core
