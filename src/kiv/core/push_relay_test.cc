// The push keys, doorbells and announcements, against the relay double
// over TLS on loopback.
#include "kiv/core/push_relay.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "kiv/core/seams.h"
#include "net/client.h"
#include "push/push.h"
#include "sshsig/public_key.h"
#include "support/logs.h"
#include "support/relay_double.h"
#include "support/ssh_sign.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Turns an empty error into "ok", so a success compares as a string like any other message.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

// Derives the public half of a 64-byte private key, the form the relay double trusts.
sshsig::PublicKey PublicOf(const SecretBytes& key) {
  Result<Bytes> raw = crypto::Ed25519PublicKey(key.span());
  EXPECT_TRUE(raw.ok());
  return *sshsig::NewEd25519PublicKey(*raw);
}

// The first call with create makes the 32-byte seed file at mode 0600 and returns the 64-byte key.
// Later calls, with or without create, load that same key instead of writing a new seed.
TEST(PushKey, CreatesOnceThenLoads) {
  TempDir dir;
  const std::string path = dir.Path("push_key");
  Result<SecretBytes> made = pushKey(path, true);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The file holds the seed: the first half of the private key.
  std::string seed = testing::ReadFile(path);
  EXPECT_EQ(Bytes(seed.begin(), seed.end()), Bytes(made->data(), made->data() + 32));

  Result<SecretBytes> again = pushKey(path, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(again->data(), again->data() + 64), Bytes(made->data(), made->data() + 64));
  Result<SecretBytes> loaded = pushKey(path, false);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(Bytes(loaded->data(), loaded->data() + 64), Bytes(made->data(), made->data() + 64));
}

// Every bad file is refused the same way whether or not create is set, because pushKey only
// creates when open reports the file missing.
TEST(PushKey, RefusesWrongFiles) {
  TempDir dir;
  const std::string seed(32, 's');
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path
    std::string want;                   // %s = path
  };
  const std::vector<Case> cases = {
      {"mode 0640", [&] { return dir.Write("k0640", seed, 0640); }, "%s must be a regular file readable by its owner only"},
      {"mode 0604", [&] { return dir.Write("k0604", seed, 0604); }, "%s must be a regular file readable by its owner only"},
      {"33 bytes", [&] { return dir.Write("k33", seed + "x", 0600); }, "%s has the wrong size"},
      {"31 bytes", [&] { return dir.Write("k31", seed.substr(1), 0600); }, "%s has the wrong size"},
      {"empty", [&] { return dir.Write("k0", "", 0600); }, "%s has the wrong size"},
      {"link", [&] {
         // Opening with O_NOFOLLOW fails with ELOOP on the link, and pushKey reports that with the
         // same text as a bad mode, not as an open error.
         std::string target = dir.Write("target", seed, 0600);
         std::string link = dir.Path("link");
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return link;
       },
       "%s must be a regular file readable by its owner only"},
      {"directory", [&] {
         // A directory opens read-only, but fstat shows it is not a regular file.
         std::string d = dir.Path("d");
         EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
         return d;
       },
       "%s must be a regular file readable by its owner only"},
      {"fifo", [&] {
         // O_NONBLOCK lets the FIFO open without a writer, and fstat then refuses it before any
         // read.
         std::string f = dir.Path("fifo");
         EXPECT_EQ(::mkfifo(f.c_str(), 0600), 0);
         return f;
       },
       "%s must be a regular file readable by its owner only"},
      {"missing", [&] { return dir.Path("missing"); }, "open %s: no such file or directory"},
  };
  for (const Case& c : cases) {
    std::string path = c.make();
    std::string want = c.want;
    want.replace(want.find("%s"), 2, path);
    // The printing commands refuse the same way: creation never replaces a file.
    for (bool create : {false, true}) {
      // With create, a missing file would be made, so the missing case runs only without it.
      if (c.name == "missing" && create) continue;
      Result<SecretBytes> key = pushKey(path, create);
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().message(), want) << c.name << " create=" << create;
    }
  }
}

