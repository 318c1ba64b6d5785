// For the request port's tests: a net::Server on a loopback port, served
// on its own thread for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/server.h"

namespace kiv::reqport::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(net::ServerOptions opts = {}) : server(opts) {}
  ~LoopbackServer() { Stop(); }

  net::Router& router() { return server.router(); }

  // Listens on 127.0.0.1 and serves.
  void Start() {
    Error err = server.ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err;
    thread_ = std::thread([this] { server.Serve(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server.Close();
    thread_.join();
  }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + server.Address(); }

  net::Server server;

 private:
  std::thread thread_;
};

}  // namespace kiv::reqport::testing
