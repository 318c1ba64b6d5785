/*
 * Tests the approval-key rules against an Ed25519 key generated fresh for each test. Each tag must
 * accept only signatures made under itself. Tampered signatures, keys, tags and statements must be
 * refused with the documented error texts. Sign must produce exactly the signature that AppSign
 * builds independently. The text form must parse back to the same key and give the same
 * fingerprint when the line is written to a file and read there.
 */
#include "approvekey/approvekey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "sshsig/public_key.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::approvekey {
namespace {

using testing::TempDir;

// Turns an Error into its message, or "ok" when there is none, so each expectation compares one
// string.
std::string Msg(const Error& err) { return err ? err.message() : "ok"; }

// The six tags, each checked against every other in the cross test below.
const std::vector<std::string> kTags = {"kiv-ssh-batch v1", "kiv-ssh-end v1", "kiv-ssh-extend v1",
                                        "kiv-decline v1",   "kiv-sudo v1",    "kiv-health v1"};

class ApproveKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<SecretBytes> k = crypto::Ed25519GenerateKey();
    ASSERT_TRUE(k.ok());
    key_ = std::move(*k);
    // The generated 64-byte key holds the seed and then the public key, so bytes 32 to 63 are the
    // raw public key.
    std::copy(key_.data() + 32, key_.data() + 64, pub_.begin());
  }

  // What the approval app does: sign tag, a zero byte, the statement.
  Bytes AppSign(std::string_view tag, std::string_view message) {
    // Builds tag, zero byte and statement by hand rather than through Tagged, so the library's
    // framing is compared with a separate one.
    std::string data(tag);
    data.push_back('\0');
    data.append(message);
    Result<Bytes> sig = crypto::Ed25519Sign(key_.span(), AsBytes(data));
    EXPECT_TRUE(sig.ok());
    // On failure an empty signature is returned, and the test goes on to fail at its own check.
    return sig.ok() ? *sig : Bytes();
  }

  SecretBytes key_;
  RawKey pub_{};
};

const std::string kStatement = R"({"v":1,"kind":"ssh-end","ends":[{"host":"web1"}]})";

// Six tags give 36 pairs. The 6 matching pairs must pass and the other 30 must fail with bad
// signature, because the tag is part of the signed bytes.
TEST_F(ApproveKeyTest, EachTagVerifiesOnlyItsOwnSignatures) {
  for (const std::string& signed_as : kTags) {
    Bytes sig = AppSign(signed_as, kStatement);
    for (const std::string& checked_as : kTags) {
      EXPECT_EQ(Msg(Verify(pub_, checked_as, kStatement, sig)),
                signed_as == checked_as ? "ok" : "approvekey: bad signature")
          << signed_as << " checked as " << checked_as;
    }
  }
}

TEST_F(ApproveKeyTest, BadSignatures) {
  const std::string tag = "kiv-ssh-end v1";
  Bytes good = AppSign(tag, kStatement);
  ASSERT_EQ(Msg(Verify(pub_, tag, kStatement, good)), "ok");

  // Over the statement alone, without tag and zero byte.
  Result<Bytes> bare = crypto::Ed25519Sign(key_.span(), AsBytes(kStatement));
  ASSERT_TRUE(bare.ok());
  // The tag and statement run together: the zero byte is what separates
  // "kiv-ssh-end v1" + "\0{..." from any other split.
  Bytes moved = AppSign("kiv-ssh-end v", "1" + kStatement);
  Bytes flipped = good;
  // Flipping one bit of the signature's sixth byte must break it.
  flipped[5] ^= 1;
  RawKey other = pub_;
  // A public key one bit away from the signer's.
  other[0] ^= 1;

  EXPECT_EQ(Msg(Verify(pub_, tag, kStatement, *bare)), "approvekey: bad signature");
  EXPECT_EQ(Msg(Verify(pub_, tag, kStatement, moved)), "approvekey: bad signature");
  EXPECT_EQ(Msg(Verify(pub_, tag, kStatement, flipped)), "approvekey: bad signature");
  // One trailing space in the statement is enough to fail.
  EXPECT_EQ(Msg(Verify(pub_, tag, kStatement + " ", good)), "approvekey: bad signature");
  EXPECT_EQ(Msg(Verify(other, tag, kStatement, good)), "approvekey: bad signature");
  // A signature one byte short, and then an empty one, get past the size checks, which cover only
  // the key and the tag. Both therefore report bad signature rather than bad key or tag.
  EXPECT_EQ(Msg(Verify(pub_, tag, kStatement, Bytes(good.begin(), good.end() - 1))),
            "approvekey: bad signature");
  EXPECT_EQ(Msg(Verify(pub_, tag, kStatement, Bytes())), "approvekey: bad signature");
}

