/*
 * Lists the TCP connections on a local port that belong to ssh sessions, grouped by peer address.
 * Under the Linux host value it reads /proc/net/tcp and tcp6, matches socket inodes to holders
 * through /proc/<pid>/fd links, and adds the user and command per pid to build SocketRows. Under
 * other values it runs sockstat, or on a Linux build prints the /proc rows in sockstat's form;
 * that text is then parsed back into rows. Either way GroupRows keys rows by local and foreign
 * address, keeps pids whose command starts with sshd, and lists peers without such a process
 * separately.
 */
#include "platform/ssh_conns.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/host_os.h"

namespace kiv::platform {

namespace {

// The socket tables are read up to this size.
constexpr std::size_t kMaxTable = 64u << 20;

// Splits on newlines only. Text that ends in a newline yields a trailing empty entry, and empty
// text yields one empty entry, so callers must skip empty lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number above 0 that fits a pid.
bool PositivePid(std::string_view s, pid_t* pid) {
  // The ten-digit limit keeps from_chars into int64 from overflowing. The range check then keeps 1
  // up to the largest 32-bit signed value, so "0" fails.
  if (!AllDigits(s) || s.size() > 10) return false;
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v <= 0 || v > 0x7fffffff) return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

Result<std::string> ReadTable(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  return ReadUpTo(fd.get(), kMaxTable, path);
}

// A 32-bit word of a socket table, printed from the kernel's memory as a
// number: its bytes are the address bytes in memory order.
bool HexWord(std::string_view hex, std::uint8_t out[4]) {
  if (hex.size() != 8) return false;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + 8, v, 16);
  if (ec != std::errc() || end != hex.data() + 8) return false;
  std::memcpy(out, &v, 4);
  return true;
}

// "0100007F:0016" (tcp) or 32 hex digits and a port (tcp6) as the text a
// sockstat line shows: "127.0.0.1:22", "[::1]:22".
bool TableAddress(std::string_view field, bool v6, std::string* text, int* port) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon), hport = field.substr(colon + 1);
  unsigned p = 0;
  // The port is ordinary big-endian hex text, so it parses directly: "0016" is 22.
  auto [pend, pec] = std::from_chars(hport.data(), hport.data() + hport.size(), p, 16);
  if (pec != std::errc() || pend != hport.data() + hport.size() || p > 65535) return false;
  netaddr::Addr a;
  if (!v6) {
    std::array<std::uint8_t, 4> b{};
    if (!HexWord(hex, b.data())) return false;
    a = netaddr::Addr::From4(b);
  } else {
    // An IPv6 address is four such words, and each is converted in memory order.
    if (hex.size() != 32) return false;
    std::array<std::uint8_t, 16> b{};
    for (int w = 0; w < 4; ++w)
      if (!HexWord(hex.substr(static_cast<std::size_t>(w) * 8, 8), b.data() + w * 4)) return false;
    a = netaddr::Addr::From16(b);
  }
  *port = static_cast<int>(p);
  *text = netaddr::AddrPort(a, static_cast<std::uint16_t>(p)).String();
  return true;
}

// One row of a table on the requested port, with its addresses already rendered as sockstat prints
// them.
struct TableSocket {
  std::string proto, local, foreign;
  std::uint64_t inode = 0;
  bool live = false;  // established or closed by the peer only: a session
};

// The sockets of one table on local port port, listening ones left out.
Error ReadSockets(const std::string& path, bool v6, int port, std::vector<TableSocket>* out) {
  Result<std::string> table = ReadTable(path);
  if (!table.ok()) {
    // A system without IPv6 has no tcp6 table.
    if (v6 && table.error().Is(ErrNotExist())) return {};
    // Any other read failure, including a missing IPv4 table, ends the listing with that error.
    return table.error();
  }
  // The first line of each table is the column header.
  bool header = true;
  for (std::string_view line : Lines(*table)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f = Fields(line);
    // Rows with fewer than ten fields lack the inode column and are skipped.
    if (f.size() < 10) continue;
    TableSocket s;
    int lport = 0, fport = 0;
    // Field 1 is the local address, 2 the remote address, 3 the state and 9 the inode.
    if (!TableAddress(f[1], v6, &s.local, &lport) || lport != port) continue;
    if (!TableAddress(f[2], v6, &s.foreign, &fport)) continue;
    const std::string_view st = f[3];
    if (st == "0A") continue;  // listening
    s.live = st == "01" || st == "08";
    // An inode that does not parse stays 0, and a socket with inode 0 is never looked up among the
    // holders.
    std::from_chars(f[9].data(), f[9].data() + f[9].size(), s.inode);
    s.proto = v6 ? "tcp6" : "tcp4";
    out->push_back(std::move(s));
  }
  return {};
}

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // When no passwd entry is found, or the call fails, the numeric uid is used instead.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

