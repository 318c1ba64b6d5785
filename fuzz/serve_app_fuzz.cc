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
#include "kiv/serve/app.h"
#include "kiv/serve/serve.h"
#include "net/server.h"
#include "state/state.h"

namespace {

// The id of the pending request; the seed corpus names it.
constexpr std::string_view kPending = "aaaaaaaaaaaaaaaaaaaaaaaaaa";

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void Must(bool ok, const char* what) {
  if (!ok) Fail("setup", what);
}

class NoAccounts : public kiv::accounts::Lookup {
 public:
  kiv::Result<kiv::accounts::Account> ByUID(std::uint32_t uid) const override {
    return kiv::accounts::Account{uid, "alice", 0, {"alice"}};
  }
  kiv::Result<std::vector<std::string>> UsersWithPrimaryGID(std::uint32_t) const override {
    return std::vector<std::string>{};
  }
  kiv::Result<std::vector<std::string>> GroupMembersByGID(std::uint32_t) const override {
    return std::vector<std::string>{};
  }
};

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
    o.accounts = std::make_shared<NoAccounts>();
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

  std::string_view rest = out;
  std::size_t answer = 0;
  while (!rest.empty()) {
    if (rest.substr(0, 9) != "HTTP/1.1 " && rest.substr(0, 9) != "HTTP/1.0 ") Fail("no status line", rest);
    const bool interim = rest.substr(9, 3) == "100";
    if (!interim && answer >= methods.size()) Fail("more answers than requests", rest);
    const bool toHead = !interim && methods[answer++] == "HEAD";
    std::size_t head = rest.find("\r\n\r\n");
    if (head == std::string_view::npos) Fail("no end of header", rest);
    std::string_view header = rest.substr(0, head + 2);
    std::size_t cl = header.find("\r\nContent-Length: ");
    std::size_t len = 0;
    if (cl != std::string_view::npos) len = std::strtoul(std::string(header.substr(cl + 18, 12)).c_str(), nullptr, 10);
    if (interim || toHead) len = 0;
    if (head + 4 + len > rest.size()) Fail("short body", rest);
    // A success is only ever the envelope or the TLS statement.
    if (rest.substr(9, 3) == "200") {
      std::string_view body = rest.substr(head + 4, len);
      if (!toHead && body.find("\"body\"") == std::string_view::npos) Fail("unexpected success", body);
    }
    rest.remove_prefix(head + 4 + len);
  }
  if (!w.d->queue().Pending(kPending, w.now)) Fail("the pending request ended", in);
  return 0;
}
