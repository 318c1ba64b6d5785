/*
 * Enrolls a host and prints the owner's fingerprint. EnrollCmd fetches the host's four key lines
 * over HTTPS from /app/v1/enroll, notes the pin of the certificate that served them, and accepts
 * the lines only if their tls line names that same pin. It then shows an enrollment code for the
 * owner to confirm, merges the keys into the host's record, builds and keeps a new publication,
 * and posts the host's part to /app/v1/policy with the connection pinned to that key. Exchange
 * wraps one request through env.Dial and a verify_peer hook; the commands exit with 0, 1 or 64.
 */
#include "kiv-owner/enroll.h"

#include <algorithm>
#include <map>
#include <memory>

#include "approvekey/approvekey.h"
#include "base/flags.h"
#include "base/ids.h"
#include "base/text.h"
#include "hostpart/hostpart.h"
#include "kiv-owner/hostlink.h"
#include "kiv-owner/learn.h"
#include "kiv-owner/publish.h"
#include "net/client.h"
#include "sshsig/public_key.h"

namespace kiv::owner {

namespace {

using namespace std::chrono_literals;

// The timeout of each exchange, and the cap on the size of an answer's body.
constexpr Duration kExchange = 60s;
constexpr std::size_t kMaxAnswer = 64 << 10;

int Fail(Env& env, const Error& e) {
  env.Err("kiv-owner: " + e.message() + "\n");
  return 1;
}

int Usage(Env& env, std::string_view line) {
  env.Err("usage: kiv-owner " + std::string(line) + "\n");
  // Exit status 64 marks a usage error, while Fail returns 1.
  return 64;
}

// One exchange with the waiting server; seen gets the pin of the
// certificate it presented, and pin, when not empty, is the only one taken.
Result<Answer> Exchange(const Env& env, const std::string& host, const std::string& address,
                        const std::string& method, const std::string& path, std::string body, const std::string& pin,
                        std::string* seen) {
  net::Transport t;
  t.dial = env.Dial;
  // The string is shared, so the verify callback copied into the transport and this function see
  // the same pin. The pin is recorded even when no pin is required.
  auto got = std::make_shared<std::string>();
  t.verify_peer = [got, pin, host](std::span<const std::uint8_t> der) -> Error {
    *got = PinOfCertificate(der);
    // An empty pin accepts any certificate: the first GET passes "", and the seen pin is checked
    // afterwards against the keys.
    if (!pin.empty() && *got != pin)
      return Errorf("{}'s enrollment server presents another key than the one its keys name", host);
    return Error();
  };
  net::ClientOptions opts;
  opts.timeout = kExchange;
  opts.max_body = kMaxAnswer;
  opts.transport = t;
  net::ClientRequest req;
  req.method = method;
  req.url = "https://" + address + path;
  // An empty body sends neither a body nor a Content-Type header.
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  Result<net::ClientResponse> res = net::Client(opts).Do(req);
  // Only transport failures become errors here. A non-200 status still returns an Answer for the
  // caller to judge.
  if (!res) return Errorf("{}: {}", host, res.error());
  if (seen) *seen = *got;
  Answer a{res->status, std::move(res->body), ""};
  // For a non-ok status the body is decoded as an ErrorAnswer with unknown fields ignored. If it
  // does not decode, error stays empty and the caller falls back on the status text.
  if (!a.ok())
    if (Result<appwire::ErrorAnswer> e = json::Decode<appwire::ErrorAnswer>(a.body, json::Unknown::kIgnore))
      a.error = e->error;
  return a;
}

// The owner's answer on the terminal: one line.
std::string ReadLine(Env& env) {
  std::string line;
  // Reads one byte at a time, up to 256 bytes, stopping at a newline, end of input or a read
  // error. The trimmed result is what gets compared with "yes".
  while (line.size() < 256) {
    Result<std::string> b = env.ReadInput(1);
    if (!b || b->empty() || (*b)[0] == '\n') break;
    line += *b;
  }
  return std::string(TrimSpace(line));
}

}  // namespace

Result<std::string> ConsoleFingerprint(const Console& c) {
  Result<SecretBytes> admin = c.AdminKey();
  if (!admin) return admin.error();
  Result<sshsig::PublicKey> pub = AdminPublicKey(admin->span());
  if (!pub) return pub.error();
  // The fingerprint is taken over a list that holds only the admin public key.
  return hostpart::OwnerFingerprint({*pub});
}

Result<EnrolledKeys> ParseEnrollKeys(const appwire::enrollInfo& info) {
  auto bad = [&](std::string_view why) {
    return Errorf("{}'s keys are not the four kiv enroll writes: {}", info.host, why);
  };
  EnrolledKeys k;
  // Maps each role word to the field it fills. A field that is already set means the role was
  // given twice. The loop at the end walks the roles in map order (announce, gate, release, tls),
  // so a missing role is reported in that order.
  std::map<std::string, std::string*> roles = {
      {"release", &k.releaseKey}, {"gate", &k.gateKey}, {"announce", &k.announceKey}, {"tls", &k.tlsPin}};
  for (const std::string& line : info.keys) {
    // Splits on whitespace. For example, "release ssh-ed25519 AAAA" gives three words; adding a
    // comment gives four, which is refused below.
    std::vector<std::string_view> w = Fields(line);
    if (w.empty()) return bad("an empty line");
    auto role = roles.find(std::string(w[0]));
    if (role == roles.end()) return bad(fmt::format("no role {}", Quote(w[0])));
    if (!role->second->empty()) return bad(fmt::format("{} given twice", role->first));
    if (role->first == "tls") {
      if (w.size() != 2 || !w[1].starts_with("p256/")) return bad("the tls line names no TLS key pin");
      *role->second = std::string(w[1]);
      continue;
    }
    if (w.size() != 3 || w[1] != "ssh-ed25519") return bad(fmt::format("the {} line is no ssh-ed25519 key", role->first));
    // The key is kept as "ssh-ed25519 <base64>", without the role word.
    const std::string key = fmt::format("{} {}", w[1], w[2]);
    if (!sshsig::ParseAuthorizedKey(key)) return bad(fmt::format("the {} key does not parse", role->first));
    *role->second = key;
  }
  for (const auto& [name, value] : roles)
    if (value->empty()) return bad(fmt::format("no {} line", name));
  return k;
}

int FingerprintCmd(Env& env, const std::string& dir, const std::vector<std::string>& args) {
  if (!args.empty()) return Usage(env, "fingerprint");
  Result<Console> c = Console::Open(dir);
  if (!c) return Fail(env, c.error());
  Result<std::string> fp = ConsoleFingerprint(*c);
  if (!fp) return Fail(env, fp.error());
  env.Out(*fp + "\n");
  return 0;
}

int EnrollCmd(Env& env, const std::string& dir, const std::vector<std::string>& args) {
  FlagSet fs("enroll");
  bool yes = false;
  std::string hostsPath;
  fs.Bool(&yes, "yes", "the codes were compared already: enroll without asking");
  fs.String(&hostsPath, "hosts", "the hosts file (default: hosts.yaml in the console directory)");
  fs.SetExitOnError(false);
  fs.SetOutput(env.Err);
  // -help exits with 0; any other flag error exits with 64 after FlagSet has written it to
  // env.Err.
  if (Error err = fs.Parse(args)) return err.Is(FlagSet::ErrHelp()) ? 0 : 64;
  if (fs.Args().size() != 2) return Usage(env, "enroll [-yes] [-hosts FILE] <host> <address>");
  const std::string host = fs.Args()[0], address = fs.Args()[1];
  if (!ValidHost(host)) return Fail(env, Errorf("{} is not a host name", Quote(host)));
  Result<Console> c = Console::Open(dir);
  if (!c) return Fail(env, c.error());
  if (hostsPath.empty()) hostsPath = dir + "/hosts.yaml";
  Result<HostsFile> hosts = HostsFile::Read(hostsPath);
  if (!hosts) return Fail(env, hosts.error());
  // The host must already be listed in the hosts file; the part sent at the end is looked up by
  // this name in the built publication.
  if (hosts->Find(host) == nullptr) return Fail(env, Errorf("{} is not in {}: add it before enrolling it", host, hostsPath));

  // The keys, and the key that served them.
  std::string seen;
  // The first exchange requires no pin; seen captures the certificate that actually answered.
  Result<Answer> a = Exchange(env, host, address, "GET", "/app/v1/enroll", "", "", &seen);
  if (!a) return Fail(env, a.error());
  if (a->status != 200) {
    if (a->error.empty()) return Fail(env, Errorf("{} refused ({} {})", host, a->status, net::StatusText(a->status)));
    return Fail(env, Errorf("{} refused: {} ({})", host, a->error, a->status));
  }
  Result<appwire::enrollInfo> info = appwire::Decode<appwire::enrollInfo>(a->body);
  if (!info) return Fail(env, Errorf("{} answered /app/v1/enroll with what is not the expected record: {}", host, info.error()));
  // The name the server claims must match the host given on the command line.
  if (info->host != host)
    return Fail(env, Errorf("the host at {} is {}, not {}", address, Quote(info->host), host));
  Result<EnrolledKeys> keys = ParseEnrollKeys(*info);
  if (!keys) return Fail(env, keys.error());
  // This binds the keys to the connection: the pin named in the keys must equal the certificate
  // that served them, or nothing is kept.
  if (keys->tlsPin != seen)
    return Fail(env, Errorf("the key that served {}'s keys is not the TLS key they name: refusing to enroll it", host));

  // The code is made from the host name and the raw key lines, for the owner to compare with what
  // kiv enroll shows on the host.
  env.Out(fmt::format("Enrollment code: {} · {}\n", host, hostpart::EnrollCode(host, info->keys)));
  if (!yes) {
    env.Err(fmt::format("Is it the code kiv enroll shows on {}? Type yes to enroll it: ", host));
    // Anything other than exactly "yes" after trimming refuses the enrollment, and nothing has
    // been saved at this point.
    if (ReadLine(env) != "yes") return Fail(env, Errorf("{} is not enrolled: the codes were not confirmed", host));
  }

  // The host's keys, kept.
  HostRecord rec;
  rec.host = host;
  // A known record is the starting point, so its other fields carry into Merge; the address is
  // always replaced by the argument.
  if (Result<HostRecord> known = c->Host(host)) rec = std::move(*known);
  rec.address = address;
  std::vector<std::string> changes;
  rec = Merge(std::move(rec), LearnedKeys{keys->releaseKey, keys->gateKey, keys->announceKey}, &changes);
  if (Error e = c->SaveHost(rec)) return Fail(env, e);
  for (const std::string& line : changes) env.Err(line + "\n");

  // Its first part, in a new publication.
  Result<SecretBytes> admin = c->AdminKey();
  if (!admin) return Fail(env, admin.error());
  Result<SecretBytes> approve = c->ApproveKey();
  if (!approve) return Fail(env, approve.error());
  Result<std::optional<Publication>> last = c->LastPublication();
  if (!last) return Fail(env, last.error());
  // Stays empty when there is no earlier publication; NextVersion receives it together with the
  // current time.
  std::optional<Time> lastVersion;
  if (*last) {
    Result<Time> t = ParseRFC3339((*last)->version);
    if (!t) return Fail(env, Error::Wrap("the kept publication's version", t.error()));
    lastVersion = *t;
  }
  approvekey::RawKey pub{};
  // Bytes 32 to 63 of the 64-byte approval key are its public key.
  std::copy(approve->data() + 32, approve->data() + 64, pub.begin());
  Result<Publication> built = Build(*hosts, admin->span(), approvekey::AuthorizedKey(pub), NextVersion(env.Now(), lastVersion));
  if (!built) return Fail(env, built.error());
  // The publication is kept before anything is sent, so a failed write stops the command before
  // the POST.
  if (Error e = c->SavePublication(*built))
    return Fail(env, Errorf("the publication could not be kept ({}): nothing was sent", e));
  env.Err(fmt::format("kiv-owner: publication of {} kept, {} host{}\n", built->version, built->parts.size(),
                      built->parts.size() == 1 ? "" : "s"));
  // at() throws std::out_of_range if the built publication has no part for this host.
  const std::string& part = built->parts.at(host);
  const std::string body = json::EncodeCompact(appwire::incomingPolicy{part, built->list, built->sig});
  const HostOutcome o =
      ReadAnswer(host, Exchange(env, host, address, "POST", "/app/v1/policy", body, keys->tlsPin, nullptr),
                 hostpart::Sum(part));
  env.Out(o.line);
  // The exit status is 0 only when the host reports the policy installed.
  return o.outcome == Outcome::kInstalled ? 0 : 1;
}

}  // namespace kiv::owner
