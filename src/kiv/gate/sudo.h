// Local sudo windows in the gate: the intake of the sudo spool and the
// approval app's two sudo endpoints.
//
// An agent user drops "<id>.req" into "sudo-in" (kiv-request sudo). Once
// a second the intake checks each new file (its owner, the request's own
// fields, the policy and the full-root rule), queues it as pending, rings
// a "sudo" doorbell and publishes its state to "sudo-state/<id>" for the
// client to watch. The app shows the request (GET /app/v1/sudo/{id}) and
// approves it with the owner's signed sudo statement (POST
// /app/v1/sudo/{id}): the gate records a sudo grant in sudo-grants.json
// and renames the request file to "<id>.approved", which kiv expire reads
// to prove that the user asked. Declining goes through the common decline
// endpoint. Opening the window (announcement, sudoers rules) is kiv
// expire's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/core/push_relay.h"
#include "kiv/core/shutdown.h"
#include "kiv/gate/gate.h"
#include "kiv/gate/handler.h"
#include "req/queue.h"
#include "req/request.h"
#include "req/spool.h"

namespace kiv::gate {

// More files than this from one uid in the spool: flooding, and all of
// them go.
inline constexpr std::size_t kMaxSudoFilesPerUID = 256;
// A temporary file of a writer is left this long.
inline constexpr kiv::Duration kSudoTempGrace = std::chrono::seconds(60);

// "not allowed by the policy": a sudo request the policy or the full-root
// rule refuses (the reason is not passed on). Compare with Is().
const Error& ErrNotAllowed();

// (user, duration, root, secret names) -> whether the policy allows it.
using SudoPolicyTest =
    std::function<Error(const std::string& user, kiv::Duration d, bool root, const std::vector<std::string>& secrets)>;

// The installed policy's AllowSudo (core::loadPolicy; its error returned).
SudoPolicyTest policySudo(const core::config& c);

class sudoIntake {
 public:
  sudoIntake(const core::config& c, std::shared_ptr<req::Queue> q, core::Doorbell ring, uid_t selfUID,
             std::function<std::optional<std::string>(uid_t)> lookup, req::Clock now, SudoPolicyTest policyOK);

  // The owner-uid probe: lstat of a path -> the uid of its owner (tests
  // replace it).
  std::function<std::optional<uid_t>(const std::string& path)> ownerOf;

  // Runs a scan every second until the stop, and one as soon as an entry
  // in sudo-in changes (where the system reports it; at most one per
  // kSpoolWakeGap).
  void loop(const core::Shutdown& stop);

  // One scan of sudo-in: floods removed (a uid with more than 256 files
  // that are not approvals: "sudo intake: uid <uid> has <n> files, more
  // than 256: removed them (flooding?)"), "<id>.req" taken, approvals of
  // windows no longer open removed, other entries removed (a ".tmp" file
  // only once it is more than 60 seconds old); then publish.
  void run();

  // One request file (see run): a new id is checked and queued, or
  // removed with its first state ("expired", "refused" or "denied"); a
  // file of an id already seen is removed once the queue no longer holds
  // it pending or done.
  void take(const std::string& path, const std::string& id);
  // A withdrawal file ("withdraw" body, named by its own id): the file's
  // owner takes back its own pending sudo request, which ends declined
  // (published as such); a request of another account, or a finished one,
  // stays as it is and the refusal is logged.
  void withdraw(const req::Raw& raw, const std::string& id);

  // The request in raw, from the file named for id. First failure:
  //   req::ParseSudo's errors
  //   "the file name and the request ID differ"
  //   "request for another host"
  //   "the request's user is not the file's owner"
  //   ErrNotAllowed()   (the policy; for full root, core::fullRootGate; a
  //                      host whose windows could not be ended,
  //                      core::rootWindowsAllowed)
  Result<req::Request> check(const req::Raw& raw, const std::string& id) const;

  // Writes the first state of an id (of request-id form) unless its state
  // file exists ("sudo state <id>: <error>" logged).
  void state(std::string_view id, std::string_view st);

  // Updates the state files of the watched requests, removes state files
  // older than 24 hours and forgets the ids the queue forgot.
  void publish();

  // At start-up, before the first scan: every state left "pending" by an
  // earlier run, whose request the queue does not hold, is settled:
  //   "done"     an open window of the id (approvedAt) and its
  //              "<id>.approved": the approval was recorded
  //   (removed)  "<id>.req" still in the spool: the state file goes, so that
  //              the first scan takes the request in again and publishes
  //              whatever comes of it (its first state included)
  //   "expired"  otherwise: the request went unanswered
  // Logged "sudo intake: <id> was pending when the gate last stopped:
  // <state, or taken in again>"; a failed write or removal "sudo state
  // <id>: <error>".
  void settle();

  // The open windows: request id -> expiry, of the gate's sudo grants
  // whose statement parses, names the grant's id and does not end before
  // the grant.
  std::map<std::string, Time> approvedAt() const;

  const std::map<std::string, std::string, std::less<>>& written() const { return written_; }

 private:
  const core::config& c_;
  std::shared_ptr<req::Queue> q_;
  core::Doorbell ring_;
  uid_t selfUID_;
  std::function<std::optional<std::string>(uid_t)> lookup_;
  req::Clock now_;
  SudoPolicyTest policyOK_;
  std::set<std::string, std::less<>> seen_;
  std::map<std::string, std::string, std::less<>> written_;
};

// The sudo intake, or none when local sudo is disabled (logged): the
// agents group does not exist ("local sudo disabled: group <name> not
// found"), or sudo-in (sticky, 0730) or sudo-state (set-group-id, 0750)
// fail the directory check for that group ("local sudo disabled:
// <error>").
std::unique_ptr<sudoIntake> newSudoIntake(const core::config& c, std::shared_ptr<req::Queue> q,
                                          core::Doorbell ring, const Accounts& accounts, uid_t selfUID,
                                          req::Clock clock);

// The owner's sudo statement, checked against the pending request r. First
// failure:
//   VerifySudo's errors
//   "not a sudo request"
//   "the statement does not match the request"
//   "the statement is not from now"
//   "the statement covers less than the requested duration"
Result<approval::SudoStatement> checkSudo(const approval::Approvers& approvers,
                                          std::span<const std::uint8_t> statement,
                                          std::span<const std::uint8_t> sig, const req::Request& r, Time now);

// Records the approved request: a sudo grant (expiry now + the requested
// duration, at most the statement's notAfter; the proof and the agent's
// request bytes as received) added to sudo-grants.json unless the id is
// used by a live SSH grant (or grants.json cannot be read), then
// sudo-in/<id>.req renamed to <id>.approved; when the rename fails the
// grant is removed again ("<rename error>, and the grant could not be
// removed again: <error>" when that fails too).
Error recordSudo(const core::config& c, const approval::SudoStatement& st, const approval::SudoProof& proof,
                 const req::Request& r, Time now);

// The two endpoints on the gate's handler:
//   GET  /app/v1/sudo/{id}   the sudo view (appwire::sudoView) of a pending
//                            sudo request
//   POST /app/v1/sudo/{id}   approve it with the owner's signed statement
void registerSudo(batchHandler& h);

}  // namespace kiv::gate
