// kiv-sim: runs random histories of a host's SSH grants and sudo windows
// through the real code and checks the access invariants after every step.
//
//   kiv-sim -seeds 1-40 [-steps 200]        the fixed set (CTest runs it)
//   kiv-sim -histories 10000 -steps 200     the long mode, with its figures
//   kiv-sim -seed 7 -steps 200 -print       one history, every step shown
//   kiv-sim -selftest                       a broken model killer must be
//                                           caught and its history shrunk
//   kiv-sim -selftest-windows               the same with a closer of sudo
//                                           windows that ends nothing
//
// On a failure it prints the seed, the invariant, and the shortest history
// that still fails, and exits 1.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "sim/sim.h"

namespace {

using kiv::sim::Faults;
using kiv::sim::History;
using kiv::sim::Outcome;

// "1-40" or "3,9,27": the seeds named.
std::vector<std::uint64_t> ParseSeeds(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (std::size_t dash = part.find('-'); dash != std::string::npos) {
      std::uint64_t from = std::stoull(part.substr(0, dash)), to = std::stoull(part.substr(dash + 1));
      for (std::uint64_t s = from; s <= to; ++s) out.push_back(s);
    } else if (!part.empty()) {
      out.push_back(std::stoull(part));
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Prints the failure of seed and its shrunk history.
void Report(std::uint64_t seed, const History& h, const Outcome& o, const Faults& faults) {
  std::printf("kiv-sim: seed %llu failed after step %d of %zu: %s\n", static_cast<unsigned long long>(seed),
              o.failedAt + 1, h.size(), o.failure.c_str());
  int runs = 0;
  History small = kiv::sim::Shrink(h, faults, &runs);
  Outcome again = kiv::sim::Run(small, faults);
  std::printf("shortest failing history (%zu steps, %d runs to shrink):\n", small.size(), runs);
  for (std::size_t i = 0; i < again.log.size(); ++i) std::printf("  %2zu. %s\n", i + 1, again.log[i].c_str());
  std::printf("  => %s\n", again.failure.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::FlagSet flags("kiv-sim");
  std::string seeds;
  int histories = 0, steps = 200, seed = -1;
  bool print = false, selftest = false, selftestWindows = false;
  flags.String(&seeds, "seeds", "the fixed seeds: 1-40 or 3,9,27");
  flags.Int(&histories, "histories", "the long mode: this many histories from seed 1 on");
  flags.Int(&steps, "steps", "steps of each history");
  flags.Int(&seed, "seed", "one history, from this seed");
  flags.Bool(&print, "print", "print every step of the history");
  flags.Bool(&selftest, "selftest", "break the model killer and expect the failure to be found");
  flags.Bool(&selftestWindows, "selftest-windows",
             "break the closer of sudo windows and expect the failure to be found");
  if (kiv::Error err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  // Before any thread: the local users of the sudo windows.
  std::string why;
  if (!kiv::sim::PrivateAccounts(&why))
    std::fprintf(stderr, "kiv-sim: no sudo window can open (%s): the local users do not exist here\n", why.c_str());
  selftest = selftest || selftestWindows;

  std::vector<std::uint64_t> run;
  if (!seeds.empty()) run = ParseSeeds(seeds);
  if (seed >= 0) run.push_back(static_cast<std::uint64_t>(seed));
  for (int i = 1; i <= histories; ++i) run.push_back(static_cast<std::uint64_t>(i));
  if (selftest && run.empty())
    for (std::uint64_t s = 1; s <= 40; ++s) run.push_back(s);
  if (run.empty()) {
    std::fprintf(stderr, "usage: kiv-sim -seeds 1-40 | -histories N | -seed S [-steps M] [-print] [-selftest]\n");
    return 2;
  }

  // Every history is a host directory of its own, written through the
  // atomic writer's flushes: in memory when the machine has /dev/shm.
  struct stat shm;
  if (std::getenv("TMPDIR") == nullptr && ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode))
    ::setenv("TMPDIR", "/dev/shm", 1);

  Faults faults;
  faults.killerSparesAgentCi = selftest && !selftestWindows;
  faults.windowCloserIdle = selftestWindows;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t totalSteps = 0, checks = 0, done = 0;
  for (std::uint64_t s : run) {
    History h = kiv::sim::Generate(s, steps);
    Outcome o = kiv::sim::Run(h, faults);
    totalSteps += o.steps;
    checks += o.checks;
    ++done;
    if (run.size() >= 1000 && done % 100 == 0) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "kiv-sim: %llu histories, %llu steps, %llu invariants checked so far (%.1f s)\n",
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(totalSteps),
                   static_cast<unsigned long long>(checks), secs);
    }
    if (print)
      for (std::size_t i = 0; i < o.log.size(); ++i) std::printf("  %3zu. %s\n", i + 1, o.log[i].c_str());
    if (o.failed) {
      Report(s, h, o, faults);
      if (selftest) {
        std::printf("kiv-sim: selftest: the broken killer was caught\n");
        return 0;
      }
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (selftest) {
    std::printf("kiv-sim: selftest: %llu histories ran clean with a broken killer\n",
                static_cast<unsigned long long>(done));
    return 1;
  }
  std::printf("kiv-sim: %llu histories, %llu steps, %llu invariants checked, 0 failures in %.1f s (%.1f histories/s)\n",
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(totalSteps),
              static_cast<unsigned long long>(checks), secs, secs > 0 ? done / secs : 0.0);
  return 0;
}
