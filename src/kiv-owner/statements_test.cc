// The statements the console signs, checked against fixed bytes (an
// encoder that changes cannot pass unnoticed) and against the hosts' own
// verifier.
#include "kiv-owner/statements.h"

#include <gtest/gtest.h>

#include <chrono>

#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "kiv-owner/console.h"
#include "support/hex.h"

namespace kiv::owner {
namespace {

using namespace std::chrono_literals;

// A fixed approval key (seed 01..20), times with a fraction the signer
// drops, a fixed nonce.
class StatementsTest : public ::testing::Test {
 protected:
  // Builds a fixed signing key and a nonce, an Approvers that trusts that key for host alpha, and
  // an issue time that has both an offset and a fraction. This way SigningTime's conversion and
  // truncation both show up in the expected bytes.
  void SetUp() override {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    Result<SecretBytes> k = crypto::Ed25519KeyFromSeed(seed);
    ASSERT_TRUE(k.ok());
    key = std::move(*k);
    // The public key is taken as the last 32 bytes of the 64-byte key the seed yields.
    std::copy(key.data() + 32, key.data() + 64, pub.begin());
    approvers.v = 1;
    approvers.host = "alpha";
    approvers.approveKeys = {approvekey::AuthorizedKey(pub)};
    nonce.resize(16);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The .9 fraction and the +01:00 offset are both gone from every expected issuedAt, which
    // reads 15:30:27Z.
    Result<Time> t = ParseRFC3339("2026-11-06T16:30:27.9+01:00");
    ASSERT_TRUE(t.ok());
    issued = *t;
  }

  // Compares the statement text byte for byte and the signature as hex. A failing ASSERT here
  // returns only from this helper, not from the test.
  template <class P>
  void ExpectBytes(const Result<P>& proof, std::string_view json, std::string_view sigHex) {
    ASSERT_TRUE(proof.ok()) << proof.error();
    EXPECT_EQ(AsText(proof->statement), json);
    EXPECT_EQ(HexEncode(proof->sig), sigHex);
  }

