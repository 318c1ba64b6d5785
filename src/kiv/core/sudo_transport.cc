/*
 * Chooses how sudo sends its logs and checks what that choice needs. sudoTransport picks TLS,
 * relay or plain. macOS is always plain. Otherwise the -sudo-transport setting decides, and
 * without one it goes by what the sudoVersion seam reports about sudo's configure options, falling
 * back to relay whenever that is unknown. sudoLogTarget turns the choice into a sudoers log
 * target. checkSudoTransport reports the choice and, for relay, validates the relay address and
 * tries a TCP connection to it.
 */
#include "kiv/core/sudo_transport.h"

#include <arpa/inet.h>

#include "base/text.h"
#include "net/client.h"
#include "net/socket.h"
#include "platform/host_os.h"

namespace kiv::core {

namespace {

// The words of the line that starts with prefix; empty when there is none.
std::vector<std::string_view> LineWords(std::string_view text, std::string_view prefix) {
  // Only the first line starting with prefix is used. Its words are split on spaces and tabs, with
  // runs collapsed, so "Configure options: --a  --b" gives ["--a", "--b"].
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.substr(0, prefix.size()) != prefix) continue;
    line.remove_prefix(prefix.size());
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    break;
  }
  return words;
}

// "--enable-openssl", "--enable-openssl=/opt/ssl", but not "...=no".
bool Enables(std::string_view word, std::string_view option) {
  if (word.substr(0, option.size()) != option) return false;
  std::string_view rest = word.substr(option.size());
  // "--enable-openssl" and "--enable-openssl=/opt/ssl" give true. "--enable-openssl=no" gives
  // false, and so does "--enable-openssl-x", because its rest starts with '-'.
  return rest.empty() || (rest[0] == '=' && rest != "=no");
}

std::string SudoVersion(std::string_view text) {
  std::vector<std::string_view> w = LineWords(text, "Sudo version ");
  // "Sudo version X ..." gives "sudo X". Without that line the result is just "sudo".
  return w.empty() ? "sudo" : "sudo " + std::string(w[0]);
}

}  // namespace

std::string_view transportName(SudoTransport t) {
  switch (t) {
    case SudoTransport::kTLS:
      return "tls";
    case SudoTransport::kRelay:
      return "relay";
    case SudoTransport::kPlain:
      return "plain";
  }
  // Reached only with a value outside the enum.
  return "?";
}

std::optional<bool> sudoBuildSpeaksTLS(std::string_view versionText) {
  // With no "Configure options:" anywhere the answer is unknown (nullopt), not false. If the
  // phrase appears only inside a line, LineWords finds no words and the answer is false.
  if (versionText.find("Configure options:") == std::string_view::npos) return std::nullopt;
  for (std::string_view word : LineWords(versionText, "Configure options:"))
    if (Enables(word, "--enable-openssl") || Enables(word, "--enable-wolfssl")) return true;
  return false;
}

Result<TransportChoice> sudoTransport(const config& c, const Seams& seams) {
  // This check comes before the setting, so on macOS -sudo-transport is ignored, even an invalid
  // value.
  if (platform::HostOS() == platform::OS::kDarwin)
    return TransportChoice{SudoTransport::kPlain, "macOS hosts use the plain log server"};
  if (c.sudoTransport == "tls") return TransportChoice{SudoTransport::kTLS, "set by -sudo-transport"};
  if (c.sudoTransport == "relay") return TransportChoice{SudoTransport::kRelay, "set by -sudo-transport"};
  if (!c.sudoTransport.empty())
    return Errorf("invalid -sudo-transport {}: tls, relay or empty", Quote(c.sudoTransport));
  // A seam that is not set counts as a failed query and so also leads to relay.
  Result<std::string> text = seams.sudoVersion ? seams.sudoVersion() : Result<std::string>(NotBuilt("sudoVersion"));
  if (!text.ok())
    return TransportChoice{SudoTransport::kRelay, fmt::format("sudo cannot be asked ({})", text.error())};
  std::optional<bool> tls = sudoBuildSpeaksTLS(*text);
  if (!tls) return TransportChoice{SudoTransport::kRelay, "sudo -V names no configure options"};
  if (*tls) return TransportChoice{SudoTransport::kTLS, SudoVersion(*text) + " speaks TLS"};
  return TransportChoice{SudoTransport::kRelay, SudoVersion(*text) + " is built without TLS"};
}

Error checkRelayAddress(std::string_view address) {
  auto bad = [&] {
    return Errorf("invalid -sudo-relay {}: give a loopback address and a port below 1024", Quote(address));
  };
  Result<net::HostPort> hp = net::SplitHostPort(address);
  // Port 0 and every port from 1024 up are refused.
  if (!hp.ok() || hp->port == 0 || hp->port >= 1024) return bad();
  in_addr a{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &a) != 1) return bad();
  // Only the canonical form: it is written into the rules as it is.
  char back[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a, back, sizeof back) == nullptr || hp->host != back) return bad();
  if ((ntohl(a.s_addr) >> 24) != 127) return bad();
  // Rebuilding host:port and comparing it requires the address to be exactly host:port in
  // canonical form, with nothing else in it.
  if (address != hp->host + ":" + std::to_string(hp->port)) return bad();
  return Error();
}

Result<sudoers::LogTarget> sudoLogTarget(const config& c, SudoTransport t) {
  switch (t) {
    case SudoTransport::kTLS:
      return sudoers::LogTarget{c.sudoLogServer, c.sudoLogCA, false};
    case SudoTransport::kPlain:
      return sudoers::LogTarget{c.sudoLogServer, c.sudoLogCA, true};
    case SudoTransport::kRelay:
      break;
  }
  // A relay is used only when the log server matches the sudoers pattern. Otherwise the target
  // stays the log server without a CA, and the relay address is never checked.
  if (!RE2::FullMatch(c.sudoLogServer, sudoers::logServerPattern()))
    return sudoers::LogTarget{c.sudoLogServer, "", true};
  if (Error e = checkRelayAddress(c.sudoRelay)) return e;
  return sudoers::LogTarget{c.sudoRelay, "", true};
}

std::vector<namedCheck> checkSudoTransport(const config& c, const Seams& seams, Duration timeout) {
  std::vector<namedCheck> out;
  Result<TransportChoice> choice = sudoTransport(c, seams);
  if (!choice.ok()) {
    out.push_back({"sudo transport", false, choice.error().message()});
    return out;
  }
  out.push_back({"sudo transport", true, fmt::format("{} ({})", transportName(choice->transport), choice->why)});
  // Only relay needs the further checks below.
  if (choice->transport != SudoTransport::kRelay) return out;
  if (Error e = checkRelayAddress(c.sudoRelay)) {
    out.push_back({"sudo relay", false, e.message()});
    return out;
  }
  // checkRelayAddress already split this same string successfully, so hp is used without checking
  // it.
  Result<net::HostPort> hp = net::SplitHostPort(c.sudoRelay);
  const auto deadline = net::Deadline::clock::now() + std::chrono::duration_cast<net::Deadline::duration>(timeout);
  // Only that a TCP connect succeeds before the deadline is checked; nothing is sent.
  Result<net::Conn> conn = net::DialTCP(hp->host, hp->port, deadline);
  if (!conn.ok()) {
    out.push_back({"sudo relay", false, fmt::format("does not answer: {}", conn.error())});
    return out;
  }
  out.push_back({"sudo relay", true, "answers on " + c.sudoRelay});
  return out;
}

}  // namespace kiv::core
