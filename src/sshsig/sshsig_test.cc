/*
 * Exercises Sign, Verify and ParseBlob for armored SSH signatures, and cross-checks them against
 * ssh-keygen through the support helpers. The SshsigTest fixture makes a fresh Ed25519 key pair
 * for each test. Crafted rebuilds a signature blob field by field and signs it with that key, so a
 * test can spoil one field while the rest stays valid. Two parameterized suites feed Verify a
 * table of armor texts and a table of blob faults. Each row names the exact error expected, so
 * both the message text and the order of Verify's checks are under test.
 */
#include "sshsig/sshsig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "sshsig/wire.h"
#include "support/ssh_keys.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::sshsig {
namespace {

using testing::TempDir;

// Parses an authorized_keys line into its key. A parse failure is recorded as a test failure and
// yields a default PublicKey, which Verify refuses as not Ed25519, so later expectations fail
// without crashing.
PublicKey KeyOf(const std::string& text) {
  Result<AuthorizedKeyLine> line = ParseAuthorizedKey(text);
  EXPECT_TRUE(line.ok()) << text << ": " << line.error().message();
  return line.ok() ? line->key : PublicKey();
}

// Gives one string for both outcomes, so each expectation can compare an error message and "ok"
// alike.
std::string Msg(const Error& err) { return err ? err.message() : "ok"; }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes just past the inserted text, so a replacement that contains from, as "\r\n"
  // contains "\n", is not replaced again and the loop ends.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The armor of a blob, written independently of Sign.
std::string Armor(const Bytes& blob) {
  std::string b64 = Base64Encode(blob);
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  // Splits the base64 into lines of at most 70 characters, each ending in a line feed. A
  // 280-character body gives four full lines and no short one.
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

// The fields of a blob, each replaceable, signed with a real key: the base
// for every malformed signature below.
struct Crafted {
  std::string magic = "SSHSIG";
  // Big-endian 32-bit version 1; the version rows of kBlobCases change it.
  Bytes version = {0, 0, 0, 1};
  Bytes public_key;
  std::string ns = "kiv-ssh";
  // Empty in a valid blob; any content gets "reserved field not empty".
  std::string reserved;
  std::string hash = "sha512";
  std::string format = "ssh-ed25519";
  Bytes sig;              // filled by Sign() unless set
  Bytes after_sig;        // inside the signature string, after the blob
  Bytes after_blob;       // after the signature string

  // Signs only what the signature covers: the magic bytes without a length, then namespace,
  // reserved, hash name and the SHA-512 of the message as wire strings. The version and public key
  // are not covered. The current fields are used, so a field changed before this call is signed,
  // and one changed after it leaves the signature over the old value.
  void Sign(std::span<const std::uint8_t> private_key, std::string_view message) {
    Bytes data(magic.begin(), magic.end());
    AppendString(data, ns);
    AppendString(data, reserved);
    AppendString(data, hash);
    AppendString(data, Sha512(message));
    Result<Bytes> s = crypto::Ed25519Sign(private_key, data);
    ASSERT_TRUE(s.ok());
    sig = *s;
  }

  // Lays out magic, version, then public key, namespace, reserved and hash as wire strings. The
  // signature value follows as one string, which itself holds the format name and the raw
  // signature as strings, plus after_sig. after_blob lies outside every string.
  Bytes Blob() const {
    Bytes out(magic.begin(), magic.end());
    out.insert(out.end(), version.begin(), version.end());
    AppendString(out, public_key);
    AppendString(out, ns);
    AppendString(out, reserved);
    AppendString(out, hash);
    Bytes value;
    AppendString(value, format);
    AppendString(value, sig);
    value.insert(value.end(), after_sig.begin(), after_sig.end());
    AppendString(out, value);
    out.insert(out.end(), after_blob.begin(), after_blob.end());
    return out;
  }
};

class SshsigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<SecretBytes> k = crypto::Ed25519GenerateKey();
    ASSERT_TRUE(k.ok());
    key_ = std::move(*k);
    // The 64-byte private key holds the public key in its last 32 bytes, and pub_ is built from
    // them.
    Result<PublicKey> pub = NewEd25519PublicKey(key_.span().subspan(32));
    ASSERT_TRUE(pub.ok());
    pub_ = *pub;
  }

