// Templates from outside (an agent's render request): the parser, the
// name list and the rendering. No input may crash them or recurse without
// bound; every refusal is one of the render messages; whatever Names
// accepts renders with a value for each name, to exactly the expected size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "render/render.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::Result<std::vector<std::string>> names = kiv::render::Names(text);
  if (!names.ok()) {
    if (names.error().message().rfind("render: ", 0) != 0) Fail("error without prefix", text);
    if (kiv::render::Execute(text, {}).ok()) Fail("renders what Names refuses", text);
    return 0;
  }
  if (names->size() > kiv::render::kMaxNames) Fail("too many names", text);
  for (std::size_t i = 1; i < names->size(); ++i)
    if (!((*names)[i - 1] < (*names)[i])) Fail("names not sorted and distinct", text);

  kiv::Result<std::vector<kiv::render::Piece>> pieces = kiv::render::parseTemplate(text);
  if (!pieces.ok()) Fail("parse differs from Names", text);
  kiv::render::Values values;
  for (const std::string& n : *names) values[n] = kiv::SecretBytes::CopyOf(std::string_view("<" + n + ">"));
  std::size_t want = 0;
  for (const kiv::render::Piece& p : *pieces) want += p.secret ? p.name.size() + 2 : p.text.size();
  kiv::Result<kiv::SecretBytes> out = kiv::render::Execute(text, values);
  if (!out.ok() || out->size() != want) Fail("rendering failed or has the wrong size", text);
  if (!names->empty()) {
    values.erase(names->front());
    if (kiv::render::Execute(text, values).ok()) Fail("rendered without a value", text);
  }
  return 0;
}
