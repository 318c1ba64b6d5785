// Policy document parser: no input may crash it or run away (aliases, deep
// nesting), and a policy it accepts must be fully validated: every rule
// within its limits, every question answerable.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ids.h"
#include "policy/policy.h"

namespace {

using namespace std::chrono_literals;

// Reports which rule an accepted policy broke and aborts, so the fuzzer records the input as a
// crash.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "accepted policy breaks a rule: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::policy;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = Parse(text);
  if (!p.ok()) {
    // A refusal must carry the "policy: " prefix: rfind at position 0 only matches at the start,
    // so any other error text, even one containing the prefix later, aborts.
    if (p.error().message().rfind("policy: ", 0) != 0) std::abort();
    return 0;
  }
  // Every limit below is checked only on policies that Parse accepted, so each one is a rule that
  // Parse has to enforce itself.
  for (const RenderRule& r : p->Render) {
    Check(!r.any, "render rule serving any group");
    Check(!r.Names.empty() && r.Names.size() <= kMaxRenderNames, "render names");
    Check(r.MaxTTL >= 1min && r.MaxTTL <= 24h, "render max_ttl");
  }
  for (const SSHRule& r : p->SSH) {
    Check(!r.Principals.empty() && r.Principals.size() <= kMaxPrincipals, "ssh principals");
    for (const auto& pr : r.Principals) Check(kiv::ValidAgentAccount(pr), "ssh principal");
    Check(r.MaxDuration >= 1min && r.MaxDuration <= 8h, "ssh max_duration");
    Check(!r.Root || r.level == Level::kRoot, "ssh root and level");
    // Principals[0] is reached only after the check above has aborted on an empty list, so it
    // always exists here; a rule naming a machine must pass AllowGrant with its own machine, first
    // principal, full duration and level.
    Check(r.Machine.empty() || p->AllowGrant(r.Machine, r.Principals[0], r.MaxDuration, r.level).ok(),
          "a rule allows its own grant");
  }
  for (const SudoRule& r : p->Sudo) {
    Check(r.MaxDuration >= 1min && r.MaxDuration <= 8h, "sudo max_duration");
    Check(r.Secrets.size() <= kMaxSudoSecrets, "sudo secrets");
    // Each sudo rule must pass AllowSudo when asked for exactly its own user, longest duration and
    // root flag.
    Check(p->AllowSudo(r.User, r.MaxDuration, r.Root).ok(), "a rule allows its own window");
  }
  auto agents = p->AgentPrincipals();
  Check(std::is_sorted(agents.begin(), agents.end()), "principals sorted");
  Check(std::adjacent_find(agents.begin(), agents.end()) == agents.end(), "principals distinct");
  (void)p->AllowsRoot();
  (void)p->AllowRender({"g"}, {"A"}, 1min);
  // Parsing the same text a second time must give an equal policy, so no parse may depend on
  // hidden state or order.
  auto again = Parse(text);
  Check(again.ok() && *again == *p, "parsing is deterministic");
  return 0;
}