  // A blob that Verify accepts for message under kiv-ssh with pub_; each blob case changes one
  // field of it.
  Crafted Valid(std::string_view message) {
    Crafted c;
    c.public_key = pub_.wire();
    c.Sign(key_.span(), message);
    return c;
  }

  // Holds the key files and allowed-signers file that the ssh-keygen helpers use.
  TempDir dir_;
  SecretBytes key_;
  PublicKey pub_;
};

const std::string kMessage = R"({"v":1,"target":"web1","principal":"agent-ci"})";

TEST_F(SshsigTest, OpenSshSignatureVerifies) {
  testing::SshKey k = testing::MakeEd25519Key(dir_, "agent");
  PublicKey pub = KeyOf(k.public_key);
  std::string sig = testing::SshSign(dir_, k, "kiv-ssh", kMessage);
  ASSERT_FALSE(sig.empty());

  EXPECT_EQ(Msg(Verify(pub, "kiv-ssh", kMessage, sig)), "ok");
  // CRLF line ends in the armor are accepted too.
  EXPECT_EQ(Msg(Verify(pub, "kiv-ssh", kMessage, ReplaceAll(sig, "\n", "\r\n"))), "ok");
  EXPECT_EQ(Msg(Verify(pub, "kiv-release", kMessage, sig)), "sshsig: wrong namespace");
  EXPECT_EQ(Msg(Verify(pub, "kiv-ssh", kMessage + " ", sig)), "sshsig: signature does not verify");
  // pub_ is the fixture's own key, not the one ssh-keygen signed with. The key inside the blob is
  // compared with the expected one and found different.
  EXPECT_EQ(Msg(Verify(pub_, "kiv-ssh", kMessage, sig)), "sshsig: signed by another key");

  // Bytes of every value, the empty message and a large one.
  for (std::string message : {std::string(), std::string(1, '\0'), std::string(100000, 'x')}) {
    // Each message is signed on its own, so every signature covers exactly its message.
    std::string s = testing::SshSign(dir_, k, "kiv-ssh", message);
    EXPECT_EQ(Msg(Verify(pub, "kiv-ssh", message, s)), "ok") << message.size();
  }
}

TEST_F(SshsigTest, SignatureVerifiesWithOpenSsh) {
  // One principal, agent@laptop, mapped to pub_, in the allowed-signers format ssh-keygen reads.
  const std::string signers = dir_.Write(
      "allowed_signers", "agent@laptop " + AuthorizedKeyText(pub_) + "\n", 0644);
  // 40 characters of namespace make a blob of 210 bytes: 280 base64
  // characters, four full lines.
  const std::string long_ns(40, 'n');
  for (const std::string& ns : {std::string("kiv-ssh"), long_ns}) {
    for (const std::string& message : {kMessage, std::string(), std::string(5000, '\x80')}) {
      // Each namespace and message pair is checked by ssh-keygen and then by Verify.
      Result<std::string> sig = Sign(key_.span(), ns, message);
      ASSERT_TRUE(sig.ok()) << sig.error().message();
      testing::SshVerifyResult r =
          testing::SshVerify(dir_, signers, "agent@laptop", ns, *sig, message);
      EXPECT_TRUE(r.ok) << r.output;
      // ssh-keygen names the key by the same fingerprint we compute.
      EXPECT_NE(r.output.find(Fingerprint(pub_)), std::string::npos) << r.output;
      EXPECT_EQ(Msg(Verify(pub_, ns, message, *sig)), "ok");
    }
  }
  // The harness does see a bad signature.
  Result<std::string> sig = Sign(key_.span(), "kiv-ssh", kMessage);
  ASSERT_TRUE(sig.ok());
  // A wrong namespace and a wrong message must both fail here, which shows the checks above are
  // not passing by default.
  EXPECT_FALSE(testing::SshVerify(dir_, signers, "agent@laptop", "kiv-tls", *sig, kMessage).ok);
  EXPECT_FALSE(testing::SshVerify(dir_, signers, "agent@laptop", "kiv-ssh", *sig, "other").ok);
}

