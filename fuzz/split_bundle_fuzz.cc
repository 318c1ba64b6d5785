// Split bundles from outside (split.json as an admin installed it, or as
// the secrets inbox received it): ParseBundle for the host "alpha", then
// the credential references and a decryption with fixed released halves.
// No input may crash them; what ParseBundle accepts must meet its own
// rules, and a decryption either gives a value for every reference or
// nothing at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "split/bundle.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::Result<kiv::split::Bundle> b = kiv::split::ParseBundle(text, "alpha");
  if (!b.ok()) {
    if (b.error().message().empty()) Fail("empty error", text);
    return 0;
  }
  if (b->V != 1 && b->V != 2) Fail("accepted another version", text);
  if (b->Host != "alpha") Fail("accepted another host", text);
  if (b->LastModified.IsZero()) Fail("accepted no lastmodified", text);
  std::vector<std::string> names;
  for (const auto& [name, copies] : b->Credentials) {
    if (!kiv::ValidSecretName(name)) Fail("accepted a bad name", text);
    if (copies.empty() || copies.size() > kiv::split::kMaxCopies) Fail("accepted a copy count", text);
    for (const kiv::split::Credential& c : copies)
      if (c.version != copies.front().version || c.a.size() != 32 || c.nonce.size() != 12 ||
          c.ct.size() < 16)
        Fail("accepted a malformed copy", text);
    names.push_back(name);
  }
  for (const std::string& h : b->Hidden)
    if (!b->Has(h)) Fail("accepted a hidden name that is no credential", text);

  kiv::Result<std::vector<kiv::split::CredRef>> refs = b->Refs(names);
  if (!refs.ok()) Fail("a credential has no reference", text);
  // The seed corpus's credentials open with the all-zero half.
  std::vector<kiv::split::Half> halves;
  for (const kiv::split::CredRef& r : *refs)
    halves.push_back(kiv::split::Half{r.name, r.version, kiv::SecretBytes(32)});
  kiv::Result<kiv::split::Plaintexts> values = b->Decrypt("alpha", *refs, halves);
  if (values.ok() && values->size() != refs->size()) Fail("a partial decryption", text);
  return 0;
}
