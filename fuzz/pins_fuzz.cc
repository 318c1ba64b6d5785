// Pinned-keys parser: no input may crash it, and every pin it accepts must
// make an authorized-keys line that reads back as the same key with the
// four options, and a file written from the pins must parse to the same
// pins.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grant/pins.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "accepted pins break a rule: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pins = grant::ParsePins(text);
  if (!pins.ok()) {
    if (pins.error().message().rfind("pinned_keys: ", 0) != 0) std::abort();
    return 0;
  }
  std::string file;
  for (const grant::Pin& p : *pins) {
    Check(p.IPv4.Is4() && p.IPv6.Is6() && !p.IPv6.Is4In6(), "addresses");
    Check(p.Fingerprint == sshsig::Fingerprint(p.Key), "fingerprint");
    std::string line = grant::AuthorizedKeyLine(p, Time::Unix(1767366000));
    auto back = sshsig::ParseAuthorizedKey(line);
    Check(back.ok(), "the line parses");
    Check(back->key == p.Key && back->comment == p.Machine, "the line's key and comment");
    Check(back->options.size() == 4 && back->options[2] == "restrict" && back->options[3] == "pty",
          "the line's options");
    file += p.Machine + " " + p.IPv4.String() + " " + p.IPv6.String() + " " +
            sshsig::AuthorizedKeyText(p.Key) + "\n";
  }
  auto again = grant::ParsePins(file);
  Check(again.ok() && *again == *pins, "pins written back parse the same");
  return 0;
}
