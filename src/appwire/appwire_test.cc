// The approval app's wire records: the exact bytes of each, what is left
// out when empty, strict decoding, and the bound on posted bodies.
#include "appwire/appwire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "split/release.h"

namespace kiv::appwire {
namespace {

sshView FullSSH() {
  sshView v;
  v.host = "web1";
  v.id = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  v.code = "ABCDE";
  v.machine = "builder";
  v.fingerprint = "SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E";
  v.principal = "agent-ci";
  v.duration = 3600;
  v.root = true;
  v.command = {"/usr/bin/systemctl", "restart", "nginx"};
  v.reason = "roll out <v2> & check";
  v.batch = {"bbbbbbbbbbbbbbbbbbbbbbbbbb", {"web1", "web2"}};
  v.approveKeys = {"ssh-ed25519 AAAA kiv-approve"};
  return v;
}

sudoView FullSudo() {
  sudoView v;
  v.host = "web1";
  v.id = "cccccccccccccccccccccccccc";
  v.code = "FGHJK";
  v.user = "alice";
  v.uid = 4242;
  v.duration = 300;
  v.commands = {{"/usr/local/bin/rotate", "--now"}, {"/usr/bin/true"}};
  v.reason = "rotate";
  v.approveKeys = {"ssh-ed25519 AAAA kiv-approve"};
  v.secrets = {"DB_PASSWORD"};
  v.secretsRequest = "dddddddddddddddddddddddddd";
  return v;
}

// Each record's bytes as the hosts have always written them: members in
// this order, the empty ones left out only where marked, and the line break.
TEST(Records, Bytes) {
  sshView minimalSSH = FullSSH();
  minimalSSH.root = false;
  minimalSSH.command.clear();
  minimalSSH.reason.clear();
  minimalSSH.batch = {minimalSSH.id, {"web1"}};
  minimalSSH.approveKeys.clear();
  sudoView rootSudo = FullSudo();
  rootSudo.root = true;
  rootSudo.commands.clear();
  rootSudo.reason.clear();
  rootSudo.approveKeys.clear();
  rootSudo.secrets.clear();
  rootSudo.secretsRequest.clear();
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"ssh view, every member", Body(FullSSH()),
       R"({"v":1,"host":"web1","id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","code":"ABCDE","machine":"builder",)"
       R"("fingerprint":"SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E","principal":"agent-ci",)"
       R"("duration":3600,"root":true,"command":["/usr/bin/systemctl","restart","nginx"],)"
       R"("reason":"roll out \u003cv2\u003e \u0026 check",)"
       R"("batch":{"id":"bbbbbbbbbbbbbbbbbbbbbbbbbb","targets":["web1","web2"]},)"
       R"("approveKeys":["ssh-ed25519 AAAA kiv-approve"]})"
       "\n"},
      {"ssh view: root, command, reason and keys left out, the batch of one kept", Body(minimalSSH),
       R"({"v":1,"host":"web1","id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","code":"ABCDE","machine":"builder",)"
       R"("fingerprint":"SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E","principal":"agent-ci",)"
       R"("duration":3600,"batch":{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","targets":["web1"]}})"
       "\n"},
      {"sudo view, every member", Body(FullSudo()),
       R"({"v":1,"host":"web1","id":"cccccccccccccccccccccccccc","code":"FGHJK","user":"alice","uid":4242,)"
       R"("duration":300,"commands":[["/usr/local/bin/rotate","--now"],["/usr/bin/true"]],"reason":"rotate",)"
       R"("approveKeys":["ssh-ed25519 AAAA kiv-approve"],"secrets":["DB_PASSWORD"],)"
       R"("secretsRequest":"dddddddddddddddddddddddddd"})"
       "\n"},
      {"sudo view of full root: the reason kept though empty", Body(rootSudo),
       R"({"v":1,"host":"web1","id":"cccccccccccccccccccccccccc","code":"FGHJK","user":"alice","uid":4242,)"
       R"("duration":300,"root":true,"reason":""})"
       "\n"},
      {"approved", Body(ResultAnswer{"approved"}), "{\"result\":\"approved\"}\n"},
      {"ended", Body(ResultAnswer{"ended"}), "{\"result\":\"ended\"}\n"},
      {"extended", Body(ExtendedAnswer{"extended", "2026-01-02T17:00:00+01:00"}),
       "{\"result\":\"extended\",\"until\":\"2026-01-02T17:00:00+01:00\"}\n"},
      {"declined", Body(StateAnswer{"declined"}), "{\"state\":\"declined\"}\n"},
      {"refused", ErrorBody("request is not pending"), "{\"error\":\"request is not pending\"}\n"},
      {"refused, the text escaped", ErrorBody("sudo statement: \"x\"\n"),
       "{\"error\":\"sudo statement: \\\"x\\\"\\n\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// What one end writes the other reads back as it was.
TEST(Records, RoundTrip) {
  Result<sshView> ssh = Decode<sshView>(Body(FullSSH()));
  ASSERT_TRUE(ssh.ok()) << ssh.error();
  EXPECT_EQ(*ssh, FullSSH());
  Result<sudoView> sudo = Decode<sudoView>(Body(FullSudo()));
  ASSERT_TRUE(sudo.ok()) << sudo.error();
  EXPECT_EQ(*sudo, FullSudo());
  Result<ExtendedAnswer> ext = Decode<ExtendedAnswer>(Body(ExtendedAnswer{"extended", "x"}));
  ASSERT_TRUE(ext.ok()) << ext.error();
  EXPECT_EQ(*ext, (ExtendedAnswer{"extended", "x"}));
  Result<ErrorAnswer> refused = Decode<ErrorAnswer>(ErrorBody("bad request"));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->error, "bad request");
}

