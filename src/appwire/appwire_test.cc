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

// An SSH view with every optional member set, so each appears in the encoding. asked and expires
// stay zero and are therefore left out.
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
  // A batch id that differs from the request id, with two targets, so the batch cannot be mistaken
  // for the batch of one.
  v.batch = {"bbbbbbbbbbbbbbbbbbbbbbbbbb", {"web1", "web2"}};
  v.approveKeys = {"ssh-ed25519 AAAA kiv-approve"};
  return v;
}

// A sudo view with every optional member set except root, which gets its own case below.
sudoView FullSudo() {
  sudoView v;
  v.host = "web1";
  v.id = "cccccccccccccccccccccccccc";
  v.code = "FGHJK";
  v.user = "alice";
  v.uid = 4242;
  v.duration = 300;
  // Two commands, so commands is encoded as a list of lists.
  v.commands = {{"/usr/local/bin/rotate", "--now"}, {"/usr/bin/true"}};
  v.reason = "rotate";
  v.approveKeys = {"ssh-ed25519 AAAA kiv-approve"};
  v.secrets = {"DB_PASSWORD"};
  v.secretsRequest = "dddddddddddddddddddddddddd";
  return v;
}

// Each record's bytes as the hosts have always written them: members in
// this order, the empty ones left out only where marked, and the line break.
// A host part, its list and signature as the app posts them.
incomingPolicy Posted() {
  // The list and signature hold line breaks, so the expected encoding shows them as \n escapes
  // inside the strings.
  return incomingPolicy{"host: alpha\nversion: 2026-11-06T15:30:27Z\n",
                        "kiv policy list v1\nversion 2026-11-06T15:30:27Z\nalpha 0a1b\n",
                        "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH+/=\n-----END SSH SIGNATURE-----\n"};
}

// The 500000000 nanoseconds appear as ".5" in the encoded "at", and a whole second is written
// without a fraction.
policyResult Installed() {
  return policyResult{"0a1b", "2026-11-06T15:30:27Z", true,
                      "policy of 2026-11-06T15:30:27Z installed: 1 agent machines <a & b>\n",
                      Time::Unix(1793979030, 500000000)};
}

// Each case pairs an encoder's output with the exact bytes expected. The whole-string comparison
// checks member order, which empty members are left out, and the trailing line break all at once.
TEST(Records, Bytes) {
  // Clears every kOmitEmpty member and sets the batch of one: the request's own id and this host.
  // batch is kRequired, so it is still written.
  sshView minimalSSH = FullSSH();
  minimalSSH.root = false;
  minimalSSH.command.clear();
  minimalSSH.reason.clear();
  minimalSSH.batch = {minimalSSH.id, {"web1"}};
  minimalSSH.approveKeys.clear();
  // A root request with no commands and an empty reason. reason is kRequired in sudoView, unlike
  // in sshView, so it is written as "".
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
      {"ended before", Body(ResultAnswer{"ended", true}), "{\"result\":\"ended\",\"already\":true}\n"},
      {"extended", Body(ExtendedAnswer{"extended", "2026-01-02T17:00:00+01:00"}),
       "{\"result\":\"extended\",\"until\":\"2026-01-02T17:00:00+01:00\"}\n"},
      {"declined", Body(StateAnswer{"declined"}), "{\"state\":\"declined\"}\n"},
      {"refused", ErrorBody("request is not pending"), "{\"error\":\"request is not pending\"}\n"},
      {"refused, the text escaped", ErrorBody("sudo statement: \"x\"\n"),
       "{\"error\":\"sudo statement: \\\"x\\\"\\n\"}\n"},
      // What kiv-owner posts, and serve hands to root unchanged.
      {"a host part posted", json::EncodeCompact(Posted()),
       R"({"part":"host: alpha\nversion: 2026-11-06T15:30:27Z\n",)"
       R"("list":"kiv policy list v1\nversion 2026-11-06T15:30:27Z\nalpha 0a1b\n",)"
       R"("sig":"-----BEGIN SSH SIGNATURE-----\nU1NIU0lH+/=\n-----END SSH SIGNATURE-----\n"})"},
      {"a bundle posted", json::EncodeCompact(incomingBundle{"{\"v\":2}\n", "SIG"}),
       R"({"bundle":"{\"v\":2}\n","sig":"SIG"})"},
      // What root writes as its result, and serve answers with.
      {"installed", Body(Installed()),
       R"({"sum":"0a1b","version":"2026-11-06T15:30:27Z","ok":true,)"
       R"("message":"policy of 2026-11-06T15:30:27Z installed: 1 agent machines \u003ca \u0026 b\u003e\n",)"
       R"("at":"2026-11-06T15:30:30.5Z"})"
       "\n"},
      {"refused: no version", Body(policyResult{"0a1b", "", false, "older", Time::Unix(1793979030)}),
       R"({"sum":"0a1b","ok":false,"message":"older","at":"2026-11-06T15:30:30Z"})"
       "\n"},
      {"handed to root: the zero time",
       Body(policyResult{"0a1b", "2026-11-06T15:30:27Z", false, "handed to root", Time()}),
       R"({"sum":"0a1b","version":"2026-11-06T15:30:27Z","ok":false,"message":"handed to root",)"
       R"("at":"0001-01-01T00:00:00Z"})"
       "\n"},
  };
  // The case name is printed with a failure so the record that differs is clear.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// What one end writes the other reads back as it was.
