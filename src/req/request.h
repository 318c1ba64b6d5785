// The request record: one request that waits for the owner's decision,
// whatever its kind, with the part that only its kind has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/duration.h"
#include "base/secret.h"
#include "base/time.h"
#include "reqbody/body.h"
#include "reqbody/validate.h"
#include "split/bundle.h"
#include "split/release.h"

namespace kiv::req {

// The clock of a daemon: a function value that tests replace.
using Clock = std::function<Time()>;

// What a render or release request asks for.
struct RenderReq {
  std::string Template;            // empty for secrets asked for a sudo window
  std::vector<std::string> Names;  // the secret names the request uses
  Duration TTL{};                  // how long the output may live
  std::string SudoFor;             // secrets for a sudo window: that request's id
};

// The release of split credentials. Key, the one-time X25519 private key
// that receives the released halves, is wiped when the request leaves the
// pending state.
struct ReleaseReq {
  std::vector<split::CredRef> Refs;
  SecretBytes Key;
  std::optional<split::Envelope> Envelope;  // the signed release request shown to the app

  // An independent copy, with a copy of the key of its own.
  ReleaseReq Clone() const;
};

// An SSH login asked for over the request port.
struct GrantReq {
  std::string Target;       // the host the agent wants to log into
  std::string Machine;      // the requesting machine
  std::string Fingerprint;  // the pinned machine key's fingerprint
  std::string Principal;    // the login account
  kiv::Duration Duration{};
  std::string Reason;
  std::vector<std::string> Command;  // a single allowed command, or empty
  std::optional<req::Batch> Batch;
  bool Root = false;
  approval::SignedRequest Signed;                  // as received
  std::optional<approval::Statement> Statement;    // set when approved
  std::optional<approval::BatchProof> BatchProof;  // set when approved
};

// A sudo window on the requester's own host.
struct SudoReq {
  std::string Host;
  std::string User;
  kiv::Duration Duration{};
  bool Root = false;
  std::vector<std::vector<std::string>> Commands;
  std::vector<std::string> Secrets;
  std::string SecretsRequest;                        // id of the companion secrets request
  Time TS;                                           // when the requester asked, as it wrote
  std::string Body;                                  // the request file's exact bytes
  std::optional<approval::SudoStatement> Statement;  // set when approved
  std::optional<approval::SudoProof> Proof;          // set when approved
};

// One request. A plain record: the queue hands out copies whose parts are
// copies too, so a copy can be kept and changed without touching the queue.
struct Request {
  std::string ID;                     // 26 characters of lower-case base32, chosen by the requester
  std::string Kind;                   // "render", "release", "ssh" or "sudo"
  std::string Reason;                 // shown to the owner (for "ssh" in Grant instead)
  std::string Code;                   // the 5-character confirmation code
  std::uint32_t UID = 0;              // the requesting account; 0 for "ssh"
  std::string Requester;              // the account's name; for "ssh" the machine's
  Time Created;                       // when the daemon took the request in
  std::shared_ptr<RenderReq> Render;  // "render" and "release"
  std::shared_ptr<GrantReq> Grant;    // "ssh"
  std::shared_ptr<ReleaseReq> Release;  // "release"
  std::shared_ptr<SudoReq> Sudo;        // "sudo"
  std::string State;

  // A copy whose parts are copies of their own (the key included).
  Request DeepCopy() const;
};

}  // namespace kiv::req
