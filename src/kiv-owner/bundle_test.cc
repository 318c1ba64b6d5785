// Split bundles as the console makes them: fixed bytes for fixed
// randomness, read back by the host's own parser, opened with the kept
// halves, and the admin signature checked by the real ssh-keygen.
#include "kiv-owner/bundle.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "split/bundle.h"
#include "support/program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::owner {
namespace {

// Counting bytes: 0, 1, 2, ... across calls.
RandomFunc Counting() {
  // The counter is shared so it survives copies of the std::function. Because MakeBundle draws in
  // a fixed order, API_TOKEN gets bytes 0..31, 32..63 and 64..75, and DB starts at 76. The uint8_t
  // wraps after 255.
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::size_t n) -> Result<SecretBytes> {
    SecretBytes b(n);
    for (std::size_t i = 0; i < n; ++i) b.data()[i] = (*next)++;
    return b;
  };
}

SecretBytes AdminKey() {
  // A fixed seed gives a fixed key, and because Ed25519 signing is deterministic, the expected
  // signature below can be written out in full.
  Bytes seed(32, 0x07);
  Result<SecretBytes> k = crypto::Ed25519KeyFromSeed(seed);
  EXPECT_TRUE(k.ok());
  return std::move(*k);
}

std::vector<SecretValue> Values(std::initializer_list<std::pair<const char*, const char*>> vs) {
  std::vector<SecretValue> out;
  for (const auto& [n, v] : vs) out.push_back(SecretValue{n, SecretBytes::CopyOf(std::string_view(v))});
  return out;
}

Time At(const char* t) {
  Result<Time> r = ParseRFC3339(t);
  EXPECT_TRUE(r.ok());
  return *r;
}

// The expected "a" and "nonce" fields are the counting bytes in base64: API_TOKEN's nonce starts
// at 64 ("QEFC") and DB's host half at 76 ("TE1O").
TEST(MakeBundle, FixedBytesTheHostReadsAndTheHalvesOpen) {
  const SecretBytes admin = AdminKey();
  Result<MadeBundle> made = MakeBundle("alpha", Values({{"DB", "hunter2"}, {"API_TOKEN", "t0k3n"}}), {"API_TOKEN"},
                                       nullptr, At("2026-11-06T16:30:27.5+01:00"), admin.span(), Counting());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->json, R"({
  "v": 2,
  "host": "alpha",
  "lastmodified": "2026-11-06T15:30:27.5Z",
  "credentials": {
    "API_TOKEN": [
      {
        "version": 1,
        "a": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
        "nonce": "QEFCQ0RFRkdISUpL",
        "ct": "H32os8uzpbyXaSWR5j+zOqesqSnR"
      }
    ],
    "DB": [
      {
        "version": 1,
        "a": "TE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpams=",
        "nonce": "jI2Oj5CRkpOUlZaX",
        "ct": "lt978jxoQ1BBqL8CsZCd609TmycfC4g="
      }
    ]
  },
  "hidden": [
    "API_TOKEN"
  ]
}
)");
  // The signature is fixed only because the key and the signed JSON bytes are both fixed.
  EXPECT_EQ(made->sig,
            "-----BEGIN SSH SIGNATURE-----\n"
            "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAg6kpsY+KcUgq+9VB7Ey7F+ZVHdq\n"
            "6+vnuSQh7qaRRG0iwAAAAJa2l2LXNwbGl0AAAAAAAAAAZzaGE1MTIAAABTAAAAC3NzaC1l\n"
            "ZDI1NTE5AAAAQNTarNDUPH9UduW81HzTks5gWDlQvlTvnvHCVY+u2BJNYGqMzZ+uYTMHPa\n"
            "4iOGUHoCq4e4kXr73F8PGkGtTuRQI=\n"
            "-----END SSH SIGNATURE-----\n");

  // The host's parser takes it; the kept halves open each value.
  Result<split::Bundle> b = split::ParseBundle(made->json, "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b->IsHidden("API_TOKEN"));
  // The halves are paired with the refs by name and version, the same way the host would pair them
  // with released halves.
  Result<std::vector<split::CredRef>> refs = b->Refs({"DB", "API_TOKEN"});
  ASSERT_TRUE(refs.ok());
  std::vector<split::Half> halves;
  for (const split::CredRef& r : *refs)
    halves.push_back(split::Half{r.name, r.version, SecretBytes::CopyOf(made->halves.credentials.at(r.name).half.span())});
  Result<split::Plaintexts> values = b->Decrypt("alpha", *refs, halves);
  ASSERT_TRUE(values.ok()) << values.error();
  EXPECT_EQ(values->at("DB").view(), "hunter2");
  EXPECT_EQ(values->at("API_TOKEN").view(), "t0k3n");
  EXPECT_EQ(made->halves.hidden, std::vector<std::string>{"API_TOKEN"});
  // The values are nowhere in what is kept.
  EXPECT_EQ(json::EncodeCompact(made->halves).find("hunter2"), std::string::npos);
  EXPECT_EQ(made->json.find("hunter2"), std::string::npos);
}