TEST(Records, RoundTrip) {
  // Encoding and then decoding must give back an equal record under the defaulted operator==. This
  // includes nested batches, lists of lists and fractional times.
  Result<sshView> ssh = Decode<sshView>(Body(FullSSH()));
  ASSERT_TRUE(ssh.ok()) << ssh.error();
  EXPECT_EQ(*ssh, FullSSH());
  Result<sudoView> sudo = Decode<sudoView>(Body(FullSudo()));
  ASSERT_TRUE(sudo.ok()) << sudo.error();
  EXPECT_EQ(*sudo, FullSudo());
  Result<ExtendedAnswer> ext = Decode<ExtendedAnswer>(Body(ExtendedAnswer{"extended", "x"}));
  ASSERT_TRUE(ext.ok()) << ext.error();
  EXPECT_EQ(*ext, (ExtendedAnswer{"extended", "x"}));
  Result<incomingPolicy> posted = Decode<incomingPolicy>(json::EncodeCompact(Posted()));
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(*posted, Posted());
  Result<policyResult> installed = Decode<policyResult>(Body(Installed()));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, Installed());
  // A pending result is written with the zero time as 0001-01-01T00:00:00Z, and decoding must give
  // back a time that IsZero reports as zero.
  Result<policyResult> pending = Decode<policyResult>(Body(policyResult{"0a1b", "", false, "handed to root", Time()}));
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_TRUE(pending->at.IsZero());
  // A refusal body decodes as ErrorAnswer, the record ErrorBody wraps its text in.
  Result<ErrorAnswer> refused = Decode<ErrorAnswer>(ErrorBody("bad request"));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->error, "bad request");
}