// Strict decoding: the record and nothing else.
TEST(Records, DecodingIsStrict) {
  const std::string ssh = json::EncodeCompact(FullSSH());
  const std::string sudo = json::EncodeCompact(FullSudo());
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  auto sshOK = [](std::string_view body) { return Decode<sshView>(body).ok(); };
  auto sudoOK = [](std::string_view body) { return Decode<sudoView>(body).ok(); };
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> ok;
    std::string body;
    bool want;
  } cases[] = {
      {"ssh view", sshOK, ssh, true},
      {"ssh view, white space after", sshOK, ssh + "\n", true},
      {"ssh view, a member it does not declare", sshOK, replaced(ssh, "{\"v\":1,", "{\"v\":1,\"extra\":1,"), false},
      {"ssh view, another version", sshOK, replaced(ssh, "\"v\":1", "\"v\":2"), false},
      {"ssh view without a version", sshOK, replaced(ssh, "\"v\":1,", ""), false},
      {"ssh view without its code", sshOK, replaced(ssh, "\"code\":\"ABCDE\",", ""), false},
      {"ssh view without its batch", sshOK,
       replaced(ssh, ",\"batch\":{\"id\":\"bbbbbbbbbbbbbbbbbbbbbbbbbb\",\"targets\":[\"web1\",\"web2\"]}", ""), false},
      {"ssh view, a batch without targets", sshOK, replaced(ssh, ",\"targets\":[\"web1\",\"web2\"]", ""), false},
      {"ssh view, a member twice", sshOK, replaced(ssh, "\"code\":\"ABCDE\",", "\"code\":\"ABCDE\",\"code\":\"X\","),
       false},
      {"ssh view, a fractional duration", sshOK, replaced(ssh, "3600", "3600.5"), false},
      {"ssh view, a second value after it", sshOK, ssh + "{}", false},
      {"ssh view as a list", sshOK, "[" + ssh + "]", false},
      {"sudo view", sudoOK, sudo, true},
      {"sudo view without its reason", sudoOK, replaced(sudo, "\"reason\":\"rotate\",", ""), false},
      {"sudo view, a negative uid", sudoOK, replaced(sudo, "4242", "-1"), false},
      {"sudo view, a uid past 32 bits", sudoOK, replaced(sudo, "4242", "4294967296"), false},
      {"sudo view, a command that is no list", sudoOK, replaced(sudo, "[\"/usr/bin/true\"]", "\"/usr/bin/true\""),
       false},
      {"an answer", [](std::string_view b) { return Decode<ResultAnswer>(b).ok(); }, "{\"result\":\"approved\"}\n",
       true},
      {"an answer without its result", [](std::string_view b) { return Decode<ResultAnswer>(b).ok(); }, "{}", false},
      {"a state that is an error", [](std::string_view b) { return Decode<StateAnswer>(b).ok(); },
       "{\"error\":\"request is not pending\"}", false},
      {"an extension without its end", [](std::string_view b) { return Decode<ExtendedAnswer>(b).ok(); },
       "{\"result\":\"extended\"}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok(c.body), c.want) << c.name << ": " << c.body;
}

// A posted body: read up to kMaxBody bytes, one record decoded strictly.
TEST(ReadBody, BoundedAndStrict) {
  const std::string good = R"({"statement":"e30=","sig":"AAAA"})";
  ASSERT_TRUE(ReadBody<approval::EndProof>(good));
  EXPECT_EQ(ReadBody<approval::EndProof>(good)->statement, (Bytes{'{', '}'}));
  std::string padded = good;
  padded.resize(kMaxBody, ' ');
  EXPECT_TRUE(ReadBody<approval::EndProof>(padded)) << "8192 bytes are read";
  padded += ' ';
  EXPECT_FALSE(ReadBody<approval::EndProof>(padded)) << "8193 bytes are not";
  for (std::string_view bad : {"", "{}x", R"({"statement":"e30=","sig":"AAAA","x":1})",
                               R"({"statement":"not base64!","sig":""})", "[]"})
    EXPECT_FALSE(ReadBody<approval::EndProof>(bad)) << bad;

  // A release is read the same way.
  const std::string release = R"({"v":1,"ephemeral":"AAAA","nonce":"AAAA","ct":"AAAA"})";
  EXPECT_TRUE(ReadBody<split::Release>(release));
  EXPECT_FALSE(ReadBody<split::Release>(release + std::string(kMaxBody, ' '))) << "too long";
  EXPECT_FALSE(ReadBody<split::Release>(R"({"v":1,"ephemeral":"AAAA","nonce":"AAAA","ct":"AAAA","x":1})"));
}

}  // namespace
}  // namespace kiv::appwire
