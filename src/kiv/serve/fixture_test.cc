// The fixture of serve's tests (test_fixture.h).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>

#include "base/json.h"
#include "kiv/serve/test_fixture.h"
#include "split/bundle.h"
#include "state/state.h"
#include "support/loopback.h"
#include "support/ssh_sign.h"

namespace kiv::serve::testing {

// ---- OpenSSL helpers of the app ----

std::string B64(const Bytes& b) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes plus a closing NUL, so 5
  // bytes need 4*((5+2)/3) = 8 characters and 9 bytes of room; resizing to the returned 8 drops
  // the NUL.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes UnB64(const std::string& s) {
  // EVP_DecodeBlock emits 3 bytes for every 4 characters, counting the '=' padding as zero bytes,
  // so the room is 3 per group plus slack.
  Bytes out(3 * (s.size() / 4) + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // A decode error yields an empty result, which callers cannot tell apart from decoding an empty
  // string.
  if (n < 0) return {};
  // The decoder's count includes the padded positions, so each trailing '=' is taken off: "QQ=="
  // reports 3 bytes, has pad 2, and leaves 1.
  std::size_t pad = 0;
  if (s.size() >= 1 && s[s.size() - 1] == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

namespace {

// A RAND_bytes failure is recorded as a non-fatal test failure, and the buffer is still returned.
Bytes Random(std::size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// Deleters that let unique_ptr free each OpenSSL object on every path out of a scope, including
// after a failed EXPECT.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// X25519 and Ed25519 public keys are both 32 bytes; OpenSSL sets n to the length written, and the
// resize keeps only that.
Bytes RawPublic(EVP_PKEY* k) {
  Bytes pub(32);
  std::size_t n = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &n), 1);
  pub.resize(n);
  return pub;
}

// Appends n as 4 big-endian bytes, the length prefix of an SSH wire string: 11 becomes 00 00 00
// 0B.
void Put32(Bytes& out, std::uint32_t n) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
}

}  // namespace

// Encrypts plaintext to the recipient's X25519 key: ECDH with a fresh ephemeral key, HKDF-SHA256
// to a 32-byte key, then ChaCha20-Poly1305. It returns JSON carrying the ephemeral public key,
// nonce, and ciphertext with tag, all base64. The recipient needs both public keys, the label and
// the id to open it.
std::string SealForRelease(const Bytes& recipient, const std::string& id,
                           const std::string& plaintext) {
  // The same label is the HKDF info and the prefix of the AAD, so the opening side must use this
  // exact string in both places.
  const std::string label = "kiv-release v1";
  std::unique_ptr<EVP_PKEY, PkeyFree> eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  EXPECT_TRUE(eph);
  Bytes ephPub = RawPublic(eph.get());
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.data(), recipient.size()));
  EXPECT_TRUE(peer);

  Bytes shared(32);
  {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(eph.get(), nullptr));
    std::size_t n = shared.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), shared.data(), &n), 1);
  }

  // The salt is the ephemeral public key followed by the recipient key (64 bytes), which ties the
  // derived key to both parties.
  Bytes salt = ephPub;
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  Bytes key(32);
  {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::size_t n = key.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared.data(), static_cast<int>(shared.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()),
                                          static_cast<int>(label.size())),
              1);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), key.data(), &n), 1);
  }

  Bytes nonce = Random(12);
  // Putting the request id in the AAD means a release sealed for one id fails authentication when
  // it is opened under another id.
  std::string aad = label + id;
  // ChaCha20 is a stream cipher, so the ciphertext is as long as the plaintext; the 16-byte
  // Poly1305 tag goes right after it.
  Bytes ct(plaintext.size() + 16);
  {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
    // A null output buffer makes this update feed AAD only, and it must come before any plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), ct.data(), &n,
                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())),
              1);
    // Final writes after the n bytes already produced; for this stream cipher it adds nothing.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), ct.data() + n, &fin), 1);
    // The tag is placed at offset plaintext.size(), filling the last 16 bytes reserved above.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + plaintext.size()), 1);
  }
  nlohmann::json rel = {{"v", 1}, {"ephemeral", B64(ephPub)}, {"nonce", B64(nonce)}, {"ct", B64(ct)}};
  return rel.dump();
}

