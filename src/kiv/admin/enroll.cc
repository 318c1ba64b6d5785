/*
 * Drives host enrollment from the command line. enrollCmd parses flags, demands root, refuses an
 * already set-up host unless -keep is given and normalizes the owner fingerprint. makeHostKeys
 * then runs four key subcommands, and enrollCmd writes their lines to host-keys. With -keep,
 * enrollCmd checks admin_signers against the fingerprint and stops; otherwise it records
 * owner-fingerprint and calls waitForApproval, which serves EnrollServer over TLS until a part is
 * installed, the server ends or a stop arrives. The handler, the serving thread, the stop callback
 * and the waiting caller meet in one Waiting object, and c.enrolling is raised during setup and
 * the wait.
 */
#include "kiv/admin/enroll.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "accounts/accounts.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "hostpart/hostpart.h"
#include "kiv/core/local_source.h"
#include "kiv/install/inbox.h"
#include "kiv/install/units.h"
#include "net/server.h"
#include "platform/host_os.h"

namespace kiv::admin {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotLocal = "not reachable from this host";

// lstat does not follow links, so a dangling symbolic link at path still counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first line of a program's output, split into words.
std::vector<std::string_view> FirstLineWords(std::string_view out) {
  // With no line feed the whole output is the first line.
  return Fields(out.substr(0, out.find('\n')));
}

// One key command run as account (empty: root).
Result<std::string> RunKeyCommand(const core::config& c, const std::string& sub, const std::string& account) {
  Command cmd;
  cmd.path = c.kivBin;
  cmd.args = {sub};
  // The child gets no environment but this PATH.
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.dir = "/";
  cmd.timeout = 30s;
  cmd.uid = 0;
  cmd.gid = 0;
  if (!account.empty()) {
    Result<accounts::User> u = accounts::ByName(account);
    if (!u) return Error::WithCause(fmt::format("account {}: {} (is the kiv package installed?)", account, u.error()),
                                    u.error());
    cmd.uid = u->uid;
    cmd.gid = u->gid;
  }
  const std::string as = account.empty() ? "root" : account;
  Result<ProcessResult> r = RunProcess(cmd);
  if (!r) return Error::WithCause(fmt::format("kiv {} as {}: {}", sub, as, r.error()), r.error());
  if (!r->exited || r->exit_code != 0) {
    std::string why = ProcessStatusText(*r);
    const std::string_view out = TrimSpace(r->output);
    if (!out.empty()) why += " " + std::string(out);
    return Errorf("kiv {} as {}: {}", sub, as, why);
  }
  return std::move(r->output);
}

// The events the wait ends on.
struct Waiting {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  bool stopped = false;
  bool serverEnded = false;
  Error served;