// Both state directories are the temporary one, so the gate's push_key and the announce_key both
// live there.
config ConfigIn(const TempDir& dir) {
  config c = config::Defaults();
  c.host = "web-1";
  c.etc = dir.Path("etc");
  c.gateState = dir.path();
  c.expireState = dir.path();
  return c;
}

// A relay double trusted through the process's default transport, as the
// daemons reach the real one.
class RelayTest : public ::testing::Test {
 protected:
  // Makes both keys on disk and has the relay trust both. It then routes the default transport,
  // which production posts use, to the double, and points pushURL at the double so posts arrive at
  // /v1/publish.
  RelayTest() {
    config c = ConfigIn(dir);
    gateKeyBytes = std::move(*pushKey(c.gatePushKey(), true));
    announceKeyBytes = std::move(*pushKey(dir.Path("announce_key"), true));
    relay = std::make_unique<testing::RelayDouble>(
        std::vector<sshsig::PublicKey>{PublicOf(gateKeyBytes), PublicOf(announceKeyBytes)});
    saved = net::DefaultTransport();
    net::SetDefaultTransport(relay->Trusting());
    cfg = ConfigIn(dir);
    cfg.pushURL = relay->URL() + "/";
  }
  // Members are destroyed only after this body, so waiting for doorbell threads here keeps any
  // detached post from reaching a relay that is gone.
  ~RelayTest() override {
    waitDoorbells();
    net::SetDefaultTransport(saved);
  }

  // Declared first, so it is destroyed last, after the relay and the log capture.
  TempDir dir;
  SecretBytes gateKeyBytes;
  SecretBytes announceKeyBytes;
  std::unique_ptr<testing::RelayDouble> relay;
  net::Transport saved;
  config cfg;
  testing::LogCapture logs;
};

const std::string kReq = "reqreqreqreqreqreqreqreqre";
const std::string kBatch = "batchbatchbatchbatchbatchb";

// Each ring runs in its own detached thread, so the two posts may arrive in either order; the sort
// by type makes the checks fixed.
TEST_F(RelayTest, GateDoorbell) {
  Doorbell bell = gateBell(cfg);
  bell("ssh", kReq, kBatch);
  bell("sudo", kReq, "");
  waitDoorbells();
  std::vector<testing::RelayPost> posts = relay->Posts();
  ASSERT_EQ(posts.size(), 2u);
  for (const testing::RelayPost& p : posts) {
    EXPECT_EQ(p.path, "/v1/publish");
    EXPECT_TRUE(p.verified);
    ASSERT_TRUE(p.message.has_value()) << p.refusal;
    EXPECT_EQ(p.message->kind, "doorbell");
    EXPECT_EQ(p.message->host, "web-1");
    EXPECT_EQ(p.message->request, kReq);
    // The doorbell timestamp reaches the relay as whole seconds in UTC.
    EXPECT_EQ(p.message->ts.Nanos(), 0);
    EXPECT_EQ(p.message->ts.Offset(), 0);
  }
  std::sort(posts.begin(), posts.end(),
            [](const testing::RelayPost& a, const testing::RelayPost& b) { return a.message->type < b.message->type; });
  EXPECT_EQ(posts[0].message->type, "ssh");
  EXPECT_EQ(posts[0].message->batch, kBatch);
  EXPECT_EQ(posts[1].message->type, "sudo");
  EXPECT_EQ(posts[1].message->batch, "");
  // Each doorbell gets a fresh random id, so two bells for one request differ.
  EXPECT_NE(posts[0].message->id, posts[1].message->id);
  // Only the gate's key signs doorbells.
  relay->SetKeys({PublicOf(announceKeyBytes)});
  // With only the announce key trusted, the relay refuses the gate's signature with 403, and ring
  // reports that only through the log.
  bell("ssh", kReq, "");
  waitDoorbells();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"kiv: doorbell for " + kReq + ": push: relay answered 403 bad signature\n"});
}

