#include "grant/pins.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/ids.h"
#include "base/text.h"

namespace kiv::grant {

namespace {

Result<Pin> ParseLine(const std::vector<std::string_view>& f) {
  if (f.size() < 5) return Error::New("want machine, ipv4, ipv6, keytype, key");
  Pin p;
  if (!ValidHost(f[0])) return Error::New("bad machine name");
  p.Machine = std::string(f[0]);
  Result<netaddr::Addr> v4 = netaddr::ParseAddr(f[1]);
  if (!v4.ok() || !v4->Is4()) return Error::New("bad ipv4 address");
  p.IPv4 = *v4;
  Result<netaddr::Addr> v6 = netaddr::ParseAddr(f[2]);
  if (!v6.ok() || !v6->Is6() || v6->Is4In6() || !v6->Zone().empty())
    return Error::New("bad ipv6 address");
  p.IPv6 = *v6;
  if (f[3] != sshsig::kEd25519Type) return Error::New("key type not allowed");
  Result<sshsig::AuthorizedKeyLine> key =
      sshsig::ParseAuthorizedKey(std::string(sshsig::kEd25519Type) + " " + std::string(f[4]));
  if (!key.ok() || !key->options.empty() || !key->comment.empty() || !key->rest.empty() ||
      key->key.type() != sshsig::kEd25519Type)
    return Error::New("bad key");
  p.Key = key->key;
  p.Fingerprint = sshsig::Fingerprint(p.Key);
  return p;
}

// "YYYYMMDDHHMMZ" of t in UTC.
std::string ExpiryTime(Time t) {
  std::string s = FormatRFC3339(t.UTC());  // 2026-01-02T15:04:05Z
  if (s.size() < 16) return s;
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + s.substr(11, 2) + s.substr(14, 2) + "Z";
}

void Report(std::ostream& err, std::string_view what) {
  err << "kiv authorized-keys: " << what << "\n";
  err.flush();
}

}  // namespace

Result<std::vector<Pin>> ParsePins(std::string_view data) {
  if (data.size() > kMaxPinsSize) return Error::New("pinned_keys: file too large");
  std::vector<Pin> pins;
  std::set<std::string> machines, keys;
  std::size_t lineNo = 0;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t nl = data.find('\n', start);
    std::string_view line =
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
    ++lineNo;
    std::string_view t = TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    Result<Pin> p = ParseLine(Fields(t));
    if (!p.ok()) return Error::Wrap(fmt::format("pinned_keys: line {}", lineNo), p.error());
    if (!machines.insert(p->Machine).second)
      return Errorf("pinned_keys: line {}: duplicate machine", lineNo);
    if (!keys.insert(p->Fingerprint).second)
      return Errorf("pinned_keys: line {}: duplicate key", lineNo);
    pins.push_back(std::move(*p));
  }
  return pins;
}

Result<std::vector<Pin>> LoadPins(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Wrap("pinned_keys", Error::Sys("open", path, errno));
  Result<std::string> data = ReadUpTo(fd, kMaxPinsSize + 1, path);
  ::close(fd);
  if (!data.ok()) return Error::Wrap("pinned_keys: read", data.error());
  return ParsePins(*data);
}

std::string AuthorizedKeyLine(const Pin& pin, Time end) {
  return fmt::format("from=\"{},{}\",expiry-time=\"{}\",restrict,pty {} {}\n", pin.IPv4.String(),
                     pin.IPv6.String(), ExpiryTime(end.UTC().Truncate(std::chrono::minutes(1))),
                     sshsig::AuthorizedKeyText(pin.Key), pin.Machine);
}

void AuthorizedKeys(std::ostream& out, std::ostream& err, std::string_view user,
                    std::string_view fingerprint, const std::vector<Pin>& pins,
                    const std::vector<Grant>& grants, const approval::Approvers* approvers,
                    Time now) {
  if (!ValidAgentAccount(user) || approvers == nullptr) return;
  // The line is decided by the grant that ends last among those that
  // verify and whose machine is pinned with this key (the pin is the one
  // of the key: no key is pinned twice). So the grants that may answer are
  // checked from the one that ends last down, in file order among equal
  // ends, and the first that verifies with a pin answers: each signature
  // below it could only give an earlier end, and is not checked. A grant
  // that fails is reported and the next one is tried, so a forged grant
  // never admits anything and never hides a valid one.
  struct Candidate {
    Time end;
    const Grant* grant;
  };
  std::vector<Candidate> candidates;
  for (const Grant& g : grants) {
    if (g.principal != user || g.fingerprint != fingerprint) continue;
    Time end = g.expiry.UTC().Truncate(std::chrono::minutes(1));
    if (end.After(now)) candidates.push_back({end, &g});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.end.After(b.end); });
  for (const Candidate& c : candidates) {
    const Grant& g = *c.grant;
    if (Error err2 = VerifyGrant(approvers, now, g)) {
      err << fmt::format("kiv authorized-keys: grant for {} from {} refused: {}\n", g.principal,
                         g.machine, err2.message());
      continue;
    }
    for (const Pin& p : pins) {
      if (p.Machine == g.machine && p.Fingerprint == g.fingerprint) {
        out << AuthorizedKeyLine(p, c.end);
        return;
      }
    }
  }
}

int Run(std::ostream& out, std::ostream& err, const std::vector<std::string>& args,
        const std::string& pinsPath, const std::string& grantsPath,
        const std::string& approversPath, Time now) {
  if (args.size() != 2) {
    Report(err, "want <user> <fingerprint>");
    return 0;
  }
  Result<std::vector<Pin>> pins = LoadPins(pinsPath);
  if (!pins.ok()) {
    Report(err, pins.error().message());
    return 0;
  }
  Result<std::vector<Grant>> grants = LoadGrants(grantsPath);
  if (!grants.ok()) {
    Report(err, grants.error().message());
    return 0;
  }
  Result<approval::Approvers> approvers = approval::Load(approversPath);
  if (!approvers.ok()) {
    Report(err, approvers.error().message());
    return 0;
  }
  std::ostringstream buf;
  AuthorizedKeys(buf, err, args[0], args[1], *pins, *grants, &*approvers, now);
  std::string text = buf.str();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) Report(err, "write failed");
  return 0;
}

}  // namespace kiv::grant
