/*
 * Runs a loopback net::Server on its own thread, with one catch-all handler, Take, that sorts each
 * request, builds the answer and appends a RelayPost. The setters, Posts and WaitForPosts share
 * the answer settings, keys and record with Take under mu_. cv_ wakes waiters once a post is
 * recorded. The constructor must finish before URL, port or Trusting are used, and the destructor
 * stops the server before joining the thread.
 */
#include "support/relay_double.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "sshsig/sshsig.h"

namespace kiv::testing {

RelayDouble::RelayDouble(std::vector<sshsig::PublicKey> keys, bool tls)
    : tls_(tls), keys_(std::move(keys)) {
  net::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(5);
  opts.read_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::seconds(5);
  opts.max_connections = 16;
  server_ = std::make_unique<net::Server>(opts);
  if (tls_) {
    TestCert cert = ca_.Issue({"localhost"}, {"127.0.0.1"});
    Error err = server_->SetTLS(cert.cert_pem, cert.key_pem);
    EXPECT_FALSE(err) << err;
  }
  server_->Handle("", "/{path...}", [this](const net::Request& req, net::Response& res) {
    Take(req, res);
  });
  Error err = server_->ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err) << err;
  std::string addr = server_->Address();
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  thread_ = std::thread([this] { server_->Serve(); });
}

RelayDouble::~RelayDouble() {
  // Close makes Serve return, so the join below cannot hang on a running server.
  server_->Close();
  thread_.join();
  server_.reset();
}

std::string RelayDouble::URL() const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

net::Transport RelayDouble::Trusting() const {
  net::Transport t;
  t.ca_pem = ca_.cert_pem();
  return t;
}

void RelayDouble::SetAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void RelayDouble::SetDelay(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = d;
}

void RelayDouble::SetKeys(std::vector<sshsig::PublicKey> keys) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_ = std::move(keys);
}

std::vector<RelayPost> RelayDouble::Posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

bool RelayDouble::WaitForPosts(std::size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked under the lock, so posts recorded before the call count at once.
  return cv_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
}

void RelayDouble::Take(const net::Request& req, net::Response& res) {
  RelayPost post;
  post.method = req.method;
  post.path = req.path;
  post.content_type = req.headers.Get("Content-Type");
  post.body = req.body;

  std::vector<sshsig::PublicKey> keys;
  int status;
  std::string body;
  Duration delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This snapshot is taken under the lock, so a setter called during a request changes only
    // later requests.
    keys = keys_;
    status = status_;
    body = body_;
    delay = delay_;
  }

  if (req.method != "POST" || req.path != "/v1/publish") {
    post.refusal = "not found";
    res = net::Response::JSON(404, "{\"error\":\"not found\"}\n");
  } else if (Result<push::Envelope> env = json::Decode<push::Envelope>(req.body); !env.ok()) {
    post.refusal = "envelope: " + env.error().message();
    res = net::Response::JSON(400, "{\"error\":\"bad envelope\"}\n");
  } else {
    post.envelope = *env;
    post.message_json.assign(env->body.begin(), env->body.end());
    for (const sshsig::PublicKey& k : keys)
      if (!sshsig::Verify(k, push::kNamespace, env->body, env->sig)) post.verified = true;
    // A message that fails to decode only leaves a refusal note; with a good signature the post is
    // still answered with the set status.
    if (Result<push::Message> m = json::Decode<push::Message>(post.message_json); m.ok())
      post.message = *m;
    else
      post.refusal = "message: " + m.error().message();
    if (!post.verified) {
      post.refusal = "bad signature";
      res = net::Response::JSON(403, "{\"error\":\"bad signature\"}\n");
    } else {
      std::uint64_t seq;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Only well-signed posts take a number, and the first one is 1.
        seq = ++seq_;
      }
      if (body.empty() && (status == 200 || status == 202))
        body = fmt::format("{{\"seq\":{},\"delivered\":{}}}\n", seq, status == 200 ? 1 : 0);
      res = net::Response::JSON(status, body);
    }
  }
  // The post is recorded only after the pause, so WaitForPosts also waits out the delay.
  if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
  {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.push_back(std::move(post));
  }
  cv_.notify_all();
}

}  // namespace kiv::testing
