/*
 * Tests the pinned-keys parser and loader, and the authorized-keys answer that combines pins,
 * signed grants and the owner's approvers. ParsePins is driven line by line and then whole files,
 * with comments, duplicates and a size limit. The AuthorizedKeysTest fixture pins one real ed25519
 * key as "builder" and builds grants for it through the test Owner. The fixture's tests then check
 * which grant's line AuthorizedKeys prints, what it reports on the error stream, and how Run
 * checks its arguments, loads its three files and reports failures, always returning 0.
 */
#include "grant/pins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <streambuf>

#include "grant/test_fixture.h"
#include "support/ssh_keys.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::grant {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using testing::Owner;
using testing::T0;

// The base64 part of "ssh-ed25519 AAAA...".
std::string KeyField(const kiv::testing::SshKey& k) {
  // Takes everything after the first space. If there is no space, find returns npos, npos + 1
  // wraps to 0, and the whole string is returned.
  return k.public_key.substr(k.public_key.find(' ') + 1);
}

// Turns either result into one string, "N pins" or the error text, so each table case compares a
// single value.
std::string ParseOutcome(std::string_view text) {
  Result<std::vector<Pin>> r = ParsePins(text);
  return r.ok() ? std::to_string(r->size()) + " pins" : r.error().message();
}

// Checks which lines are accepted: anything after the key is a free comment, runs of spaces and
// tabs and a trailing carriage return are tolerated, and a shortened IPv6 form is accepted.
// Refused: fewer than five fields, an uppercase or dash-led name, an IPv4 with a leading zero
// octet or only three octets, an IPv4-mapped or zoned IPv6, an RSA key type, an RSA blob labelled
// ed25519, and a truncated or extended key.
TEST(PinsTest, Lines) {
  TempDir dir;
  kiv::testing::SshKey k = kiv::testing::MakeEd25519Key(dir, "m");
  // A real RSA key, so the "key type not allowed" case is refused for its type and not for a
  // malformed blob.
  kiv::testing::SshKey rsa = kiv::testing::MakeSshKey(dir, "r", "rsa", 2048);
  const std::string key = KeyField(k);
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"builder 100.64.0.7 fd7a:115c:a1e0::7 ssh-ed25519 " + key, "1 pins"},
      {"builder 100.64.0.7 fd7a:115c:a1e0::7 ssh-ed25519 " + key + " the builder box", "1 pins"},
      {"  builder\t100.64.0.7  fd7a::7 ssh-ed25519 " + key + "  \r", "1 pins"},
      {"builder 100.64.0.7 fd7a::7 ssh-ed25519",
       "pinned_keys: line 1: want machine, ipv4, ipv6, keytype, key"},
      {"Builder 100.64.0.7 fd7a::7 ssh-ed25519 " + key, "pinned_keys: line 1: bad machine name"},
      {"-b 100.64.0.7 fd7a::7 ssh-ed25519 " + key, "pinned_keys: line 1: bad machine name"},
      {"b fd7a::7 fd7a::7 ssh-ed25519 " + key, "pinned_keys: line 1: bad ipv4 address"},
      {"b 100.64.0.07 fd7a::7 ssh-ed25519 " + key, "pinned_keys: line 1: bad ipv4 address"},
      {"b 100.64.0 fd7a::7 ssh-ed25519 " + key, "pinned_keys: line 1: bad ipv4 address"},
      {"b 100.64.0.7 ::ffff:100.64.0.7 ssh-ed25519 " + key, "pinned_keys: line 1: bad ipv6 address"},
      {"b 100.64.0.7 fe80::1%eth0 ssh-ed25519 " + key, "pinned_keys: line 1: bad ipv6 address"},
      {"b 100.64.0.7 100.64.0.8 ssh-ed25519 " + key, "pinned_keys: line 1: bad ipv6 address"},
      {"b 100.64.0.7 fd7a::7 " + rsa.public_key, "pinned_keys: line 1: key type not allowed"},
      {"b 100.64.0.7 fd7a::7 ssh-ed25519 " + KeyField(rsa), "pinned_keys: line 1: bad key"},
      {"b 100.64.0.7 fd7a::7 ssh-ed25519 AAAA", "pinned_keys: line 1: bad key"},
      {"b 100.64.0.7 fd7a::7 ssh-ed25519 " + key + "x", "pinned_keys: line 1: bad key"},
  };
  // Streaming the line names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(ParseOutcome(c.line), c.want) << c.line;
}

