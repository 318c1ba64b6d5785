#include "base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kiv {
namespace {

// Records every wipe: where, how long, and whether the bytes were all zero
// at that moment (the hook runs after the wipe and before the free).
struct Wiped {
  const std::uint8_t* p;
  std::size_t n;
  bool zero;
};
std::vector<Wiped>* wiped = nullptr;

void Record(const std::uint8_t* p, std::size_t n) {
  if (wiped) wiped->push_back({p, n, std::all_of(p, p + n, [](std::uint8_t c) { return c == 0; })});
}

class SecretBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wiped = &log_;
    SecretBytes::SetWipeHookForTest(&Record);
  }
  void TearDown() override {
    SecretBytes::SetWipeHookForTest(nullptr);
    wiped = nullptr;
  }
  // The latest wipe recorded for p (the allocator may reuse an address),
  // which must have left n zero bytes.
  void ExpectWiped(const std::uint8_t* p, std::size_t n) {
    auto it = std::find_if(log_.rbegin(), log_.rend(), [&](const Wiped& w) { return w.p == p; });
    ASSERT_NE(it, log_.rend()) << "buffer was not wiped";
    EXPECT_EQ(it->n, n);
    EXPECT_TRUE(it->zero);
  }
  std::vector<Wiped> log_;
};

const std::uint8_t kKey[] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(SecretBytesTest, WipedOnDestruction) {
  const std::uint8_t* p;
  {
    SecretBytes s = SecretBytes::CopyOf(kKey);
    ASSERT_EQ(s.size(), 8u);
    EXPECT_TRUE(std::equal(s.data(), s.data() + s.size(), kKey));
    p = s.data();
  }
  ExpectWiped(p, 8);
}

TEST_F(SecretBytesTest, WipedOnClear) {
  SecretBytes s = SecretBytes::CopyOf(std::string_view("hunter2"));
  EXPECT_EQ(s.view(), "hunter2");
  const std::uint8_t* p = s.data();
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
  ExpectWiped(p, 7);
  s.Clear();  // nothing left: no second wipe
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(SecretBytesTest, EveryReallocationWipesTheOldBuffer) {
  SecretBytes s = SecretBytes::CopyOf(kKey);
  const std::uint8_t* first = s.data();
  s.Append(std::span<const std::uint8_t>(kKey, 3));
  ASSERT_EQ(s.size(), 11u);
  EXPECT_EQ(s.data()[8], 1);
  EXPECT_EQ(s.data()[10], 3);
  ExpectWiped(first, 8);

  const std::uint8_t* second = s.data();
  s.Resize(4);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_TRUE(std::equal(s.data(), s.data() + 4, kKey));
  ExpectWiped(second, 11);

  const std::uint8_t* third = s.data();
  s.Resize(6);
  EXPECT_EQ(s.data()[3], 4);
  EXPECT_EQ(s.data()[4], 0);
  EXPECT_EQ(s.data()[5], 0);
  ExpectWiped(third, 4);
}

TEST_F(SecretBytesTest, MoveTransfersWithoutCopy) {
  SecretBytes a = SecretBytes::CopyOf(kKey);
  const std::uint8_t* p = a.data();
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.data(), p);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is specified
  EXPECT_TRUE(log_.empty());

  // Assigning over a buffer that holds a secret wipes that secret.
  SecretBytes c(3);
  const std::uint8_t* q = c.data();
  c = std::move(b);
  EXPECT_EQ(c.data(), p);
  ExpectWiped(q, 3);
}

TEST_F(SecretBytesTest, ZeroFilledAndEmpty) {
  SecretBytes z(5);
  EXPECT_EQ(z.size(), 5u);
  for (std::uint8_t c : z.span()) EXPECT_EQ(c, 0);
  SecretBytes e;
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(SecretBytes(0).empty());
  EXPECT_TRUE(SecretBytes::CopyOf(std::span<const std::uint8_t>()).empty());
}

}  // namespace
}  // namespace kiv