TEST(MakeBundle, TheAdminSignatureIsOneSshKeygenAccepts) {
  kiv::testing::TempDir tmp;
  const SecretBytes admin = AdminKey();
  Result<MadeBundle> made = MakeBundle("alpha", Values({{"DB", "x"}}), {}, nullptr, Now(), admin.span(), Counting());
  ASSERT_TRUE(made.ok()) << made.error();
  Result<std::string> line = AdminSignerLine(admin.span());
  ASSERT_TRUE(line.ok());
  const std::string signers = tmp.Write("admin_signers", *line + "\n");
  const std::string sig = tmp.Write("split.json.sig", made->sig);
  auto verify = [&](const std::string& ns, const std::string& data) {
    // This needs the real ssh-keygen. -I admin matches the principal that AdminSignerLine writes,
    // and -n selects the namespace being checked.
    return kiv::testing::RunProgram(kiv::testing::kSshKeygen,
                                    {"-Y", "verify", "-f", signers, "-I", "admin", "-n", ns, "-s", sig},
                                    kiv::testing::WithInput(data))
        .code;
  };
  EXPECT_EQ(verify("kiv-split", made->json), 0);
  // Not under another namespace, nor over other bytes.
  EXPECT_NE(verify("kiv-policy", made->json), 0);
  // A single appended space changes the signed bytes.
  EXPECT_NE(verify("kiv-split", made->json + " "), 0);
}

TEST(MakeBundle, VersionsMoveOnFromTheLastBundle) {
  const SecretBytes admin = AdminKey();
  Halves previous;
  previous.host = "alpha";
  // DB at version 4 should move to 5, and GONE, which is absent from the new values, should vanish
  // from the new halves.
  previous.credentials["DB"] = HalfEntry{4, SecretBytes(32)};
  previous.credentials["GONE"] = HalfEntry{9, SecretBytes(32)};
  Result<MadeBundle> made =
      MakeBundle("alpha", Values({{"DB", "a"}, {"NEW", "b"}}), {}, &previous, Now(), admin.span(), Counting());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->halves.credentials.at("DB").version, 5u);
  EXPECT_EQ(made->halves.credentials.at("NEW").version, 1u);
  EXPECT_EQ(made->halves.credentials.count("GONE"), 0u);
  Result<split::Bundle> b = split::ParseBundle(made->json, "alpha");
  ASSERT_TRUE(b.ok());
  // The new version is also written into the bundle the host reads, not only into the kept halves.
  EXPECT_EQ(b->Credentials.at("DB")[0].version, 5u);
}

TEST(MakeBundle, Refusals) {
  const SecretBytes admin = AdminKey();
  // One byte over kMaxValue.
  const std::string big(65537, 'x');
  struct Case {
    std::string host;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> hidden;
    std::string want;
  } cases[] = {
      {"Alpha", {{"DB", "x"}}, {}, "\"Alpha\" is not a host name"},
      {"alpha", {}, {}, "no secret values given"},
      {"alpha", {{"1DB", "x"}}, {},
       "\"1DB\" is not a usable secret name (letters, digits and _, not starting with a digit, at most 128)"},
      {"alpha", {{"DB", "x"}, {"DB", "y"}}, {}, "DB is given twice"},
      {"alpha", {{"DB", ""}}, {}, "DB is empty"},
      {"alpha", {{"DB", big}}, {}, "DB is larger than 64 KiB"},
      {"alpha", {{"DB", "x"}}, {"API"}, "hidden name \"API\" is not among the values"},
  };
  for (const Case& c : cases) {
    std::vector<SecretValue> values;
    for (const auto& [n, v] : c.values) values.push_back(SecretValue{n, SecretBytes::CopyOf(std::string_view(v))});
    // Each case is refused before any randomness is used, so a fresh Counting source per case
    // changes nothing.
    Result<MadeBundle> made = MakeBundle(c.host, values, c.hidden, nullptr, Now(), admin.span(), Counting());
    // An unexpected success shows up as "ok" against the wanted message.
    EXPECT_EQ(made.ok() ? "ok" : made.error().message(), c.want);
  }
}

TEST(ParseValueLines, NamesAndValues) {
  Result<std::vector<SecretValue>> v =
      ParseValueLines("# the database\nDB=pa=ss word \r\n\n  API_TOKEN = t0k\n");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].name, "DB");
  EXPECT_EQ((*v)[0].value.view(), "pa=ss word ");
  EXPECT_EQ((*v)[1].name, "API_TOKEN");
  EXPECT_EQ((*v)[1].value.view(), " t0k");
  EXPECT_EQ(ParseValueLines("DB=x\nnovalue\n").error().message(), "line 2: want NAME=value");
  // An empty name is refused even though a value follows.
  EXPECT_EQ(ParseValueLines("=x\n").error().message(), "line 1: want NAME=value");
  EXPECT_TRUE(ParseValueLines("").ok());
}

}  // namespace
}  // namespace kiv::owner