// Comment lines, blank lines and indented comments are skipped but still counted, so errors name
// the line as it stands in the file.
TEST(PinsTest, FileOrderDuplicatesAndLineNumbers) {
  TempDir dir;
  kiv::testing::SshKey k1 = kiv::testing::MakeEd25519Key(dir, "k1");
  kiv::testing::SshKey k2 = kiv::testing::MakeEd25519Key(dir, "k2");
  std::string l1 = "builder 100.64.0.7 fd7a::7 ssh-ed25519 " + KeyField(k1) + "\n";
  std::string l2 = "laptop 100.64.0.8 fd7a::8 ssh-ed25519 " + KeyField(k2) + "\n";

  Result<std::vector<Pin>> pins = ParsePins("# pinned machines\n\n" + l1 + "   # more\n" + l2);
  ASSERT_TRUE(pins.ok()) << pins.error();
  ASSERT_EQ(pins->size(), 2u);
  const Pin& p = (*pins)[0];
  EXPECT_EQ(p.Machine, "builder");
  EXPECT_EQ(p.IPv4.String(), "100.64.0.7");
  EXPECT_EQ(p.IPv6.String(), "fd7a::7");
  // The parsed key turns back into the same authorized-key text the key generator wrote.
  EXPECT_EQ(sshsig::AuthorizedKeyText(p.Key), k1.public_key);
  // The fingerprint is the one ssh-keygen prints.
  EXPECT_EQ(p.Fingerprint, kiv::testing::SshFingerprint(k1.path + ".pub"));
  EXPECT_EQ((*pins)[1].Machine, "laptop");

  // Skipped lines count.
  EXPECT_EQ(ParseOutcome("# c\n\n" + l1 + l1), "pinned_keys: line 4: duplicate machine");
  std::string sameKey = "other 100.64.0.9 fd7a::9 ssh-ed25519 " + KeyField(k1) + "\n";
  EXPECT_EQ(ParseOutcome(l1 + "\n" + sameKey), "pinned_keys: line 3: duplicate key");
  // Parsing stops at the first bad line, so l2 is never reached.
  EXPECT_EQ(ParseOutcome(l1 + "bad\n" + l2), "pinned_keys: line 2: want machine, ipv4, ipv6, keytype, key");
  // Empty input is an empty list, not an error.
  EXPECT_EQ(ParseOutcome(""), "0 pins");
}

