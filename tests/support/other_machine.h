// Another machine for tests that must be reached from outside this host:
// a second network namespace joined to this one by a veth pair, with
// 10.213.<n>.1 on this side and 10.213.<n>.2 on the other. A server of the
// test listening on every interface sees the other machine's connections
// come from 10.213.<n>.2, which is no address of this host. Needs root;
// removed with the object.
#pragma once

#include <string>
#include <vector>

namespace kiv::testing {

class OtherMachine {
 public:
  OtherMachine();
  ~OtherMachine();
  OtherMachine(const OtherMachine&) = delete;
  OtherMachine& operator=(const OtherMachine&) = delete;

  // A TCP connection to ip:port made from inside the other namespace (a
  // thread of its own joins it; the socket stays there); -1 on failure.
  int Connect(const std::string& ip, int port) const;

  // The namespace's name, for ip netns exec.
  const std::string& name() const { return ns_; }

  std::string hostIP, otherIP;
  // Why the last Connect failed.
  mutable std::string lastError;

 private:
  void Remove();
  std::string ns_, here_, there_;
};

}  // namespace kiv::testing
