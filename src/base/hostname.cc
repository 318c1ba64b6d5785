/*
 * Reads the system host name, keeps the part before the first dot and lowercases it.
 */
#include "base/hostname.h"

#include <unistd.h>

#include <cctype>

namespace kiv {

std::string ShortHostname() {
  char buf[256] = {};
  // One byte is held back so buf stays NUL-terminated even if the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string h(buf);
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return h;
}

}  // namespace kiv