TEST_F(ApproveKeyTest, BadKeyOrTag) {
  Bytes sig = AppSign("kiv-sudo v1", kStatement);
  Bytes short_key(pub_.begin(), pub_.end() - 1);
  // 33 bytes: one past the required 32.
  Bytes long_key(pub_.begin(), pub_.end());
  long_key.push_back(0);
  // 12 bytes: the real tag followed by a NUL, which UsableTag refuses.
  const std::string nul_tag("kiv-sudo v1\0", 12);

  EXPECT_EQ(Msg(Verify(short_key, "kiv-sudo v1", kStatement, sig)), "approvekey: bad key or tag");
  EXPECT_EQ(Msg(Verify(long_key, "kiv-sudo v1", kStatement, sig)), "approvekey: bad key or tag");
  EXPECT_EQ(Msg(Verify(Bytes(), "kiv-sudo v1", kStatement, sig)), "approvekey: bad key or tag");
  EXPECT_EQ(Msg(Verify(pub_, "", kStatement, sig)), "approvekey: bad key or tag");
  EXPECT_EQ(Msg(Verify(pub_, nul_tag, kStatement, sig)), "approvekey: bad key or tag");
  // A NUL in the middle of the tag is refused as well, not only a trailing one.
  EXPECT_EQ(Msg(Verify(pub_, std::string("kiv\0sudo", 8), kStatement, sig)),
            "approvekey: bad key or tag");
}

TEST_F(ApproveKeyTest, SignIsTheAppsSignature) {
  // The signing side makes exactly the app's signature (Ed25519 is
  // deterministic), which Verify takes under the same tag only.
  for (const std::string& tag : kTags) {
    Result<Bytes> sig = Sign(key_.span(), tag, AsBytes(kStatement));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(*sig, AppSign(tag, kStatement)) << tag;
    EXPECT_EQ(Msg(Verify(pub_, tag, kStatement, *sig)), "ok");
  }
  const std::string nul_tag("kiv-sudo v1\0", 12);
  // Sign applies the same tag rules as Verify.
  EXPECT_EQ(Sign(key_.span(), "", AsBytes(kStatement)).error().message(), "approvekey: bad key or tag");
  EXPECT_EQ(Sign(key_.span(), nul_tag, AsBytes(kStatement)).error().message(), "approvekey: bad key or tag");
  // The first 32 bytes alone are the wrong size for a private key.
  EXPECT_EQ(Sign(key_.span().first(32), "kiv-sudo v1", AsBytes(kStatement)).error().message(),
            "approvekey: bad key or tag");
  SecretBytes mismatched = SecretBytes::CopyOf(key_.span());
  // Flipping byte 40, which lies in the public-key half, keeps the size at 64. The failure then
  // comes from the signer itself, so only ok() is checked and not the message.
  mismatched.data()[40] ^= 1;
  EXPECT_FALSE(Sign(mismatched.span(), "kiv-sudo v1", AsBytes(kStatement)).ok());
}

