/*
 * Takes the approval app's policy parts and secrets bundles and hands them to root. Each post is
 * refused first by whole-body size, then by strict decoding, then by per-field sizes, all before
 * the shared inbox lock is taken. Under the lock it is checked, written compactly to its incoming
 * file, and answered from root's result file with the sum of the submitted text. Bundle text is
 * wiped from memory on every return.
 */
#include "kiv/serve/inbox.h"

#include <openssl/crypto.h>

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "hostpart/hostpart.h"
#include "kiv/install/inbox.h"
#include "kiv/serve/app.h"

namespace kiv::serve {

namespace {

constexpr std::string_view kPartTooLarge = "the part, the list or the signature is too large";
constexpr std::string_view kBundleTooLarge = "the bundle or its signature is too large";

// A zero or negative wait falls back to install::kRootWait.
Duration Wait(Duration wait) { return wait > Duration::zero() ? wait : install::kRootWait; }

// A bundle's text holds the host's halves: wiped when it goes.
struct Wiped {
  std::string& s;
  // This runs on every return path, early 413s included, so the bundle text's bytes are always
  // zeroed.
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

void policyTooLarge(net::Response& res) { appFail(res, 413, kPartTooLarge); }

void bundleTooLarge(net::Response& res) { appFail(res, 413, kBundleTooLarge); }

void postPolicy(const core::config& c, Duration wait, const net::Request& req, net::Response& res) {
  if (req.body.size() > install::kMaxPolicyBody) return policyTooLarge(res);
  appwire::incomingPolicy in;
  if (Error err = json::Decode(req.body, &in)) return appFail(res, 400, "not a policy part: " + err.message());
  if (in.part.size() > install::kMaxPartFile || in.list.size() > install::kMaxListFile ||
      in.sig.size() > install::kMaxSigFile)
    return policyTooLarge(res);

  // The lock is held through the check, the hand-over and root's answer, so a second post waits
  // for the first to finish.
  std::lock_guard lock(install::inboxLock());
  Result<hostpart::Part> part = install::checkPart(c, in.part, in.list, in.sig);
  if (!part.ok()) return appFail(res, 422, part.error().message());
  // This time is taken after the check, just before the incoming file is written, and passed to
  // answerFromRoot with the wait.
  const Time start = Now();
  if (Error err = replaceFile(c.policyIncoming(), json::EncodeCompact(in))) {
    Logf("policy: {}", err);
    return appFail(res, 500, "could not hand the part to root");
  }
  const std::string version = FormatRFC3339Nano(part->Version);
  Logf("policy: the part of {} is waiting for root", version);
  install::answerFromRoot(res, c.policyResult(), hostpart::Sum(in.part), version, start, Wait(wait));
}

void postBundle(const core::config& c, Duration wait, const net::Request& req, net::Response& res) {
  if (req.body.size() > install::kMaxBundleBody) return bundleTooLarge(res);
  appwire::incomingBundle in;
  if (Error err = json::Decode(req.body, &in)) return appFail(res, 400, "not a secrets bundle: " + err.message());
  Wiped wipe{in.bundle};
  if (in.bundle.size() > install::kMaxBundleText || in.sig.size() > install::kMaxSigFile)
    return bundleTooLarge(res);

  std::lock_guard lock(install::inboxLock());
  Result<split::Bundle> bundle = install::checkBundle(c, in.bundle, in.sig);
  if (!bundle.ok()) return appFail(res, 422, bundle.error().message());
  const Time start = Now();
  std::string handed = json::EncodeCompact(in);
  // The encoded hand-over holds the bundle text again, so it is wiped too.
  Wiped wipeHanded{handed};
  if (Error err = replaceFile(c.bundleIncoming(), handed)) {
    Logf("bundle: {}", err);
    return appFail(res, 500, "could not hand the bundle to root");
  }
  Logf("bundle: a new secrets bundle is waiting for root");
  // A bundle has no version to report here, so an empty one is passed.
  install::answerFromRoot(res, c.bundleResult(), hostpart::Sum(in.bundle), "", start, Wait(wait));
}

}  // namespace kiv::serve
