/*
 * Tests how the sudo transport is chosen and used: reading sudo -V output, picking tls, relay or
 * plain from the setting, the host OS and what sudo reports, checking the relay address, building
 * the rules' log target, and the kiv check lines. The fixture hands each test fixed sudo -V text
 * through Seams, so no real sudo runs, and an empty text stands for a sudo that cannot be started.
 * TearDown undoes the forced macOS host. Only the last test binds a real listener, and only when
 * run as root, because relay ports must be below 1024.
 */
#include "kiv/core/sudo_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/host_os.h"
#include "support/loopback.h"

namespace kiv::core {
namespace {

class SudoTransportTest : public ::testing::Test {
 protected:
  // Restores the build's host OS, because TheTransportInForceAndWhy forces Darwin and any later
  // test would otherwise take the plain branch.
  void TearDown() override { platform::SetHostOS(platform::BuildOS()); }

  // Default seams whose sudoVersion returns text. An empty text returns the error a missing sudo
  // gives instead, which drives the "sudo cannot be asked" case. The lambda captures text by
  // value, so it outlives the argument.
  Seams WithVersion(std::string text) {
    Seams s = Seams::Defaults();
    s.sudoVersion = [text] {
      if (text.empty()) return Result<std::string>(Error::New("fork/exec /usr/bin/sudo: no such file or directory"));
      return Result<std::string>(text);
    };
    return s;
  }
};

TEST_F(SudoTransportTest, WhatSudoTellsOfItsBuild) {
  struct Case {
    std::string text;
    std::optional<bool> tls;
  };
  // Only --enable-openssl or --enable-wolfssl on the "Configure options" line counts, bare or with
  // a value other than no. A longer name such as --enable-openssl-extra does not count. Output
  // without that line gives nullopt.
  const std::vector<Case> cases = {
      // Debian 12's, as this machine's sudo prints it.
      {"Sudo version 1.9.13p3\nConfigure options: --build=x86_64-linux-gnu --prefix=/usr --with-pam "
       "--enable-zlib=system --enable-admin-flag --with-selinux\nSudoers policy plugin version 1.9.13p3\n",
       false},
      {"Sudo version 1.9.15p5\nConfigure options: --prefix=/usr/local --enable-openssl --with-pam\n", true},
      {"Sudo version 1.9.15p5\nConfigure options: --enable-openssl=/usr/local/ssl\n", true},
      {"Sudo version 1.9.15p5\nConfigure options: --enable-wolfssl\n", true},
      {"Sudo version 1.9.15p5\nConfigure options: --enable-openssl=no --enable-wolfssl=no\n", false},
      {"Sudo version 1.9.15p5\nConfigure options: --enable-openssl-extra\n", false},
      // The option named elsewhere than in the configure line counts for nothing.
      {"Sudo version 1.9.15p5 --enable-openssl\nConfigure options: --with-pam\n", false},
      {"Sudo version 1.9.15p5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sudoBuildSpeaksTLS(c.text), c.tls) << c.text;
}

TEST_F(SudoTransportTest, TheTransportInForceAndWhy) {
  config c = config::Defaults();
  struct Case {
    std::string setting, version;
    SudoTransport want;
    std::string why;
  };
  // With an empty setting, the choice follows sudo -V. A set value wins whatever sudo reports,
  // even when sudo cannot be asked. The why strings are compared verbatim.
  const std::vector<Case> cases = {
      {"", "Sudo version 1.9.13p3\nConfigure options: --with-pam\n", SudoTransport::kRelay,
       "sudo 1.9.13p3 is built without TLS"},
      {"", "Sudo version 1.9.15\nConfigure options: --enable-openssl\n", SudoTransport::kTLS, "sudo 1.9.15 speaks TLS"},
      {"", "Sudo version 1.9.15\n", SudoTransport::kRelay, "sudo -V names no configure options"},
      {"", "", SudoTransport::kRelay,
       "sudo cannot be asked (fork/exec /usr/bin/sudo: no such file or directory)"},
      {"tls", "", SudoTransport::kTLS, "set by -sudo-transport"},
      {"relay", "Sudo version 1.9.15\nConfigure options: --enable-openssl\n", SudoTransport::kRelay,
       "set by -sudo-transport"},
  };
  for (const Case& k : cases) {
    // One config is reused, and only the setting changes from case to case.
    c.sudoTransport = k.setting;
    Result<TransportChoice> got = sudoTransport(c, WithVersion(k.version));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->transport, k.want) << k.setting << " " << k.version;
    EXPECT_EQ(got->why, k.why);
  }
  // Matching is case-sensitive, so "TLS" is refused rather than read as tls.
  c.sudoTransport = "TLS";
  EXPECT_EQ(sudoTransport(c, WithVersion("")).error().message(),
            "invalid -sudo-transport \"TLS\": tls, relay or empty");
  // macOS hosts: the plain log server, whatever is set.
  platform::SetHostOS(platform::OS::kDarwin);
  // On Darwin the relay setting is overridden, and the failing sudo -V does not stop the choice.
  c.sudoTransport = "relay";
  Result<TransportChoice> mac = sudoTransport(c, WithVersion(""));
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac->transport, SudoTransport::kPlain);
  EXPECT_EQ(transportName(mac->transport), "plain");
}

TEST_F(SudoTransportTest, TheRelayAddressAndTheRulesTarget) {
  for (const char* good : {"127.0.0.1:344", "127.0.0.1:1", "127.1.2.3:1023"})
    EXPECT_FALSE(checkRelayAddress(good)) << good;
  // Refused forms: port 1024 or 0, a zero-padded port or octet, a wildcard or non-loopback IPv4
  // address, IPv6 loopback, a host name, and a missing port or host.
  for (const char* bad : {"127.0.0.1:1024", "127.0.0.1:0", "127.0.0.1:0344", "0.0.0.0:344", "10.0.0.1:344",
                          "[::1]:344", "localhost:344", "127.0.0.1", ":344", "127.000.0.1:344", ""})
    EXPECT_EQ(checkRelayAddress(bad).message(),
              fmt::format("invalid -sudo-relay \"{}\": give a loopback address and a port below 1024", bad));

  config c = config::Defaults();
  EXPECT_EQ(c.sudoRelay, "127.0.0.1:344");
  EXPECT_EQ(c.sudoRelayUser, "kiv-sudorelay");
  c.sudoLogServer = "logs.example:30344";
  c.sudoLogCA = "/usr/local/etc/kiv/sudo-log-server.pem";
  Result<sudoers::LogTarget> t = sudoLogTarget(c, SudoTransport::kTLS);
  ASSERT_TRUE(t.ok());
  // TLS adds "(tls)", verification and the CA bundle. The relay target below names only the relay
  // address, over plain TCP.
  EXPECT_EQ(sudoers::sudoersDefaults("alice", *t),
            "Defaults:alice log_servers=\"logs.example:30344(tls)\", log_server_verify, "
            "log_server_cabundle=\"/usr/local/etc/kiv/sudo-log-server.pem\", log_input, log_output, "
            "!ignore_iolog_errors\n");
  t = sudoLogTarget(c, SudoTransport::kRelay);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(sudoers::sudoersDefaults("alice", *t),
            "Defaults:alice log_servers=127.0.0.1:344, log_input, log_output, !ignore_iolog_errors\n");
  // Port 8344 is above 1023, so checkRelayAddress fails and no target is built.
  c.sudoRelay = "127.0.0.1:8344";
  EXPECT_FALSE(sudoLogTarget(c, SudoTransport::kRelay).ok());
  // No site log server: the target keeps the missing one, and the rules
  // refuse as they would without a relay.
  c.sudoLogServer = "";
  // The relay address set above is still invalid, yet the call succeeds. With no site log server,
  // the empty server is what comes back.
  t = sudoLogTarget(c, SudoTransport::kRelay);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->server, "");
}

TEST_F(SudoTransportTest, CheckLinesSayWhetherTheRelayAnswers) {
  config c = config::Defaults();
  c.sudoTransport = "relay";
  // Nothing listens: a port above 1023 cannot be the relay's, so the
  // answering test takes a listener of the test's in a loopback port only
  // when root; else only the refusals are shown.
  std::vector<namedCheck> lines = checkSudoTransport(c, WithVersion(""), std::chrono::milliseconds(500));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "sudo transport");
  EXPECT_TRUE(lines[0].pass);
  EXPECT_EQ(lines[0].detail, "relay (set by -sudo-transport)");
  EXPECT_EQ(lines[1].name, "sudo relay");