// The setups accumulate: the answer set by one case holds for the next, the key removed in the no
// key case stays removed, and the empty URL comes last.
TEST_F(RelayTest, DoorbellOutcomesAreLogged) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string log;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"delivered", [&] { relay->SetAnswer(200); }, ""},
      {"stored", [&] { relay->SetAnswer(202); },
       "kiv: doorbell for " + kReq + ": kept by the relay, but no device was notified\n"},
      {"refused", [&] { relay->SetAnswer(500, "{\"error\":\"boom\"}"); },
       "kiv: doorbell for " + kReq + ": push: relay answered 500 boom\n"},
      {"redirected", [&] { relay->SetAnswer(302); }, "kiv: doorbell for " + kReq + ": push: relay answered 302 \n"},
      {"no key", [&] {
         // The bell loads the key without create, so removing it makes the next ring fail before
         // posting.
         relay->SetAnswer(200);
         ASSERT_EQ(::unlink(cfg.gatePushKey().c_str()), 0);
       },
       "kiv: doorbell for " + kReq + ": no signing key: open " + dir.Path("push_key") +
           ": no such file or directory\n"},
      {"no url", [&] { cfg.pushURL = ""; }, "kiv: doorbell for " + kReq + ": no -push-url, so no device is told\n"},
  };
  // before counts the log lines already checked, so each case sees only the lines its own ring
  // added.
  std::size_t before = 0;
  for (const Case& c : cases) {
    c.setup();
    gateBell(cfg)("ssh", kReq, "");
    waitDoorbells();
    std::vector<std::string> lines = logs.lines();
    ASSERT_GE(lines.size(), before) << c.name;
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    before = lines.size();
    // A 200 answer logs nothing; 202 is the stored-but-not-delivered case. Any other status, even
    // a redirect with no body, is logged as the relay's answer.
    EXPECT_EQ(fresh, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.name;
  }
  // Neither a missing key nor a missing URL reached the relay; the key was
  // not created by the bell.
  EXPECT_EQ(relay->Posts().size(), 4u);
  EXPECT_NE(::access(cfg.gatePushKey().c_str(), F_OK), 0);
}

// kivBell calls the loader with its own copy of the config each time the bell rings. The relay
// trusts only the release key, so a verified post shows which key signed it.
TEST_F(RelayTest, KivBellSignsWithTheReleaseKey) {
  Result<SecretBytes> release = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(release.ok());
  relay->SetKeys({PublicOf(*release)});
  // A plain copy of the key, from which the loader hands out a fresh SecretBytes on each call.
  Bytes copy(release->data(), release->data() + release->size());
  KeySource src = kivBell(cfg, [&copy](const config& c) -> Result<SecretBytes> {
    EXPECT_EQ(c.host, "web-1");
    return SecretBytes::CopyOf(copy);
  });
  ring(cfg, src, "release", kReq, "");
  waitDoorbells();
  std::vector<testing::RelayPost> posts = relay->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].verified);
  EXPECT_EQ(posts[0].message->type, "release");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

// The expiry carries a fraction of a second and a +01:00 offset, so the tests can see until sent
// as whole seconds in UTC.
AnnouncedGrant Grant() {
  AnnouncedGrant g;
  g.key = "Z3JhbnQta2V5LWNoYWxsZW5nZQ";
  g.requestID = kReq;
  g.principal = "agent-build";
  g.machine = "laptop";
  g.expiry = *ParseRFC3339("2026-11-06T13:00:00.5+01:00");
  return g;
}

