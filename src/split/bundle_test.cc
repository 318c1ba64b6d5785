/*
 * Tests bundle parsing, half matching, opening, sealing and the wiping of secrets. The fixture
 * seals real copies from fixed halves and writes version 2 files through File2, so each refusal is
 * a single change to a file that parses. Version 1 files and broken layouts are written as JSON
 * text by hand. Decrypt cases pair references with halves built by Halves. Wipes hooks SecretBytes
 * to record the size of each wiped buffer and to flag any nonzero byte the hook sees.
 */
#include "split/bundle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/secret.h"

namespace kiv::split {
namespace {

// Byte i is b + i, wrapping mod 256. For example, Filled(1) is 1 to 32, and distinct starts such
// as 1, 40, 100 and 200 give distinct 32-byte halves.
SecretBytes Filled(std::uint8_t b, std::size_t n = 32) {
  SecretBytes s(n);
  for (std::size_t i = 0; i < n; ++i) s.data()[i] = static_cast<std::uint8_t>(b + i);
  return s;
}

// A failed seal is reported through EXPECT_TRUE, but an empty Credential is still returned so the
// fixture can finish building.
Credential Copy(const SecretBytes& a, const SecretBytes& half, std::string_view host,
                std::string_view name, std::uint32_t version, std::string_view value) {
  Result<Credential> c = Seal(a.span(), half.span(), host, name, version, AsBytes(value));
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? std::move(*c) : Credential{};
}

// Builds the copy field by field with a fresh SecretBytes for a. Tests clone db whenever a file
// needs it, so db itself stays unchanged across cases.
Credential Clone(const Credential& c) {
  Credential d;
  d.version = c.version;
  d.a = SecretBytes::CopyOf(c.a.span());
  d.nonce = c.nonce;
  d.ct = c.ct;
  return d;
}

// The version 2 file layout, written by the tests.
struct File2 {
  std::int64_t v = 2;
  std::string host = "alpha";
  // Kept as text so a case can clear it. kOmitEmpty then drops the member entirely.
  std::string lastmodified = "2026-11-06T15:30:27Z";
  std::map<std::string, std::vector<Credential>> credentials;
  std::vector<std::string> hidden;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &File2::v),
        Field("host", &File2::host),
        Field("lastmodified", &File2::lastmodified, kOmitEmpty),
        Field("credentials", &File2::credentials),
        Field("hidden", &File2::hidden, kOmitEmpty),
    };
  }
};

// Compact JSON, the form passed to ParseBundle throughout these tests.
std::string Text(const File2& f) { return json::EncodeCompact(f); }

// One credential as JSON, for hand-made files.
std::string CredJSON(const Credential& c) { return json::EncodeCompact(c); }

class BundleTest : public ::testing::Test {
 protected:
  // a1 and a2 act as host halves, half as the released half, and other as a wrong released half.
  SecretBytes a1 = Filled(1), a2 = Filled(40), half = Filled(100), other = Filled(200);
  // A version 3 copy of "s3cret" sealed for host alpha under a1 and half. It is reused by most
  // tests.
  Credential db = Copy(a1, half, "alpha", "DB_PASS", 3, "s3cret");

  // Parses cleanly: DB_PASS at version 3, and API_KEY at version 1 marked hidden.
  File2 Good() {
    File2 f;
    f.credentials["DB_PASS"].push_back(Clone(db));
    f.credentials["API_KEY"].push_back(Copy(a1, half, "alpha", "API_KEY", 1, "k"));
    f.hidden = {"API_KEY"};
    return f;
  }
};