// ---- the host ----

void ServeTest::SetUp() {
  uid = static_cast<std::uint32_t>(::geteuid());
  // As root the output directory gets a group of its own, so the group an
  // output inherits is seen to be the directory's.
  gid = uid == 0 ? 4243 : static_cast<std::uint32_t>(::getegid());
  // The output directory and the request spool are created with stricter modes below.
  for (const char* dir : {"etc", "run", "run/out", "run/gate"})
    ASSERT_EQ(::mkdir(tmp.Path(dir).c_str(), 0755), 0) << dir;
  ASSERT_EQ(::mkdir(tmp.Path("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Path("run/sudo-secrets").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Path("run/requests").c_str(), 0700), 0);
  // Mode 01730: the owner has full access, and group members may create entries but not list them.
  // The sticky bit stops anyone from removing entries they do not own.
  ASSERT_EQ(::chmod(tmp.Path("run/requests").c_str(), 01730), 0);
  ASSERT_EQ(::mkdir(tmp.Path("run/out/alice").c_str(), 0700), 0);
  // A uid of -1 leaves the owner unchanged and only sets the group. With setgid mode 02750, files
  // created inside inherit that group.
  ASSERT_EQ(::chown(tmp.Path("run/out/alice").c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)), 0);
  ASSERT_EQ(::chmod(tmp.Path("run/out/alice").c_str(), 02750), 0);

  // The group of the effective gid becomes agentsGroup, so the test process itself belongs to it.
  struct group* g = ::getgrgid(::getegid());
  ASSERT_NE(g, nullptr);

  c = core::config::Defaults();
  c.host = "hosta";
  c.domain = "example.test";
  c.etc = tmp.Path("etc");
  c.run = tmp.Path("run");
  c.state = tmp.Path("state");
  // Port 0 lets the kernel choose; Do and RawTLS read the real port back from the daemon's
  // address.
  c.listen = "127.0.0.1:0";
  c.pushURL = "https://relay.invalid";
  c.agentsGroup = g->gr_name;
  c.sshKeygen = kiv::testing::kSshKeygen;
  c.ownerUID = uid;
  c.pendingTTL = 10min;

  // The keys: the release key from a seed of the test's, the TLS key made.
  releaseSeed_ = Random(32);
  {
    // O_EXCL makes this fail if a key file already exists. The raw 32-byte seed is the one
    // ReleasePublicKey later turns into the Ed25519 public key.
    int fd = ::open(c.releaseKeyFile().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, releaseSeed_.data(), releaseSeed_.size()), 32);
    ::close(fd);
    // Loading the state and asking for its TLS key before Serve runs leaves a TLS key on disk for
    // the daemon.
    Result<state::State> st = state::State::Load(c.state);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(st->TLSKey(true).ok());
  }

  admin = kiv::testing::MakeEd25519Key(tmp, "admin");
  kiv::testing::WriteAllowedSigners(tmp, "etc/admin_signers", "admin", {admin});
  approver = kiv::testing::MakeApprovalKey();

  accts->Add({uid, "alice", gid, {"alice", "agents"}});
  accts->SetPrimary(gid, {"alice"});

  local = [](const netaddr::Addr& a) {
    return a.WithZone("").Unmap() == netaddr::ParseAddr("127.0.0.1").value();
  };
  opts.clock = clock.Fn();
  opts.accounts = accts;
  // opts.local calls through the member, so a test that reassigns local changes the check even
  // after Start has copied opts.
  opts.local = [this](const netaddr::Addr& a) { return local(a); };
  opts.selfUID = selfUID;
  // The daemon calls these hooks from its own threads, so they only record under mu_. Timers are
  // stored, not run, and Timers() hands the test a copy.
  opts.ring = [this](const std::string& id) {
    std::lock_guard lock(mu_);
    rings_.push_back(id);
  };
  opts.after = [this](Duration after, std::function<void()> f) {
    std::lock_guard lock(mu_);
    timers_.push_back({after, std::move(f)});
  };
}

void ServeTest::TearDown() { Stop(); }

void ServeTest::Start() {
  // Only one daemon may run at a time; Stop must join the previous one first.
  ASSERT_FALSE(thread_.joinable());
  // Each run gets a new Shutdown, because an earlier one has already been stopped.
  stopOwned_ = std::make_unique<core::Shutdown>();
  stop_ = stopOwned_.get();
  Options o = opts;
  o.started = [this](Daemon& daemon) {
    std::lock_guard lock(mu_);
    d = &daemon;
    started_ = true;
    cv_.notify_all();
  };
  // o is captured by copy and the lambda is mutable, so it can be moved into Serve on the daemon
  // thread.
  thread_ = std::thread([this, o]() mutable {
    Error err = Serve(c, std::move(o), *stop_);
    std::lock_guard lock(mu_);
    served_ = err;
    ended_ = true;
    // Clearing d when Serve returns makes WaitPending see no daemon instead of a dangling one.
    d = nullptr;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // This waits up to 30s for either outcome, so a Serve that fails early ends the wait at once
  // instead of timing out.
  ASSERT_TRUE(cv_.wait_for(lock, 30s, [this] { return started_ || ended_; }));
  ASSERT_TRUE(started_) << "serve ended: " << served_;
}

// Runs Serve on the calling thread and expects it to return an error before starting. If it does
// start, the failure is recorded and shutdown is requested so Serve returns instead of blocking.
Error ServeTest::StartFails() {
  core::Shutdown stop;
  Options o = opts;
  o.started = [&stop](Daemon&) {
    ADD_FAILURE() << "the daemon started";
    stop.Stop();
  };
  return Serve(c, std::move(o), stop);
}

void ServeTest::Stop() {
  // This is a no-op when nothing runs, which makes TearDown harmless after a test that already
  // stopped.
  if (!thread_.joinable()) return;
  stop_->Stop();
  thread_.join();
  // The flags are reset so a later Start waits for a new start instead of seeing the old one.
  started_ = false;
  ended_ = false;
  // A daemon that ended with an error fails the test here.
  EXPECT_FALSE(served_) << served_;
}

// The app halves are random per call. One value holds a newline, quotes and the characters <, &
// and >.
std::vector<Cred> ServeTest::DefaultCreds() {
  return {
      {"DB_USER", 3, "u-7f3e9", false, Random(32)},
      {"DB_PASS", 3, "s3cret\n!\"<&>", false, Random(32)},
      {"API_TOKEN", 1, "tok-123", true, Random(32)},
  };
}

// Each credential is sealed under a fresh random host half and the credential's app half. creds is
// kept so ReleaseBody can later supply the matching app halves.
void ServeTest::InstallBundle(const std::vector<Cred>& list, const std::string& lastmodified) {
  creds = list;
  nlohmann::json b = {{"v", 2}, {"host", c.host}, {"lastmodified", lastmodified}};
  nlohmann::json credentials = nlohmann::json::object();
  std::vector<std::string> hidden;
  for (const Cred& k : list) {
    Bytes hostHalf = Random(32);
    Result<split::Credential> copy = split::Seal(hostHalf, k.appHalf, c.host, k.name, k.version, AsBytes(k.value));
    ASSERT_TRUE(copy.ok()) << copy.error();
    // Each name maps to a one-element array holding the sealed copy, parsed back from its compact
    // JSON encoding.
    credentials[k.name] = nlohmann::json::array({nlohmann::json::parse(json::EncodeCompact(*copy))});
    if (k.hidden) hidden.push_back(k.name);
  }
  b["credentials"] = credentials;
  // The hidden key appears only when at least one credential is hidden.
  if (!hidden.empty()) b["hidden"] = hidden;
  const std::string text = b.dump();
  ::unlink(c.splitBundle().c_str());
  tmp.Write("etc/split.json", text, 0640);
  ASSERT_EQ(::chmod(c.splitBundle().c_str(), 0640), 0);
  ::unlink(c.splitSig().c_str());
  // The signature covers exactly the text written above, under the "kiv-split" namespace, with the
  // key listed in etc/admin_signers.
  kiv::testing::WriteSshSignature(tmp, "etc/split.json.sig", admin, "kiv-split", text);
}

void ServeTest::InstallPolicy(const std::string& yaml) {
  ::unlink(c.policy().c_str());
  tmp.Write("etc/policy", yaml, 0644);
}

void ServeTest::InstallApprovers() {
  ::unlink(c.approvers().c_str());
  tmp.Write("etc/approvers.json", json::EncodeIndent(kiv::testing::ApproversFor(c.host, {&approver})), 0644);
}

std::string ServeTest::RenderBody(const std::string& id, const std::string& tmpl, const std::string& ttl,
                                  const std::string& code) {
  nlohmann::json b = {{"v", 1},        {"kind", "render"},          {"id", id},  {"code", code},
                      {"template", tmpl}, {"reason", "deploy the app"}, {"ttl", ttl}};
  return b.dump();
}

std::string ServeTest::SudoSecretsBody(const std::string& id, const std::string& sudoID,
                                       const std::vector<std::string>& names, const std::string& ttl) {
  nlohmann::json b = {{"v", 1},     {"kind", "sudo-secrets"}, {"id", id},          {"code", "ABCDE"},
                      {"sudo", sudoID}, {"names", names},       {"reason", "migrate"}, {"ttl", ttl}};
  return b.dump();
}

// The body is written under a .tmp name and then renamed. A rename within one directory is atomic,
// so the spool never holds a half-written .req.
std::string ServeTest::Spool(const std::string& name, const std::string& body) {
  const std::string dir = c.requestSpool();
  tmp.Write("run/requests/" + name + ".tmp", body, 0644);
  const std::string req = dir + "/" + name + ".req";
  EXPECT_EQ(::rename((dir + "/" + name + ".tmp").c_str(), req.c_str()), 0);
  return req;
}

bool ServeTest::Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

Time ServeTest::MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// f runs at least once, and then every 20ms; false comes back only when f still fails after the
// deadline has passed.
bool ServeTest::WaitFor(const std::function<bool()>& f, Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool ServeTest::WaitPending(const std::string& id, Duration timeout) {
  return WaitFor([&] { return d != nullptr && d->queue().Pending(id, clock.Now()).has_value(); }, timeout);
}

net::ClientResponse ServeTest::Do(const std::string& method, const std::string& path, const std::string& body,
                                  const std::string& from, net::Headers headers) {
  const std::string address = d ? d->address() : "";
  // The port is what follows the last colon, which also works for a bracketed IPv6 address.
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  net::Transport t;
  // The dialer ignores the URL's host and port and connects over loopback from the address in
  // from. The fqdn in the URL therefore only reaches the server as names.
  t.dial = [port, from](const std::string&, std::uint16_t, net::Deadline) -> Result<net::Conn> {
    int fd = kiv::testing::ConnectLoopback(port, from.c_str());
    if (fd < 0) return Error::New("connect failed");
    return net::Conn(fd);
  };
  // The app pins the TLS key through the signed statement; here any
  // certificate the daemon shows is taken.
  t.verify_peer = [](std::span<const std::uint8_t>) { return Error(); };
  net::ClientOptions co;
  co.transport = t;
  co.timeout = 60s;
  net::Client client(co);
  net::ClientRequest r;
  r.method = method;
  r.url = "https://" + c.fqdn() + ":" + std::to_string(port) + path;
  r.headers = std::move(headers);
  r.body = body;
  // A JSON content type is set for any body, and for a POST even when its body is empty.
  if (!body.empty() || method == "POST") r.headers.Set("Content-Type", "application/json");
  Result<net::ClientResponse> res = client.Do(r);
  EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.error();
  // On transport failure an empty response is returned after the failure has been recorded.
  if (!res.ok()) return {};
  return std::move(*res);
}

// The request is sent verbatim over a TLS 1.3 connection without certificate checks. Everything is
// read until the server closes or errors, and the raw bytes are returned.
std::string ServeTest::RawTLS(const std::string& request, const std::string& from) {
  const std::string address = d->address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = kiv::testing::ConnectLoopback(port, from.c_str());
  EXPECT_GE(fd, 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    ADD_FAILURE() << "TLS handshake failed";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// Rebuilds the release public key from the seed in OpenSSH form. The key is string "ssh-ed25519"
// (4+11 bytes) plus string pub (4+32), 51 bytes in all, which encode to 68 base64 characters.
std::string ServeTest::ReleasePublicKey() const {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, releaseSeed_.data(), releaseSeed_.size()));
  EXPECT_TRUE(k);
  Bytes pub = RawPublic(k.get());
  Bytes wire;
  const std::string type = "ssh-ed25519";
  Put32(wire, static_cast<std::uint32_t>(type.size()));
  wire.insert(wire.end(), type.begin(), type.end());
  Put32(wire, static_cast<std::uint32_t>(pub.size()));
  wire.insert(wire.end(), pub.begin(), pub.end());
  return type + " " + B64(wire);
}

// Fetches the signed envelope, checks its signature the way the app would, and unpacks the request
// fields. A non-200 reply returns a SeenRequest with nothing filled in.
SeenRequest ServeTest::Fetch(const std::string& id) {
  SeenRequest s;
  net::ClientResponse res = Get("/app/v1/request/" + id);
  EXPECT_EQ(res.status, 200) << res.body;
  if (res.status != 200) return s;
  s.envelope = res.body;
  nlohmann::json env = nlohmann::json::parse(res.body);
  Bytes body = UnB64(env.at("body").get<std::string>());
  s.body.assign(body.begin(), body.end());
  s.sig = env.at("sig").get<std::string>();

  // The app checks the signature against the release key it enrolled.
  TempDir dir;
  // The allowed-signers line names the host as principal, so verification under "kiv-release"
  // passes only for this host's release key.
  const std::string signers = dir.Write("signers", c.host + " " + ReleasePublicKey() + "\n");
  kiv::testing::SshVerifyResult v =
      kiv::testing::SshVerify(dir, signers, c.host, "kiv-release", s.sig, s.body);
  // The outcome is recorded rather than asserted, so tests can examine bad signatures too.
  s.verified = v.ok;
  s.verifyOutput = v.output;

  nlohmann::json rr = nlohmann::json::parse(s.body);
  s.kind = rr.at("kind");
  s.host = rr.at("host");
  s.id = rr.at("id");
  s.code = rr.at("code");
  s.requester = rr.at("requester");
  s.reason = rr.at("reason");
  s.ttl = rr.at("ttl");
  if (rr.contains("sudo")) s.sudo = rr.at("sudo");
  if (rr.contains("hidden")) s.hidden = rr.at("hidden").get<std::vector<std::string>>();
  for (const auto& cr : rr.at("credentials"))
    s.credentials.emplace_back(cr.at("name").get<std::string>(), cr.at("version").get<std::uint32_t>());
  s.recipient = UnB64(rr.at("recipient").get<std::string>());
  return s;
}

// For each credential the request names, the app half is looked up by name in creds. wrongHalf
// flips the low bit of its first byte. The list is sealed to the request's recipient and id.
std::string ServeTest::ReleaseBody(const SeenRequest& seen, bool wrongHalf) {
  nlohmann::json halves = nlohmann::json::array();
  for (const auto& [name, version] : seen.credentials) {
    Bytes half;
    for (const Cred& k : creds)
      if (k.name == name) half = k.appHalf;
    if (wrongHalf) half[0] ^= 1;
    halves.push_back({{"name", name}, {"version", version}, {"half", B64(half)}});
  }
  return SealForRelease(seen.recipient, seen.id, halves.dump());
}

std::vector<Timer> ServeTest::Timers() {
  // A copy is returned under the lock, since the daemon may append while the test reads.
  std::lock_guard lock(mu_);
  return timers_;
}

std::vector<std::string> ServeTest::Rings() {
  std::lock_guard lock(mu_);
  return rings_;
}

}  // namespace kiv::serve::testing
