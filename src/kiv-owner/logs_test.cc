/*
 * Tests for the log server: session ids are refused when they could be an option or leave the log
 * directory, non-loopback backends are refused before anything runs, the generated configuration
 * carries no TLS, and event lines hold counts, not content.
 */
#include "kiv-owner/logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::owner {
namespace {

TEST(Logs, SessionIDsAreNeverOptionsNorWaysOut) {
  // Nested paths and dots inside a name are fine; ".." and "//" anywhere are not.
  for (const char* good : {"000001", "00/00/01", "host/alice/1", "a_b-c.1"}) EXPECT_FALSE(checkSessionID(good)) << good;
  for (const char* bad : {"", "-l", "--", "/etc/shadow", "../x", "00/../..", "a//b", "a/", "a b", "a;b", "$(x)",
                          "0000000000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_EQ(checkSessionID(bad).message(), fmt::format("\"{}\" is not a session id", bad));
}

TEST(Logs, TheLogServerListensOnLoopbackOnly) {
  Env env = DefaultEnv();
  std::string err;
  env.Err = [&err](std::string_view s) { err += s; };
  // Each of these fails the Loopback or port check before sudo_logsrvd or the pipe is touched.
  for (const char* backend : {"10.0.0.1:30343", ":30343", "0.0.0.0:30343", "logs.example:30343", "127.0.0.1:0"}) {
    LogsOptions o;
    o.backend = backend;
    o.startLogsrvd = false;
    EXPECT_EQ(RunLogs(env, std::move(o)).message(),
              std::string("logs: the backend must be a loopback address: ") + backend);
  }
  // An empty err shows the refusals print nothing to the console's error stream.
  EXPECT_EQ(err, "");

  LogsOptions o;
  o.backend = "127.0.0.1:30343";
  o.ioDir = "/home/owner/.kiv-owner/sudo-io";
  const std::string conf = logsrvdConfig(o);
  EXPECT_NE(conf.find("\nlisten_address = 127.0.0.1:30343\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\niolog_dir = /home/owner/.kiv-owner/sudo-io/%{hostname}\n"), std::string::npos) << conf;
  // No "tls" anywhere in the text: the pipe in front of sudo_logsrvd supplies it.
  EXPECT_EQ(conf.find("tls"), std::string::npos) << "TLS is the console's, in front";
}

TEST(Logs, EventLinesCarryNoContent) {
  net::PipeEvent e;
  e.kind = net::PipeEvent::Kind::kClosed;
  e.id = 2;
  e.peer = "10.0.0.5:51000";
  e.opened = true;
  e.from_client = 900;
  e.from_server = 40;
  e.length = std::chrono::seconds(3);
  e.why = "closed by the server";
  // The length of three seconds prints as "3s"; byte counts appear, never the bytes themselves.
  EXPECT_EQ(logsEventLine(e), "logs: session 2 from 10.0.0.5:51000 ended after 3s (900 bytes in, 40 out): closed by the server");
}

}  // namespace
}  // namespace kiv::owner