// Strict decoding: the record and nothing else.
TEST(Records, DecodingIsStrict) {
  // Compact encodings without the line break; each case below edits one of these strings.
  const std::string ssh = json::EncodeCompact(FullSSH());
  const std::string sudo = json::EncodeCompact(FullSudo());
  // Replaces the first occurrence of from. If from is absent, a failure is recorded, so a case
  // never quietly tests the unchanged body.
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each lambda reduces a decode to success or failure so that one table can hold cases for every
  // record type.
  auto sshOK = [](std::string_view body) { return Decode<sshView>(body).ok(); };
  auto sudoOK = [](std::string_view body) { return Decode<sudoView>(body).ok(); };
  // A minimal posted part and result written by hand, so these cases do not depend on the encoder.
  const std::string part = R"({"part":"p","list":"l","sig":"x"})";
  const std::string result = R"({"sum":"s","version":"v","ok":true,"message":"m","at":"2026-11-06T15:30:30Z"})";
  auto partOK = [](std::string_view body) { return Decode<incomingPolicy>(body).ok(); };
  auto resultOK = [](std::string_view body) { return Decode<policyResult>(body).ok(); };
  struct Case {
    const char* name;
    // Each case carries its own decoder, the body to feed it, and whether decoding should succeed.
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
      {"a posted part", partOK, part, true},
      {"a posted part without its signature", partOK, replaced(part, R"(,"sig":"x")", ""), false},
      {"a posted part with a member it does not declare", partOK, replaced(part, R"("sig")", R"("host":"a","sig")"),
       false},
      {"a posted bundle without its signature", [](std::string_view b) { return Decode<incomingBundle>(b).ok(); },
       R"({"bundle":"{}"})", false},
      {"a result", resultOK, result, true},
      {"a result without a version", resultOK, replaced(result, R"("version":"v",)", ""), true},
      {"a result without its sum", resultOK, replaced(result, R"("sum":"s",)", ""), false},
      {"a result without ok", resultOK, replaced(result, R"("ok":true,)", ""), false},
      {"a result whose ok is a text", resultOK, replaced(result, R"("ok":true)", R"("ok":"true")"), false},
      {"a result without its time", resultOK, replaced(result, R"(,"at":"2026-11-06T15:30:30Z")", ""), false},
      {"an error where a result is wanted", resultOK, R"({"error":"not a policy part"})", false},
  };
  // The body is printed next to the name, so a failing case shows exactly what was decoded.
  for (const Case& c : cases) EXPECT_EQ(c.ok(c.body), c.want) << c.name << ": " << c.body;
}

// A posted body: read up to kMaxBody bytes, one record decoded strictly.
TEST(ReadBody, BoundedAndStrict) {
  // The statement is base64 in the body; the check below shows it decodes to the two bytes { and
  // }.
  const std::string good = R"({"statement":"e30=","sig":"AAAA"})";
  ASSERT_TRUE(ReadBody<approval::EndProof>(good));
  EXPECT_EQ(ReadBody<approval::EndProof>(good)->statement, (Bytes{'{', '}'}));
  std::string padded = good;
  // Padding with spaces up to exactly kMaxBody keeps the JSON valid. Only the length limit then
  // decides the next two checks.
  padded.resize(kMaxBody, ' ');
  EXPECT_TRUE(ReadBody<approval::EndProof>(padded)) << "8192 bytes are read";
  // One byte more crosses the limit: ReadBody compares the size with kMaxBody before decoding
  // anything.
  padded += ' ';
  EXPECT_FALSE(ReadBody<approval::EndProof>(padded)) << "8193 bytes are not";
  // The empty body, trailing text, an undeclared member, invalid base64 and a list each fail
  // strict decoding.
  for (std::string_view bad : {"", "{}x", R"({"statement":"e30=","sig":"AAAA","x":1})",
                               R"({"statement":"not base64!","sig":""})", "[]"})
    EXPECT_FALSE(ReadBody<approval::EndProof>(bad)) << bad;

  // A release is read the same way.
  const std::string release = R"({"v":1,"ephemeral":"AAAA","nonce":"AAAA","ct":"AAAA"})";
  EXPECT_TRUE(ReadBody<split::Release>(release));
  // The release followed by 8192 spaces is over kMaxBody, although strict decoding alone would
  // accept trailing white space.
  EXPECT_FALSE(ReadBody<split::Release>(release + std::string(kMaxBody, ' '))) << "too long";
  // An undeclared member is refused for a release just as it is for a proof.
  EXPECT_FALSE(ReadBody<split::Release>(R"({"v":1,"ephemeral":"AAAA","nonce":"AAAA","ct":"AAAA","x":1})"));
}

}  // namespace
}  // namespace kiv::appwire
