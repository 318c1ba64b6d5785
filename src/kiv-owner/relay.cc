/*
 * Runs an HTTPS relay that takes signed push messages from hosts and prints each new one to the
 * owner's output. A POST to /v1/publish is checked for a JSON content type, then decoded as an
 * envelope whose body is decoded again as a message. After push::Check, the sender is looked up
 * among the console's host records, the key that fits the message's kind and type is chosen, and
 * the body is verified under push::kNamespace. Message ids are kept with a sequence number, so a
 * repeated message gets its first number back and is neither saved nor printed again. RunRelay
 * serves until SIGTERM or SIGINT, taken by a thread of its own.
 */
#include "kiv-owner/relay.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <thread>

#include "base/text.h"
#include "net/server.h"
#include "sshsig/public_key.h"
#include "sshsig/sshsig.h"

namespace kiv::owner {

namespace {

// The largest body the publish route accepts, in bytes.
constexpr std::size_t kMaxPublish = 16384;

// The answer to an accepted message. seq is the number given when its id was first seen; delivered
// is always 1.
struct Answer {
  std::uint64_t seq = 0;
  std::int64_t delivered = 1;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("seq", &Answer::seq), Field("delivered", &Answer::delivered)};
  }
};

struct Refused {
  std::string error;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("error", &Refused::error)};
  }
};

// Takes the media type before any parameters and compares it, ignoring case, to the 16 characters
// of application/json. For example, "Application/JSON; charset=utf-8" passes.
bool IsJSON(std::string_view contentType) {
  const std::string_view media = TrimSpace(contentType.substr(0, contentType.find(';')));
  if (media.size() != 16) return false;
  for (std::size_t i = 0; i < media.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(media[i])) != "application/json"[i]) return false;
  return true;
}

// The key a message of its kind must be signed with.
const std::string* KeyFor(const HostRecord& rec, const push::Message& m, std::string_view* name) {
  if (m.kind == "granted") {
    *name = "announce";
    return &rec.announceKey;
  }
  if (m.type == "ssh" || m.type == "sudo") {
    *name = "gate";
    return &rec.gateKey;
  }
  *name = "release";
  return &rec.releaseKey;
}

}  // namespace

// A doorbell shows as a ring that points to kiv-owner show. Any other message shows as an
// announcement of who may act and until when.
std::string Relay::Line(const push::Message& m, const Env& env) {
  auto Stamp = [&env](Time t) { return ShownTime(env, t); };
  if (m.kind == "doorbell") {
    std::string what = m.type + " request " + m.request;
    if (!m.batch.empty()) what += " (batch " + m.batch + ")";
    return fmt::format("{} {} rings: {} waits for you: kiv-owner show {} {}\n", Stamp(m.ts), m.host, what,
                       m.host, m.request);
  }
  const std::string who = m.principal + " from " + m.machine + (m.root ? " with root" : "");
  // An until that is not after the message's time means the grant has ended.
  if (!m.until.After(m.ts))
    return fmt::format("{} {} announces: {} has ended ({}), request {}\n", Stamp(m.ts), m.host, who,
                       Stamp(m.until), m.request);
  return fmt::format("{} {} announces: {} until {}, request {}\n", Stamp(m.ts), m.host, who, Stamp(m.until),
                     m.request);
}

// The detailed reason goes to the relay's own error output with the sender's address; the client
// gets only the short error.
void Relay::refuse(const net::Request& req, net::Response& res, int status, std::string_view error,
                   std::string_view why) {
  env_.Err(fmt::format("relay: refused a message from {}: {}\n", req.remote, why));
  res = net::Response::JSON(status, json::EncodeCompact(Refused{std::string(error)}) + "\n");
}

