// The verifier: the full check of a spooled SSH request, run inside kiv
// gate. It finds the requesting machine's pin, checks the signature, the
// fields, the time and the nonce, and asks the policy, and turns the
// request into a queue entry. CheckSigned re-checks a stored signed
// request later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "grant/pins.h"
#include "policy/policy.h"
#include "req/request.h"
#include "reqport/client/protocol.h"
#include "reqport/log.h"
#include "reqport/recent.h"

namespace kiv::reqport {

// Why the verifier refused a request. Only kDenied is told to the
// requester (state "denied"); the others leave no state.
enum class RefusalKind : int {
  kMalformed = 0,    // envelope, body shape, field checks
  kRejected = 1,     // wrong target, unknown machine, bad signature, replayed nonce
  kBusy = 2,         // every verification slot taken
  kUnavailable = 3,  // the pins could not be loaded
  kDenied = 4,       // policy, no full root
};

// The verifier's error: a kind and a reason; its text is the reason alone.
struct refusal {
  RefusalKind kind = RefusalKind::kMalformed;
  std::string reason;

  const std::string& message() const { return reason; }
  Error error() const { return Error::New(reason); }
};

// The outcome of Verify.
struct Verified {
  req::Request request;            // the request to queue, when not refused
  std::string id;                  // the request id, whenever the body had one of the right form
  std::optional<refusal> refused;  // why it was refused

  bool ok() const { return !refused.has_value(); }
};

struct VerifyConfig {
  std::string Self;  // this host's short name
  // Replaces the signature check (pin, body bytes, armored signature);
  // empty: an SSHSIG by the pin's key under "kiv-ssh".
  std::function<Error(const grant::Pin&, std::span<const std::uint8_t>, std::string_view)>
      SigCheck;
  // The pinned machines. Empty: the pins are unavailable.
  std::function<Result<std::vector<grant::Pin>>()> Pins;
  // The policy check (machine, principal, duration, level). Empty: every
  // request is denied.
  std::function<Error(const std::string&, const std::string&, kiv::Duration, policy::Level)>
      Allow;
  // An error when this host allows no full root; empty: not checked.
  std::function<Error()> FullRoot;
  req::Clock Now;  // empty: the system clock
  Time Start;      // when the process started: older requests are refused
  LogFunc Logf;    // empty: the process log
};

class Verifier {
 public:
  static constexpr std::ptrdiff_t kSlots = 4;          // concurrent verifications
  static constexpr std::size_t kMaxNonces = 10000;     // nonces remembered at most

  explicit Verifier(VerifyConfig cfg) : cfg_(std::move(cfg)) {}
  // The nonce memory.
  static constexpr kiv::Duration kNonceMemory = std::chrono::minutes(10);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Checks one envelope, in this order; the first failure is the refusal,
  // logged as "reqport: refused (<reason>)" followed by " machine=<name>"
  // once the machine's pin is found:
  //   envelope (malformed), body shape (malformed), wrong target
  //   (rejected), pins unavailable (unavailable), unknown machine
  //   (rejected), verifier busy (busy: no free slot, never waits), bad
  //   signature (rejected), the field checks (malformed), nonce replayed
  //   or cache full (rejected), policy (denied), no full root on this host
  //   (denied, root only).
  // Verified: logs "reqport: verified machine=<name>" and returns a request
  // of kind "ssh" with its GrantReq, the signed body's bytes and signature
  // kept as received.
  Verified Verify(std::string_view data);

  // A withdrawal whose signature and fields passed: the machine's pin and
  // the request it takes back. Only the queue can tell whether that
  // request is the machine's (Queue::Withdraw with the pin's fingerprint).
  struct Withdrawal {
    std::string machine;
    std::string fingerprint;  // the pin's
    std::string id;           // the request taken back
    std::string nonce;
    std::optional<refusal> refused;
    bool ok() const { return !refused.has_value(); }
  };

  // Checks one withdrawal envelope, in this order, logged as Verify logs:
  //   envelope, body shape (not a strict withdrawal body), version or kind,
  //   wrong target, pins unavailable, unknown machine, verifier busy, bad
  //   signature (under "kiv-ssh-withdraw"), timestamp format, timestamp
  //   outside window, timestamp before process start, id or nonce format,
  //   nonce replayed or cache full (the one nonce memory of the requests).
  Withdrawal VerifyWithdraw(std::string_view data);

  // Whether a spooled envelope holds a withdrawal (its body's kind is
  // "ssh-withdraw"); false for anything else, which Verify then refuses or
  // takes.
  static bool IsWithdrawal(std::string_view data);

  // Remembers a nonce first seen at now; false when it was seen less than
  // 10 minutes ago, or when 10,000 nonces are held even after forgetting
  // those seen 10 minutes ago or earlier (which happens only once the
  // table is full).
  bool takeNonce(const std::string& nonce, Time now);

  // Nonces held (for tests).
  std::size_t nonces() const { return nonces_.size(); }

 private:
  Time now() const { return cfg_.Now ? cfg_.Now() : kiv::Now(); }

  VerifyConfig cfg_;
  std::counting_semaphore<kSlots> slots_{kSlots};
  recentKeys nonces_{kNonceMemory, kMaxNonces};  // nonce -> first seen; has its own lock
};

// The checks of a signed body's values, in this order; the error's text is
// the reason:
//   "version or kind", "timestamp format", "timestamp outside window"
//   (2 minutes either way), "timestamp before process start" (start cut
//   to whole seconds), "id, nonce or code format", "principal format",
//   "reason", "command" (with root, or failing the command check), "batch",
//   "duration" (1 minute to 8 hours).
// The result is the requested duration.
Result<kiv::Duration> checkFields(const signedBody& b, Time now, Time start);

// The fields of a re-checked signed request.
struct CheckedRequest {
  std::string Target;
  std::string Machine;
  std::string Principal;
  std::string ID;
  kiv::Duration Duration{};
  bool Root = false;
  std::vector<std::string> Command;
  std::string Reason;
  std::optional<req::Batch> Batch;
  Time TS;
};

// Re-checks a stored signed request against the pin it came from (no
// time window, nonce or policy). null means no request. Errors:
//   "no signed request"             none, empty, body or signature over 2048
//   "signed request: <sshsig error>"
//   "signed request: malformed"     not a strict body, v, kind, or another machine
//   "signed request: duration"      not 1 minute to 8 hours
//   "signed request: timestamp"
//   "signed request: command"       with root, or failing the command check
Result<CheckedRequest> CheckSigned(const approval::SignedRequest* signedRequest,
                                   const grant::Pin& pin);

}  // namespace kiv::reqport
