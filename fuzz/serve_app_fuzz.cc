// The approval port's request path, bytes in and answers out, against a
// daemon with one pending release request: the handler tree (gate
// forwarder, decline router, app handler, the 404), serve's own routes
// with their body caps, release and decline bodies. No input may crash
// it, every answer must be a well-formed HTTP answer, and no input can
// end the pending request: a release needs the owner's halves sealed to
// its key and a decline the approval key's signature.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "http_answers.h"
#include "kiv/serve/app.h"
#include "kiv/serve/serve.h"
#include "net/server.h"
#include "state/state.h"

namespace {

// The id of the pending request; the seed corpus names it.
constexpr std::string_view kPending = "aaaaaaaaaaaaaaaaaaaaaaaaaa";

using kiv::fuzz::Fail;

void Must(bool ok, const char* what) {
  if (!ok) Fail("setup", what);
}

struct World {
  kiv::core::config c;
  std::unique_ptr<kiv::serve::Daemon> d;
  std::unique_ptr<kiv::serve::ServeMux> mux;
  std::unique_ptr<kiv::net::Server> server;
  kiv::Time now = kiv::Time::Unix(1793979027);

  World() {
    kiv::SetLogSink([](std::string_view, void*) {}, nullptr);
    char tmpl[] = "/tmp/kiv-fuzz-serve-XXXXXX";
    Must(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string root = tmpl;
    // The directory goes with the process.
    static std::string removed;
    removed = root;
    std::atexit([] { std::filesystem::remove_all(removed); });
    for (const char* dir : {"/etc", "/run", "/run/out", "/run/gate"})
      Must(::mkdir((root + dir).c_str(), 0755) == 0, "mkdir");
    Must(::mkdir((root + "/state").c_str(), 0700) == 0, "mkdir state");
    c = kiv::core::config::Defaults();
    c.host = "hosta";
    c.domain = "example.test";
    c.etc = root + "/etc";
    c.run = root + "/run";
    c.state = root + "/state";
    c.pushURL = "https://relay.invalid";
    c.ownerUID = static_cast<std::uint32_t>(::geteuid());

    // Keys: the release and TLS keys, and an approval key nobody has.
    auto st = kiv::state::State::Load(c.state);
    Must(st.ok() && st->ReleaseKey(true).ok() && st->TLSKey(true).ok(), "state keys");
    auto approver = kiv::crypto::Ed25519GenerateKey();
    Must(approver.ok(), "approval key");
    kiv::approvekey::RawKey pub{};
    std::copy(approver->data() + 32, approver->data() + 64, pub.begin());
    std::string approvers = R"({"v":1,"host":"hosta","approveKeys":[)" +
                            kiv::json::QuoteString(kiv::approvekey::AuthorizedKey(pub)) + "]}";
    std::FILE* f = std::fopen(c.approvers().c_str(), "w");
    Must(f != nullptr && std::fwrite(approvers.data(), 1, approvers.size(), f) == approvers.size(), "approvers");
    std::fclose(f);

    kiv::serve::Options o;
    o.clock = [this] { return now; };
    auto accounts = std::make_shared<kiv::accounts::Table>();
    accounts->Add({1000, "alice", 1000, {"alice"}});
    o.accounts = accounts;
    o.local = [](const kiv::netaddr::Addr&) { return false; };
    o.ring = [](const std::string&) {};
    o.after = [](kiv::Duration, std::function<void()>) {};
    d = std::make_unique<kiv::serve::Daemon>(c, o);

    // The pending release request.
    kiv::req::Request r;
    r.ID = std::string(kPending);
    r.Kind = "release";
    r.Code = "ABCDE";
    r.Reason = "fuzz";
    r.UID = 1000;
    r.Requester = "alice";
    r.Created = now;
    r.Render = std::make_shared<kiv::req::RenderReq>();
    r.Render->Template = "{{ secret \"DB_PASS\" }}";
    r.Render->Names = {"DB_PASS"};
    r.Render->TTL = std::chrono::minutes(10);
    r.Release = std::make_shared<kiv::req::ReleaseReq>();
    r.Release->Refs = {{"DB_PASS", 1}};
    auto once = kiv::crypto::X25519GenerateKey();
    Must(once.ok(), "one-time key");
    r.Release->Key = std::move(once->private_key);
    r.Release->Envelope = kiv::split::Envelope{kiv::Bytes{'{', '}'}, "-----BEGIN SSH SIGNATURE-----\n"};
    Must(!d->queue().Add(r, now), "queue");

    mux = std::make_unique<kiv::serve::ServeMux>(*d, o.local, o.clock);
    kiv::net::ServerOptions so;
    server = std::make_unique<kiv::net::Server>(so);
    mux->Install(*server);
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> methods;
  std::string out = w.server->ServeBytes(in, &methods);

  kiv::fuzz::WalkAnswers(out, methods, [](const kiv::fuzz::Answer& a) {
    // A success is only ever the envelope or the TLS statement.
    if (a.status == "200" && !a.toHead && a.body.find("\"body\"") == std::string_view::npos)
      Fail("unexpected success", a.body);
  });
  if (!w.d->queue().Pending(kPending, w.now)) Fail("the pending request ended", in);
  return 0;
}
