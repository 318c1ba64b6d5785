// The gate's SSH intake: once a second it takes the envelopes that kiv
// reqport spooled into "ssh-in", verifies each (reqport::Verifier), queues
// the good ones as pending requests and rings the owner's doorbell, and
// publishes each request's state into "ssh-state" for the request port to
// answer polls with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "kiv/core/config.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/shutdown.h"
#include "kiv/gate/gate.h"
#include "policy/policy.h"
#include "req/queue.h"
#include "req/spool.h"
#include "reqport/verifier.h"

namespace kiv::gate {

// More spool entries than this in one round: the forwarder is flooding,
// and every entry is dropped unread.
inline constexpr std::size_t kMaxSpoolEntries = 1024;
// Request files taken per second at most: the rounds woken early by a new
// spool entry share the budget of the second they fall in.
inline constexpr int kFilesPerRound = 16;
// Rounds woken early by the spool come at least this far apart.
inline constexpr kiv::Duration kSpoolWakeGap = std::chrono::milliseconds(50);
// State files are removed this long after their last change.
inline constexpr kiv::Duration kStateFileLife = std::chrono::hours(24);

// The policy hook of the verifier: a machine never gets a grant into the
// host of its own name ("an SSH grant from a host to itself is not
// allowed; use kiv-request sudo"); root or a command is refused on a host
// whose windows could not be ended (core::rootWindowsAllowed); otherwise
// the installed policy (core::loadPolicy, its error returned) decides with
// AllowGrant.
Error allowSSH(const core::config& c, const std::string& machine, const std::string& principal,
               kiv::Duration duration, policy::Level level);

// The verifier of the gate: this host's name, the pins as core::loadPins
// reads them, the policy hook above, the full-root gate
// (core::fullRootGate), the clock, and the clock's time now as the start.
std::unique_ptr<reqport::Verifier> newVerifier(const core::config& c, req::Clock clock);

// The states of the requests an intake watches (id -> the state last
// written, empty before the first): every change is written into dir (a
// failed write logged "<what> state <id>: <error>" and tried again next
// time); a request leaves the watch once its state is final or the queue
// forgot it.
void publishStates(req::Queue& q, const std::string& dir, std::string_view what,
                   std::map<std::string, std::string, std::less<>>& written, Time now);

// Removes the regular files of dir last changed more than kStateFileLife
// before now.
void removeOldStates(const std::string& dir, Time now);

// The ids whose state file in dir reads "pending" (reqport::readState:
// regular files of request-id name only). At start-up these are the
// requests an earlier run of the gate had pending: its queue lived in
// memory and went with it.
std::vector<std::string> pendingStates(const std::string& dir);

class sshIntake {
 public:
  sshIntake(const core::config& c, std::shared_ptr<req::Queue> q, core::Doorbell bell,
            std::unique_ptr<reqport::Verifier> verifier, uid_t reqportUID, uid_t selfUID,
            req::Clock clock);

  // Runs a round every second until the stop, and one as soon as an entry
  // arrives in the spool (where the system reports it; at most one per
  // kSpoolWakeGap).
  void loop(const core::Shutdown& stop);

  // One round: with more than 1024 entries in the spool, every entry is
  // removed unread ("ssh intake: <n> spooled entries, more than 1024:
  // dropped all (forwarder flooding?)") and nothing else happens;
  // otherwise at most 16 request files are read (and removed; the reader's
  // errors logged "ssh intake: <error>"), each taken in order, then the
  // states published.
  void run();
  // A round of the ticker's pass: the rounds of one pass (the one at its
  // second and those woken early before it) take at most 16 files
  // together; once they are taken, the early rounds do nothing.
  void run(std::uint64_t pass);

  // One spooled request: it must be written by the request-port account
  // ("ssh intake: <file> not written by <account>; ignored"), pass the
  // verifier (a policy refusal is published as "denied", other refusals
  // leave no state) and go into the queue (a refusal, logged "ssh intake:
  // <id> from <machine>: <error>", is published as "refused"). Queued:
  // "pending ssh <id> from <machine> as <principal> for <duration>", and
  // the doorbell rings.
  void take(const req::Raw& file);
  // A spooled withdrawal (Verifier::IsWithdrawal): verified, then the
  // machine's own pending request (the same machine name and pinned key)
  // ends declined; the refusals are logged.
  void withdraw(const req::Raw& file);

  // Publishes a final state for a request the queue does not know: nothing
  // for an id not of request-id form, one the queue knows, or one with a
  // state file already. A failed write is logged "ssh state <id>: <error>".
  void refuseUnknown(std::string_view id, std::string_view state);

  // Writes every change of a taken request's state (a failed write logged
  // "ssh state <id>: <error>" and tried again next round); a request
  // leaves the watch list once its state is final or the queue forgot it.
  // Then removes the state files last changed more than 24 hours ago.
  void publish();

  // At start-up, before the first round: every state left "pending" by an
  // earlier run, whose request the queue does not hold, gets its final
  // state, so that the agent's client stops waiting at once: "done" when
  // grants.json holds a live grant for the id (the approval was recorded,
  // its state not yet written), else "expired" (the request went
  // unanswered; the agent asks again). Each is logged "ssh intake: <id>
  // was pending when the gate last stopped: <state>"; a failed write
  // "ssh state <id>: <error>".
  void settle();

  // The requests whose state is watched, with the state last written
  // (empty before the first write). Only the intake's own task touches it.
  const std::map<std::string, std::string, std::less<>>& written() const { return written_; }

 private:
  Time now() const { return clock_(); }
  // One round taking at most limit files; the number taken.
  std::size_t round(int limit);

  const core::config& c_;
  std::shared_ptr<req::Queue> q_;
  core::Doorbell bell_;
  std::unique_ptr<reqport::Verifier> verifier_;
  uid_t reqportUID_;
  uid_t selfUID_;
  req::Clock clock_;
  std::map<std::string, std::string, std::less<>> written_;
  std::uint64_t budgetPass_ = 0;  // the pass whose budget is being spent
  int budget_ = 0;                // the files it may still take
};

// The SSH intake: the request-port group must exist (otherwise "ssh grants
// disabled: group <name> not found" is logged and there is no intake, a
// null result), the request-port account too ("reqport user: unknown user
// <name>"), and the spool and state directories must pass the directory
// check for that group with modes 01770 and 02750.
Result<std::unique_ptr<sshIntake>> newSSHIntake(const core::config& c,
                                                std::shared_ptr<req::Queue> q,
                                                core::Doorbell bell, const Accounts& accounts,
                                                uid_t selfUID, req::Clock clock);

}  // namespace kiv::gate