  SecretBytes key;
  approvekey::RawKey pub{};
  approval::Approvers approvers;
  Bytes nonce;
  Time issued;
};

// Every SSH view shares these values and leaves root and command at their defaults; duration 600
// is the 10 minutes the batch asks for.
SSHView View(std::string host, std::string id) {
  SSHView v;
  v.v = 1;
  v.host = std::move(host);
  v.id = std::move(id);
  v.code = "ABCDE";
  v.machine = "ci";
  v.fingerprint = "SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E";
  v.principal = "agent-deploy";
  v.duration = 600;
  return v;
}

// notAfter 15:41:27Z is 15:30:27Z plus 600 s plus the one-minute slack. The grants keep the order
// they are passed in.
TEST_F(StatementsTest, BatchBytesAndTheHostsVerdict) {
  SSHView a = View("alpha", "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  SSHView b = View("beta", "bbbbbbbbbbbbbbbbbbbbbbbbbb");
  b.root = true;
  a.root = true;
  approval::BatchStatement st =
      Batch("cccccccccccccccccccccccccc", {GrantOf(a), GrantOf(b)}, issued, std::chrono::seconds(a.duration), nonce);
  Result<approval::BatchProof> proof = Sign(key.span(), st);
  ExpectBytes(proof,
              R"({"v":1,"kind":"ssh-batch","batch":"cccccccccccccccccccccccccc","grants":[)"
              R"({"host":"alpha","machine":"ci","fingerprint":"SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E",)"
              R"("principal":"agent-deploy","requestID":"aaaaaaaaaaaaaaaaaaaaaaaaaa","root":true},)"
              R"({"host":"beta","machine":"ci","fingerprint":"SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E",)"
              R"("principal":"agent-deploy","requestID":"bbbbbbbbbbbbbbbbbbbbbbbbbb","root":true}],)"
              R"("issuedAt":"2026-11-06T15:30:27Z","notAfter":"2026-11-06T15:41:27Z","nonce":"oKGio6SlpqeoqaqrrK2urw=="})",
              "65ffcd8b3904812c6d94224b57933cb8805fa5013dc02d8ecdb104b471211b4f"
              "9e50ba4c68daf650b04eeb1d1672490e448c4703c2188b63c5ff5ecfcde8e504");
  // alpha's gate takes it and finds its own grant.
  Result<approval::VerifiedBatch> v = approvers.VerifyBatch(*proof);
  // Approvers are for alpha, so the verified batch carries only alpha's grant and therefore a's
  // request ID.
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->statement.requestID, "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_TRUE(v->statement.root);
}

// The end names alpha and beta for the same ID, but alpha's verifier keeps only its own, hence a
// one-entry list.
TEST_F(StatementsTest, EndExtendDeclineBytes) {
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  Result<approval::EndProof> end = Sign(key.span(), End({{"alpha", id}, {"beta", id}}, issued, nonce));
  ExpectBytes(end,
              R"({"v":1,"kind":"ssh-end","ends":[{"host":"alpha","requestID":"aaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
              R"({"host":"beta","requestID":"aaaaaaaaaaaaaaaaaaaaaaaaaa"}],"issuedAt":"2026-11-06T15:30:27Z",)"
              R"("nonce":"oKGio6SlpqeoqaqrrK2urw=="})",
              "e24a0c495e4d29aa9f434ef3e9490b50c0065e1e27f2c5c1e6b0644b4a13c2da"
              "939d591115072e3fd0a28c23c9080680cbf60a16412c42a4c50fe80236257d06");
  Result<approval::VerifiedEnd> ve = approvers.VerifyEnd(*end);
  ASSERT_TRUE(ve.ok()) << ve.error();
  EXPECT_EQ(ve->requestIDs, std::vector<std::string>{id});

  // until is issued + 2 h, still carrying the .9 fraction and the offset; the expected bytes show
  // it as 17:30:27Z, so Extend truncated it.
  Result<approval::ExtendProof> ext =
      Sign(key.span(), Extend({{"alpha", id, issued.Add(2h)}}, issued, nonce));
  ExpectBytes(ext,
              R"({"v":1,"kind":"ssh-extend","extends":[{"host":"alpha","requestID":"aaaaaaaaaaaaaaaaaaaaaaaaaa",)"
              R"("until":"2026-11-06T17:30:27Z"}],"issuedAt":"2026-11-06T15:30:27Z","nonce":"oKGio6SlpqeoqaqrrK2urw=="})",
              "2748a828f80041b109c2d848a83634d6fc5db82adc53631e3cbde3f579177e22"
              "3a1cca0bff4aa8a0361f8f1d7c78acf0738d21aa77144c921745fe4dff485e09");
  ASSERT_TRUE(approvers.VerifyExtend(*ext).ok());

  Result<approval::DeclineProof> dec = Sign(key.span(), Decline({{"alpha", id}}, issued, nonce));
  ExpectBytes(dec,
              R"({"v":1,"kind":"decline","requests":[{"host":"alpha","requestID":"aaaaaaaaaaaaaaaaaaaaaaaaaa"}],)"
              R"("issuedAt":"2026-11-06T15:30:27Z","nonce":"oKGio6SlpqeoqaqrrK2urw=="})",
              "b278fef7bec39d07a8dc608e6f09f09812a9c729849c356b2b8b573b78fbbefe"
              "3516d5c71ba02c99cd4e06e30c3147b47d6bc6380c719bbb18656543c956930c");
  // The decline's bytes and signature are then reused as an end proof, and they fail because the
  // end tag differs from the decline tag.
  ASSERT_TRUE(approvers.VerifyDecline(*dec).ok());
  // A decline's signature is no end's, though the host is the same.
  EXPECT_EQ(approvers.VerifyEnd(approval::EndProof{dec->statement, dec->sig}).error().message(),
            "signature does not verify");
}

// A command window of 300 s: notAfter 15:36:27Z is five minutes plus the slack after 15:30:27Z.
TEST_F(StatementsTest, SudoBytes) {
  SudoView v;
  v.v = 1;
  v.host = "alpha";
  v.id = "dddddddddddddddddddddddddd";
  v.code = "KLMNP";
  v.user = "ops";
  v.uid = 1001;
  v.duration = 300;
  v.commands = {{"/usr/local/bin/rotate", "--now"}, {"/usr/bin/true"}};
  v.secrets = {"DB_PASSWORD"};
  Result<approval::SudoProof> proof = Sign(key.span(), Sudo(v, issued, nonce));
  ExpectBytes(proof,
              R"({"v":1,"kind":"sudo","host":"alpha","user":"ops","uid":1001,"requestID":"dddddddddddddddddddddddddd",)"
              R"("issuedAt":"2026-11-06T15:30:27Z","notAfter":"2026-11-06T15:36:27Z","nonce":"oKGio6SlpqeoqaqrrK2urw==",)"
              R"("commands":[["/usr/local/bin/rotate","--now"],["/usr/bin/true"]],"secrets":["DB_PASSWORD"]})",
              "d53b6bc04075a4e1bbca6bc36a1e5b86ce53f26a800f3dedcc419039bcc3c11b"
              "8c06cf26b7224ff8ecbb610d5808b222347a822446b8aea2fd4449c5aeab060a");
  Result<approval::SudoStatement> checked = approvers.VerifySudo(*proof);
  ASSERT_TRUE(checked.ok()) << checked.error();
  // The verified statement carries the commands exactly as the view listed them, in the same
  // order.
  EXPECT_EQ(checked->commands, v.commands);

  // Full root, for another host: the host refuses what is not its own.
  v.commands.clear();
  v.secrets.clear();
  // Root replaces commands, so the form still passes the parser and Sign succeeds. Sign never
  // checks the host, which only the verifier for alpha rejects, as beta's statement.
  v.root = true;
  v.host = "beta";
  Result<approval::SudoProof> other = Sign(key.span(), Sudo(v, issued, nonce));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(AsText(other->statement).find(R"("root":true)"), std::string_view::npos);
  EXPECT_EQ(approvers.VerifySudo(*other).error().message(), "sudo statement is for another host");
}

// The first check is 10 min plus the slack; 8 h and 9 h both land on the cap.
TEST_F(StatementsTest, WindowsAreTheRequestedOnesWithinTheLongest) {
  const Time t = SigningTime(issued);
  EXPECT_EQ(WindowEnd(t, 10min), t.Add(11min));
  EXPECT_EQ(WindowEnd(t, 8h), t.Add(approval::kMaxWindow));
  EXPECT_EQ(WindowEnd(t, 9h), t.Add(approval::kMaxWindow));
  // The host's own rules are checked before a statement leaves: a batch
  // with no grant, or a sudo window with neither root nor commands.
  EXPECT_EQ(Sign(key.span(), Batch("cccccccccccccccccccccccccc", {}, issued, 10min, nonce)).error().message(),
            "batch statement: 1 to 5 grants");
  // This view sets neither root nor commands, so the parser refuses it before any signing, and its
  // message comes back as it is.
  SudoView v;
  v.host = "alpha";
  v.id = "dddddddddddddddddddddddddd";
  v.user = "ops";
  v.uid = 1001;
  v.duration = 60;
  EXPECT_EQ(Sign(key.span(), Sudo(v, issued, nonce)).error().message(),
            "sudo statement: exactly one of root and commands");
}

// The end shown for an approval is the grant's, as the host records it:
// the requested duration from the host's answer, within notAfter; never
// notAfter with its slack.
TEST_F(StatementsTest, GrantEndIsTheHostsNotTheStatements) {
  // Each case's notAfter is WindowEnd(t, requested), so only answers past the slack are clipped.
  const Time t = SigningTime(issued);
  struct Case {
    const char* name;
    Time recorded;
    Duration requested;
    Time want;
  } cases[] = {
      {"answered at once", t, 10min, t.Add(10min)},
      {"answered within the second", issued, 10min, issued.Add(10min)},
      {"answered 30 s later", t.Add(30s), 10min, t.Add(10min + 30s)},
      {"answered just within the slack", t.Add(1min), 10min, t.Add(11min)},
      {"answered past the slack: notAfter", t.Add(90s), 10min, WindowEnd(t, 10min)},
      {"the longest window", t.Add(2s), 8h, t.Add(8h + 2s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked cases: t + 1 min + 10 min equals notAfter t + 11 min and is kept, since After is
    // strict; t + 90 s + 10 min is past it and becomes notAfter. The within-the-second case keeps
    // its fraction, showing GrantEnd truncates nothing.
    EXPECT_EQ(GrantEnd(c.recorded, c.requested, WindowEnd(t, c.requested)), c.want);
  }
}

// The owner's halves for a release request, and the release itself in
// fixed bytes.
TEST_F(StatementsTest, HalvesForAReleaseAndItsFixedBytes) {
  // DB is held at version 2 and TOKEN at version 1, hidden; the plain release asks for DB version
  // 2 only.
  Halves mine;
  mine.host = "alpha";
  mine.credentials["DB"] = HalfEntry{2, SecretBytes::CopyOf(Bytes(32, 0x11))};
  mine.credentials["TOKEN"] = HalfEntry{1, SecretBytes::CopyOf(Bytes(32, 0x22))};
  mine.hidden = {"TOKEN"};
  split::ReleaseRequest r;
  r.kind = "release";
  r.host = "alpha";
  r.id = "eeeeeeeeeeeeeeeeeeeeeeeeee";
  r.credentials = {{"DB", 2}};

  Result<std::vector<split::Half>> halves = HalvesFor(r, mine);
  ASSERT_TRUE(halves.ok()) << halves.error();
  // A fixed recipient key, ephemeral key and nonce make the sealed release deterministic, so its
  // JSON can be compared byte for byte.
  Bytes recipientPriv(32, 0x33), ephemeral(32, 0x44), relNonce(12, 0x55);
  Result<Bytes> recipient = crypto::X25519PublicKey(recipientPriv);
  ASSERT_TRUE(recipient.ok());
  Result<split::Release> rel = split::SealReleaseWith(ephemeral, relNonce, *recipient, r.id, *halves);
  ASSERT_TRUE(rel.ok()) << rel.error();
  EXPECT_EQ(json::EncodeCompact(*rel), R"({"v":1,"ephemeral":"/y7kVgHsG2cxDHeQQEWFrmlzMe7hwfjPJBlzHB//Pms=","nonce":"VVVVVVVVVVVVVVVV",)"
            R"("ct":"rWWEb1yhYqBtT+D2HFGzcyz9tcse8EiC4GUXSd4AB0OHiPLaVuyfWZe3FP7oukt3LpJmbZIqHhZqp5yeUsLAcO8y6LPhOZCU)"
            R"(mmle/KXrMOeiKyWkbKWNLWjECroiKAG4pQ=="})");
  // Opening with the recipient's private key and the same request ID must give back the half that
  // was sealed, DB at version 2.
  Result<std::vector<split::Half>> opened = split::OpenRelease(recipientPriv, r.id, *rel);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)[0].name, "DB");
  EXPECT_EQ((*opened)[0].version, 2u);

  // An empty want means the call must succeed. The success case asks for TOKEN first, to check
  // both the request's order and that a sudo-release gets the hidden credential.
  struct Case {
    std::vector<split::CredRef> refs;
    std::string kind;
    std::string want;
  } cases[] = {
      {{{"NOPE", 1}}, "release", "alpha asks for NOPE, which this console holds no half of"},
      {{{"DB", 1}}, "release",
       "alpha asks for DB version 1, this console holds version 2 (is the host's bundle the one this console made "
       "last?)"},
      {{{"TOKEN", 1}}, "release", "TOKEN is hidden: only a sudo command window gets it"},
      {{{"TOKEN", 1}, {"DB", 2}}, "sudo-release", ""},
  };
  for (const Case& c : cases) {
    r.credentials = c.refs;
    r.kind = c.kind;
    Result<std::vector<split::Half>> got = HalvesFor(r, mine);
    // A success is reported as an empty string, so one comparison covers the error cases and the
    // success case alike.
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want);
    if (got.ok()) {
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[0].name, "TOKEN");  // in the request's order
    }
  }
}

}  // namespace
}  // namespace kiv::owner