TEST_F(BundleTest, ParsesVersion2) {
  Result<Bundle> b = ParseBundle(Text(Good()), "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->V, 2);
  EXPECT_EQ(b->Host, "alpha");
  EXPECT_EQ(FormatRFC3339(b->LastModified), "2026-11-06T15:30:27Z");
  EXPECT_TRUE(b->Has("DB_PASS"));
  EXPECT_FALSE(b->Has("NOPE"));
  EXPECT_TRUE(b->IsHidden("API_KEY"));
  EXPECT_FALSE(b->IsHidden("DB_PASS"));
  // The references come back in the order asked for, not in the map's name order.
  Result<std::vector<CredRef>> refs = b->Refs({"DB_PASS", "API_KEY"});
  ASSERT_TRUE(refs.ok()) << refs.error();
  EXPECT_EQ(*refs, (std::vector<CredRef>{{"DB_PASS", 3}, {"API_KEY", 1}}));
  // The missing name is reported even though an earlier name was found.
  EXPECT_EQ(b->Refs({"API_KEY", "NOPE"}).error().message(), "no split credential named NOPE");
}

TEST_F(BundleTest, ParsesVersion1AsOneCopy) {
  // The timestamp carries a fraction and a UTC offset, and the copy is given as a single object
  // rather than an array.
  std::string text = R"({"v":1,"host":"alpha","lastmodified":"2026-11-06T15:30:27.5+01:00",)"
                     R"("credentials":{"DB_PASS":)" + CredJSON(db) + "}}";
  Result<Bundle> b = ParseBundle(text, "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->V, 1);
  ASSERT_EQ(b->Credentials.at("DB_PASS").size(), 1u);
  EXPECT_TRUE(b->Hidden.empty());
  // The version 1 copy opens through the same Decrypt path as a version 2 copy.
  Result<Plaintexts> values = b->Decrypt("alpha", {{"DB_PASS", 3}}, [&] {
    std::vector<Half> h(1);
    h[0] = Half{"DB_PASS", 3, SecretBytes::CopyOf(half.span())};
    return h;
  }());
  ASSERT_TRUE(values.ok()) << values.error();
  EXPECT_EQ(values->at("DB_PASS").view(), "s3cret");
}

TEST_F(BundleTest, Refusals) {
  std::string cred = CredJSON(db);
  // Applies one change to Good() and encodes the result, so every other part of the file stays
  // valid.
  auto with = [&](auto change) {
    File2 f = Good();
    change(f);
    return Text(f);
  };
  // Each clone below puts one field just outside ParseBundle's bounds: a 31-byte half, an 11-byte
  // nonce, and ciphertexts of 15 and 65553 bytes.
  Credential shortA = Clone(db);
  shortA.a.Resize(31);
  Credential shortNonce = Clone(db);
  shortNonce.nonce.resize(11);
  Credential shortCt = Clone(db);
  shortCt.ct.resize(15);
  Credential longCt = Clone(db);
  longCt.ct.resize(65553);
  // Version 4, so placing it beside db's version 3 makes the versions differ.
  Credential newer = Copy(a2, half, "alpha", "DB_PASS", 4, "x");

  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"too large", std::string(kMaxBundleSize + 1, ' '), "split bundle too large"},
      {"not an object", "[]", "split bundle is malformed"},
      {"not JSON", "{", "split bundle is malformed"},
      {"v a text", R"({"v":"2"})", "split bundle is malformed"},
      {"v null", R"({"v":null})", "split bundle is malformed"},
      {"no v", R"({"host":"alpha"})", "split bundle version 0 is not supported"},
      {"version 3", R"({"v":3,"host":"alpha"})", "split bundle version 3 is not supported"},
      {"unknown member", with([](File2& f) { f.v = 2; }).insert(1, R"("x":1,)"),
       "split bundle is malformed"},
      {"trailing data", Text(Good()) + "{}", "split bundle is malformed"},
      {"version 1 layout in 2", R"({"v":2,"host":"alpha","credentials":{"A":)" + cred + "}}",
       "split bundle is malformed"},
      {"hidden in version 1", R"({"v":1,"host":"alpha","hidden":[],"credentials":{}})",
       "split bundle is malformed"},
      {"other host", with([](File2& f) { f.host = "beta"; }),
       R"(split bundle is for host "beta", not "alpha")"},
      {"no lastmodified", with([](File2& f) { f.lastmodified.clear(); }),
       "split bundle has no lastmodified"},
      {"hidden unknown", with([](File2& f) { f.hidden = {"NOPE"}; }),
       R"(split bundle: hidden name "NOPE" is not a credential, or repeated)"},
      {"hidden twice", with([](File2& f) { f.hidden = {"API_KEY", "API_KEY"}; }),
       R"(split bundle: hidden name "API_KEY" is not a credential, or repeated)"},
      {"bad name", with([&](File2& f) { f.credentials["1A"].push_back(Clone(db)); }),
       R"(split bundle: bad credential name "1A")"},
      {"no copies", with([](File2& f) { f.credentials["EMPTY"]; }),
       "split bundle: credential EMPTY has 0 copies"},
      {"five copies",
       with([&](File2& f) {
         // Four more plus Good()'s one copy makes five, one over kMaxCopies.
         for (int i = 0; i < 4; ++i) f.credentials["DB_PASS"].push_back(Clone(db));
       }),
       "split bundle: credential DB_PASS has 5 copies"},
      {"versions differ",
       with([&](File2& f) { f.credentials["DB_PASS"].push_back(Clone(newer)); }),
       "split bundle: credential DB_PASS is malformed"},
      {"short half", with([&](File2& f) { f.credentials["DB_PASS"][0] = Clone(shortA); }),
       "split bundle: credential DB_PASS is malformed"},
      {"short nonce", with([&](File2& f) { f.credentials["DB_PASS"][0] = Clone(shortNonce); }),
       "split bundle: credential DB_PASS is malformed"},
      {"short ciphertext", with([&](File2& f) { f.credentials["DB_PASS"][0] = Clone(shortCt); }),
       "split bundle: credential DB_PASS is malformed"},
      {"long ciphertext", with([&](File2& f) { f.credentials["DB_PASS"][0] = Clone(longCt); }),
       "split bundle: credential DB_PASS is malformed"},
      {"null copy",
       R"({"v":2,"host":"alpha","lastmodified":"2026-11-06T15:30:27Z","credentials":{"A":[)" +
           cred + ",null]}}",
       "split bundle: credential A is malformed"},
      {"null version 1 credential",
       R"({"v":1,"host":"alpha","lastmodified":"2026-11-06T15:30:27Z","credentials":{"A":null}})",
       "split bundle: credential A is malformed"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    Result<Bundle> b = ParseBundle(c.text, "alpha");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), c.want);
  }
}

