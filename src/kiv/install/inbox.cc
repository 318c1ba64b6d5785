/*
 * Installs what was handed to root: a policy part and a secrets bundle. For each one, the incoming
 * file is read and removed, decoded and installed, and a result file records the sum, time,
 * version and message. applyIncomingAll runs both steps and joins their errors. answerFromRoot is
 * the waiting side: it polls a result file until one appears that matches the sum and start time,
 * or else answers 202 when the wait ends. checkBundle verifies the signer file, signature, host
 * and age before installBundle writes the signature and then the bundle.
 */
#include "kiv/install/inbox.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/signed.h"
#include "base/text.h"
#include "hostpart/hostpart.h"

namespace kiv::install {

namespace {

// The bundle's text holds the host's halves: wiped when it goes.
struct Wiped {
  // Holds a reference, so the destructor cleanses the caller's string in place when the guard
  // leaves scope; each guard is declared after its string, so it runs before that string is
  // destroyed.
  std::string& s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Reads an incoming file and takes it away: read without following a link,
// then removed whatever the read gave. A missing file: nullopt.
Result<std::optional<std::string>> TakeIncoming(const std::string& path, std::size_t max) {
  Result<std::string> data = readNoFollow(path, max);
  // Only a missing file gives nullopt. Any other read result still unlinks the file before the
  // error is returned.
  if (!data.ok() && Is(data.error(), ErrNotExist())) return std::optional<std::string>();
  // ENOENT at unlink is tolerated; on any other unlink failure, data already read is wiped before
  // returning.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    if (data.ok()) OPENSSL_cleanse(data->data(), data->size());
    return Error::Sys("remove", path, err);
  }
  if (!data.ok()) return data.error();
  return std::optional<std::string>(std::move(*data));
}

Error WriteResult(const std::string& path, const appwire::policyResult& r) {
  return replaceFile(path, json::EncodeIndent(r) + "\n");
}

}  // namespace

// A function-local static: one mutex per process, created on first call.
std::mutex& inboxLock() {
  static std::mutex mu;
  return mu;
}

Error applyIncoming(std::ostream& out, core::config& c, const Reach& reach) {
  if (::geteuid() != c.ownerUID) return Error::New("run it as root: the policy is root's file");
  Result<std::optional<std::string>> data = TakeIncoming(c.policyIncoming(), kMaxPolicyBody);
  if (!data.ok()) return data.error();
  // With no incoming file there is nothing to do: success, and no result is written.
  if (!data->has_value()) return {};
  appwire::incomingPolicy in;
  if (Error err = json::Decode(**data, &in)) return Error::Wrap("policy-incoming.json", err);

  appwire::policyResult r;
  // The sum is taken over the raw part before installing, so answerFromRoot can match failed
  // results too.
  r.sum = hostpart::Sum(in.part);
  r.at = Now().UTC();
  {
    // A restart the installation asks for waits until the result is
    // written, so that serve can still answer the app.
    c.deferRestart.store(true);
    std::ostringstream report;
    Error err = applyPartBytes(report, c, in.part, in.list, in.sig, reach);
    // The flag is cleared whether or not the install failed, and before the result is written.
    c.deferRestart.store(false);
    if (err) {
      r.message = err.message();
    } else {
      r.ok = true;
      r.message = report.str();
      // The version is filled only when the part parses; otherwise ok stays true with an empty
      // version.
      if (Result<hostpart::Part> p = hostpart::Parse(in.part); p.ok()) r.version = FormatRFC3339Nano(p->Version);
    }
  }
  if (Error err = WriteResult(c.policyResult(), r)) return err;
  // The restart comes only after the result is on disk.
  if (Error err = restartAfterAnswer(c, reach.services)) return err;
  out << r.message;
  out.flush();
  // A failure is reported both in the result file and as the returned error.
  if (!r.ok) return Error::New(r.message);
  return {};
}

Error applyIncomingBundle(std::ostream& out, const core::config& c) {
  if (::geteuid() != c.ownerUID) return Error::New("run it as root: the bundle is root's file");
  Result<std::optional<std::string>> data = TakeIncoming(c.bundleIncoming(), kMaxBundleBody);
  if (!data.ok()) return data.error();
  if (!data->has_value()) return {};
  // The raw JSON and the decoded bundle are both wiped on every return path.
  Wiped wipeData{**data};
  appwire::incomingBundle in;
  if (Error err = json::Decode(**data, &in)) return Error::Wrap("bundle-incoming.json", err);
  Wiped wipeBundle{in.bundle};

  appwire::policyResult r;
  r.sum = hostpart::Sum(in.bundle);
  r.at = Now().UTC();
  // Check and install failures become the result's message, not early returns, so a result is
  // always written.
  Result<split::Bundle> b = checkBundle(c, in.bundle, in.sig);
  if (!b.ok()) {
    r.message = b.error().message();
  } else if (Error err = installBundle(c, in.bundle, in.sig)) {
    r.message = err.message();
  } else {
    r.ok = true;
    r.version = FormatRFC3339Nano(b->LastModified.UTC());
    r.message = fmt::format("secrets bundle of {} installed: {} credentials\n", r.version, b->Credentials.size());
  }
  if (Error err = WriteResult(c.bundleResult(), r)) return err;
  out << r.message;
  out.flush();
  if (!r.ok) return Error::New(r.message);
  return {};
}

Error applyIncomingAll(std::ostream& out, core::config& c, const Reach& reach) {
  Error policyErr = applyIncoming(out, c, reach);
  Error bundleErr = applyIncomingBundle(out, c);
  // When both steps fail, their messages are joined by a newline; otherwise whichever error exists
  // is returned.
  if (policyErr && bundleErr) return Error::New(policyErr.message() + "\n" + bundleErr.message());
  return policyErr ? policyErr : bundleErr;
}

Result<appwire::policyResult> readResult(const std::string& path) {
  Result<std::string> data = readSmall(path, kMaxResultFile);
  if (!data.ok()) return data.error();
  return json::Decode<appwire::policyResult>(*data);
}

Result<appwire::policyResult> readPolicyResult(const core::config& c) { return readResult(c.policyResult()); }

void answerFromRoot(net::Response& res, const std::string& resultPath, const std::string& sum,
                    const std::string& version, Time start, Duration wait, Duration poll) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // One second of slack: for a start of 12:00:05, a result stamped 12:00:04 counts and 12:00:03.9
  // does not. The sum must match too, so a result for another part is ignored.
  const Time earliest = start.Add(-std::chrono::seconds(1));
  res.headers.Set("Content-Type", "application/json");
  for (;;) {
    Result<appwire::policyResult> r = readResult(resultPath);
    if (r.ok() && r->sum == sum && !r->at.Before(earliest)) {
      // 200 for an installed result, 422 for a failed one.
      res.status = r->ok ? 200 : 422;
      res.body = appwire::Body(*r);
      return;
    }
    // The deadline is checked after a read, so even a zero wait reads the result once.
    if (std::chrono::steady_clock::now() >= deadline) {
      appwire::policyResult pending;
      pending.sum = sum;
      pending.version = version;
      pending.message = "handed to root; the host's health says when it is in place";
      res.status = 202;
      res.body = appwire::Body(pending);
      return;
    }
    std::this_thread::sleep_for(poll);
  }
}

