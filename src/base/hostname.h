// This machine's short name.
#pragma once

#include <string>

namespace kiv {

// The system's host name up to its first ".", in lower case; empty when
// the name cannot be read.
std::string ShortHostname();

}  // namespace kiv