  // f runs under mu so the waiter's predicate sees the flags consistently; the notify follows the
  // lock's release.
  void Signal(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

void Answer(net::Response& res, int status, std::string body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(body);
}

void Fail(net::Response& res, int status, std::string_view text) { Answer(res, status, appwire::ErrorBody(text)); }

// The enrollment's own small HTTPS interface.
class EnrollServer {
 public:
  // Keeps references to out, c, keys, o and w, so each must outlive the handler; in
  // waitForApproval they are the caller's arguments and locals, which do.
  EnrollServer(std::ostream& out, core::config& c, const std::vector<std::string>& keys, const EnrollOptions& o,
               Waiting& w)
      : out_(out), c_(c), keys_(keys), o_(o), w_(w) {
    // An empty o.local falls back to core::localSource.
    local_ = o.local ? o.local : [](const netaddr::Addr& a) { return core::localSource(a); };
  }

  // One catch-all route and the not-found handler both go to serve, so every path passes refused
  // first. Bodies over install::kMaxPolicyBody get 413, or 403 when the peer is refused, and every
  // answer carries no-store.
  void Install(net::Server& s) {
    net::RouteOptions opts;
    opts.max_body = install::kMaxPolicyBody;
    opts.too_large = [this](const net::Request& req, net::Response& res) {
      if (!refused(req, res)) Fail(res, 413, "not a policy part");
      noStore(res);
    };
    auto all = [this](const net::Request& req, net::Response& res) { serve(req, res); };
    s.Handle("", "/{rest...}", all, opts);
    s.router().SetNotFound(all);
  }

 private:
  static void noStore(net::Response& res) { res.headers.Set("Cache-Control", "no-store"); }

  // Returns false, letting the request through, only for a valid peer whose address local_ says is
  // not this host's. A request from this host, or one with no valid peer, gets 403.
  bool refused(const net::Request& req, net::Response& res) const {
    if (req.peer.IsValid() && !local_(req.peer.addr())) return false;
    Fail(res, 403, kNotLocal);
    return true;
  }

  // The local check precedes routing, so from this host even an unknown path answers 403 rather
  // than 404.
  void serve(const net::Request& req, net::Response& res) {
    if (!refused(req, res)) {
      if (req.path == "/app/v1/enroll") {
        if (req.method == "GET")
          Answer(res, 200, appwire::Body(appwire::enrollInfo{c_.host, keys_}));
        else
          Fail(res, 405, "method not allowed");
      } else if (req.path == "/app/v1/policy") {
        if (req.method == "POST")
          policy(req, res);
        else
          Fail(res, 405, "method not allowed");
      } else {
        Fail(res, 404, "approve in the kiv app");
      }
    }
    noStore(res);
  }

  // Decoding happens before the inbox lock, so malformed bodies get 400 without waiting on it.
  // installed_ is read and set under that lock, which makes a second post after success answer 409
  // instead of installing again. A part that applyPartBytes refuses answers 422 with its message
  // and leaves installed_ false, so the app may post again.
  void policy(const net::Request& req, net::Response& res) {
    Result<appwire::incomingPolicy> in = appwire::Decode<appwire::incomingPolicy>(req.body);
    if (!in) return Fail(res, 400, "not a policy part");
    std::lock_guard lock(install::inboxLock());
    if (installed_) return Fail(res, 409, "enrolled already");
    std::ostringstream report;
    if (Error err = install::applyPartBytes(report, c_, in->part, in->list, in->sig, o_.reach)) {
      Logf("enroll: refused a part: {}", err);
      return Fail(res, 422, err.message());
    }
    installed_ = true;
    appwire::policyResult r;
    r.sum = hostpart::Sum(in->part);
    r.ok = true;
    r.message = report.str();
    r.at = o_.now().UTC();
    // version is filled only when the accepted part parses; otherwise it stays empty in the
    // answer.
    if (Result<hostpart::Part> p = hostpart::Parse(in->part)) r.version = FormatRFC3339Nano(p->Version);
    Answer(res, 200, appwire::Body(r));
    {
      std::lock_guard outLock(outMu_);
      out_ << r.message;
      out_.flush();
    }
    // Signalled last, so the waiter never wakes before installed_, the answer and the printed
    // report are in place.
    w_.Signal([&] { w_.installed = true; });
  }

  std::ostream& out_;
  core::config& c_;
  const std::vector<std::string>& keys_;
  const EnrollOptions& o_;
  Waiting& w_;
  std::function<bool(const netaddr::Addr&)> local_;
  bool installed_ = false;  // under the inbox lock
  std::mutex outMu_;
};

}  // namespace

// Runs the four key commands in order, stopping at the first failure. Every output needs a
// first-line word, and all but tls-key need two. A first line "<type> <base64> <comment>" from
// release-key becomes "release <type> <base64>"; tls-key keeps only its first word. The returned
// order (release, gate, announce, tls) differs from the run order.
Result<std::vector<std::string>> makeHostKeys(const core::config& c) {
  struct Run {
    std::string sub, account;
  };
  // The TLS key first: the waiting server presents it.
  const std::vector<Run> runs = {
      {"tls-key", c.kivUser}, {"release-key", c.kivUser}, {"gate-key", c.gateUser}, {"announce-key", ""}};
  std::map<std::string, std::vector<std::string_view>> first;
  std::map<std::string, std::string> outputs;
  for (const Run& r : runs) {
    Result<std::string> out = RunKeyCommand(c, r.sub, r.account);
    if (!out) return out.error();
    // The words stored in first are views into outputs, whose std::map nodes stay put as later
    // entries are added, so the views stay valid until return.
    outputs[r.sub] = std::move(*out);
    std::vector<std::string_view> w = FirstLineWords(outputs[r.sub]);
    if (w.empty() || (r.sub != "tls-key" && w.size() < 2)) return Errorf("kiv {} printed no key", r.sub);
    first[r.sub] = std::move(w);
  }
  auto two = [&](const char* sub) { return fmt::format("{} {}", first[sub][0], first[sub][1]); };
  return std::vector<std::string>{"release " + two("release-key"), "gate " + two("gate-key"),
                                  "announce " + two("announce-key"), "tls " + std::string(first["tls-key"][0])};
}

Error waitForApproval(std::ostream& out, core::config& c, int port, const std::vector<std::string>& keys,
                      const EnrollOptions& o) {
  Result<core::TLSConfig> tls =
      o.tls ? o.tls(c) : core::tlsConfigFor(c, c.domain.empty() ? c.host : c.fqdn(), o.now());
  if (!tls) return tls.error();
  c.enrolling.store(true);

  Waiting w;
  EnrollServer handler(out, c, keys, o, w);
  net::ServerOptions so;
  so.header_timeout = 10s;
  so.read_timeout = 30s;
  so.write_timeout = 40s;
  net::Server server(so);
  handler.Install(server);
  if (Error err = server.SetTLS(tls->certificatePEM, tls->privateKeyPEM)) return err;
  // The private key is cleared once the server holds it.
  tls->privateKeyPEM.Clear();
  // An empty o.listenAddress gives every interface, e.g. port 4436 becomes ":4436".
  const std::string address = o.listenAddress ? o.listenAddress(port) : fmt::format(":{}", port);
  if (Error err = server.ListenTCP(address))
    return Error::WithCause(fmt::format("port {}: {} (is another program using it? kiv enroll -port <n>, and the "
                                        "same port for this host in the policy)",
                                        port, err),
                            err);
  if (o.listening) o.listening(server.Address());

  core::Shutdown ownStop;
  // A caller's Shutdown replaces signal handling; only without one does StopOnSignals hook signals
  // to ownStop.
  core::Shutdown& stop = o.stop ? *o.stop : ownStop;
  std::unique_ptr<core::StopOnSignals> signals;
  if (!o.stop) {
    Result<std::unique_ptr<core::StopOnSignals>> s = core::StopOnSignals::Install(ownStop);
    if (!s) return s.error();
    signals = std::move(*s);
  }
  // Serve blocks on this thread; whenever it returns, its error is recorded and the waiter woken.
  std::thread serving([&] {
    Error err = server.Serve();
    w.Signal([&] {
      w.serverEnded = true;
      w.served = err;
    });
  });
  // A stop only raises the flag; closing the server is left to the code after the wait.
  stop.OnStop([&w] { w.Signal([&] { w.stopped = true; }); });

  Error result;
  bool installed = false;
  {
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.installed || w.stopped || w.serverEnded; });
    installed = w.installed;
    // Installation wins over the other flags. Without it, a server that ended without a stop
    // reports its own error, and a stop reports the stopped message.
    if (!installed) result = w.serverEnded && !w.stopped ? w.served : Error::New(
        "stopped before the approval; run kiv enroll again to go on waiting");
  }
  // o.settle, one second by default, lets the app read its 200 before the server closes; the
  // shutdown then allows five seconds, or none when nothing was installed.
  if (installed) std::this_thread::sleep_for(o.settle);
  server.Shutdown(installed ? 5s : Duration(0));
  // Joined before server, handler and w leave scope, since the thread captures them by reference.
  serving.join();
  signals.reset();
  c.enrolling.store(false);
  if (!installed) return result;

