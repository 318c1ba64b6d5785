// The gate's statement endpoints as the approval app reaches them: the
// pending SSH request's view, batch approvals, ends, extensions and
// declines, and the pending sudo request's view and approval. The first
// byte picks the endpoint, the second whether the rest is the body as it
// is or a statement that the owner's key signs here under the endpoint's
// tag (so that the checks behind the signature are reached), and which
// request it names: the pending SSH one, the live grant or the pending
// sudo one.
//
// No input may crash the handler, every answer is a JSON object with the
// two headers that the app's own decoder reads back strictly as the record
// of the endpoint (a view, an approval, an end, an extension, a decline or
// a refusal), and nothing changes unless the answer says so: an approval
// leaves a grant (an SSH or a sudo one) that the store's own check
// accepts, an end or extension a proof that applies to the live grant, a
// decline a declined request.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "approval/approval.h"
#include "appwire/appwire.h"
#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "grant/grant.h"
#include "kiv/core/config.h"
#include "kiv/gate/gate.h"
#include "kiv/gate/handler.h"
#include "kiv/gate/sudo.h"
#include "req/body.h"
#include "req/queue.h"
#include "reqbody/body.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;

constexpr char kPending[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kGranted[] = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char kSudo[] = "cccccccccccccccccccccccccc";
// The local account of the pending sudo request.
constexpr char kUser[] = "alice";
constexpr std::uint32_t kUID = 4242;
constexpr char kFingerprint[] = "SHA256:2dIuOwkhlgwnQ8tTa3Dq7m9M1QH+q7Z7lsZ4+3U3B0E";

// 2026-01-02T15:00:00Z
Time T0() { return Time::Unix(1767366000); }

void Check(bool ok, const char* what, std::string_view detail = "") {
  if (ok) return;
  std::fprintf(stderr, "broken: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void Write(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "write", path);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), 0644);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct World {
  core::config c;
  SecretBytes key;
  approval::Approvers ap;
  grant::Grant live;  // a grant of kGranted, approved ten minutes ago for an hour
  std::string sudoBody;  // alice's request kSudo: an hour of one command with a secret

  Bytes Sign(std::string_view tag, std::string_view statement) const {
    std::string data(tag);
    data.push_back('\0');
    data.append(statement);
    Result<Bytes> sig = crypto::Ed25519Sign(key.span(), AsBytes(data));
    Check(sig.ok(), "sign");
    return *sig;
  }

  World() {
    // A memory file system where there is one: every input rewrites files.
    char shm[] = "/dev/shm/kiv-gate-fuzz-XXXXXX";
    char tmp[] = "/tmp/kiv-gate-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(shm);
    if (dir == nullptr) dir = ::mkdtemp(tmp);
    Check(dir != nullptr, "mkdtemp");
    // The directory goes with the process.
    static std::string removed;
    removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    c = core::config::Defaults();
    c.host = "web1";
    c.etc = std::string(dir) + "/etc";
    c.gateState = std::string(dir) + "/gate";
    c.run = std::string(dir) + "/run";
    c.ownerUID = ::geteuid();
    ::mkdir(c.etc.c_str(), 0755);
    ::mkdir(c.gateState.c_str(), 0700);
    ::mkdir(c.run.c_str(), 0755);
    ::mkdir(c.sudoSpool().c_str(), 0730);

    Bytes seed(32, 7);
    Result<SecretBytes> k = crypto::Ed25519KeyFromSeed(seed);
    Check(k.ok(), "key");
    key = std::move(*k);
    approvekey::RawKey pub{};
    std::copy(key.span().begin() + 32, key.span().end(), pub.begin());
    ap.host = "web1";
    ap.approveKeys = {approvekey::AuthorizedKey(pub)};
    Write(c.approvers(), json::EncodeIndent(ap));
    Write(c.policy(),
          "ssh:\n  - machine: builder\n    principals: [agent-ci]\n    max_duration: 8h\n"
          "    sudo: root\n");

    approval::BatchStatement b;
    b.v = 1;
    b.kind = "ssh-batch";
    b.batch = kGranted;
    b.grants = {approval::BatchGrant{"web1", "builder", kFingerprint, "agent-ci", kGranted, false, {}}};
    b.issuedAt = T0().Add(-10min);
    b.notAfter = T0().Add(50min);
    b.nonce = Bytes(16, 1);
    const std::string text = json::EncodeCompact(b);
    approval::BatchProof proof{Bytes(text.begin(), text.end()), Sign(approval::kBatchTag, text)};
    Result<approval::VerifiedBatch> v = ap.VerifyBatch(proof);
    Check(v.ok(), "the live grant's batch");
    live.fingerprint = kFingerprint;
    live.principal = "agent-ci";
    live.machine = "builder";
    live.expiry = b.notAfter;
    live.statement = v->statement;
    live.batch = proof;

    req::SudoBody s;
    s.Kind = "sudo";
    s.ID = kSudo;
    s.Code = "FGHJK";
    s.Host = "web1";
    s.User = kUser;
    s.Reason = "fuzz";
    s.Duration = "1h0m0s";
    s.Commands = {{"/usr/bin/systemctl", "restart", "nginx"}};
    s.Secrets = {"DB_PASS"};
    s.SecretsRequest = "dddddddddddddddddddddddddd";
    s.TS = T0();
    sudoBody = json::EncodeCompact(s);
    Check(SudoPending().ok(), "the sudo request");
  }

  // The pending sudo request of alice, as the intake queues it.
  Result<req::Request> SudoPending() const { return req::ParseSudo(sudoBody, kUID, T0()); }
  std::string SudoFile(std::string_view suffix) const {
    return c.sudoSpool() + "/" + kSudo + std::string(suffix);
  }

  // The pending request of machine builder.
  req::Request Pending() const {
    req::Request r;
    r.ID = kPending;
    r.Kind = "ssh";
    r.Code = "ABCDE";
    r.Requester = "builder";
    r.Created = T0();
    auto g = std::make_shared<req::GrantReq>();
    g->Target = "web1";
    g->Machine = "builder";
    g->Fingerprint = kFingerprint;
    g->Principal = "agent-ci";
    g->Duration = 1h;
    g->Reason = "fuzz";
    r.Grant = g;
    return r;
  }
};

// The answer as the app decodes it: the endpoint's record when it took
// the request, a refusal with its text otherwise.
void AnswerReadsBack(int endpoint, bool ok, const std::string& id, const std::string& body) {
  if (!ok) {
    Result<appwire::ErrorAnswer> e = appwire::Decode<appwire::ErrorAnswer>(body);
    Check(e.ok() && !e->error.empty(), "a refusal the app reads", body);
    return;
  }
  bool read = false;
  switch (endpoint) {
    case 0: {
      Result<appwire::sshView> v = appwire::Decode<appwire::sshView>(body);
      read = v.ok() && v->id == kPending && v->host == "web1" && v->batch.targets == std::vector<std::string>{"web1"};
      break;
    }
    case 1:
    case 6: {
      Result<appwire::ResultAnswer> a = appwire::Decode<appwire::ResultAnswer>(body);
      read = a.ok() && a->result == "approved";
      break;
    }
    case 2: {
      Result<appwire::ResultAnswer> a = appwire::Decode<appwire::ResultAnswer>(body);
      read = a.ok() && a->result == "ended";
      break;
    }
    case 3: {
      Result<appwire::ExtendedAnswer> a = appwire::Decode<appwire::ExtendedAnswer>(body);
      read = a.ok() && a->result == "extended" && ParseRFC3339(a->until).ok();
      break;
    }
    case 4: {
      Result<appwire::StateAnswer> a = appwire::Decode<appwire::StateAnswer>(body);
      read = a.ok() && a->state == "declined";
      break;
    }
    case 5: {
      Result<appwire::sudoView> v = appwire::Decode<appwire::sudoView>(body);
      read = v.ok() && v->id == kSudo && v->user == kUser && v->uid == kUID;
      break;
    }
  }
  Check(read, "the endpoint's record", id + " " + body);
}

const World& TheWorld() {
  static const World* w = [] {
    kiv::SetLogSink([](std::string_view, void*) {}, nullptr);
    return new World();
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const World& w = TheWorld();
  if (size < 2) return 0;
  const int endpoint = data[0] % 7;
  const bool sign = (data[1] & 1) != 0;
  static const char* const kIDs[] = {kPending, kGranted, kSudo};
  const std::string id = kIDs[(data[1] >> 1) % 3];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  // The same state before every input.
  Check(!grant::SaveGrants(w.c.grants(), {w.live}, 0600), "grants");
  ::unlink(w.c.ended().c_str());
  ::unlink(w.c.extended().c_str());
  ::unlink(w.c.sudoGrants().c_str());
  ::unlink(w.SudoFile(".approved").c_str());
  Write(w.SudoFile(".req"), w.sudoBody);
  auto q = req::NewQueue(10min, [] { return T0(); });
  Check(!q->Add(w.Pending(), T0()), "queue");
  Check(!q->Add(*w.SudoPending(), T0()), "queue sudo");
  gate::gateDaemon daemon(w.c, q, [] { return T0(); });
  gate::batchHandler h(&w.c, w.ap, daemon, nullptr, [] { return T0(); }, true);
  gate::registerSudo(h);

  static const char* const kRoutes[] = {"ssh", "ssh-batch", "ssh-end", "ssh-extend", "decline", "sudo", "sudo"};
  static const std::string_view kTags[] = {approval::kBatchTag,   approval::kBatchTag,   approval::kEndTag,
                                           approval::kExtendTag,  approval::kDeclineTag, approval::kSudoTag,
                                           approval::kSudoTag};
  net::Request req;
  req.method = endpoint == 0 || endpoint == 5 ? "GET" : "POST";
  req.path = std::string("/app/v1/") + kRoutes[endpoint] + "/" + id;
  req.target = req.path;
  req.headers.Set("X-Kiv-Client", "100.64.0.9");
  if (sign) {
    Bytes sig = w.Sign(kTags[endpoint], rest);
    req.body = R"({"statement":")" + Base64Encode(rest) + R"(","sig":")" + Base64Encode(sig) + "\"}";
  } else {
    req.body = std::string(rest);
  }
  net::Response res;
  h.ServeHTTP(req, res);

  Check(res.headers.Get("Cache-Control") == "no-store", "Cache-Control");
  Check(res.headers.Get("X-Content-Type-Options") == "nosniff", "nosniff");
  Check(res.headers.Get("Content-Type") == "application/json", "content type");
  Check(res.body.size() >= 3 && res.body.front() == '{' && res.body.substr(res.body.size() - 2) == "}\n",
        "JSON answer", res.body);
  const bool ok = res.status == 200;
  Check(ok || res.status == 400 || res.status == 403 || res.status == 404 || res.status == 409 ||
            res.status == 500,
        "status");
  AnswerReadsBack(endpoint, ok, id, res.body);

  std::optional<req::Queue::StateKind> pending = q->StateOf(kPending, T0());
  std::optional<req::Queue::StateKind> sudo = q->StateOf(kSudo, T0());
  Check(pending && sudo, "both requests known");
  Result<std::vector<grant::Grant>> grants = grant::LoadGrants(w.c.grants());
  Check(grants.ok(), "grants readable");
  Result<std::vector<grant::SudoGrant>> sudoGrants = grant::LoadSudoGrants(w.c.sudoGrants());
  Check(sudoGrants.ok(), "sudo grants readable");
  switch (endpoint) {
    case 1:  // an approval: a grant the store's check accepts, or nothing
      if (ok) {
        Check(id == kPending && pending->State == "done", "approved request");
        Check(grants->size() == 2, "one grant added");
        const grant::Grant& g = grants->back();
        Check(!grant::VerifyGrant(&w.ap, T0(), g), "the grant verifies");
        Check(g.statement->requestID == kPending && !g.expiry.After(T0().Add(1h)), "the grant");
      } else {
        Check(grants->size() == 1, "no grant");
        Check(pending->State == "pending" || res.status == 500, "still pending");
      }
      break;
    case 2: {  // an end: a proof that ends the live grant, or nothing
      Result<std::vector<approval::EndProof>> ends = grant::LoadEnded(w.c.ended());
      Check(ends.ok(), "ended readable");
      Check(ok == !ends->empty(), "end recorded exactly when answered");
      if (ok) Check(grant::EndedRequests(&w.ap, *ends, T0()).count(kGranted) == 1, "ends the grant");
      break;
    }
    case 3: {  // an extension: within 8 hours 1 minute of the approval
      Result<std::vector<approval::ExtendProof>> ext = grant::LoadExtended(w.c.extended());
      Check(ext.ok(), "extended readable");
      Check(ok == !ext->empty(), "extension recorded exactly when answered");
      if (ok) {
        auto latest = grant::LatestExtensions(&w.ap, *ext, T0());
        Check(latest.count(kGranted) == 1, "extends the grant");
        Check(!latest.at(kGranted).Until.After(w.live.statement->issuedAt.Add(approval::kMaxWindow)),
              "within the approval's bound");
      }
      break;
    }
    case 4:  // a decline: of the request it names, the SSH or the sudo one
      Check(!ok || id != kGranted, "only pending requests are declined");
      Check(pending->State == (ok && id == kPending ? "declined" : "pending"),
            "declined exactly when answered");
      Check(sudo->State == (ok && id == kSudo ? "declined" : "pending"),
            "sudo declined exactly when answered");
      break;
    case 5:  // the sudo view: the pending sudo request, and only that
      Check(ok == (id == kSudo), "the sudo view shows the pending sudo request");
      Check(pending->State == "pending", "a view changes nothing");
      break;
    case 6:  // a sudo approval: a sudo grant the store's check accepts, or nothing
      if (ok) {
        Check(id == kSudo && sudo->State == "done", "approved sudo request");
        Check(sudoGrants->size() == 1, "one sudo grant");
        const grant::SudoGrant& g = sudoGrants->front();
        Check(grant::VerifySudoGrant(&w.ap, T0(), g).ok(), "the sudo grant verifies");
        Check(g.requestID == kSudo && g.user == kUser && g.uid == kUID && !g.expiry.After(T0().Add(1h)),
              "the sudo grant");
        Check(AsText(g.request) == w.sudoBody, "the request as filed");
        Check(!Exists(w.SudoFile(".req")) && Exists(w.SudoFile(".approved")), "the request file renamed");
      } else {
        Check(sudoGrants->empty(), "no sudo grant");
        Check(sudo->State == "pending" || res.status == 500, "sudo still pending");
      }
      Check(pending->State == "pending", "a sudo approval leaves the SSH request");
      break;
    default:
      Check(pending->State == "pending", "a view changes nothing");
  }
  if (endpoint != 4 && endpoint != 6) Check(sudo->State == "pending", "the sudo request still pending");
  if (endpoint != 6) {
    Check(sudoGrants->empty(), "only sudo approvals add sudo grants");
    Check(Exists(w.SudoFile(".req")) && !Exists(w.SudoFile(".approved")), "the sudo request file untouched");
  }
  if (endpoint != 1) Check(grants->size() == 1, "only approvals add grants");
  if (endpoint != 2) Check(!Exists(w.c.ended()), "only ends are recorded as ends");
  if (endpoint != 3) Check(!Exists(w.c.extended()), "only extensions are recorded as such");
  return 0;
}