  // A high port fails the relay line with checkRelayAddress's message, while the transport line
  // still passes.
  c.sudoRelay = "127.0.0.1:30344";
  lines = checkSudoTransport(c, WithVersion(""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[1].pass);
  EXPECT_EQ(lines[1].detail,
            "invalid -sudo-relay \"127.0.0.1:30344\": give a loopback address and a port below 1024");

  c.sudoTransport = "tls";
  lines = checkSudoTransport(c, WithVersion(""));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].detail, "tls (set by -sudo-transport)");
  // An invalid setting gives a single failing line and no relay line.
  c.sudoTransport = "x";
  lines = checkSudoTransport(c, WithVersion(""));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].pass);

  if (::geteuid() != 0) return;
  // As root: a listener on a free low port answers, and then does not.
  c.sudoTransport = "relay";
  int fd = -1, port = 0;
  // Tries ports 900 to 999 until one binds and listens, skipping any the host already uses. The
  // socket is never accepted on. A listening socket is what lets connections to the port succeed,
  // so the relay line passes.
  for (port = 900; port < 1000; ++port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ASSERT_GE(fd, 0);
  c.sudoRelay = "127.0.0.1:" + std::to_string(port);
  lines = checkSudoTransport(c, WithVersion(""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].pass) << lines[1].detail;
  EXPECT_EQ(lines[1].detail, "answers on " + c.sudoRelay);
  ::close(fd);
  lines = checkSudoTransport(c, WithVersion(""));
  EXPECT_FALSE(lines[1].pass);
  EXPECT_EQ(lines[1].detail, "does not answer: dial tcp " + c.sudoRelay + ": connection refused");
}

}  // namespace
}  // namespace kiv::core