// announce posts before it returns, so the posts are in call order. The same prefix and key give
// the same id, and a new prefix gives a new id. The extended prefix embeds the expiry in Unix
// seconds, so extending by an hour changes the id.
TEST_F(RelayTest, AnnouncementIDsAreDeterministic) {
  // Written out as the ids are defined.
  auto expected = [](std::string prefix, std::string key) {
    // std::string(1, '\0') puts the zero byte into the input; a "\0" literal appended as a C
    // string would add nothing.
    std::string in = prefix + std::string(1, '\0') + key;
    return NewID(Sha256(in));
  };
  const AnnouncedGrant g = Grant();
  ASSERT_FALSE(announceGrant(cfg, g));
  ASSERT_FALSE(announceGrant(cfg, g));
  ASSERT_FALSE(announceEnded(cfg, *ParseRFC3339("2026-11-06T12:30:00.25Z"), g));
  ASSERT_FALSE(announceExtended(cfg, g));
  AnnouncedGrant later = g;
  later.expiry = later.expiry.Add(std::chrono::hours(1));
  ASSERT_FALSE(announceExtended(cfg, later));

  std::vector<testing::RelayPost> posts = relay->Posts();
  ASSERT_EQ(posts.size(), 5u);
  for (const testing::RelayPost& p : posts) {
    ASSERT_TRUE(p.verified);
    ASSERT_TRUE(p.message.has_value()) << p.refusal;
    EXPECT_EQ(p.message->kind, "granted");
    EXPECT_EQ(p.message->host, "web-1");
    EXPECT_EQ(p.message->request, kReq);
    EXPECT_EQ(p.message->principal, "agent-build");
    EXPECT_EQ(p.message->machine, "laptop");
    // root is false because g.root is unset and the command is empty.
    EXPECT_FALSE(p.message->root);
  }
  EXPECT_EQ(posts[0].message->id, expected("kiv-granted v1", g.key));
  EXPECT_EQ(posts[1].message->id, posts[0].message->id);
  EXPECT_EQ(posts[2].message->id, expected("kiv-ended v1", g.key));
  EXPECT_NE(posts[2].message->id, posts[0].message->id);
  const std::int64_t expiry = g.expiry.UnixSec();
  EXPECT_EQ(posts[3].message->id, expected("kiv-extended v1 " + std::to_string(expiry), g.key));
  EXPECT_EQ(posts[4].message->id, expected("kiv-extended v1 " + std::to_string(expiry + 3600), g.key));
  // until: whole seconds in UTC.
  EXPECT_NE(posts[0].message_json.find("\"until\":\"2026-11-06T12:00:00Z\""), std::string::npos)
      << posts[0].message_json;
  // The ended message's until is the end time passed in, with its fraction of a second dropped.
  EXPECT_NE(posts[2].message_json.find("\"until\":\"2026-11-06T12:30:00Z\""), std::string::npos);
  EXPECT_NE(posts[4].message_json.find("\"until\":\"2026-11-06T13:00:00Z\""), std::string::npos);
}

TEST_F(RelayTest, AnnouncementRootAndErrors) {
  AnnouncedGrant g = Grant();
  // A non-empty command makes root true even while g.root is false.
  g.command = {"/usr/bin/systemctl restart web"};
  ASSERT_FALSE(announce(cfg, "kiv-granted v1", g.expiry, g));
  g.command.clear();
  g.root = true;
  ASSERT_FALSE(announce(cfg, "kiv-granted v1", g.expiry, g));
  std::vector<testing::RelayPost> posts = relay->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(posts[0].message->root);
  EXPECT_TRUE(posts[1].message->root);

  // Unlike a doorbell, an announcement returns the relay's stored-but-not-delivered outcome to its
  // caller.
  relay->SetAnswer(202);
  Error err = announceGrant(cfg, g);
  EXPECT_TRUE(err.Is(push::ErrStoredNotDelivered())) << err;

  config noURL = cfg;
  noURL.pushURL = "";
  // Without a URL, the error comes before any key is loaded, for grants and sudo windows alike.
  EXPECT_TRUE(announceGrant(noURL, g).Is(ErrNoPushURL()));
  EXPECT_EQ(Msg(announceGrant(noURL, g)), "no -push-url: grants cannot be announced");
  EXPECT_TRUE(announceSudo(noURL, "kiv-granted v1", g.expiry, AnnouncedSudo{"s", kReq, "alice"}).Is(ErrNoPushURL()));

  config noKey = cfg;
  // Moving expireState moves where the announce key is looked for, and the open error comes back
  // wrapped with "announce key".
  noKey.expireState = dir.Path("elsewhere");
  EXPECT_EQ(Msg(announceGrant(noKey, g)),
            "announce key: open " + dir.Path("elsewhere") + "/announce_key: no such file or directory");

  // A malformed grant fails the message check before anything is sent.
  relay->SetAnswer(200);
  g.principal = "Agent";
  EXPECT_EQ(Msg(announceGrant(cfg, g)), "push: malformed announcement");
  // Still three posts: the two root grants and the one answered 202. The malformed grant never
  // reached the relay.
  EXPECT_EQ(relay->Posts().size(), 3u);
}