TEST(PinsTest, SizeAndFileErrors) {
  TempDir dir;
  // One "#" plus kMaxPinsSize - 1 x's is exactly kMaxPinsSize bytes, forming one comment line, so
  // it parses to zero pins. One more byte crosses the limit.
  std::string exact = "#" + std::string(kMaxPinsSize - 1, 'x');
  EXPECT_EQ(ParseOutcome(exact), "0 pins");
  EXPECT_EQ(ParseOutcome(exact + "x"), "pinned_keys: file too large");

  // The loader refuses an oversized file with the same message as the parser.
  Result<std::vector<Pin>> big = LoadPins(dir.Write("big", exact + std::string(10000, 'x')));
  EXPECT_EQ(big.error().message(), "pinned_keys: file too large");
  Result<std::vector<Pin>> ok = LoadPins(dir.Write("exact", exact));
  EXPECT_TRUE(ok.ok());
  // Unlike the grants file in Run, a missing pins file is an error. Is(ErrNotExist()) lets a
  // caller still recognise that case under the wrapped message.
  Result<std::vector<Pin>> missing = LoadPins(dir.Path("none"));
  EXPECT_EQ(missing.error().message(),
            "pinned_keys: open " + dir.Path("none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  // Opening a directory succeeds, so the failure comes from the read and its message nests the
  // read error.
  Result<std::vector<Pin>> isDir = LoadPins(dir.path());
  EXPECT_EQ(isDir.error().message(), "pinned_keys: read: read " + dir.path() + ": is a directory");
}

// The world the authorized-keys command reads: a pinned machine with a real
// key, the owner's approval key and a set of grants.
class AuthorizedKeysTest : public ::testing::Test {
 protected:
  // A fresh ed25519 key is made and pinned as "builder", and its fingerprint is taken from
  // ssh-keygen so it matches what sshd would pass in.
  void SetUp() override {
    machine_ = kiv::testing::MakeEd25519Key(dir_, "builder");
    fingerprint_ = kiv::testing::SshFingerprint(machine_.path + ".pub");
    // An empty fingerprint stops every test here, instead of letting later comparisons pass
    // against an empty string.
    ASSERT_FALSE(fingerprint_.empty());
    pinsText_ = "builder 100.64.0.7 fd7a:115c:a1e0::7 ssh-ed25519 " + KeyField(machine_) + "\n";
    // pinsText_ is kept so the Run test can write the same pins to a file.
    pins_ = *ParsePins(pinsText_);
  }

  // Every grant names fingerprint_ and the account agent-ci. Tests vary the start, the window and
  // sometimes the machine.
  Grant MakeGrant(Time issued, Duration window, std::string machine = "builder") {
    return owner_.MakeGrant(issued, window, machine, fingerprint_, "agent-ci");
  }

  // AuthorizedKeys' output and errors.
  std::pair<std::string, std::string> Answer(const std::vector<Grant>& grants, Time now,
                                             std::string_view user = "agent-ci") {
    // AuthorizedKeys writes the chosen line to out and refusals to err. Both are returned so a
    // test can check each.
    std::ostringstream out, err;
    // The owner's approvers are passed by address; one test passes nullptr instead and expects no
    // line.
    AuthorizedKeys(out, err, user, fingerprint_, pins_, grants, &owner_.approvers, now);
    return {out.str(), err.str()};
  }

  TempDir dir_;
  Owner owner_;
  kiv::testing::SshKey machine_;
  std::string fingerprint_;
  std::string pinsText_;
  std::vector<Pin> pins_;
};

// Three grants with 1h, 2h34m56s and 90min windows. The longest is printed although it sits in the
// middle of the list, and its end 17:34:56 is cut down to the minute 1734Z.
TEST_F(AuthorizedKeysTest, PrintsTheLineOfTheLatestGrant) {
  Time issued = T0();
  Time now = issued.Add(1min);
  Grant early = MakeGrant(issued, 1h);
  Grant late = MakeGrant(issued, 2h + 34min + 56s);  // ends 17:34:56
  Grant middle = MakeGrant(issued, 90min);
  auto [out, err] = Answer({early, late, middle}, now);
  EXPECT_EQ(out, "from=\"100.64.0.7,fd7a:115c:a1e0::7\",expiry-time=\"202601021734Z\",restrict,pty " +
                     machine_.public_key + " builder\n");
  EXPECT_EQ(err, "");
}

// The written file is handed to ssh-keygen: getting fingerprint_ back shows that real OpenSSH
// accepts the options and the key.
TEST_F(AuthorizedKeysTest, RealOpenSSHReadsTheLine) {
  // Seconds are dropped, not rounded up, so an end of 15:34:56 becomes 1534Z.
  Grant g = MakeGrant(T0(), 34min + 56s);  // 15:34:56 -> 1534Z
  auto [out, err] = Answer({g}, T0());
  ASSERT_FALSE(out.empty()) << err;
  std::string file = dir_.Write("authorized_keys", out);
  EXPECT_EQ(kiv::testing::SshFingerprint(file), fingerprint_);

  Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(out);
  ASSERT_TRUE(line.ok()) << line.error();
  // The options come in a fixed order: from, with both pinned addresses, then expiry-time,
  // restrict and pty.
  EXPECT_EQ(line->options, (std::vector<std::string>{"from=\"100.64.0.7,fd7a:115c:a1e0::7\"",
                                                     "expiry-time=\"202601021534Z\"", "restrict",
                                                     "pty"}));
  // The machine name is the key's comment.
  EXPECT_EQ(line->comment, "builder");
  EXPECT_EQ(sshsig::Fingerprint(line->key), fingerprint_);
}

TEST_F(AuthorizedKeysTest, NothingForEndedOrForeignGrants) {
  Time issued = T0();
  // Ends 15:10:30: at 15:09:59 the line reads 1510Z; from 15:10:00 on the
  // grant ends within the current minute and nothing is printed.
  Grant g = MakeGrant(issued, 10min + 30s);
  EXPECT_NE(Answer({g}, issued.Add(9min + 59s)).first.find("expiry-time=\"202601021510Z\""),
            std::string::npos);
  EXPECT_EQ(Answer({g}, issued.Add(10min)).first, "");

  Time now = issued.Add(1min);
  // The user must be the grant's principal, so root and another agent account get nothing.
  EXPECT_EQ(Answer({g}, now, "root").first, "");
  EXPECT_EQ(Answer({g}, now, "agent-other").first, "");
  // A grant for a machine that is not pinned prints nothing and reports nothing.
  Grant unpinned = MakeGrant(issued, 1h, "laptop");
  auto [out, err] = Answer({unpinned}, now);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  std::ostringstream o, e;
  // Without approvers no grant can verify, so nothing is printed.
  AuthorizedKeys(o, e, "agent-ci", fingerprint_, pins_, {g}, nullptr, now);
  EXPECT_EQ(o.str(), "");
  // The presented fingerprint differs from the grant's, so nothing is printed. The stream o is
  // reused and is still empty from the call before.
  AuthorizedKeys(o, e, "agent-ci", "SHA256:other", pins_, {g}, &owner_.approvers, now);
  EXPECT_EQ(o.str(), "");
}

TEST_F(AuthorizedKeysTest, RefusedGrantsAreReportedAndSkipped) {
  Time issued = T0();
  Time now = issued.Add(1min);
  Grant good = MakeGrant(issued, 1h);
  // The forged grant ends 2h after the good one, so it is checked first and refused before the
  // good one is found.
  Grant forged = MakeGrant(issued, 3h);
  forged.statement->root = true;  // changed after signing
  auto [out, err] = Answer({good, forged}, now);
  // The good 1h grant ends at 16:00, so its line reads 1600Z.
  EXPECT_NE(out.find("expiry-time=\"202601021600Z\""), std::string::npos) << out;
  EXPECT_EQ(err,
            "kiv authorized-keys: grant for agent-ci from builder refused: grant is not this host's "
            "entry of its batch\n");

  // A refused grant that ends before the best one found is not even checked.
  auto [out2, err2] = Answer({forged, good}, now);
  // In the other order the forged grant still ends later, so it is still checked and reported.
  EXPECT_NE(err2.find("refused"), std::string::npos);
  // This forged grant ends 30min before the good one, which is found first and ends the search, so
  // nothing is reported.
  Grant shortForged = MakeGrant(issued, 30min);
  shortForged.statement->root = true;
  auto [out3, err3] = Answer({good, shortForged}, now);
  EXPECT_EQ(err3, "");
}

// The line is the one of the grant that ends last among those that verify
// and are pinned, whatever the order of the file: checking from the last
// end down and stopping at the first valid grant prints what checking
// every grant in file order prints. Each case runs in every order of its
// grants.
TEST_F(AuthorizedKeysTest, TheLatestValidGrantAnswersInAnyOrder) {
  Time issued = T0();
  Time now = issued.Add(1min);
  auto forged = [&](Duration window) {
    Grant g = MakeGrant(issued, window);
    g.statement->root = true;  // changed after signing
    return g;
  };
  const std::string refused =
      "kiv authorized-keys: grant for agent-ci from builder refused: grant is not this host's "
      "entry of its batch\n";
  Grant valid1h = MakeGrant(issued, 1h);          // 16:00
  // 2h10s from 15:00 ends at 17:00:10, which is cut down to 1700Z.
  Grant valid2h = MakeGrant(issued, 2h + 10s);     // 17:00
  Grant valid2hAgain = MakeGrant(issued, 2h + 40s);  // 17:00 too, once cut to the minute
  Grant forged3h = forged(3h);
  Grant forged30m = forged(30min);
  // Issued 2h before T0 with a 1h window, so it ended an hour before now and is passed over
  // silently.
  Grant expired = MakeGrant(issued.Add(-2h), 1h);
  // These two grants name another fingerprint or another account. They never match the query, so
  // they are neither checked nor reported.
  Grant otherKey = owner_.MakeGrant(issued, 4h, "builder", "SHA256:other", "agent-ci");
  Grant otherAccount = owner_.MakeGrant(issued, 4h, "builder", fingerprint_, "agent-other");
  Grant unpinned = MakeGrant(issued, 5h, "laptop");
  // Its 6h end is the latest, so in every order it is checked before valid1h and refused because
  // its statement names another principal.
  Grant wrongStatement = MakeGrant(issued, 6h);
  wrongStatement.statement->principal = "agent-other";  // not the grant's own

  struct Case {
    std::string name;
    std::vector<Grant> grants;
    std::string end;  // of the printed line; empty: nothing printed
    // What is reported whatever the order: the refused grants that end
    // after the answer.
    std::string err;
  } cases[] = {
      {"several valid", {valid1h, valid2h, valid2hAgain}, "202601021700Z", ""},
      {"forged newest", {valid1h, forged3h, valid2h}, "202601021700Z", refused},
      {"forged only", {forged3h, forged30m}, "", refused + refused},
      // Ends before the answer: not checked, so not reported.
      {"forged older", {forged30m, valid1h}, "202601021600Z", ""},
      {"expired", {expired, valid1h}, "202601021600Z", ""},
      {"expired only", {expired}, "", ""},
      {"other key", {otherKey, valid1h}, "202601021600Z", ""},
      {"other account", {otherAccount, valid1h}, "202601021600Z", ""},
      {"valid but unpinned newest", {unpinned, valid1h}, "202601021600Z", ""},
      {"statement of another grant",
       {wrongStatement, valid1h},
       "202601021600Z",
       "kiv authorized-keys: grant for agent-ci from builder refused: approval is for another "
       "grant\n"},
      {"nothing that matches", {otherKey, otherAccount, expired}, "", ""},
  };
  // Each case is run in every order of its grants, so the expected line and error text must not
  // depend on file order.
  for (Case& c : cases) {
    // The indices are permuted instead of the grants, so next_permutation compares only integers.
    // Starting from ascending order, it visits all n! orders: six for three grants.
    std::vector<std::size_t> order(c.grants.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::vector<Grant> grants;
      for (std::size_t i : order) grants.push_back(c.grants[i]);
      auto [out, err] = Answer(grants, now);
      if (c.end.empty()) {
        EXPECT_EQ(out, "") << c.name;
      } else {
        EXPECT_EQ(out, "from=\"100.64.0.7,fd7a:115c:a1e0::7\",expiry-time=\"" + c.end +
                           "\",restrict,pty " + machine_.public_key + " builder\n")
            << c.name;
      }
      // The err text is the same in every order, because a refusal depends only on which grants
      // end after the answer.
      EXPECT_EQ(err, c.err) << c.name;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A stream whose writes all fail.
class FailingBuf : public std::streambuf {
 protected:
  // A single-character write reports eof, which the stream treats as a failure.
  int_type overflow(int_type) override { return traits_type::eof(); }
  // Writing zero characters for a bulk write makes the ostream set badbit, which Run detects.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Run takes two arguments and three file paths. It returns 0 in every case below, and any failure
// goes to err with the "kiv authorized-keys: " prefix.
TEST_F(AuthorizedKeysTest, Run) {
  Time now = T0().Add(1min);
  std::string pins = dir_.Write("pinned_keys", pinsText_);
  // The approvers file lists only the owner's key for kHost.
  std::string approvers = kiv::testing::WriteApprovers(dir_, testing::kHost, {&owner_.key});
  std::string grants = dir_.Path("announced.json");
  // The grants file holds a single 1h grant, so a valid query prints 1600Z.
  ASSERT_TRUE(SaveGrants(grants, {MakeGrant(T0(), 1h)}, 0644).ok());

  struct Case {
    std::vector<std::string> args;
    std::string pins, grants, approvers;
    std::string out, err;
  } cases[] = {
      {{"agent-ci", fingerprint_}, pins, grants, approvers,
       "from=\"100.64.0.7,fd7a:115c:a1e0::7\",expiry-time=\"202601021600Z\",restrict,pty " +
           machine_.public_key + " builder\n",
       ""},
      {{"agent-ci"}, pins, grants, approvers, "", "kiv authorized-keys: want <user> <fingerprint>\n"},
      {{"agent-ci", fingerprint_, "x"}, pins, grants, approvers, "",
       "kiv authorized-keys: want <user> <fingerprint>\n"},
      {{"agent-ci", fingerprint_}, dir_.Path("none"), grants, approvers, "",
       "kiv authorized-keys: pinned_keys: open " + dir_.Path("none") +
           ": no such file or directory\n"},
      {{"agent-ci", fingerprint_}, pins, dir_.Write("bad.json", "{\"v\":2}"), approvers, "",
       "kiv authorized-keys: grants: unsupported version\n"},
      // A missing grants file is no grant at all.
      {{"agent-ci", fingerprint_}, pins, dir_.Path("none.json"), approvers, "", ""},
      {{"agent-ci", fingerprint_}, pins, grants, dir_.Write("approvers.bad", "{}"), "",
       "kiv authorized-keys: approvers file is malformed\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    // The exit status stays 0 even when an error is reported.
    EXPECT_EQ(grant::Run(out, err, c.args, c.pins, c.grants, c.approvers, now), 0);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }

  // An out stream whose writes all fail: the answer is computed, but writing it fails and Run
  // reports "write failed".
  FailingBuf failing;
  std::ostream broken(&failing);
  std::ostringstream err;
  EXPECT_EQ(grant::Run(broken, err, {"agent-ci", fingerprint_}, pins, grants, approvers, now), 0);
  EXPECT_EQ(err.str(), "kiv authorized-keys: write failed\n");
}

}  // namespace
}  // namespace kiv::grant
