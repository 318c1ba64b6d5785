// The lifecycle simulator: random histories of one host's SSH grants and
// local sudo windows, driven through the real code in process, with kiv's
// access invariants checked after every step.
//
// What runs is the real thing: the gate's SSH intake over the request
// spool (its verifier with the policy hook), the gate's approval handler
// (approve, decline, end, extend), the gate's sudo intake over the sudo
// spool and its sudo approval endpoint, the grant stores, kiv expire's
// whole pass (or its phases one by one when a pass is abandoned) with its
// grant and sudo passes, the authorized-keys command body, the generated
// sudoers file and bare policy installation with its version floor. Only
// the clock, the session lister and killer, the closer of sudo windows,
// the account tools, visudo and the push relay are models, each recording
// what it was asked; a writer crash is the atomic writer's cut
// (base/files.h) or a pass abandoned between its phases.
//
// The local users that ask for sudo windows must exist for the real user
// lookups (the pass checks a window's uid against its user): as root, the
// program first gives itself a mount namespace of its own in which
// /etc/passwd also lists them (PrivateAccounts).
//
// A history is a list of steps made from a seed; each step carries its
// own random numbers, so a history with steps deleted still runs, which
// is how a failing history is shrunk.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kiv::sim {

enum class Op : std::uint8_t {
  kRequest,         // an agent machine asks for a login (valid)
  kForgedRequest,   // signed by a key that is not the machine's pin
  kReplayRequest,   // an envelope posted before, posted again
  kOtherHost,       // a valid request for another host
  kApprove,         // the owner approves a request
  kForgedApprove,   // a batch signed by a key the host does not know
  kReplayApprove,   // an approval posted before, posted again
  kDecline,         // the owner declines a request
  kEnd,             // the owner ends a grant
  kReplayEnd,       // an end posted before, posted again
  kExtend,          // the owner extends a grant
  kReplayExtend,    // an extension posted before, posted again (maybe late)
  kPass,            // a whole kiv expire pass
  kAbandonedPass,   // a pass that stops between two of its phases
  kCutWrite,        // the next step's writer dies before one of its renames
  kRestartGate,     // the gate stops and starts again (its queue is lost)
  kClockForward,    // the clock moves on
  kClockBack,       // the clock steps back, within the clock allowance
  kPolicy,          // the owner publishes a policy, installed with its floor
  kOldPolicy,       // a policy signed earlier offered again
  kPinWithdraw,     // a machine's pin is withdrawn
  kPinRestore,      // and pinned again
  kLogin,           // an agent machine logs in if authorized-keys admits it
  kSudoRequest,     // a local user asks for a sudo window (root or commands)
  kSudoOtherUser,   // a request file that names another user than its owner
  kSudoReplay,      // a sudo request file dropped again, byte for byte
  kSudoApprove,     // the owner approves a sudo request
  kSudoLateApprove, // an approval signed minutes ago arrives now
  kSudoReplayApprove,  // a sudo approval posted before, posted again
  kSudoDecline,     // the owner declines a sudo request
  kSudoEnd,         // the owner ends a sudo window
  kSudoReplayEnd,   // an end of a sudo window posted again
  kSudoRun,         // a user runs kiv sudo-run in a window, if sudoers lets it
  kCount,
};

struct Step {
  Op op = Op::kPass;
  std::uint32_t a = 0, b = 0, c = 0;
};

using History = std::vector<Step>;

// A history of n steps from seed.
History Generate(std::uint64_t seed, int n);

// Breaks a model on purpose (the simulator's own test): the model killer
// and the signals leave the processes of agent-ci alone, while saying they
// ended them.
// windowCloserIdle: the closer of sudo windows says it ended what was
// left of the closed windows, and ends nothing.
struct Faults {
  bool killerSparesAgentCi = false;
  bool windowCloserIdle = false;
};

// As root: a mount namespace of this process's own in which /etc/passwd
// also lists the simulated local users (deploy, ops). Call once, before
// any thread starts. False (with the reason in *why) when it cannot be
// made: sudo windows then stay closed in every history.
bool PrivateAccounts(std::string* why);

// The outcome of running a history.
struct Outcome {
  bool failed = false;
  int failedAt = -1;            // index of the step after which an invariant failed
  std::string failure;          // which invariant, and why
  std::vector<std::string> log; // one line per step: what it did and what came back
  std::uint64_t steps = 0;
  std::uint64_t checks = 0;     // invariants checked
};

// Runs the history in a host of its own (a temporary directory removed
// at the end); stops at the first failed invariant.
Outcome Run(const History& h, const Faults& faults);

// The shortest history found that still fails: chunks, then single steps
// deleted while the history fails. runs counts the histories tried.
History Shrink(const History& failing, const Faults& faults, int* runs);

}  // namespace kiv::sim
