/*
 * Receives signed requests and withdrawals over HTTP and writes each accepted envelope, byte for
 * byte, into a spool directory; it also answers polls for a request's state from a state
 * directory. Each route has a quick hook that refuses by address, rate, content type or id before
 * the body is read. A handler then parses the envelope and body and checks the target, the id and
 * the pinned address before spooling. Pin lists are cached as shared immutable snapshots. Serve
 * builds the forwarder and a server with fixed limits and blocks.
 */
#include "reqport/forwarder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/fd.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "accounts/accounts.h"
#include "reqbody/validate.h"
#include "reqport/client/protocol.h"
#include "reqport/state.h"

namespace kiv::reqport {

namespace {

using namespace std::chrono_literals;

// Intervals given to the post and withdrawal limiters (10s) and to the poll limiter (1s).
constexpr Duration kPostInterval = 10s;
constexpr Duration kGetInterval = 1s;
// A post from an address no machine is pinned at is logged once in this
// long at most: a flood of them must not become a flood of log lines.
constexpr Duration kUnknownLogEvery = 10s;

// {"<key>":"<value>"} and a line feed.
void Answer(net::Response& res, int status, std::string_view key, std::string_view value) {
  // QuoteString escapes both key and value, so a state or id read from elsewhere cannot break the
  // JSON.
  res = net::Response::JSON(status,
                            "{" + json::QuoteString(key) + ":" + json::QuoteString(value) + "}\n");
}

void NotFound(net::Response& res) { Answer(res, 404, "error", "not found"); }

// True for A to Z only; EqualFold uses it to lower those letters and compares every other byte as
// it is.
bool AsciiLower(char c) { return c >= 'A' && c <= 'Z'; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = AsciiLower(a[i]) ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = AsciiLower(b[i]) ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// A media type of application/json, in any letter case, optionally with
// parameters ("application/json; charset=utf-8"); each parameter must be
// name=value with a non-empty name.
bool JSONContentType(std::string_view ct) {
  // For "application/json; charset=utf-8" the text before the first ';' matches, then the loop
  // sees "charset=utf-8", with = and a non-empty name. An empty header has no match and is
  // refused.
  std::size_t semi = ct.find(';');
  if (!EqualFold(TrimSpace(ct.substr(0, semi)), "application/json")) return false;
  while (semi != std::string_view::npos) {
    ct.remove_prefix(semi + 1);
    semi = ct.find(';');
    std::string_view param = TrimSpace(ct.substr(0, semi));
    // Only a last empty parameter is tolerated: "application/json;" passes, while
    // "application/json;;x=1" fails at its empty middle parameter.
    if (param.empty() && semi == std::string_view::npos) break;  // a trailing ";"
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || TrimSpace(param.substr(0, eq)).empty()) return false;
  }
  return true;
}

// Whether dir lists, and holds fewer than max entries.
bool HasRoom(const std::string& dir, std::size_t max) {
  // A directory that cannot be opened counts as having no room, so spool reports it as full.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::size_t n = 0;
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // readdir returns null both at the end and on error; errno, cleared before each call, tells
      // the two apart, and an error also means no room.
      ok = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The count stops at max: with max 3, two entries leave room and a third fills it.
    if (++n >= max) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

// Whether path exists (a link counts as itself, not followed); an error
// other than "does not exist" is returned.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing and blocks the id.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Sys("lstat", path, errno);
}

}  // namespace

// Posts and withdrawals have separate limiters, so withdrawing is rate limited apart from
// requesting.
forwarder::forwarder(ForwardConfig cfg)
    : cfg_(std::move(cfg)), post_(kPostInterval), withdraw_(kPostInterval), get_(kGetInterval) {}

// cfg_.Now, when set, replaces the system clock for the limiters, the pin cache and the log
// throttle.
Time forwarder::now() const { return cfg_.Now ? cfg_.Now() : Now(); }

void forwarder::notSpooled(net::Response& res, int status, std::string_view error,
                           std::string_view reason) {
  logTo(cfg_.Logf, fmt::format("reqport: not spooled ({})", reason));
  Answer(res, status, "error", error);
}

std::shared_ptr<const forwarder::pinnedSources> forwarder::sources() {
  const Time t = now();
  std::lock_guard<std::mutex> lock(pinsMu_);
  // The cached snapshot is reused while younger than kPinsReload. A clock that went backwards
  // forces a reload.
  if (pins_ && pinsRead_ && !t.Before(*pinsRead_) && t.Sub(*pinsRead_) < kPinsReload) return pins_;
  auto fresh = std::make_shared<pinnedSources>();
  // Without a Pins source this is an error, so the snapshot stays empty and every address counts
  // as unknown.
  Result<std::vector<grant::Pin>> pins =
      cfg_.Pins ? cfg_.Pins() : Result<std::vector<grant::Pin>>(Error::New("no pins"));
  if (pins.ok()) {
    for (const grant::Pin& p : *pins)
      for (const netaddr::Addr& a : {p.IPv4, p.IPv6})
        if (a.IsValid()) fresh->machines[a.Unmap().String()].push_back(p.Machine);
    pinsError_.clear();
  } else if (pins.error().message() != pinsError_) {
    // Logged when it first fails, and again when the failure changes.
    pinsError_ = pins.error().message();
    logTo(cfg_.Logf, fmt::format("reqport: pins unavailable: {}", pinsError_));
  }
  // A failed load still replaces the cache with an empty set until the next reload, rather than
  // keeping older pins.
  pins_ = std::move(fresh);
  pinsRead_ = t;
  return pins_;
}

bool forwarder::refusedBeforeBody(const net::Request& req, net::Response& res, limiter& rate) {
  const std::string source = req.peer.IsValid() ? req.peer.addr().Unmap().String() : "";
  std::shared_ptr<const pinnedSources> pins = sources();
  if (!pins->machines.contains(source)) {
    bool log = false;
    {
      const Time t = now();
      std::lock_guard<std::mutex> lock(pinsMu_);
      // unknownLogged_ is shared by all unknown addresses and guarded by pinsMu_, so at most one
      // such line is logged per kUnknownLogEvery across all sources.
      if (!unknownLogged_ || t.Before(*unknownLogged_) || t.Sub(*unknownLogged_) >= kUnknownLogEvery) {
        unknownLogged_ = t;
        log = true;
      }
    }
    // Both branches send the same 403 body; only the logging differs.
    if (log)
      notSpooled(res, 403, "refused", "unknown address " + source);
    else
      Answer(res, 403, "error", "refused");
    return true;
  }
  // The address check runs first, so only pinned addresses reach the limiter's table.
  if (!rate.allow(source, "", now())) {
    Answer(res, 429, "error", "rate limited");
    return true;
  }
  // A missing Content-Type header fails here, as JSONContentType refuses empty text.
  if (!JSONContentType(req.headers.Get("Content-Type"))) {
    notSpooled(res, 400, "bad request", "content type");
    return true;
  }
  return false;
}

// Called when a body exceeds max_body. A POST to /request or /withdraw still goes through the
// address, rate and content type refusals, so an oversized post from an unknown address gets the
// same 403 as any other.
void forwarder::tooLarge(const net::Request& req, net::Response& res) {
  const bool withdrawal = req.path == "/withdraw";
  if (req.method != "POST" || (req.path != "/request" && !withdrawal)) {
    // A GET whose body is too large is answered 400 rather than 404.
    if (req.method == "GET" && req.path != "/request" && !withdrawal)
      Answer(res, 400, "error", "bad request");  // a poll that carries a body
    else
      NotFound(res);
    return;
  }
  if (refusedBeforeBody(req, res, withdrawal ? withdraw_ : post_)) return;
  notSpooled(res, 400, "bad request", "read");
}

void forwarder::handlePost(const net::Request& req, net::Response& res) {
  if (req.method != "POST") return NotFound(res);
  // Repeats the route's body limit, so the handler refuses oversized input even if it is reached
  // some other way.
  if (req.body.size() > kMaxEnvelope) return notSpooled(res, 400, "bad request", "read");
  Result<parsedEnvelope> env = parseEnvelope(req.body);
  if (!env.ok()) return notSpooled(res, 400, "bad request", "envelope");
  Result<signedBody> body = parseBody(env->body);
  if (!body.ok()) return notSpooled(res, 400, "bad request", "body shape");
  // Only requests naming this host as target are spooled; target and machine come from the parsed
  // body.
  if (body->target != cfg_.Self) return notSpooled(res, 403, "refused", "wrong target");
  if (!ValidID(body->id)) return notSpooled(res, 400, "bad request", "id format");
  // The machine named in the body must be one of those pinned at the sending address, not merely
  // any pinned machine.
  if (!fromPinnedAddress(req, body->machine)) return notSpooled(res, 403, "refused", "not the machine's address");
  // The whole envelope, signature included, is spooled as received, under the request's id.
  spoolAndAnswer(res, body->id, req.body, body->id);
}

void forwarder::handleWithdraw(const net::Request& req, net::Response& res) {
  if (req.method != "POST") return NotFound(res);
  if (req.body.size() > kMaxEnvelope) return notSpooled(res, 400, "bad request", "read");
  Result<parsedEnvelope> env = parseEnvelope(req.body);
  if (!env.ok()) return notSpooled(res, 400, "bad request", "envelope");
  Result<withdrawBody> body = parseWithdrawBody(env->body);
  // A body that parses but has another kind is refused with the same reason as a malformed one.
  if (!body.ok() || body->kind != kKindSSHWithdraw)
    return notSpooled(res, 400, "bad request", "withdrawal shape");
  if (body->target != cfg_.Self) return notSpooled(res, 403, "refused", "wrong target");
  // Both ids must be valid: the nonce names the spool file, and id is echoed in the answer.
  if (!ValidID(body->id) || !ValidID(body->nonce))
    return notSpooled(res, 400, "bad request", "id format");
  if (!fromPinnedAddress(req, body->machine)) return notSpooled(res, 403, "refused", "not the machine's address");
  // Spooled under its nonce: the request's own id has its state file.
  spoolAndAnswer(res, body->nonce, req.body, body->id);
}

bool forwarder::fromPinnedAddress(const net::Request& req, const std::string& machine) {
  std::shared_ptr<const pinnedSources> pins = sources();
  // Looks up the current snapshot again, so a reload between the quick hook and this handler is
  // seen here.
  auto at = pins->machines.find(req.peer.IsValid() ? req.peer.addr().Unmap().String() : "");
  return at != pins->machines.end() && std::find(at->second.begin(), at->second.end(), machine) != at->second.end();
}

void forwarder::spoolAndAnswer(net::Response& res, const std::string& name, std::string_view data,
                               const std::string& id) {
  switch (spool(name, data)) {
    case Spooled::kFull:
      return notSpooled(res, 503, "busy", "spool full");
    case Spooled::kDuplicate:
      return notSpooled(res, 409, "not accepted", "duplicate");
    case Spooled::kFailed:
      return notSpooled(res, 500, "internal error", "spool write");
    case Spooled::kOK:
      break;
  }
  // 202 with the id: the envelope was spooled, not yet acted on.
  Answer(res, 202, "id", id);
}

forwarder::Spooled forwarder::spool(const std::string& id, std::string_view data) {
  // spoolMu_ makes the room check, both existence checks and the write one step, so two posts of
  // the same id in this process cannot both pass.
  std::lock_guard<std::mutex> lock(spoolMu_);
  if (!HasRoom(cfg_.Spool, kMaxSpoolEntries)) return Spooled::kFull;
  // An id that already has a state file is a duplicate even after its spool file is gone.
  for (const std::string& path : {cfg_.Spool + "/" + id + ".req", cfg_.StateDir + "/" + id}) {
    Result<bool> exists = Exists(path);
    if (!exists.ok()) return Spooled::kFailed;
    if (*exists) return Spooled::kDuplicate;
  }
  // writeNew returns an error on failure, so a truthy result means the write failed.
  if (writeNew(cfg_.Spool, id + ".tmp", id + ".req", data, 0644)) return Spooled::kFailed;
  return Spooled::kOK;
}

bool forwarder::quickPost(const net::Request& req, net::Response& res) {
  return req.method == "POST" && refusedBeforeBody(req, res, post_);
}

bool forwarder::quickWithdraw(const net::Request& req, net::Response& res) {
  return req.method == "POST" && refusedBeforeBody(req, res, withdraw_);
}

// Returns true only when it has answered; false lets the server read the body and call handleGet.
bool forwarder::quickGet(const net::Request& req, net::Response& res) {
  if (req.method != "GET") return false;
  const std::string id = req.Param("id");
  // Malformed ids are answered before the limiter, so that they cannot fill
  // its table with long keys.
  if (!ValidID(id)) {
    NotFound(res);
    return true;
  }
  // Keyed by groupedSource of the peer and by id, unlike the posts, which are keyed by the
  // unmapped address alone.
  if (!get_.allow(req.peer.IsValid() ? groupedSource(req.peer.addr()) : "", id, now())) {
    Answer(res, 429, "error", "rate limited");
    return true;
  }
  return false;
}

void forwarder::handleGet(const net::Request& req, net::Response& res) {
  if (req.method != "GET") return NotFound(res);
  const std::string id = req.Param("id");
  Result<std::string> state = readState(cfg_.StateDir, id);
  if (!state.ok()) {
    // An id with no state file gets the same 404 as a malformed id in quickGet.
    if (Is(state.error(), ErrStateNotFound())) return NotFound(res);
    logTo(cfg_.Logf, fmt::format("reqport: state read: {}", state.error()));
    return Answer(res, 500, "error", "internal error");
  }
  Answer(res, 200, "state", *state);
}

void forwarder::Register(net::Router& router) {
  net::RouteOptions opts;
  // All three routes share the envelope size limit and the tooLarge answer; only the quick hook
  // differs.
  opts.max_body = kMaxEnvelope;
  opts.too_large = [this](const net::Request& req, net::Response& res) { tooLarge(req, res); };
  net::RouteOptions post = opts;
  post.quick = [this](const net::Request& req, net::Response& res) { return quickPost(req, res); };
  router.Handle(
      "", "/request", [this](const net::Request& req, net::Response& res) { handlePost(req, res); },
      post);
  net::RouteOptions withdraw = opts;
  withdraw.quick = [this](const net::Request& req, net::Response& res) {
    return quickWithdraw(req, res);
  };
  router.Handle(
      "", "/withdraw",
      [this](const net::Request& req, net::Response& res) { handleWithdraw(req, res); }, withdraw);
  net::RouteOptions get = opts;
  get.quick = [this](const net::Request& req, net::Response& res) { return quickGet(req, res); };
  router.Handle(
      "", "/request/{id}",
      [this](const net::Request& req, net::Response& res) { handleGet(req, res); }, get);
  router.SetNotFound([](const net::Request&, net::Response& res) { NotFound(res); });
}

net::ServerOptions ServerLimits() {
  net::ServerOptions o;
  o.header_timeout = 5s;
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  o.max_header_bytes = 8192;
  // The server-wide body limit matches each route's max_body.
  o.max_body_bytes = kMaxEnvelope;
  // A flood is answered mostly by the quick refusals on the event loops:
  // two of them keep up with it on two processors.
  o.loops = 2;
  return o;
}

Error Serve(const ServiceConfig& cfg) {
  const uid_t euid = cfg.Euid ? cfg.Euid() : ::geteuid();
  // Refuses root first; the uid comes from cfg.Euid when set, so tests can supply it.
  if (euid == 0) return Error::New("kiv reqport must not run as root");
  std::optional<uid_t> kiv;
  if (cfg.LookupUID) {
    kiv = cfg.LookupUID(cfg.KivUser);
  } else if (Result<std::uint32_t> uid = accounts::UserID(cfg.KivUser); uid.ok()) {
    kiv = *uid;
  }
  if (kiv && *kiv == euid) return Error::New("kiv reqport must not run as the kiv user");

  forwarder fwd(ForwardConfig{cfg.Self, cfg.Spool, cfg.StateDir, cfg.Now, cfg.Logf, cfg.Pins});
  net::Server server(ServerLimits());
  fwd.Register(server.router());
  if (Error e = server.ListenTCP(cfg.Listen)) return e;
  // Started runs after listening succeeds and before Serve blocks, so it can read the bound
  // address.
  if (cfg.Started) cfg.Started(server);
  logTo(cfg.Logf, fmt::format("reqport: forwarding {} to {}", cfg.Listen, cfg.Spool));
  Error err = server.Serve();
  // Finished runs whether Serve returned an error or not; a failed listen returns before either
  // callback runs.
  if (cfg.Finished) cfg.Finished();
  return err;
}

}  // namespace kiv::reqport