  ::unlink(c.ownerFingerprint().c_str());
  switch (platform::HostOS()) {
    case platform::OS::kFreeBSD:
      out << fmt::format("\n{} is enrolled. Start kiv in Services, kiv.\n", c.host);
      break;
    case platform::OS::kDarwin:
    case platform::OS::kLinux: {
      // macOS services are restarted and Linux ones started; on FreeBSD the operator is told to
      // start them.
      Error err = platform::HostOS() == platform::OS::kDarwin ? install::restartServices(o.reach.services)
                                                              : install::startServices(o.reach.services);
      if (err) return Error::WithCause(fmt::format("{} is enrolled, but kiv did not start: {}", c.host, err), err);
      out << fmt::format("\n{} is enrolled and kiv is running.\n", c.host);
      break;
    }
  }
  out.flush();
  return {};
}

Error enrollCmd(std::istream& in, std::ostream& out, core::config& c, const std::vector<std::string>& args,
                const EnrollOptions& o) {
  FlagSet fs("enroll");
  std::string owner;
  int port = kEnrollPort;
  bool keep = false;
  fs.String(&owner, "owner",
            "the owner fingerprint from the kiv app (Settings, Signing keys); asked for when not given");
  fs.Int(&port, "port", "the port to wait for the approval on (the policy's approval port for this host)");
  fs.Bool(&keep, "keep",
          "a host kiv was installed on before packages: keep its keys and signing keys, after checking them "
          "against the fingerprint");
  // Flag errors come back as an Error instead of ending the process.
  fs.SetExitOnError(false);
  if (Error err = fs.Parse(args)) return err;
  if (!fs.Args().empty()) return Errorf("enroll: unexpected arguments [{}]", fmt::join(fs.Args(), " "));

  // Root is judged by comparing the effective uid with c.ownerUID.
  if (::geteuid() != c.ownerUID) return Error::New("run kiv enroll as root");
  // Without -keep, an applied policy or existing admin_signers stops the run before any key is
  // made.
  if (!keep) {
    if (Exists(c.policyApplied()))
      return Errorf(
          "{} is enrolled already ({}); to move a host installed before packages over, use kiv enroll -keep", c.host,
          c.policyApplied());
    if (Exists(c.adminSigners()))
      return Errorf("{} has signing keys already ({}): run kiv enroll -keep, or remove that file to enroll anew",
                    c.host, c.adminSigners());
  }

  std::string typed(TrimSpace(owner));
  // The fingerprint is read from in only when -owner was empty or blank; end of input leaves typed
  // empty, which then fails the length check.
  if (typed.empty()) {
    out << "Owner fingerprint (in the kiv app: Settings, Signing keys): ";
    out.flush();
    std::string line;
    std::getline(in, line);
    typed = std::string(TrimSpace(line));
  }
  const std::string fingerprint = hostpart::NormalizeFingerprint(typed);
  // Normalization must give exactly 28 characters; a fingerprint cut to 27, as one test case does,
  // is refused here.
  if (fingerprint.size() != 28)
    return Error::New("that is not an owner fingerprint: seven groups of four characters, as the app shows it");

  // Keys are made and host-keys rewritten with mode 0644 before the -keep branch, so both paths
  // leave a fresh host-keys.
  Result<std::vector<std::string>> keys = makeHostKeys(c);
  if (!keys) return keys.error();
  std::string hostKeys;
  for (const std::string& k : *keys) hostKeys += k + "\n";
  if (Error err = writeFileAtomic(c.hostKeys(), hostKeys, 0644)) return err;
  const std::string code = hostpart::EnrollCode(c.host, *keys);

  // -keep ends here: no owner-fingerprint is written and no server waits.
  if (keep) {
    Result<std::vector<sshsig::PublicKey>> signers = install::readSigners(c.adminSigners());
    if (!signers) return Error::Wrap("admin_signers", signers.error());
    if (!hostpart::SameFingerprint(fingerprint, *signers))
      return Errorf(
          "the signing keys {} trusts are not the owner's of that fingerprint (theirs: {}): check the fingerprint, "
          "or enroll it anew",
          c.host, hostpart::OwnerFingerprint(*signers));
    out << fmt::format(
        "{} keeps its keys and the owner's signing keys (fingerprint checked).\nEnrollment code: {} · {}\nIt takes "
        "the shared policy at the next Publish.\n",
        c.host, c.host, code);
    out.flush();
    return {};
  }

  // The recorded start is ten minutes before now; the tests show that a part versioned five
  // minutes ago is accepted and one from fifteen minutes ago is refused.
  const Time began = o.now().Add(-10min).UTC();
  // owner-fingerprint holds the normalized fingerprint on its first line and this start time on
  // its second.
  if (Error err = writeFileAtomic(c.ownerFingerprint(), fingerprint + "\n" + FormatRFC3339(began) + "\n", 0644))
    return err;
  out << fmt::format(
      "\nEnrollment code: {} · {}\n\nIn the kiv app: Manage, Hosts, Enroll Host…, name {}. Compare this code with "
      "the app's, then Approve.\nWaiting for the approval on port {} (Ctrl-C to stop; run kiv enroll again to go on "
      "waiting)…\n",
      c.host, code, c.host, port);
  out.flush();
  // If the wait fails, host-keys and owner-fingerprint stay as written, which the busy-port test
  // checks.
  return waitForApproval(out, c, port, *keys, o);
}

}  // namespace kiv::admin