TEST_F(SshsigTest, ArmorLayout) {
  // From the 210-byte blob at 40 characters, the blob is 170 bytes plus the namespace length. 38
  // gives 208 bytes: still 280 characters, the last two padding. 41 gives 211 bytes: 284
  // characters, a fifth line of 4. 7 gives 177 bytes: 236 characters, three full lines and one of
  // 26.
  for (std::size_t ns_len : {std::size_t{7}, std::size_t{38}, std::size_t{40}, std::size_t{41}}) {
    Result<std::string> sig = Sign(key_.span(), std::string(ns_len, 'a'), kMessage);
    ASSERT_TRUE(sig.ok());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on line feeds only. start reaches the text's size only if the last line had its line
    // feed.
    for (std::size_t nl; (nl = sig->find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(sig->substr(start, nl - start));
    EXPECT_EQ(start, sig->size()) << "every line ends with a line feed";
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN SSH SIGNATURE-----");
    EXPECT_EQ(lines.back(), "-----END SSH SIGNATURE-----");
    std::string b64;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_FALSE(lines[i].empty());
      // Every body line but the last must be exactly 70 characters; the last may be shorter but
      // not empty.
      if (i + 2 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 70u);
      }
      EXPECT_LE(lines[i].size(), 70u);
      b64 += lines[i];
    }
    Result<Bytes> blob = Base64Decode(b64);
    ASSERT_TRUE(blob.ok());
    Crafted expect = Valid(kMessage);  // Ed25519 signatures are deterministic
    // Valid signed under kiv-ssh, so the blob is signed again after the namespace changes.
    expect.ns = std::string(ns_len, 'a');
    expect.Sign(key_.span(), kMessage);
    EXPECT_EQ(*blob, expect.Blob()) << "ns length " << ns_len;
  }
}

TEST_F(SshsigTest, SignRefusesBadKeys) {
  const std::string msg = "bad key or empty namespace";
  // Every refusal shares one message: the test shows only that no signature was returned, not
  // which check caught it.
  EXPECT_EQ(Msg(Sign(key_.span(), "", kMessage).error()), "sshsig: " + msg);
  EXPECT_EQ(Msg(Sign(key_.span().first(32), "kiv-ssh", kMessage).error()), "sshsig: " + msg);
  EXPECT_EQ(Msg(Sign(Bytes(65), "kiv-ssh", kMessage).error()), "sshsig: " + msg);
  // A second half that is not the seed's public key.
  SecretBytes wrong = SecretBytes::CopyOf(key_.span());
  wrong.data()[63] ^= 1;
  EXPECT_EQ(Msg(Sign(wrong.span(), "kiv-ssh", kMessage).error()), "sshsig: " + msg);
}

TEST_F(SshsigTest, OnlyEd25519KeysAreAccepted) {
  testing::SshKey ecdsa = testing::MakeSshKey(dir_, "ecdsa", "ecdsa");
  PublicKey ecdsa_pub = KeyOf(ecdsa.public_key);
  std::string sig = testing::SshSign(dir_, ecdsa, "kiv-ssh", kMessage);
  ASSERT_FALSE(sig.empty());

  // An sk-ssh-ed25519 key (a security key's Ed25519 key) is another type.
  Bytes sk_wire;
  // A security-key wire key that carries pub_'s own 32 bytes and an application string. It parses,
  // yet Verify must still refuse it by type.
  AppendString(sk_wire, "sk-ssh-ed25519@openssh.com");
  AppendString(sk_wire, pub_.ed25519());
  AppendString(sk_wire, "ssh:");
  Result<PublicKey> sk = ParsePublicKey(sk_wire);
  ASSERT_TRUE(sk.ok()) << sk.error().message();

  // The gate looks at the expected key only, before the signature: even an
  // empty namespace or garbage is not looked at.
  for (const PublicKey& key : {ecdsa_pub, *sk, PublicKey()}) {
    EXPECT_EQ(Msg(Verify(key, "kiv-ssh", kMessage, sig)), "sshsig: only ed25519 keys are accepted");
    EXPECT_EQ(Msg(Verify(key, "", kMessage, "garbage")), "sshsig: only ed25519 keys are accepted");
  }
  // The ECDSA signature against an Ed25519 key is another key's.
  EXPECT_EQ(Msg(Verify(pub_, "kiv-ssh", kMessage, sig)), "sshsig: signed by another key");
}

