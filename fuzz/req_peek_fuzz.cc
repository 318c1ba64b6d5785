// Peeking at a body's kind and id: never an error, never a crash, and a kind
// found is the kind the strict parsers see.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "req/body.h"
#include "req/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::req;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string kind = PeekKind(body);
  std::string id = PeekID(body);
  (void)id;
  const kiv::Time now = kiv::Time::Unix(1800000000);
  if (ParseRender(body, 1001, now).ok() && kind != "render") std::abort();
  if (ParseSudoSecrets(body, 1001, now).ok() && kind != "sudo-secrets") std::abort();
  if (ParseSudo(body, 1001, now).ok() && kind != "sudo") std::abort();
  return 0;
}