// The real uid and the command name of a process under procRoot.
void ProcessInfo(const std::string& dir, std::string* user, std::string* command) {
  *user = "?";
  *command = "?";
  // Each value falls back to "?" on its own, so a process that exits mid-read can show a command
  // but no user.
  Fd comm(::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (comm.valid()) {
    Result<std::string> c = ReadUpTo(comm.get(), 64, dir + "/comm");
    if (c.ok()) *command = std::string(TrimSpace(*c));
  }
  Fd status(::open((dir + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return;
  Result<std::string> s = ReadUpTo(status.get(), 64 * 1024, dir + "/status");
  if (!s.ok()) return;
  for (std::string_view line : Lines(*s)) {
    if (line.substr(0, 4) != "Uid:") continue;
    // Only the first number after "Uid:" is used, which is the real uid.
    std::vector<std::string_view> f = Fields(line.substr(4));
    uid_t uid = 0;
    if (!f.empty() && std::from_chars(f[0].data(), f[0].data() + f[0].size(), uid).ec == std::errc())
      *user = UserName(uid);
    // The scan stops at the first Uid line, whether or not it parsed.
    return;
  }
}

struct Holder {
  pid_t pid;
  int fd;
};

// For each socket inode asked for, the processes (and descriptors) that
// hold it, in order of pid and descriptor.
std::map<std::uint64_t, std::vector<Holder>> Holders(const std::string& procRoot,
                                                     const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::vector<Holder>> out;
  DIR* proc = ::opendir(procRoot.c_str());
  if (proc == nullptr) return out;
  std::vector<pid_t> pids;
  while (struct dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    // Only numeric entries are processes; names such as self or net fail PositivePid.
    if (PositivePid(e->d_name, &pid)) pids.push_back(pid);
  }
  ::closedir(proc);
  // Sorting makes the pid order independent of the order readdir returns entries in.
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (d == nullptr) continue;  // gone, or not ours to look at
    std::vector<Holder> found;
    std::vector<std::uint64_t> foundInodes;
    while (struct dirent* e = ::readdir(d)) {
      pid_t fdNum = 0;
      // PositivePid rejects 0, so descriptor 0 is let through by its name.
      if (!PositivePid(e->d_name, &fdNum) && std::string_view(e->d_name) != "0") continue;
      char link[64];
      // One byte of the buffer is held back. A socket link, "socket:[" plus at most 20 digits and
      // "]", fits in the 63 bytes read.
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      std::string_view target(link, static_cast<std::size_t>(n));
      if (target.substr(0, 8) != "socket:[" || target.back() != ']') continue;
      // For example, "socket:[12345]" leaves "12345".
      std::string_view num = target.substr(8, target.size() - 9);
      std::uint64_t inode = 0;
      if (std::from_chars(num.data(), num.data() + num.size(), inode).ec != std::errc()) continue;
      if (!inodes.count(inode)) continue;
      found.push_back({pid, static_cast<int>(fdNum)});
      foundInodes.push_back(inode);
    }
    ::closedir(d);
    // One process holding a socket on several descriptors gets one Holder per descriptor.
    for (std::size_t i = 0; i < found.size(); ++i) out[foundInodes[i]].push_back(found[i]);
  }
  // The pids are already ascending, so this sort mainly orders descriptors within each pid, which
  // readdir may return in any order.
  for (auto& [inode, list] : out)
    std::sort(list.begin(), list.end(),
              [](const Holder& a, const Holder& b) { return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd; });
  return out;
}

}  // namespace

bool SplitHostPort(std::string_view text, netaddr::Addr* addr, int* port) {
  // rfind splits at the last colon, so an IPv6 host keeps its own colons: "[::1]:22" gives "[::1]"
  // and "22".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), p = text.substr(colon + 1);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  Result<netaddr::Addr> a = netaddr::ParseAddr(host);
  if (!a.ok()) return false;
  // An empty port fails AllDigits. The five-digit limit keeps from_chars into int from
  // overflowing.
  if (!AllDigits(p) || p.size() > 5) return false;
  int v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  if (v > 65535) return false;
  *addr = a->Unmap().WithZone("");
  *port = v;
  return true;
}

// The groups vector keeps the order in which connections are first seen. The map only finds a
// group's index by its exact local and foreign text.
SSHConns GroupRows(const std::vector<SocketRow>& rows, int port) {
  struct Group {
    netaddr::Addr peer;
    std::vector<pid_t> pids;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  for (const SocketRow& r : rows) {
    netaddr::Addr local, peer;
    int lport = 0, fport = 0;
    if (!SplitHostPort(r.local, &local, &lport) || lport != port) continue;
    if (!SplitHostPort(r.foreign, &peer, &fport)) continue;
    // The key is the raw text, so a connection listed by several processes or descriptors
    // collapses into one group.
    const std::string key = r.local + " " + r.foreign;
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, groups.size()).first;
      groups.push_back({peer, {}});
    }
    pid_t pid = 0;
    // A row adds its pid only if the pid is positive and the command starts with "sshd". A row
    // showing "?" still opens its group.
    if (PositivePid(r.pid, &pid) && r.command.substr(0, 4) == "sshd") groups[it->second].pids.push_back(pid);
  }
  SSHConns out;
  for (Group& g : groups) {
    // A connection with no sshd holder reports only its peer, under noProcess.
    if (g.pids.empty()) {
      out.noProcess.push_back(g.peer);
      continue;
    }
    std::sort(g.pids.begin(), g.pids.end());
    // Duplicates arise when one sshd holds the socket on several descriptors.
    g.pids.erase(std::unique(g.pids.begin(), g.pids.end()), g.pids.end());
    out.conns.push_back({g.peer, std::move(g.pids)});
  }
  return out;
}

SSHConns ParseSockstat(std::string_view output, int port) {
  std::vector<SocketRow> rows;
  for (std::string_view line : Lines(output)) {
    std::vector<std::string_view> f = Fields(line);
    // A row needs at least seven fields and a protocol column that starts with "tcp", so header
    // lines and other protocols drop out.
    if (f.size() <= 6 || f[4].substr(0, 3) != "tcp") continue;
    rows.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                    std::string(f[4]), std::string(f[5]), std::string(f[6])});
  }
  return GroupRows(rows, port);
}