TEST_F(SshsigTest, SizeLimit) {
  Result<std::string> sig = Sign(key_.span(), "kiv-ssh", kMessage);
  ASSERT_TRUE(sig.ok());
  // Pads with line feeds, which Verify skips as surrounding space, up to exactly kMaxArmoredSize.
  // The assertion pins that limit at 4096 bytes.
  std::string at_limit = *sig + std::string(kMaxArmoredSize - sig->size(), '\n');
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_EQ(Msg(Verify(pub_, "kiv-ssh", kMessage, at_limit)), "ok");
  EXPECT_EQ(Msg(Verify(pub_, "kiv-ssh", kMessage, at_limit + "\n")), "sshsig: signature too large");
  // The size is checked before the namespace is compared.
  EXPECT_EQ(Msg(Verify(pub_, "kiv-tls", kMessage, at_limit + "\n")), "sshsig: signature too large");
}

// Texts derived from a valid armored signature.
struct ArmorCase {
  const char* name;
  // Builds the text to verify from a good armored signature.
  std::string (*make)(const std::string& good);
  const char* want;
};

// Returns count lines from index first, each with its line feed. Asking past the end just stops,
// so Lines(g, 1, 100) drops only the BEGIN line.
std::string Lines(const std::string& good, std::size_t first, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = good.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(good.substr(start, nl - start));
  std::string out;
  for (std::size_t i = first; i < first + count && i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// Verify tolerates CRLF, a missing final line feed, blank lines and whitespace around armor lines.
// It refuses a space after the BEGIN marker, blanks or tabs inside a body line, a lone carriage
// return, a non-base64 character and a body without its padding. The edits anchored on
// "-----\nU1NI" touch the first body line, the only line that follows a marker ending in dashes.
const ArmorCase kArmorCases[] = {
    {"good", [](const std::string& g) { return g; }, "ok"},
    {"crlf", [](const std::string& g) { return ReplaceAll(g, "\n", "\r\n"); }, "ok"},
    {"no_final_newline", [](const std::string& g) { return g.substr(0, g.size() - 1); }, "ok"},
    {"surrounding_space", [](const std::string& g) { return " \n\t\r\n" + g + "\n\n  "; }, "ok"},
    {"empty_lines_inside",
     [](const std::string& g) { return ReplaceAll(g, "-----\n", "-----\n\n\r\n"); }, "ok"},
    {"lone_cr_in_base64",
     [](const std::string& g) { return ReplaceAll(g, "-----\nU1NI", "-----\nU1\rNI"); },
     "sshsig: bad base64"},
    {"empty", [](const std::string&) { return std::string(); }, "sshsig: not an armored SSH signature"},
    {"begin_end_only",
     [](const std::string&) {
       return std::string("-----BEGIN SSH SIGNATURE-----\n-----END SSH SIGNATURE-----\n");
     },
     "sshsig: not an armored SSH signature"},
    {"no_begin", [](const std::string& g) { return Lines(g, 1, 100); },
     "sshsig: not an armored SSH signature"},
    {"no_end",
     [](const std::string& g) { return ReplaceAll(g, "-----END SSH SIGNATURE-----\n", ""); },
     "sshsig: not an armored SSH signature"},
    {"other_label",
     [](const std::string& g) { return ReplaceAll(g, "BEGIN SSH SIGNATURE", "BEGIN SSH SIG"); },
     "sshsig: not an armored SSH signature"},
    {"blank_after_begin",
     [](const std::string& g) { return ReplaceAll(g, "SIGNATURE-----\nU", "SIGNATURE----- \nU"); },
     "sshsig: not an armored SSH signature"},
    {"trailing_blank_in_line",
     [](const std::string& g) { return ReplaceAll(g, "-----\nU1NI", "-----\nU1NI "); },
     "sshsig: bad armor line"},
    {"tab_in_line", [](const std::string& g) { return ReplaceAll(g, "-----\nU1NI", "-----\nU1\tNI"); },
     "sshsig: bad armor line"},
    {"bad_character", [](const std::string& g) { return ReplaceAll(g, "-----\nU1NI", "-----\nU1N*"); },
     "sshsig: bad base64"},
    {"missing_padding",
     [](const std::string& g) { return ReplaceAll(g, "=\n-----END", "\n-----END"); },
     "sshsig: bad base64"},
};

class ArmorTest : public SshsigTest, public ::testing::WithParamInterface<ArmorCase> {};

TEST_P(ArmorTest, Case) {
  // A namespace whose blob needs base64 padding, for the padding case.
  std::string ns = "kiv-ssh";
  Result<std::string> good = Sign(key_.span(), ns, kMessage);
  ASSERT_TRUE(good.ok());
  // Adds "x" to the namespace until the armor ends in "=" just before the END line, so
  // missing_padding has a character to remove. Each x grows the blob by one byte, and one x is
  // enough once the length is no longer a multiple of three.
  for (std::string extra; good->find("=\n-----END") == std::string::npos; extra += "x") {
    ns = "kiv-ssh" + extra;
    good = Sign(key_.span(), ns, kMessage);
    ASSERT_TRUE(good.ok());
  }
  // The namespace that was signed is the one expected.
  EXPECT_EQ(Msg(Verify(pub_, ns, kMessage, GetParam().make(*good))), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Armor, ArmorTest, ::testing::ValuesIn(kArmorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Blobs with one fault each, all signed by the test's key over kMessage.
struct BlobCase {
  const char* name;
  // Spoils one field of a valid Crafted after it was signed.
  void (*change)(Crafted& c);
  const char* want;
};

// Every change here comes after signing. A row that gets an error other than "does not verify"
// therefore shows that check runs before the signature is verified. other_key_and_namespace shows
// the embedded key is compared before the namespace.
const BlobCase kBlobCases[] = {
    {"good", [](Crafted&) {}, "ok"},
    {"magic", [](Crafted& c) { c.magic = "SSHSIH"; },
     "sshsig: not an SSH signature, or another version"},
    {"version_2", [](Crafted& c) { c.version = {0, 0, 0, 2}; },
     "sshsig: not an SSH signature, or another version"},
    {"version_0", [](Crafted& c) { c.version = {0, 0, 0, 0}; },
     "sshsig: not an SSH signature, or another version"},
    {"byte_after_signature", [](Crafted& c) { c.after_blob = {0}; },
     "sshsig: malformed signature"},
    {"string_after_signature", [](Crafted& c) { c.after_blob = {0, 0, 0, 0}; },
     "sshsig: malformed signature"},
    {"other_key",
     [](Crafted& c) { c.public_key[c.public_key.size() - 1] ^= 1; },
     "sshsig: signed by another key"},
    {"other_key_and_namespace",
     [](Crafted& c) {
       c.public_key[c.public_key.size() - 1] ^= 1;
       c.ns = "kiv-tls";
     },
     "sshsig: signed by another key"},
    {"other_namespace", [](Crafted& c) { c.ns = "kiv-tls"; }, "sshsig: wrong namespace"},
    {"namespace_prefix", [](Crafted& c) { c.ns = "kiv-ss"; }, "sshsig: wrong namespace"},
    {"reserved", [](Crafted& c) { c.reserved = "x"; }, "sshsig: reserved field not empty"},
    {"sha256", [](Crafted& c) { c.hash = "sha256"; }, "sshsig: hash algorithm must be sha512"},
    {"SHA512", [](Crafted& c) { c.hash = "SHA512"; }, "sshsig: hash algorithm must be sha512"},
    {"format_rsa", [](Crafted& c) { c.format = "rsa-sha2-512"; },
     "sshsig: malformed signature value"},
    {"byte_after_value", [](Crafted& c) { c.after_sig = {0}; }, "sshsig: malformed signature value"},
    {"short_signature", [](Crafted& c) { c.sig.pop_back(); }, "sshsig: signature does not verify"},
    {"flipped_bit", [](Crafted& c) { c.sig[10] ^= 4; }, "sshsig: signature does not verify"},
};

class BlobTest : public SshsigTest, public ::testing::WithParamInterface<BlobCase> {};

TEST_P(BlobTest, Case) {
  Crafted c = Valid(kMessage);
  GetParam().change(c);
  // The blob goes through Armor, written apart from Sign, so blob faults are tested apart from
  // armor faults.
  EXPECT_EQ(Msg(Verify(pub_, "kiv-ssh", kMessage, Armor(c.Blob()))), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Blob, BlobTest, ::testing::ValuesIn(kBlobCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshsigTest, SignatureOverOtherNamespaceDoesNotVerify) {
  // Signed data for kiv-tls, blob claiming kiv-ssh.
  Crafted c = Valid(kMessage);
  c.ns = "kiv-tls";
  // The signed data says kiv-tls while the blob field says kiv-ssh. The namespace check passes on
  // the field, and only the signature, which covers the namespace, catches the mismatch.
  c.Sign(key_.span(), kMessage);
  c.ns = "kiv-ssh";
  EXPECT_EQ(Msg(Verify(pub_, "kiv-ssh", kMessage, Armor(c.Blob()))),
            "sshsig: signature does not verify");
}

TEST(ParseBlob, ShortAndTruncatedBlobs) {
  struct Case {
    Bytes blob;
    const char* want;
  };
  // Magic plus version 1, the shortest prefix past the version check. With nothing after it the
  // first string is missing.
  const Bytes head = {'S', 'S', 'H', 'S', 'I', 'G', 0, 0, 0, 1};
  std::vector<Case> cases = {
      {{}, "sshsig: not an SSH signature, or another version"},
      {{'S', 'S', 'H', 'S', 'I'}, "sshsig: not an SSH signature, or another version"},
      {{'S', 'S', 'H', 'S', 'I', 'G'}, "sshsig: not an SSH signature, or another version"},
      {{'S', 'S', 'H', 'S', 'I', 'G', 0, 0, 0}, "sshsig: not an SSH signature, or another version"},
      {head, "sshsig: malformed signature"},
  };
  // Five strings, the last claiming more bytes than there are.
  Bytes truncated = head;
  // Four one-byte strings, then a length of 100 with one byte behind it, so the fifth string runs
  // out.
  for (int i = 0; i < 4; ++i) AppendString(truncated, "x");
  AppendUint32(truncated, 100);
  truncated.push_back(1);
  cases.push_back({truncated, "sshsig: malformed signature"});
  // A huge length early on.
  Bytes huge = head;
  // A first length of 0xFFFFFFFF with no bytes behind it must be refused as malformed.
  AppendUint32(huge, 0xFFFFFFFF);
  cases.push_back({huge, "sshsig: malformed signature"});
  // Five empty strings make a well-formed blob.
  Bytes empty_strings = head;
  // ParseBlob checks only the layout, so five empty strings make a blob it accepts.
  for (int i = 0; i < 5; ++i) AppendString(empty_strings, "");
  cases.push_back({empty_strings, "ok"});

  for (const Case& c : cases) {
    Result<Blob> b = ParseBlob(c.blob);
    EXPECT_EQ(b.ok() ? "ok" : b.error().message(), c.want) << HexEncode(c.blob);
  }
}

TEST_F(SshsigTest, EmptyNamespaceIsRefusedFirst) {
  // The 5000-byte text is neither armor nor within the 4096-byte limit. An empty namespace is
  // still the answer, so that check comes before the size check and parsing.
  EXPECT_EQ(Msg(Verify(pub_, "", kMessage, std::string(5000, 'x'))), "sshsig: empty namespace");
}

}  // namespace
}  // namespace kiv::sshsig
