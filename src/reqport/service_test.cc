/*
 * Tests Serve with an injected effective uid and account lookup. It must refuse root and the kiv
 * account before starting, answer 404 for an unknown id, log where it forwards and report a bad
 * listen address. Started hands each test the server, so the test can close it and end Serve.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/client.h"
#include "reqport/forwarder.h"
#include "reqport/test_fixture.h"

namespace kiv::reqport {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using testing::LogLines;

TEST(Serve, RefusesRootAndTheKivAccount) {
  struct Case {
    uid_t euid;
    std::optional<uid_t> kiv;
    std::string err;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, "kiv reqport must not run as root"},
      {0, 0, "kiv reqport must not run as root"},
      {991, 991, "kiv reqport must not run as the kiv user"},
  };
  for (const Case& c : cases) {
    ServiceConfig cfg;
    cfg.Listen = "127.0.0.1:0";
    std::string asked;
    cfg.Euid = [&] { return c.euid; };
    cfg.LookupUID = [&](const std::string& name) {
      asked = name;
      return c.kiv;
    };
    // Failing inside Started shows that each refusal comes before any server starts.
    cfg.Started = [](net::Server&) { FAIL() << "must not serve"; };
    Error err = Serve(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.err);
    // For root the looked-up name is not checked; otherwise the refusal must come from looking up
    // "kiv" and getting the same uid as the effective one.
    if (c.euid != 0) {
      EXPECT_EQ(asked, "kiv");
    }
  }
}

TEST(Serve, ServesTheRequestPort) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("ssh-in").c_str(), 01770), 0);
  ASSERT_EQ(::mkdir(dir.Path("ssh-state").c_str(), 02750), 0);
  LogLines log;
  ServiceConfig cfg;
  cfg.Self = "web1";
  cfg.Listen = "127.0.0.1:0";
  cfg.Spool = dir.Path("ssh-in");
  cfg.StateDir = dir.Path("ssh-state");
  cfg.Euid = [] { return uid_t{990}; };
  cfg.LookupUID = [](const std::string&) { return std::optional<uid_t>(991); };
  cfg.Logf = log.Func();
  net::Server* server = nullptr;
  std::string address;
  cfg.Started = [&](net::Server& s) {
    server = &s;
    address = s.Address();
  };
  Error served;
  std::thread t([&] { served = Serve(cfg); });
  // Polls up to 500 times at 10 ms, about 5 s, until something is logged; the next assertion then
  // requires that Started has set server.
  for (int i = 0; i < 500 && log.Take().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server, nullptr);

  net::ClientRequest req;
  req.url = "http://" + address + "/request/aaaaaaaaaaaaaaaaaaaaaaaaaa";
  Result<net::ClientResponse> res = net::Client().Do(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"not found\"}\n");

  // Closing the server makes Serve return an error matching ErrServerClosed, so the thread can be
  // joined.
  server->Close();
  t.join();
  EXPECT_TRUE(Is(served, net::ErrServerClosed())) << served;
}

TEST(Serve, LogsWhereItForwards) {
  TempDir dir;
  LogLines log;
  ServiceConfig cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Spool = "/var/run/kiv/ssh-in";
  cfg.Euid = [] { return uid_t{990}; };
  cfg.LookupUID = [](const std::string&) { return std::nullopt; };
  cfg.Logf = log.Func();
  // Closing the server as soon as it starts makes Serve return at once, after it has logged its
  // listen address and spool.
  cfg.Started = [](net::Server& s) { s.Close(); };
  Error err = Serve(cfg);
  EXPECT_TRUE(Is(err, net::ErrServerClosed())) << err;
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reqport: forwarding 127.0.0.1:0 to /var/run/kiv/ssh-in"});

  cfg.Listen = "127.0.0.1:notaport";
  err = Serve(cfg);
  ASSERT_TRUE(err);
  // Comparing rfind with 0 checks only the message's prefix; the rest comes from the listener.
  EXPECT_EQ(err.message().rfind("listen tcp 127.0.0.1:notaport: ", 0), 0u) << err;
}

}  // namespace
}  // namespace kiv::reqport
