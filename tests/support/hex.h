// Test vectors written as hex, and runs of counting bytes.
#pragma once

#include <string_view>

#include "base/encoding.h"

namespace kiv::testing {

// The bytes of lower-case hex digits; a bad digit or an odd length fails
// the current test.
Bytes FromHex(std::string_view hex);

// The bytes from, from + 1, ..., to (both included).
Bytes Range(int from, int to);

}  // namespace kiv::testing
