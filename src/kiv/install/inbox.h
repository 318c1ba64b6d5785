// The inbox between kiv serve and root: the approval app posts a host part
// or a secrets bundle to serve, serve checks it and hands it to root as an
// incoming file in its state directory, and root (kiv apply-incoming, run
// by the service manager's path trigger or kiv watch) takes the file away
// before anything else, installs what it holds and writes a result file
// that serve reads back to answer the app:
//
//   state/policy-incoming.json  (kiv, 0644)  -> etc/policy.result (root, 0644)
//   state/bundle-incoming.json  (kiv, 0644)  -> etc/bundle.result (root, 0644)
//
// Serve and root share nothing but these files. Taking the incoming file
// away first means a submission is applied at most once. The incoming
// files hold appwire's incomingPolicy and incomingBundle as the app posted
// them; the result files, appwire's policyResult, which serve answers with.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "appwire/appwire.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "kiv/install/apply.h"
#include "net/http.h"
#include "split/bundle.h"

namespace kiv::install {

// The largest bodies and files of the inbox.
inline constexpr std::size_t kMaxPolicyBody = 425984;     // 416 KiB
inline constexpr std::size_t kMaxBundleBody = 2129920;    // 2 MiB and 32 KiB
inline constexpr std::size_t kMaxBundleText = 1048576;    // 1 MiB
inline constexpr std::size_t kMaxResultFile = 16 << 10;

// How long serve waits for root's result, and how often it looks.
inline constexpr Duration kRootWait = std::chrono::seconds(20);
inline constexpr Duration kRootPoll = std::chrono::milliseconds(250);

// The one inbox lock of the process: a submission is checked, handed over
// and waited for while it is held, so submissions of policy and bundles
// (and enrollment's) go one at a time.
std::mutex& inboxLock();

// Root takes the incoming part: as the owner ("run it as root: the policy
// is root's file"), reads policy-incoming.json without following a link
// (416 KiB at most; no file: nothing to do), removes it whatever the read
// gave (a removal failure is returned, then a read error), decodes it
// strictly ("policy-incoming.json: %w"), and installs it with
// applyPartBytes while service restarts are held back. policy.result gets
// the outcome (sum, ok, the report or the error, the version on success,
// the time); then a held-back restart runs (restartAfterAnswer), the
// message goes to out, and a refusal comes back as an error of the same
// text.
Error applyIncoming(std::ostream& out, core::config& c, const Reach& reach = Reach::Defaults());

// The same for bundle-incoming.json (2080 KiB at most; "run it as root:
// the bundle is root's file"; "bundle-incoming.json: %w"): checkBundle,
// installBundle, and bundle.result, whose version is the bundle's
// last-modified time in UTC; on success the message is "secrets bundle of
// %s installed: %d credentials\n".
Error applyIncomingBundle(std::ostream& out, const core::config& c);

// kiv apply-incoming: applyIncoming, then applyIncomingBundle, both
// always; their errors joined one per line.
Error applyIncomingAll(std::ostream& out, core::config& c, const Reach& reach = Reach::Defaults());

// A result file: readSmall (16 KiB), then strict JSON.
Result<appwire::policyResult> readResult(const std::string& path);
Result<appwire::policyResult> readPolicyResult(const core::config& c);

// Serve's answer from root: polls the result file every poll until it
// answers this submission (its sum is sum, its time not earlier than start
// less a second), then answers 200 (ok) or 422 with it; after wait, 202
// with "sum" and "version" given, ok false, "handed to root; the host's
// health says when it is in place" and the zero time.
void answerFromRoot(net::Response& res, const std::string& resultPath, const std::string& sum,
                    const std::string& version, Time start, Duration wait = kRootWait, Duration poll = kRootPoll);

// A bundle for this host, signed under "kiv-split" by an admin key (the
// owner's signing keys and the part's bundle keys), not older than the
// installed one:
//   "admin_signers: %w"
//   "the bundle's signature: %w"       (sig in a temporary "kiv-bundle-sig-...")
//   split::ParseBundle's errors, as they are
//   "this bundle is of %s, older than the one %s has (%s): send it again
//    from the app"                      (an equal time is accepted)
Result<split::Bundle> checkBundle(const core::config& c, std::string_view bundle, std::string_view sig);

// Installs a checked bundle for kiv serve: split.json.sig, then
// split.json, each with kivReadable. No service restarts: the bundle is
// loaded afresh at each use.
Error installBundle(const core::config& c, std::string_view bundle, std::string_view sig);

}  // namespace kiv::install