// The relay waits 5 seconds, and a 300 ms deadline must end the post with a timeout well under
// that, for grants and sudo windows alike.
TEST_F(RelayTest, AnnouncementsEndByTheirDeadline) {
  // A relay that answers late: the pass's deadline ends the post, not the
  // 20 seconds of the post itself.
  relay->SetDelay(5s);
  const auto start = std::chrono::steady_clock::now();
  Error err = announceGrant(cfg, Grant(), start + 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(net::ErrTimeout())) << err;
  EXPECT_LT(took, 3s);
  err = announceSudo(cfg, "kiv-ended v1", Grant().expiry, AnnouncedSudo{"s", kReq, "alice"},
                     std::chrono::steady_clock::now() + 300ms);
  EXPECT_TRUE(err.Is(net::ErrTimeout())) << err;
}

// A sudo id hashes the prefix, "\0sudo:" and the base64url SHA-256 of the statement. The machine
// is this host and root is always set. An until 0.999 seconds past a whole second is sent
// truncated to that second, not rounded.
TEST_F(RelayTest, SudoAnnouncement) {
  const AnnouncedSudo s{"{\"v\":1,\"kind\":\"sudo\"}", kReq, "alice"};
  const Time until = *ParseRFC3339("2026-11-06T12:00:00.999Z");
  ASSERT_FALSE(announceSudo(cfg, "kiv-granted v1", until, s));
  ASSERT_FALSE(announceSudo(cfg, "kiv-ended v1", until, s));
  std::vector<testing::RelayPost> posts = relay->Posts();
  ASSERT_EQ(posts.size(), 2u);
  auto expected = [&](std::string prefix) {
    // The length 6 keeps the leading zero byte that a plain C string would cut off.
    std::string in = prefix + std::string("\0sudo:", 6) + Base64URLEncode(Sha256(s.statement));
    return NewID(Sha256(in));
  };
  ASSERT_TRUE(posts[0].message.has_value()) << posts[0].refusal;
  EXPECT_EQ(posts[0].message->id, expected("kiv-granted v1"));
  EXPECT_EQ(posts[1].message->id, expected("kiv-ended v1"));
  EXPECT_EQ(posts[0].message->principal, "alice");
  EXPECT_EQ(posts[0].message->machine, "web-1");
  EXPECT_TRUE(posts[0].message->root);
  EXPECT_NE(posts[0].message_json.find("\"until\":\"2026-11-06T12:00:00Z\""), std::string::npos);
}

// A Seams value holds the announce functions, so a test can swap one in. The replaced grant posts
// nothing, while Defaults() still posts to the relay.
TEST_F(RelayTest, AnnouncingIsReplaceable) {
  Seams seams = Seams::Defaults();
  int calls = 0;
  seams.announce.grant = [&](const config&, const AnnouncedGrant&, net::Deadline) {
    ++calls;
    return Error::New("not announced in this test");
  };
  Error err = seams.announce.grant(cfg, Grant(), net::Deadline::max());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Msg(err), "not announced in this test");
  EXPECT_EQ(relay->Posts().size(), 0u);
  // The production value posts to the relay.
  EXPECT_EQ(Msg(Seams::Defaults().announce.grant(cfg, Grant(), net::Deadline::max())), "ok");
  EXPECT_EQ(relay->Posts().size(), 1u);
}

}  // namespace
}  // namespace kiv::core
