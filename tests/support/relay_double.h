// A push relay double: an HTTPS server on loopback, certified by a test CA
// made at start, that takes POST /v1/publish like the real relay. It checks
// each envelope's SSH signature (namespace "kiv-push") against the host
// keys it was given, records every request, and answers 200, 202 or
// whatever status a test sets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "net/client.h"
#include "net/server.h"
#include "push/push.h"
#include "sshsig/public_key.h"
#include "support/test_ca.h"

namespace kiv::testing {

// One request the relay double received.
struct RelayPost {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;                      // the request body as received
  std::optional<push::Envelope> envelope;  // when the body decoded
  std::string message_json;              // the signed bytes
  std::optional<push::Message> message;  // when they decoded strictly
  bool verified = false;                 // signed by one of the keys
  std::string refusal;                   // why it was refused, if it was
};

class RelayDouble {
 public:
  // Listens on 127.0.0.1 with TLS (a certificate for "localhost" and
  // 127.0.0.1) or, with tls false, plain HTTP.
  explicit RelayDouble(std::vector<sshsig::PublicKey> keys, bool tls = true);
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  // "https://localhost:<port>" (or http://).
  std::string URL() const;
  int port() const { return port_; }
  // A transport that trusts the double's CA.
  net::Transport Trusting() const;
  const TestCA& ca() const { return ca_; }

  // The answer to well-signed posts: 200 and 202 with {"seq":N,
  // "delivered":1 or 0} unless a body is given; any other status with the
  // body given. Badly signed posts always get 403 {"error":"bad
  // signature"}.
  void SetAnswer(int status, std::string body = "");
  // A pause before each answer.
  void SetDelay(Duration d);
  void SetKeys(std::vector<sshsig::PublicKey> keys);

  std::vector<RelayPost> Posts() const;
  // Waits until at least n requests have come in; false at the timeout.
  bool WaitForPosts(std::size_t n, Duration timeout) const;

 private:
  void Take(const net::Request& req, net::Response& res);

  TestCA ca_;
  bool tls_;
  int port_ = 0;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<sshsig::PublicKey> keys_;
  int status_ = 200;
  std::string body_;
  Duration delay_{0};
  std::uint64_t seq_ = 0;
  std::vector<RelayPost> posts_;
};

}  // namespace kiv::testing