TEST_F(ApproveKeyTest, TextForm) {
  RawKey fixed;
  for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<std::uint8_t>(i);
  // The expected SSH wire form: a 4-byte big-endian length of 11, the type name, a length of 32,
  // and then the key bytes 0 to 31.
  Bytes wire = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  wire.insert(wire.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(AuthorizedKey(fixed), "ssh-ed25519 " + Base64Encode(wire) + " kiv-approve");

  // Round trip, and ssh-keygen reads the line as the same key.
  std::string text = AuthorizedKey(pub_);
  Result<RawKey> back = ParseAuthorizedKey(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, pub_);
  TempDir dir;
  std::string file = dir.Write("approve.pub", text + "\n");
  Result<sshsig::PublicKey> pub = sshsig::NewEd25519PublicKey(pub_);
  ASSERT_TRUE(pub.ok());
  // The fingerprint read from the written line must match sshsig's fingerprint of the same key.
  EXPECT_EQ(testing::SshFingerprint(file), sshsig::Fingerprint(*pub));
}

TEST_F(ApproveKeyTest, ParseAuthorizedKey) {
  TempDir dir;
  testing::SshKey ed = testing::MakeSshKey(dir, "ed", "ed25519", 0, "owner@phone");
  testing::SshKey ecdsa = testing::MakeSshKey(dir, "ecdsa", "ecdsa");
  testing::SshKey rsa = testing::MakeSshKey(dir, "rsa", "rsa", 1024);
  Result<sshsig::AuthorizedKeyLine> ed_line = sshsig::ParseAuthorizedKey(ed.public_key);
  ASSERT_TRUE(ed_line.ok());
  RawKey ed_raw;
  std::copy(ed_line->key.ed25519().begin(), ed_line->key.ed25519().end(), ed_raw.begin());

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "ok" (the key is ed_raw) or the error
  };
  // Every case that ends in "ok" must yield the same ed_raw. So options, comments, blank and
  // comment lines first, CRLF and a second line never change which key is read.
  const std::vector<Case> cases = {
      {"keygen_file", testing::PublicKeyLine(ed), "ok"},
      {"no_comment", ed.public_key, "ok"},
      {"from_option", "from=\"100.64.0.1,fd7a:115c::1\" " + ed.public_key + " laptop", "ok"},
      {"options_and_comment",
       "restrict,command=\"kiv sudo-run x y\" " + ed.public_key + " any comment at all", "ok"},
      {"comment_lines_first", "# the owner's phone\n\n" + ed.public_key + "\n", "ok"},
      {"crlf", ed.public_key + " c\r\n", "ok"},
      {"second_line_ignored", ed.public_key + "\n" + rsa.public_key + "\n", "ok"},
      {"ecdsa", testing::PublicKeyLine(ecdsa), "approval key: not an ssh-ed25519 key"},
      {"rsa", testing::PublicKeyLine(rsa), "approval key: not an ssh-ed25519 key"},
      {"rsa_with_options", "from=\"10.0.0.1\" " + rsa.public_key,
       "approval key: not an ssh-ed25519 key"},
      {"empty", "", "approval key: ssh: no key found"},
      {"garbage", "not a key", "approval key: ssh: no key found"},
      {"raw_base64", Base64Encode(ed_raw), "approval key: ssh: no key found"},
      {"bad_base64", "ssh-ed25519 AAAA@@@@", "approval key: ssh: key is not valid base64"},
      {"truncated", ed.public_key.substr(0, ed.public_key.size() - 8),
       "approval key: ssh: malformed ssh-ed25519 key"},
      {"cut_mid_quantum", ed.public_key.substr(0, ed.public_key.size() - 3),
       "approval key: ssh: key is not valid base64"},
  };
  for (const Case& c : cases) {
    Result<RawKey> key = ParseAuthorizedKey(c.text);
    // A mismatch shows both the message and the case name, and ASSERT ends the test at the first
    // failing case.
    ASSERT_EQ(key.ok() ? "ok" : key.error().message(), c.want) << c.name;
    if (key.ok()) {
      EXPECT_EQ(*key, ed_raw) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::approvekey
