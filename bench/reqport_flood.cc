// A load generator for the request port: a flood of POST /request with
// well-formed envelopes (a fresh request id each), either from one client
// address over a few kept-alive connections, or from many addresses of
// 127.0.0.0/8, one new connection per request, each bound to the next
// address; or a flood of polls (GET /request/<id>) of a fresh id each from
// one address over kept-alive connections. It prints the requests answered
// per second (any answer counts: accepted, refused or rate limited) and the
// count of each status.
//
//   reqport_flood <port> one   <requests> [connections] [drain-dir]
//   reqport_flood <port> many  <requests> [connections] [drain-dir] [addresses]
//   reqport_flood <port> polls <requests> [connections]
//
// With drain-dir, a thread removes the spooled "*.req" files as the gate
// would, so that the spool never fills. The same load goes to any server:
// bench/reqport_flood.sh runs it against kiv reqport and against nginx.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  bool many = false;
  bool polls = false;
  long requests = 0;
  int connections = 8;
  std::string drain;
  int addresses = 10000;
};

// The n-th client address: 127.3.0.1 onwards, 250 to a /24.
std::string Address(long n, bool many, int addresses) {
  if (!many) return "127.0.0.2";
  long i = n % addresses;
  return "127.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// A POST of a well-formed envelope for host web1 (the signature is not
// looked at by the request port).
std::string Post(bool close) {
  const std::string id = kiv::RandomID();
  const std::string body =
      R"({"v":1,"kind":"ssh","target":"web1","machine":"builder","principal":"agent-ci",)"
      R"("duration":"1h0m0s","reason":"load test","ts":"2026-01-02T15:00:00Z","nonce":")" +
      kiv::RandomID() + R"(","id":")" + id + R"(","code":"ABCDE"})";
  const std::string envelope = R"({"body":")" + kiv::Base64Encode(body) +
                               R"(","sig":"-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n"})";
  return "POST /request HTTP/1.1\r\nHost: reqport\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(envelope.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n" + envelope;
}

// A poll of a fresh request id.
std::string Poll() {
  return "GET /request/" + kiv::RandomID() + " HTTP/1.1\r\nHost: reqport\r\n\r\n";
}

int Connect(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer; its status, or 0 when the connection failed. *closing
// says whether the server will close the connection.
int ReadAnswer(int fd, std::string& buf, bool* closing) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  const std::string head = buf.substr(0, end);
  int status = std::atoi(head.c_str() + 9);
  std::size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "})
    if (std::size_t at = head.find(name); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
  *closing = head.find("Connection: close") != std::string::npos ||
             head.find("connection: close") != std::string::npos;
  while (buf.size() < end + 4 + length) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  buf.erase(0, end + 4 + length);
  return status;
}

void Drain(const std::string& dir, const std::atomic<bool>& done) {
  while (!done) {
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
          ::unlink((dir + "/" + name).c_str());
      }
      ::closedir(d);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <port> one|many|polls <requests> [connections] [drain-dir] [addresses]\n",
                 argv[0]);
    return 64;
  }
  Options o;
  o.port = std::atoi(argv[1]);
  o.many = std::string(argv[2]) == "many";
  o.polls = std::string(argv[2]) == "polls";
  o.requests = std::atol(argv[3]);
  if (argc > 4) o.connections = std::atoi(argv[4]);
  if (argc > 5) o.drain = argv[5];
  if (argc > 6) o.addresses = std::atoi(argv[6]);

  std::atomic<bool> done{false};
  std::thread drainer;
  if (!o.drain.empty()) drainer = std::thread(Drain, o.drain, std::cref(done));

  std::atomic<long> next{0};
  std::mutex mu;
  std::map<int, long> statuses;  // 0: failed exchanges
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < o.connections; ++w) {
    workers.emplace_back([&] {
      std::map<int, long> mine;
      int fd = -1;
      std::string buf;
      for (long n; (n = next.fetch_add(1)) < o.requests;) {
        if (fd < 0) {
          fd = Connect(o.port, Address(n, o.many, o.addresses));
          buf.clear();
          if (fd < 0) {
            ++mine[0];
            continue;
          }
        }
        bool closing = o.many;
        int status =
            SendAll(fd, o.polls ? Poll() : Post(o.many)) ? ReadAnswer(fd, buf, &closing) : 0;
        ++mine[status];
        if (status == 0 || closing || o.many) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard<std::mutex> lock(mu);
      for (auto [s, c] : mine) statuses[s] += c;
    });
  }
  for (std::thread& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  if (drainer.joinable()) drainer.join();

  long answered = 0;
  for (auto [s, c] : statuses)
    if (s != 0) answered += c;
  std::printf("requests %ld seconds %.3f answered/s %.0f", o.requests, seconds, answered / seconds);
  for (auto [s, c] : statuses)
    if (c != 0) std::printf(" %s=%ld", s == 0 ? "failed" : std::to_string(s).c_str(), c);
  std::printf("\n");
  return 0;
}
