// The views of pending requests as the console reads them: the hosts'
// records decoded strictly, so a view the gate would never write is not
// shown to the owner or signed from.
#include <gtest/gtest.h>

#include <string>

#include "kiv-owner/requests.h"
#include "kiv-owner/test_port.h"

namespace kiv::owner {
namespace {

// The same 26-character ID serves both the SSH path and the sudo path, and the SSH view's batch.
constexpr char kID[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";

// A well-formed view that the cases below alter one member at a time, with a batch naming kID and
// the single target alpha.
std::string SSHBody() {
  SSHView v;
  v.host = "alpha";
  v.id = kID;
  v.code = "ABCDE";
  v.machine = "ci";
  v.fingerprint = "SHA256:x";
  v.principal = "agent-deploy";
  v.duration = 600;
  v.batch = {kID, {"alpha"}};
  return json::EncodeCompact(v);
}

std::string SudoBody() {
  SudoView v;
  v.host = "alpha";
  v.id = kID;
  v.code = "KLMNP";
  v.user = "ops";
  v.uid = 1001;
  v.duration = 300;
  v.root = true;
  v.reason = "restart";
  return json::EncodeCompact(v);
}

// A missing from is flagged as a test failure. Without that, a case would quietly test the
// unaltered body and pass for the wrong reason.
std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(Views, DecodedStrictly) {
  Env env;
  env.Now = [] { return Now(); };
  Port port;
  const ReleaseKey release = NewReleaseKey();
  port.Statement(release, "alpha", port.Pin(), Now());
  HostLink link(HostRecord{1, "alpha", port.Address(), release.text, "", ""}, env);
  // Trust returns an error only on failure; the link must trust the port's certificate before any
  // fetch can succeed.
  ASSERT_FALSE(link.Trust());

  const std::string sshPath = std::string("/app/v1/ssh/") + kID, sudoPath = std::string("/app/v1/sudo/") + kID;
  const std::string notRecord = "alpha answered " + sshPath + " with what is not the expected record: ";
  const std::string notSudo = "alpha answered " + sudoPath + " with what is not the expected record: ";
  struct Case {
    const char* name;
    std::string type, body;
    // Compared as a prefix, because a decoding error adds its own detail after the colon.
    std::string want;  // "<type> <code>" or the start of the error
  } cases[] = {
      {"an SSH view", "ssh", SSHBody() + "\n", "ssh ABCDE"},
      {"a sudo view", "sudo", SudoBody() + "\n", "sudo KLMNP"},
      {"an SSH view with a member it does not declare", "ssh",
       Replaced(SSHBody(), "\"code\"", "\"extra\":true,\"code\""), notRecord},
      {"an SSH view of another version", "ssh", Replaced(SSHBody(), "\"v\":1", "\"v\":2"), notRecord},
      {"an SSH view without its code", "ssh", Replaced(SSHBody(), "\"code\":\"ABCDE\",", ""), notRecord},
      {"an SSH view without its batch", "ssh",
       Replaced(SSHBody(), ",\"batch\":{\"id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaa\",\"targets\":[\"alpha\"]}", ""), notRecord},
      {"an SSH view with more after it", "ssh", SSHBody() + "{}", notRecord},
      {"a sudo view without its version", "sudo", Replaced(SudoBody(), "\"v\":1,", ""), notSudo},
      {"a sudo view without its reason", "sudo", Replaced(SudoBody(), ",\"reason\":\"restart\"", ""), notSudo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the route for its path, so only the current case's body is served.
    port.Route(c.type == "ssh" ? sshPath : sudoPath, 200, c.body);
    Result<std::optional<Pending>> p = Fetch(link, kID, c.type);
    std::string got;
    // A failed fetch gives its message, an empty result gives "none", and a view gives its type
    // and code, so one string can be compared against every case.
    if (!p)
      got = p.error().message();
    else if (!*p)
      got = "none";
    else
      got = (*p)->type() + " " + (*p)->code();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

}  // namespace
}  // namespace kiv::owner