Result<split::Bundle> checkBundle(const core::config& c, std::string_view bundle, std::string_view sig) {
  // The signer file must be owned by the owner before any signature is checked against it.
  if (Error err = CheckOwnedBy(c.adminSigners(), c.ownerUID)) return Error::Wrap("admin_signers", err);
  {
    // The signature goes to a temporary file for verifySigned; the block confines its lifetime to
    // the check.
    Result<TempPath> sigFile = writeTempFile("kiv-bundle-sig-", sig);
    if (!sigFile.ok()) return sigFile.error();
    if (Error err = verifySigned(c.sshKeygen, c.adminSigners(), "admin", "kiv-split", sigFile->path(), bundle))
      return Error::Wrap("the bundle's signature", err);
  }
  Result<split::Bundle> b = split::ParseBundle(bundle, c.host);
  if (!b.ok()) return b.error();
  Result<std::string> installed = readRegular(c.splitBundle(), split::kMaxBundleSize + 1);
  // If the installed bundle is unreadable or does not parse, the age check is skipped. An equal
  // LastModified passes, since Before is strict.
  if (installed.ok()) {
    Wiped wipe{*installed};
    Result<split::Bundle> old = split::ParseBundle(*installed, c.host);
    if (old.ok() && b->LastModified.Before(old->LastModified))
      return Errorf("this bundle is of {}, older than the one {} has ({}): send it again from the app",
                    FormatRFC3339Nano(b->LastModified), c.host, FormatRFC3339Nano(old->LastModified));
  }
  return b;
}

Error installBundle(const core::config& c, std::string_view bundle, std::string_view sig) {
  // The signature is written before the bundle.
  if (Error err = kivReadable(c, c.splitSig(), sig)) return err;
  return kivReadable(c, c.splitBundle(), bundle);
}

}  // namespace kiv::install