// Ciphertexts of exactly 16 and 65552 bytes are accepted because ParseBundle checks only sizes,
// even though the resized copies would not decrypt. Good()'s copy plus three more makes four, the
// maximum.
TEST_F(BundleTest, BoundaryCiphertextsAndFourCopies) {
  File2 f = Good();
  Credential longest = Clone(db);
  longest.ct.resize(65552);
  Credential shortest = Clone(db);
  shortest.ct.resize(16);
  f.credentials["DB_PASS"].push_back(std::move(longest));
  f.credentials["DB_PASS"].push_back(std::move(shortest));
  f.credentials["DB_PASS"].push_back(Clone(db));
  Result<Bundle> b = ParseBundle(Text(f), "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->Credentials.at("DB_PASS").size(), 4u);
}

// Each entry copies the secret it points at into a new Half, so the caller's buffer is left in
// place.
std::vector<Half> Halves(std::initializer_list<std::tuple<std::string, std::uint32_t, const SecretBytes*>> list) {
  std::vector<Half> out;
  for (const auto& [name, version, h] : list)
    out.push_back(Half{name, version, SecretBytes::CopyOf(h->span())});
  return out;
}

TEST_F(BundleTest, DecryptTriesEachCopy) {
  // The second copy is made with another host half but the same released
  // half: only it opens with the release... and a copy for a different
  // released half comes first.
  File2 f;
  // Sealed with other as the released half, so the release of half fails on this copy first.
  f.credentials["DB_PASS"].push_back(Copy(a1, other, "alpha", "DB_PASS", 3, "s3cret"));
  // Sealed with a2 and half, so this second copy is the one that opens.
  f.credentials["DB_PASS"].push_back(Copy(a2, half, "alpha", "DB_PASS", 3, "s3cret"));
  Result<Bundle> b = ParseBundle(Text(f), "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  Result<Plaintexts> v = b->Decrypt("alpha", {{"DB_PASS", 3}}, Halves({{"DB_PASS", 3, &half}}));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->at("DB_PASS").view(), "s3cret");

  // No copy opens: the last copy's error.
  Result<Plaintexts> none =
      b->Decrypt("alpha", {{"DB_PASS", 3}}, Halves({{"DB_PASS", 3, &a1}}));
  // Using a1 as the released half opens neither copy. The message is the last copy's error,
  // prefixed with the credential name.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "credential DB_PASS: decrypt failed");
}

TEST_F(BundleTest, DecryptRefusals) {
  File2 f = Good();
  Result<Bundle> b = ParseBundle(Text(f), "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  // Version 3 matches db's copy in Good().
  std::vector<CredRef> refs = {{"DB_PASS", 3}};

  // A release for an older version than the request asked for.
  EXPECT_EQ(b->Decrypt("alpha", refs, Halves({{"DB_PASS", 2, &half}})).error().message(),
            "release does not match the request");

  // The bundle was replaced by a newer version after the request.
  File2 g;
  // The replacement has only DB_PASS, now at version 4, and no API_KEY.
  g.credentials["DB_PASS"].push_back(Copy(a1, half, "alpha", "DB_PASS", 4, "new"));
  Result<Bundle> replaced = ParseBundle(Text(g), "alpha");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(replaced->Decrypt("alpha", refs, Halves({{"DB_PASS", 3, &half}})).error().message(),
            "credential DB_PASS changed since the request");
  // ... or lost the credential.
  EXPECT_EQ(replaced->Decrypt("alpha", {{"API_KEY", 1}}, Halves({{"API_KEY", 1, &half}}))
                .error()
                .message(),
            "credential API_KEY changed since the request");

  // A copy made for host alpha does not open on host beta: the host is
  // part of the context.
  EXPECT_EQ(b->Decrypt("beta", refs, Halves({{"DB_PASS", 3, &half}})).error().message(),
            "credential DB_PASS: decrypt failed");
}

// The halves' bytes are never read by MatchHalves, so one buffer serves every entry.
TEST(MatchHalvesTest, OneToOne) {
  SecretBytes h(32);
  std::vector<CredRef> refs = {{"A", 1}, {"B", 2}};
  auto halves = [&](std::vector<std::pair<std::string, std::uint32_t>> list) {
    std::vector<Half> out;
    for (auto& [n, v] : list) out.push_back(Half{n, v, SecretBytes::CopyOf(h.span())});
    return out;
  };
  // The halves are listed in reverse order of refs. The pointers checked below show that the map
  // points into this vector.
  std::vector<Half> good = halves({{"B", 2}, {"A", 1}});
  Result<std::map<std::string, const Half*>> m = MatchHalves(refs, good);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->at("A"), &good[1]);
  EXPECT_EQ(m->at("B"), &good[0]);

  struct Case {
    const char* name;
    std::vector<CredRef> refs;
    std::vector<std::pair<std::string, std::uint32_t>> halves;
  } cases[] = {
      {"fewer", refs, {{"A", 1}}},
      {"more", refs, {{"A", 1}, {"B", 2}, {"C", 1}}},
      {"unknown name", refs, {{"A", 1}, {"C", 2}}},
      {"other version", refs, {{"A", 1}, {"B", 1}}},
      {"name twice", refs, {{"A", 1}, {"A", 1}}},
      {"reference twice", {{"A", 1}, {"A", 1}}, {{"A", 1}, {"A", 1}}},
      {"none asked", {}, {{"A", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Half> hs = halves(c.halves);
    // Covers wrong counts in both directions, an unknown name, a wrong version, a repeated half, a
    // repeated reference, and an empty request.
    EXPECT_EQ(MatchHalves(c.refs, hs).error().message(), "release does not match the request");
  }
}

// Each case fails at a different stage of Open, in the order Open runs its checks. The last two
// pass set-up and fail only on authentication.
TEST_F(BundleTest, OpenRefusals) {
  Credential shortNonce = Clone(db);
  shortNonce.nonce.resize(11);
  Credential shortA = Clone(db);
  shortA.a.Resize(31);
  // 33 bytes, one more than kHalfSize.
  SecretBytes longHalf = Filled(7, 33);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> half;
    std::string host, cred;
    std::uint32_t version;
    const Credential* c;
    std::string want;
  } cases[] = {
      {"no credential", half.span(), "alpha", "DB_PASS", 3, nullptr, "malformed credential"},
      {"short nonce", half.span(), "alpha", "DB_PASS", 3, &shortNonce, "malformed credential"},
      {"version", half.span(), "alpha", "DB_PASS", 2, &db, "credential is version 3, want 2"},
      {"short a", half.span(), "alpha", "DB_PASS", 3, &shortA, "halves are 31 and 32 bytes, want 32"},
      {"long half", longHalf.span(), "alpha", "DB_PASS", 3, &db, "halves are 32 and 33 bytes, want 32"},
      {"no host", half.span(), "", "DB_PASS", 3, &db, "host and name are required"},
      {"no name", half.span(), "alpha", "", 3, &db, "host and name are required"},
      {"other half", other.span(), "alpha", "DB_PASS", 3, &db, "decrypt failed"},
      {"other name", half.span(), "alpha", "DB_PASSX", 3, &db, "decrypt failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SecretBytes> r = Open(c.half, c.host, c.cred, c.version, c.c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  Result<SecretBytes> ok = Open(half.span(), "alpha", "DB_PASS", 3, &db);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->view(), "s3cret");
}

// The context bytes, spelled out.
TEST(ContextTest, Layout) {
  // The version 0x01020304 appears as bytes 1 2 3 4, confirming the big-endian order.
  Bytes c = Context("ab", "X", 0x01020304);
  std::string want = "kiv-split v1";
  want += std::string("\0\0\0\2ab", 6);
  want += std::string("\0\0\0\1X", 5);
  want += std::string("\1\2\3\4", 4);
  EXPECT_EQ(AsText(c), want);
}

// Every secret buffer is wiped on the way out, on success and on failure.
struct Wipes {
  // Kept as function statics so that Hook, a plain function pointer, can reach them.
  static std::vector<std::size_t>& sizes() {
    static std::vector<std::size_t> s;
    return s;
  }
  static bool& dirty() {
    static bool d = false;
    return d;
  }
  // Records the buffer's size and sets dirty if any byte it sees is nonzero.
  static void Hook(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) dirty() = true;
    sizes().push_back(n);
  }
  // Resets the record and installs the hook for the lifetime of this object.
  Wipes() {
    sizes().clear();
    dirty() = false;
    SecretBytes::SetWipeHookForTest(&Hook);
  }
  // Removes the hook, so later tests are not recorded.
  ~Wipes() { SecretBytes::SetWipeHookForTest(nullptr); }
  std::size_t Count(std::size_t n) const {
    return static_cast<std::size_t>(std::count(sizes().begin(), sizes().end(), n));
  }
};

TEST_F(BundleTest, SecretsAreWipedOnEveryPath) {
  // Distinct lengths make the buffers recognisable: values of 37 and 41
  // bytes.
  File2 f;
  f.credentials["FIRST"].push_back(Copy(a1, half, "alpha", "FIRST", 1, std::string(37, 'v')));
  f.credentials["SECOND"].push_back(Copy(a1, half, "alpha", "SECOND", 1, std::string(41, 'w')));
  Result<Bundle> b = ParseBundle(Text(f), "alpha");
  ASSERT_TRUE(b.ok()) << b.error();
  std::vector<CredRef> refs = {{"FIRST", 1}, {"SECOND", 1}};

  {
    // FIRST opens, SECOND does not: the first value must not survive.
    Wipes w;
    // FIRST opens, then SECOND fails with other. The early return destroys Decrypt's map, which
    // holds FIRST's value.
    Result<Plaintexts> r = b->Decrypt("alpha", refs,
                                      Halves({{"FIRST", 1, &half}, {"SECOND", 1, &other}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(w.Count(37), 1u) << "the value opened before the failure";
    // One 64-byte key-material buffer per Open attempt, and each credential has one copy: two
    // attempts.
    EXPECT_EQ(w.Count(64), 2u) << "the key material of each attempt";
    // At least two, because other 32-byte buffers, such as the temporary halves, are wiped too.
    EXPECT_GE(w.Count(32), 2u) << "the derived keys";
    EXPECT_FALSE(Wipes::dirty());
  }
  {
    Wipes w;
    {
      Result<Plaintexts> r =
          b->Decrypt("alpha", refs, Halves({{"FIRST", 1, &half}, {"SECOND", 1, &half}}));
      ASSERT_TRUE(r.ok()) << r.error();
      // Nothing of 37 bytes is wiped while r still holds the values.
      EXPECT_EQ(w.Count(37), 0u);
      EXPECT_EQ(w.Count(64), 2u);
    }
    // The caller's map wipes the values when it goes.
    EXPECT_EQ(w.Count(37), 1u);
    EXPECT_EQ(w.Count(41), 1u);
    EXPECT_FALSE(Wipes::dirty());
  }
}

// The same halves, context, nonce and plaintext give byte-identical ciphertexts, and the result
// opens.
TEST(SealWithNonce, GivenNonceGivesFixedBytesThatOpen) {
  const SecretBytes a = Filled(1), half = Filled(100);
  const Bytes nonce(12, 7);
  Result<Credential> c1 = SealWithNonce(a.span(), half.span(), "alpha", "DB", 3, nonce, AsBytes("s3cret"));
  Result<Credential> c2 = SealWithNonce(a.span(), half.span(), "alpha", "DB", 3, nonce, AsBytes("s3cret"));
  ASSERT_TRUE(c1.ok() && c2.ok()) << c1.error();
  EXPECT_EQ(c1->ct, c2->ct);
  EXPECT_EQ(c1->nonce, nonce);
  Result<SecretBytes> v = Open(half.span(), "alpha", "DB", 3, &*c1);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->view(), "s3cret");
  // An 8-byte nonce is refused.
  EXPECT_EQ(SealWithNonce(a.span(), half.span(), "alpha", "DB", 3, Bytes(8), AsBytes("x")).error().message(),
            "encrypt failed");
}

}  // namespace
}  // namespace kiv::split
