/*
 * Tests the SSH public key code. Keys come from the testing helpers in a per-test TempDir; the
 * first test sends them through ParseAuthorizedKey and checks the type, comment, text round trip
 * and fingerprint, then does the same for a certificate of each key. Other tests hand-build
 * security-key wires by borrowing the point of a real P-256 key, pin the exact wire bytes of a key
 * made from raw bytes, and run two tables of inputs. One table holds wire encodings and the other
 * holds authorized-keys lines; each input is paired with "ok" or the exact error message it must
 * give.
 */
#include "sshsig/public_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshsig/wire.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::sshsig {
namespace {

using testing::TempDir;

TEST(PublicKey, KeysMadeByOpenSsh) {
  struct Case {
    const char* keygen_type;
    int bits;
    const char* type;
  };
  const Case cases[] = {
      {"ed25519", 0, "ssh-ed25519"},
      {"ecdsa", 256, "ecdsa-sha2-nistp256"},
      {"ecdsa", 384, "ecdsa-sha2-nistp384"},
      {"ecdsa", 521, "ecdsa-sha2-nistp521"},
      {"rsa", 1024, "ssh-rsa"},
      {"dsa", 0, "ssh-dss"},
  };
  TempDir dir;
  // One Ed25519 CA is made up front and signs the certificate of every key in the loop below.
  testing::SshKey ca = testing::MakeSshKey(dir, "ca", "ed25519");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // n++ gives each key its own file name (k0, k1, ...). A comment with inner blanks checks that
    // blanks inside a comment are kept.
    testing::SshKey k = testing::MakeSshKey(dir, "k" + std::to_string(n++), c.keygen_type, c.bits,
                                            "agent@host with blanks");
    Result<AuthorizedKeyLine> line = ParseAuthorizedKey(testing::PublicKeyLine(k));
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(line->key.type(), c.type);
    EXPECT_EQ(line->comment, "agent@host with blanks");
    EXPECT_TRUE(line->options.empty());
    EXPECT_EQ(line->rest, "");
    // AuthorizedKeyText must rebuild the helper's public key text exactly, so the type and the
    // padded base64 round-trip.
    EXPECT_EQ(AuthorizedKeyText(line->key), k.public_key);
    EXPECT_EQ(Fingerprint(line->key), testing::SshFingerprint(k.path + ".pub"));
    // ed25519() gives 32 bytes only for a plain "ssh-ed25519" key; every other type gives an empty
    // span.
    EXPECT_EQ(line->key.ed25519().size(), std::string_view(c.type) == "ssh-ed25519" ? 32u : 0u);

    // Its certificate, signed by an Ed25519 CA.
    std::string cert = testing::SshCertify(dir, ca, k, "agent-ci");
    Result<AuthorizedKeyLine> cert_line = ParseAuthorizedKey(cert);
    ASSERT_TRUE(cert_line.ok()) << cert_line.error().message();
    EXPECT_EQ(cert_line->key.type(), std::string(c.type) + "-cert-v01@openssh.com");
    EXPECT_TRUE(cert_line->key.ed25519().empty());
    // Equality compares whole wire encodings. The certificate wraps the key's fields in extra
    // fields, so it is never equal to the plain key.
    EXPECT_FALSE(cert_line->key == line->key);
  }
}

// The wire form of an ECDSA P-256 key made by ssh-keygen, for the fields
// that hand-made keys borrow.
Bytes RealP256(const TempDir& dir) {
  testing::SshKey k = testing::MakeSshKey(dir, "p256", "ecdsa", 256);
  Result<AuthorizedKeyLine> line = ParseAuthorizedKey(k.public_key);
  EXPECT_TRUE(line.ok());
  // On failure the EXPECT above records the error, and callers get an empty buffer instead of a
  // crash.
  return line.ok() ? line->key.wire() : Bytes();
}

// Skips the type and curve strings and returns the third string, the point. The span points into
// p256_wire, so that buffer must stay alive while the span is used.
std::span<const std::uint8_t> EcPointOf(const Bytes& p256_wire) {
  WireReader r(p256_wire);
  r.String();
  r.String();
  return r.String();
}

