/*
 * Builds test byte vectors from lower-case hex pairs or counting runs, and reports bad input as
 * non-fatal test failures.
 */
#include "support/hex.h"

#include <gtest/gtest.h>

namespace kiv::testing {

Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  Bytes out;
  EXPECT_EQ(hex.size() % 2, 0u);
  // After the size check fails, an odd trailing digit is dropped: "abc" gives one byte, 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

}  // namespace kiv::testing
