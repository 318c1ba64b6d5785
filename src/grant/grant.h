// The grant store: the durable record of what the owner approved.
//
// Five small JSON files, each one compact object with "v": 1 and one list,
// replaced atomically on every change:
//
//   grants.json       (gate state)    {"v":1,"grants":[Grant...]}
//   ended.json        (gate state)    {"v":1,"ends":[EndProof...]}
//   extended.json     (gate state)    {"v":1,"extends":[ExtendProof...]}
//   sudo-grants.json  (gate state)    {"v":1,"grants":[SudoGrant...]}
//   stopped.json      (expire state)  {"v":1,"stopped":[Stopped...]}
//
// announced.json in expire's state directory has the grants-file shape and
// is written with SaveGrants.
//
// Every grant is kept with the owner's signed statement exactly as signed,
// and VerifyGrant / VerifySudoGrant decide again, for every reader, whether
// it is still backed by the owner's signatures: a file written by a
// compromised service account cannot create access.
//
// Writers of one process are serialised by two process-wide locks: the
// store lock (AddGrant, AddEnded, AddExtended) and the sudo lock
// (AddSudoGrant, RemoveSudoGrant), each held for the whole
// load-modify-write. Between processes each file has a single writing
// service, and rename-based replacement means a reader always sees a whole
// old or whole new file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "approval/approval.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kiv::grant {

// Files are read up to this size.
inline constexpr std::size_t kMaxFileSize = 1048576;
// At most this many end or extension proofs are kept per file.
inline constexpr std::size_t kMaxProofs = 200;

// An SSH grant: one agent machine may log in as one agent account until
// expiry.
struct Grant {
  std::string fingerprint;  // SHA-256 fingerprint of the machine's key
  std::string principal;    // the agent account on this host
  std::string machine;      // the agent's machine name
  Time expiry;              // end of access
  std::optional<approval::Statement> statement;  // this host's grant statement (null: none)
  json::RawJson proof;      // an older browser approval: such a grant is never valid
  std::optional<approval::SignedRequest> request;    // the agent's signed request
  std::optional<approval::BatchProof> batch;         // the batch the statement comes from
  std::optional<approval::ExtendProof> extension;    // an extension that lengthens it

  bool operator==(const Grant&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("fingerprint", &Grant::fingerprint),
        Field("principal", &Grant::principal),
        Field("machine", &Grant::machine),
        Field("expiry", &Grant::expiry),
        Field("statement", &Grant::statement),
        Field("proof", &Grant::proof, kOmitEmpty),
        Field("request", &Grant::request, kOmitEmpty),
        Field("batch", &Grant::batch, kOmitEmpty),
        Field("extension", &Grant::extension, kOmitEmpty),
    };
  }
};

// A grant that the expiry run stopped before its expiry.
struct Stopped {
  Grant grant;
  Time at;                 // when it was stopped
  bool announced = false;  // its end has been announced

  bool operator==(const Stopped&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("grant", &Stopped::grant),
        Field("at", &Stopped::at),
        Field("announced", &Stopped::announced),
    };
  }
};

// A sudo window the owner approved.
struct SudoGrant {
  std::string requestID;
  std::string user;
  std::uint32_t uid = 0;
  Time expiry;
  approval::SudoProof proof;
  Bytes request;  // the sudo request body as it was filed

  bool operator==(const SudoGrant&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("requestID", &SudoGrant::requestID),
        Field("user", &SudoGrant::user),
        Field("uid", &SudoGrant::uid),
        Field("expiry", &SudoGrant::expiry),
        Field("proof", &SudoGrant::proof),
        Field("request", &SudoGrant::request),
    };
  }
};

// The latest extension of one grant (LatestExtensions; never stored).
struct Extension {
  approval::ExtendProof Proof;
  Time Issued;  // the extension's issuedAt, UTC, whole seconds
  Time Until;   // the new end of the grant

  bool operator==(const Extension&) const = default;
};

// Reading. A missing file is an empty list. Errors of every file:
//   "grants: open <path>: <reason>"   (a symbolic link, for instance)
//   "grants: not a regular file"
//   "grants: read: read <path>: <reason>"
//   "grants: file too large"          (more than 1 MiB)
// and the decoding errors of the Parse function of the file. An existing
// empty file is a decoding error.

// "grants: parse: <json error>", "grants: trailing data",
// "grants: unsupported version".
Result<std::vector<Grant>> ParseGrants(std::string_view data);
Result<std::vector<Grant>> LoadGrants(const std::string& path);

// "sudo grants: parse: <json error>", "sudo grants: trailing data",
// "sudo grants: unsupported version".
Result<std::vector<SudoGrant>> ParseSudoGrants(std::string_view data);
Result<std::vector<SudoGrant>> LoadSudoGrants(const std::string& path);

// "ended: malformed", "ended: unsupported version".
Result<std::vector<approval::EndProof>> ParseEnded(std::string_view data);
Result<std::vector<approval::EndProof>> LoadEnded(const std::string& path);