Result<std::vector<SocketRow>> ProcSocketRows(int port, const std::string& procRoot) {
  std::vector<TableSocket> sockets;
  // The IPv4 table is read first, so its sockets come first in the rows.
  if (Error e = ReadSockets(procRoot + "/net/tcp", false, port, &sockets)) return e;
  if (Error e = ReadSockets(procRoot + "/net/tcp6", true, port, &sockets)) return e;
  std::set<std::uint64_t> inodes;
  for (const TableSocket& s : sockets)
    if (s.inode != 0) inodes.insert(s.inode);
  std::map<std::uint64_t, std::vector<Holder>> holders;
  // The /proc walk is skipped when no socket on the port has an inode.
  if (!inodes.empty()) holders = Holders(procRoot, inodes);
  std::map<pid_t, std::pair<std::string, std::string>> info;  // pid -> user, command
  std::vector<SocketRow> rows;
  for (const TableSocket& s : sockets) {
    auto h = s.inode != 0 ? holders.find(s.inode) : holders.end();
    if (h == holders.end()) {
      // A socket that no readable process holds still appears, with "?" in the process columns,
      // but only if it is live. Holderless sockets in other states are dropped.
      if (s.live) rows.push_back({"?", "?", "?", "?", s.proto, s.local, s.foreign});
      continue;
    }
    for (const Holder& holder : h->second) {
      // Each pid's user and command are read once and reused for every socket and descriptor it
      // holds.
      auto it = info.find(holder.pid);
      if (it == info.end()) {
        std::string user, command;
        ProcessInfo(procRoot + "/" + std::to_string(holder.pid), &user, &command);
        it = info.emplace(holder.pid, std::make_pair(user, command)).first;
      }
      rows.push_back({it->second.first, it->second.second, std::to_string(holder.pid),
                      std::to_string(holder.fd), s.proto, s.local, s.foreign});
    }
  }
  return rows;
}

std::string FormatSockstat(const std::vector<SocketRow>& rows) {
  std::string out;
  // Each row becomes one line with fields separated by single spaces, in the column order
  // ParseSockstat reads back.
  for (const SocketRow& r : rows)
    out += fmt::format("{} {} {} {} {} {} {}\n", r.user, r.command, r.pid, r.fd, r.proto, r.local,
                       r.foreign);
  return out;
}

Result<SSHConns> ListSSH(std::chrono::steady_clock::time_point deadline, int port) {
  // The Linux value takes the rows straight from /proc, with no text round trip and no "sockstat"
  // error prefix.
  if (HostOS() == OS::kLinux) {
    Result<std::vector<SocketRow>> rows = ProcSocketRows(port);
    if (!rows.ok()) return rows.error();
    return GroupRows(*rows, port);
  }
  std::string output;
  // A non-Linux build runs the real sockstat. A Linux build with another host value, as in tests,
  // imitates its output from /proc.
  if (BuildOS() != OS::kLinux) {
    Command cmd;
    cmd.path = Host().sockstat;
    // -4 and -6 keep both families, -c keeps connected sockets, -q drops the header, and -P tcp
    // with -p limits the output to TCP on the port.
    cmd.args = {"-46", "-c", "-q", "-w", "-P", "tcp", "-p", std::to_string(port)};
    // A fixed PATH and the C locale keep the output form independent of the caller's environment.
    cmd.env = {"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "LC_ALL=C"};
    cmd.dir = "/";
    cmd.discard_stderr = true;
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    // The timeout is the time left until the deadline, but at least 1 ms, so a deadline already
    // passed still gives Run a positive timeout.
    cmd.timeout = std::max(left, Duration(std::chrono::milliseconds(1)));
    if (Error e = Run(cmd, &output)) return Error::Wrap("sockstat", e);
  } else {
    // No sockstat on Linux: the rows it would print, from /proc.
    Result<std::vector<SocketRow>> rows = ProcSocketRows(port);
    if (!rows.ok()) return Error::Wrap("sockstat", rows.error());
    output = FormatSockstat(*rows);
  }
  // Both branches end in the same text parse, so on a Linux build the imitation goes through
  // ParseSockstat just as real sockstat output would.
  return ParseSockstat(output, port);
}

}  // namespace kiv::platform