void Relay::Publish(const net::Request& req, net::Response& res) {
  if (!IsJSON(req.headers.Get("Content-Type")))
    return refuse(req, res, 400, "bad request", "not application/json");
  Result<push::Envelope> env = json::Decode<push::Envelope>(req.body);
  if (!env) return refuse(req, res, 400, "bad request", "envelope: " + env.error().message());
  // The message is the envelope's body. The signature is checked later over those raw body bytes,
  // not over a re-encoding.
  Result<push::Message> m = json::Decode<push::Message>(AsText(env->body));
  if (!m) return refuse(req, res, 400, "bad request", "message: " + m.error().message());
  if (Error e = push::Check(*m)) return refuse(req, res, 400, "bad request", e.message());
  Result<HostRecord> rec = console_.Host(m->host);
  if (!rec) return refuse(req, res, 403, "unknown host", "host " + Quote(m->host) + ": " + rec.error().message());
  std::string_view keyName;
  const std::string* keyText = KeyFor(*rec, *m, &keyName);
  // The host is known, but this kind of key has not been learned for it.
  if (keyText->empty())
    return refuse(req, res, 403, "bad signature",
                  fmt::format("{}'s {} key is not known (kiv-owner learn {})", m->host, keyName, m->host));
  Result<sshsig::AuthorizedKeyLine> key = sshsig::ParseAuthorizedKey(*keyText);
  if (!key) return refuse(req, res, 403, "bad signature", "unreadable key: " + key.error().message());
  if (Error e = sshsig::Verify(key->key, push::kNamespace, env->body, env->sig))
    return refuse(req, res, 403, "bad signature",
                  fmt::format("not signed with {}'s {} key: {}", m->host, keyName, e.message()));

  std::uint64_t seq;
  bool fresh;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A new id takes seq_ plus one and advances seq_; a repeated id keeps its first number. The
    // lock makes concurrent handlers agree on both.
    auto [it, added] = seen_.emplace(m->id, seq_ + 1);
    fresh = added;
    if (added) ++seq_;
    seq = it->second;
  }
  if (fresh) {
    if (m->kind == "doorbell") {
      Doorbell d;
      d.host = m->host;
      d.request = m->request;
      d.type = m->type;
      d.batch = m->batch;
      d.ts = m->ts;
      // A doorbell that cannot be saved is only logged; the message is still printed and answered
      // 200.
      if (Error e = console_.SaveDoorbell(d))
        env_.Err(fmt::format("relay: the doorbell for {} could not be kept: {}\n", m->request, e));
    }
    env_.Out(Line(*m, env_));
  }
  // Every verified message is answered 200, whether it is fresh or a repeat, so a sender can
  // resend safely and get the same seq.
  res = net::Response::JSON(200, json::EncodeCompact(Answer{seq, 1}) + "\n");
}

void Relay::Register(net::Router& router) {
  net::RouteOptions opts;
  opts.max_body = kMaxPublish;
  router.Handle("POST", "/v1/publish", [this](const net::Request& req, net::Response& res) { Publish(req, res); },
                opts);
  // Any other path gets a JSON 404.
  router.SetNotFound([](const net::Request&, net::Response& res) {
    res = net::Response::JSON(404, "{\"error\":\"not found\"}\n");
  });
}

Error RunRelay(const Console& console, const Env& env, const std::string& listen, const std::string& certPEM,
               const SecretBytes& keyPEM) {
  // SIGTERM and SIGINT are taken by one thread of their own; every other
  // thread (the server's among them) has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, &old);

  Relay relay(console, env);
  net::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(10);
  opts.write_timeout = std::chrono::seconds(10);
  opts.handler_timeout = std::chrono::seconds(10);
  net::Server server(opts);
  relay.Register(server.router());
  Error err = server.SetTLS(certPEM, keyPEM);
  if (!err) err = server.ListenTCP(listen);
  if (err) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }
  env.Err("relay: listening on " + server.Address() + "\n");
  // After a stop signal the waiter shuts the server down with two seconds' grace, which makes
  // Serve return.
  std::thread waiter([&] {
    int sig = 0;
    ::sigwait(&stopSignals, &sig);
    server.Shutdown(std::chrono::seconds(2));
  });
  err = server.Serve();
  // Serve ended by itself: wake the waiter.
  ::pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // ErrServerClosed is the normal result of a shutdown, not an error.
  if (err.Is(net::ErrServerClosed())) return Error();
  return err;
}

}  // namespace kiv::owner