TEST(PublicKey, SecurityKeyTypes) {
  TempDir dir;
  Bytes p256 = RealP256(dir);
  // Any 32 bytes will do, because the parser checks only the key's length and not its value.
  Bytes ed(32, 0x42);

  Bytes sk_ed;
  AppendString(sk_ed, "sk-ssh-ed25519@openssh.com");
  AppendString(sk_ed, ed);
  // The application string that both security-key types carry after their key fields.
  AppendString(sk_ed, "ssh:");
  Bytes sk_ec;
  AppendString(sk_ec, "sk-ecdsa-sha2-nistp256@openssh.com");
  AppendString(sk_ec, "nistp256");
  AppendString(sk_ec, EcPointOf(p256));
  AppendString(sk_ec, "ssh:");

  for (const Bytes& wire : {sk_ed, sk_ec}) {
    Result<PublicKey> key = ParsePublicKey(wire);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_TRUE(key->ed25519().empty());
    // ssh-keygen reads the line and agrees on the fingerprint.
    std::string file = dir.Write("sk-" + key->type() + ".pub", AuthorizedKeyText(*key) + " sk\n");
    // The helper's fingerprint is computed from the written file, so it is an independent check of
    // Fingerprint.
    EXPECT_EQ(Fingerprint(*key), testing::SshFingerprint(file)) << key->type();
    Result<AuthorizedKeyLine> line = ParseAuthorizedKey(AuthorizedKeyText(*key));
    ASSERT_TRUE(line.ok());
    // Parsing the key's own text gives back a key equal to the one parsed from the wire.
    EXPECT_EQ(line->key, *key);
  }
}

TEST(PublicKey, Ed25519FromRawKey) {
  Bytes raw(32);
  // Bytes 0 through 31, so a shifted or truncated key would show up in the hex comparison.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  Result<PublicKey> key = NewEd25519PublicKey(raw);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->type(), "ssh-ed25519");
  // The wire is a 4-byte length of 11, the type name, a 4-byte length of 32 (0x20), then the raw
  // key: 4 + 11 + 4 + 32 = 51 bytes.
  EXPECT_EQ(HexEncode(key->wire()),
            "0000000b7373682d65643235353139"
            "00000020" + HexEncode(raw));
  // ed25519() is the part of the wire after the 19 bytes of the two length prefixes and the type
  // name, so it equals raw.
  EXPECT_EQ(Bytes(key->ed25519().begin(), key->ed25519().end()), raw);
  EXPECT_EQ(NewEd25519PublicKey(Bytes(31)).error().message(),
            "ssh: ed25519 public key must be 32 bytes");
  EXPECT_TRUE(PublicKey().empty());
  EXPECT_EQ(PublicKey().type(), "");
}

TEST(PublicKey, MalformedWire) {
  TempDir dir;
  Bytes p256 = RealP256(dir);
  auto ed = [](std::size_t key_size) {
    Bytes w;
    AppendString(w, "ssh-ed25519");
    AppendString(w, Bytes(key_size, 7));
    return w;
  };
  // Builds an ECDSA wire from the real P-256 point with its first byte replaced, so the type, the
  // curve and the prefix can each be varied on their own.
  auto ec = [&](std::string_view type, std::string_view curve, std::uint8_t prefix) {
    Bytes w;
    AppendString(w, type);
    AppendString(w, curve);
    Bytes point(EcPointOf(p256).begin(), EcPointOf(p256).end());
    point[0] = prefix;
    AppendString(w, point);
    return w;
  };
  auto rsa = [](Bytes e, Bytes n) {
    Bytes w;
    AppendString(w, "ssh-rsa");
    AppendString(w, e);
    AppendString(w, n);
    return w;
  };
  // One extra byte after a valid key must be rejected, because nothing may follow the fields.
  Bytes trailing = ed(32);
  trailing.push_back(0);
  // Dropping the key's last byte leaves the key string's length running past the end of the input.
  Bytes truncated = ed(32);
  truncated.pop_back();
  Bytes unknown;
  AppendString(unknown, "ssh-foo");
  AppendString(unknown, Bytes(32));

  struct Case {
    const char* name;
    Bytes wire;
    const char* want;
  };
  // The "rsa" case is valid because n = {0, 0x80, 1} needs its leading zero to keep the sign bit
  // clear. rsa_negative has that bit set, and rsa_leading_zero's {0, 1} has a needless zero.
  const std::vector<Case> cases = {
      {"ed25519", ed(32), "ok"},
      {"p256", ec("ecdsa-sha2-nistp256", "nistp256", 4), "ok"},
      {"rsa", rsa({1, 0, 1}, {0, 0x80, 1}), "ok"},
      {"empty", {}, "ssh: malformed public key"},
      {"length_only", {0, 0, 0, 11}, "ssh: malformed public key"},
      {"unknown", unknown, "ssh: unknown key type \"ssh-foo\""},
      {"ed25519_short", ed(31), "ssh: malformed ssh-ed25519 key"},
      {"ed25519_long", ed(33), "ssh: malformed ssh-ed25519 key"},
      {"trailing_byte", trailing, "ssh: malformed ssh-ed25519 key"},
      {"truncated", truncated, "ssh: malformed ssh-ed25519 key"},
      {"curve_mismatch", ec("ecdsa-sha2-nistp256", "nistp384", 4),
       "ssh: malformed ecdsa-sha2-nistp256 key"},
      {"point_size", ec("ecdsa-sha2-nistp384", "nistp384", 4),
       "ssh: malformed ecdsa-sha2-nistp384 key"},
      {"compressed_point", ec("ecdsa-sha2-nistp256", "nistp256", 2),
       "ssh: malformed ecdsa-sha2-nistp256 key"},
      {"rsa_negative", rsa({1, 0, 1}, {0x80, 1}), "ssh: malformed ssh-rsa key"},
      {"rsa_leading_zero", rsa({0, 1}, {1}), "ssh: malformed ssh-rsa key"},
      {"rsa_empty", rsa({}, {1}), "ssh: malformed ssh-rsa key"},
  };
  for (const Case& c : cases) {
    Result<PublicKey> key = ParsePublicKey(c.wire);
    // Compares the message, not only ok(), so each input must fail at the intended check.
    EXPECT_EQ(key.ok() ? "ok" : key.error().message(), c.want) << c.name;
  }
}