// "extended: malformed" for every failure.
Result<std::vector<approval::ExtendProof>> ParseExtended(std::string_view data);
Result<std::vector<approval::ExtendProof>> LoadExtended(const std::string& path);

// "stopped grants: malformed" for every failure.
Result<std::vector<Stopped>> ParseStopped(std::string_view data);
Result<std::vector<Stopped>> LoadStopped(const std::string& path);

// Replaces path with data through the one atomic writer (base/files.h):
// removes a leftover path + ".tmp", creates it exclusively without
// following a symbolic link, sets mode explicitly (whatever the umask),
// writes, flushes, closes, renames it over path and flushes the directory.
// Errors:
//   "grants: open <tmp>: <reason>"
//   "grants: chmod: chmod <tmp>: <reason>"
//   "grants: write: write <tmp>: <reason>"
//   "grants: sync: sync <tmp>: <reason>"
//   "grants: close: close <tmp>: <reason>"
//   "grants: rename: rename <tmp> <path>: <reason>"
//   "grants: open <dir>: <reason>", "grants: sync dir: sync <dir>: <reason>"
// The temporary file is removed after any failure (a killed writer can
// leave it; the next write removes it).
Error writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writing whole files.
Error SaveGrants(const std::string& path, const std::vector<Grant>& grants, mode_t mode);
Error SaveSudoGrants(const std::string& path, const std::vector<SudoGrant>& grants, mode_t mode);
Error SaveStopped(const std::string& path, const std::vector<Stopped>& stopped);  // 0600

// Adds g to the grants file under the store lock, dropping expired grants.
// Errors, in order:
//   "grants: bad principal"                          not an agent account
//   "grants: grant carries no approval in the app"   no statement or batch, or a proof
//   "grants: expiry not in the future"
//   the loader's errors
//   "grants: a live grant has this request ID"
Error AddGrant(const std::string& path, Time now, const Grant& g);

// Whether g is still backed by the owner's signatures at now. A null
// approvers record means none could be read. Errors, in order:
//   "grant was approved in a browser, which is no longer accepted"
//   "grant carries no approval"
//   "approval is for another grant"
//   VerifyExtend's errors, "extension is not for this grant, or not from its time"
//   "grant outlives its approval"
//   "approval is dated in the future"
//   "grant ends too long after its approval"
//   VerifyBatch's errors, "grant is not this host's entry of its batch"
Error VerifyGrant(const approval::Approvers* approvers, Time now, const Grant& g);

// Keeps an end proof (statement bytes and signature) under the store lock:
// a proof with byte-identical statement bytes is not added again (and
// nothing is written); proofs whose statement no longer parses or that
// were issued more than 8h6m before now are dropped; at most 200 are kept,
// the newest. Written 0600.
Error AddEnded(const std::string& path, std::span<const std::uint8_t> statement,
               std::span<const std::uint8_t> sig, Time now);

// The same for extension proofs.
Error AddExtended(const std::string& path, std::span<const std::uint8_t> statement,
                  std::span<const std::uint8_t> sig, Time now);

// The request ids on this host that proofs end: over the proofs that
// verify and are current at now (issued not after now + 2m and not more
// than 8h6m before now). Other proofs are skipped silently.
std::set<std::string> EndedRequests(const approval::Approvers* approvers,
                                    const std::vector<approval::EndProof>& proofs, Time now);

// The latest extension of each request id on this host, over the proofs
// that pass the same filter: a later until replaces an earlier one; on
// equal until the earlier proof stays.
std::map<std::string, Extension> LatestExtensions(const approval::Approvers* approvers,
                                                  const std::vector<approval::ExtendProof>& proofs,
                                                  Time now);

// Answers whether a request id is in use elsewhere (the gate passes one
// that looks for a live SSH grant with the id).
using TakenFunc = std::function<bool(const std::string& requestID)>;

// Adds g to the sudo grants file under the sudo lock, dropping expired
// grants. Errors, in order:
//   "sudo grants: bad user or no request"   not a valid local user, uid 0, empty request
//   "sudo grants: expiry not in the future"
//   "sudo grants: a live grant has this request ID"   (taken says so)
//   the loader's errors
//   "sudo grants: a live grant has this request ID"   (in the file)
Error AddSudoGrant(const std::string& path, Time now, const TakenFunc& taken, const SudoGrant& g);

// Drops every entry with requestID (expired or not) under the sudo lock
// and writes the file, also when nothing was dropped.
Error RemoveSudoGrant(const std::string& path, std::string_view requestID);

// Whether g is still backed by the owner's signed sudo statement at now;
// returns the statement. Errors, in order:
//   "no approvers"
//   VerifySudo's errors
//   "approval is for another sudo grant"
//   "sudo grant outlives its approval"
//   "approval is dated in the future"
//   "sudo grant ends too long after its approval"
Result<approval::SudoStatement> VerifySudoGrant(const approval::Approvers* approvers, Time now,
                                                const SudoGrant& g);

}  // namespace kiv::grant
