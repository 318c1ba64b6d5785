// For the console's tests: a host's release key and an approval port of
// the test's own that presents a self-signed P-256 certificate as serve
// does, answering GET /app/v1/tls with whatever statement the test sets and
// other GETs and POSTs of /app/v1/ as the test routes them, keeping what
// was posted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "net/server.h"
#include "push/push.h"
#include "split/release.h"
#include "sshsig/public_key.h"
#include "state/p256.h"

namespace kiv::owner {

struct ReleaseKey {
  SecretBytes priv;
  std::string text;  // "ssh-ed25519 AAAA..."
};

inline ReleaseKey NewReleaseKey() {
  ReleaseKey k;
  Result<SecretBytes> p = crypto::Ed25519GenerateKey();
  k.priv = std::move(*p);
  k.text = sshsig::AuthorizedKeyText(*sshsig::NewEd25519PublicKey(k.priv.span().subspan(32)));
  return k;
}

class Port {
 public:
  Port() {
    Result<state::P256Key> k = state::P256Key::Generate();
    key_ = std::make_unique<state::P256Key>(std::move(*k));
    Result<std::string> cert = state::SelfSignedCertificate(*key_, "alpha.example.org", Now());
    Result<SecretBytes> pem = key_->PrivateKeyPEM();
    server_.Handle("GET", "/app/v1/{rest...}", [this](const net::Request& req, net::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.path == "/app/v1/tls") {
        res = net::Response::JSON(status_, body_);
      } else if (req.path == "/app/v1/ping") {
        ++pings_;
        res = net::Response::JSON(200, "{\"ok\":true}\n");
      } else if (auto it = routes_.find(req.path); it != routes_.end()) {
        res = net::Response::JSON(it->second.first, it->second.second);
      } else {
        res = net::Response::JSON(404, "{\"error\":\"not found\"}\n");
      }
    });
    server_.Handle("POST", "/app/v1/{rest...}", [this](const net::Request& req, net::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      posted_[req.path] = req.body;
      if (auto it = postRoutes_.find(req.path); it != postRoutes_.end())
        res = net::Response::JSON(it->second.first, it->second.second);
      else
        res = net::Response::JSON(404, "{\"error\":\"not found\"}\n");
    });
    EXPECT_FALSE(server_.SetTLS(*cert, *pem));
    EXPECT_FALSE(server_.ListenTCP("127.0.0.1:0"));
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~Port() {
    server_.Close();
    thread_.join();
  }
  std::string Pin() const { return push::TLSPin(key_->get()); }
  std::string Address() const { return server_.Address(); }
  // The answer to GET /app/v1/tls.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // A statement signed with key for host naming pin, issued at ts.
  void Statement(const ReleaseKey& key, const std::string& host, const std::string& pin, Time ts) {
    Result<split::Envelope> env = split::SignTLS(key.priv.span(), host, pin, ts);
    ASSERT_TRUE(env.ok()) << env.error();
    Answer(200, json::EncodeCompact(*env) + "\n");
  }
  // The answer to a GET of another path; unrouted paths get 404.
  void Route(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = {status, std::move(body)};
  }
  // The answer to a POST of a path; unrouted paths get 404.
  void RoutePost(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    postRoutes_[path] = {status, std::move(body)};
  }
  // The last body posted to a path; empty when none was.
  std::string Posted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = posted_.find(path);
    return it == posted_.end() ? std::string() : it->second;
  }
  // Every path a body was posted to, in name order.
  std::vector<std::string> PostedPaths() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, body] : posted_) out.push_back(path);
    return out;
  }
  void ClearPosted() {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.clear();
  }
  int pings() const { return pings_; }

 private:
  std::unique_ptr<state::P256Key> key_;
  net::Server server_;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 404;
  std::string body_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::map<std::string, std::pair<int, std::string>> postRoutes_;
  std::map<std::string, std::string> posted_;
  std::atomic<int> pings_{0};
};

}  // namespace kiv::owner