TEST(PublicKey, AuthorizedKeyLines) {
  Bytes raw(32, 0xAB);
  Result<PublicKey> key = NewEd25519PublicKey(raw);
  ASSERT_TRUE(key.ok());
  // The wire of 51 bytes gives 68 base64 characters; cases below build their lines from this
  // string.
  const std::string b64 = Base64Encode(key->wire());
  const std::string ed = AuthorizedKeyText(*key);  // "ssh-ed25519 <b64>"

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "ok" or the error
    // Cases that fail or have no options, comment or rest leave these at their empty defaults.
    std::vector<std::string> options = {};
    std::string comment = "";
    std::string rest = "";
  };
  const std::vector<Case> cases = {
      {"bare", ed, "ok"},
      {"comment", ed + " owner@phone", "ok", {}, "owner@phone"},
      {"comment_with_blanks", ed + "  the owner's  phone \n", "ok", {}, "the owner's  phone"},
      {"tabs", "ssh-ed25519\t" + b64 + "\tc", "ok", {}, "c"},
      {"crlf", ed + " c\r\nnext\r\n", "ok", {}, "c", "next\r\n"},
      {"leading_comments_and_blanks", "# keys\n\n   \n  # more\n" + ed + " c\nrest", "ok", {}, "c",
       "rest"},
      {"indented", "  \t" + ed, "ok"},
      {"from_option", "from=\"10.0.0.1,fd00::1\" " + ed + " c", "ok",
       {"from=\"10.0.0.1,fd00::1\""}, "c"},
      {"several_options", "restrict,pty,expiry-time=\"202601021504Z\" " + ed, "ok",
       {"restrict", "pty", "expiry-time=\"202601021504Z\""}},
      {"quoted_blanks", "command=\"echo a, b\",no-pty " + ed, "ok",
       {"command=\"echo a, b\"", "no-pty"}},
      {"escaped_quote", "command=\"echo \\\"a b\\\"\" " + ed, "ok",
       {"command=\"echo \\\"a b\\\"\""}},
      {"empty", "", "ssh: no key found"},
      {"comments_only", "# one\n\n# two\n", "ssh: no key found"},
      {"garbage", "garbage", "ssh: no key found"},
      {"type_only", "ssh-ed25519", "ssh: no key found"},
      {"type_only_blank", "ssh-ed25519 \n" + ed, "ssh: no key found"},
      {"first_line_counts", "garbage here\n" + ed, "ssh: no key found"},
      {"unknown_type", "ssh-foo " + b64, "ssh: no key found"},
      {"options_without_key", "restrict,pty", "ssh: no key found"},
      {"unterminated_quote", "command=\"echo " + ed, "ssh: unterminated quote in key options"},
      {"bad_base64", "ssh-ed25519 !!!!", "ssh: key is not valid base64"},
      {"unpadded_base64", "ssh-ed25519 " + b64.substr(0, b64.size() - 1),
       "ssh: key is not valid base64"},
      {"type_mismatch", "ssh-rsa " + b64,
       "ssh: key type ssh-rsa does not match the key's own type ssh-ed25519"},
      {"bad_wire", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "ssh: malformed ssh-ed25519 key"},
  };
  // ASSERT_EQ ends the whole test at the first case whose result differs; SCOPED_TRACE names that
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AuthorizedKeyLine> line = ParseAuthorizedKey(c.text);
    ASSERT_EQ(line.ok() ? "ok" : line.error().message(), c.want);
    if (!line.ok()) continue;
    // Every case that succeeds uses the same key, so each one must decode to exactly that key.
    EXPECT_EQ(line->key, *key);
    EXPECT_EQ(line->options, c.options);
    EXPECT_EQ(line->comment, c.comment);
    EXPECT_EQ(line->rest, c.rest);
  }
}

}  // namespace
}  // namespace kiv::sshsig
