// For the request port's tests: an agent machine with a real Ed25519 key
// and its pin, signed bodies and envelopes made with the real ssh-keygen,
// and a clock the test sets.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "grant/pins.h"
#include "base/netaddr.h"
#include "req/request.h"
#include "reqport/client/protocol.h"
#include "reqport/client/test_server.h"
#include "reqport/forwarder.h"
#include "reqport/log.h"
#include "sshsig/public_key.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv::reqport::testing {

using namespace std::chrono_literals;

inline constexpr char kSelf[] = "web1";

// 2026-01-02T15:00:00Z.
inline Time T0() { return Time::Unix(1767366000); }

// A clock that stands still until the test moves it.
class FakeClock {
 public:
  explicit FakeClock(Time t = T0()) : t_(t) {}
  Time Now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return t_;
  }
  void Set(Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    t_ = t;
  }
  void Advance(kiv::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    t_ = t_.Add(d);
  }
  req::Clock Func() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time t_;
};

// An agent machine: its key (made by ssh-keygen) and the pin a target keeps.
struct Machine {
  kiv::testing::SshKey key;
  grant::Pin pin;

  Machine(const kiv::testing::TempDir& dir, const std::string& name) {
    key = kiv::testing::MakeEd25519Key(dir, name + "_key");
    Result<sshsig::AuthorizedKeyLine> line = sshsig::ParseAuthorizedKey(key.public_key);
    EXPECT_TRUE(line.ok()) << line.error();
    pin.Machine = name;
    pin.IPv4 = *netaddr::ParseAddr("100.64.0.7");
    pin.IPv6 = *netaddr::ParseAddr("fd7a:115c::7");
    if (line.ok()) {
      pin.Key = line->key;
      pin.Fingerprint = sshsig::Fingerprint(line->key);
    }
  }
};

// A valid body from machine "builder" for this host, stamped at ts, with
// fresh id and nonce.
inline signedBody Body(Time ts, std::string machine = "builder") {
  signedBody b;
  b.v = 1;
  b.kind = "ssh";
  b.target = kSelf;
  b.machine = std::move(machine);
  b.principal = "agent-ci";
  b.duration = "1h0m0s";
  b.reason = "deploy the new release";
  b.ts = formatUTC(ts);
  b.nonce = RandomID();
  b.id = RandomID();
  b.code = "ABCDE";
  return b;
}

// The envelope of body bytes signed by key under ns with ssh-keygen.
inline std::string SignedEnvelope(const kiv::testing::TempDir& dir,
                                  const kiv::testing::SshKey& key, std::string_view body,
                                  std::string_view ns = "kiv-ssh") {
  envelope e;
  e.body = Base64Encode(body);
  e.sig = kiv::testing::SshSign(dir, key, ns, body);
  return encodeEnvelope(e);
}

inline std::string SignedEnvelope(const kiv::testing::TempDir& dir,
                                  const kiv::testing::SshKey& key, const signedBody& b,
                                  std::string_view ns = "kiv-ssh") {
  return SignedEnvelope(dir, key, encodeBody(b), ns);
}

// Collects log lines.
class LogLines {
 public:
  LogFunc Func() {
    return [this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(m);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A pin of machine at the given addresses, without a key (the forwarder
// looks at the addresses alone).
inline grant::Pin AddressPin(const std::string& machine, std::string_view ipv4,
                             std::string_view ipv6) {
  grant::Pin p;
  p.Machine = machine;
  p.IPv4 = *netaddr::ParseAddr(ipv4);
  p.IPv6 = *netaddr::ParseAddr(ipv6);
  return p;
}

// A forwarder for this host on a loopback port, with its spool and state
// directories in a temporary directory and its log collected. The clock is
// the test's to choose (Clock()). The machine "builder" is pinned at
// 127.0.0.1 and ::1, where the test's own posts come from; a test may
// change the pins (SetPins) or make them fail (an error).
class ForwarderOnLoopback : public ::testing::Test {
 protected:
  virtual req::Clock Clock() = 0;

  void SetUp() override {
    spool = dir.Path("ssh-in");
    states = dir.Path("ssh-state");
    ASSERT_EQ(::mkdir(spool.c_str(), 01770), 0);
    ASSERT_EQ(::mkdir(states.c_str(), 02750), 0);
    ForwardConfig fc{kSelf, spool, states, Clock(), log.Func(), {}};
    fc.Pins = [this]() -> Result<std::vector<grant::Pin>> {
      std::lock_guard<std::mutex> lock(pinsMu_);
      ++pinsRead_;
      return pins_;
    };
    fwd = std::make_unique<forwarder>(std::move(fc));
    fwd->Register(server.router());
    server.Start();
  }
  void TearDown() override { server.Stop(); }

  void SetPins(Result<std::vector<grant::Pin>> pins) {
    std::lock_guard<std::mutex> lock(pinsMu_);
    pins_ = std::move(pins);
  }
  // How often the forwarder read the pins.
  int PinsRead() {
    std::lock_guard<std::mutex> lock(pinsMu_);
    return pinsRead_;
  }

  kiv::testing::TempDir dir;
  std::string spool, states;
  LogLines log;

 private:
  std::mutex pinsMu_;
  Result<std::vector<grant::Pin>> pins_ =
      std::vector<grant::Pin>{AddressPin("builder", "127.0.0.1", "::1")};
  int pinsRead_ = 0;

 protected:
  std::unique_ptr<forwarder> fwd;  // outlives the server below
  LoopbackServer server{ServerLimits()};
};

}  // namespace kiv::reqport::testing
