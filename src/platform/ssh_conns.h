// The TCP connections on sshd's port and the sshd processes that hold
// them, as kiv expire needs them to end agent sessions.
//
// FreeBSD lists them with sockstat; the lines it prints are read by
// ParseSockstat. Linux has no sockstat: the connections come from the
// kernel's socket tables (/proc/net/tcp and tcp6) and the holders from each
// process's descriptors (/proc/<pid>/fd), as the same rows a sockstat line
// carries, so both give exactly the same two lists. Which one is used
// follows the host-OS value; where a FreeBSD path runs on a system without
// sockstat (tests on Linux), the rows from /proc stand in for its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace kiv::platform {

// One connection: the peer (an IPv4-mapped IPv6 address as IPv4, without
// zone) and the sshd processes holding it, sorted and without repeats.
struct SSHConn {
  netaddr::Addr peer;
  std::vector<pid_t> pids;

  bool operator==(const SSHConn&) const = default;
};

// What a listing gives: the connections held by sshd processes, and the
// peers of connections that no sshd process holds (no process information).
struct SSHConns {
  std::vector<SSHConn> conns;
  std::vector<netaddr::Addr> noProcess;

  bool operator==(const SSHConns&) const = default;
};

// One socket as sockstat prints it: user, command, pid, descriptor,
// protocol, local address, foreign address. A socket that no process holds
// has "?" in the first four.
struct SocketRow {
  std::string user, command, pid, fd, proto, local, foreign;
};

// Splits "address:port" at the last ":". The address may be in brackets;
// it must be an IP address and the port decimal. An IPv4-mapped IPv6
// address becomes the IPv4 address, a zone is dropped. false when it does
// not split.
bool SplitHostPort(std::string_view text, netaddr::Addr* addr, int* port);

// Groups rows into the two lists: rows whose local address is on port and
// whose foreign address splits, grouped by the pair of address texts in
// order of first appearance; a row whose pid is a decimal number above 0
// and whose command starts with "sshd" adds that process to its group.
SSHConns GroupRows(const std::vector<SocketRow>& rows, int port);

// Reads sockstat's output: lines with more than six fields whose fifth
// starts with "tcp", then GroupRows.
SSHConns ParseSockstat(std::string_view output, int port);

// The rows of the TCP sockets on local port port, from the socket tables
// under procRoot (net/tcp, net/tcp6) and the descriptors of its processes:
// a row per process holding a socket ("?" when none does). Listening
// sockets are left out, and so are sockets that no process holds and that
// are past the exchange of data (closing, time-wait) or not yet accepted
// by the kernel (a half-open handshake): none of them is a session.
// Errors: the socket tables' ("open /proc/net/tcp: ...").
Result<std::vector<SocketRow>> ProcSocketRows(int port, const std::string& procRoot = "/proc");

// The rows as sockstat prints them, one line each.
std::string FormatSockstat(const std::vector<SocketRow>& rows);

// The listing by the host-OS value: on Linux GroupRows of ProcSocketRows;
// elsewhere "/usr/bin/sockstat" "-46" "-c" "-q" "-w" "-P" "tcp" "-p" <port>
// within the deadline ("sockstat: <error>"), read by ParseSockstat. A Linux
// build has no sockstat: there the lines come from ProcSocketRows
// (FormatSockstat), so the FreeBSD way runs here too.
Result<SSHConns> ListSSH(std::chrono::steady_clock::time_point deadline, int port);

}  // namespace kiv::platform
