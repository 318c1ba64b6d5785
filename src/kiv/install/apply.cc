/*
 * Installs a host's signed policy part, or a bare signed policy, under the configuration
 * directory. applyPart reads the part, list and signature files and hands them to applyPartBytes,
 * which checks everything before its first write: it verifies the list's signature, picks this
 * host's part, refuses older versions, checks accounts and groups, rejects standing keys and
 * ensures the agent accounts. It then writes the part's files, the approve keys and the units. The
 * version floor comes from appliedFloor, which takes the later of policy.applied and the installed
 * policy's signing line; each install raises it by rewriting policy.applied. applyBarePolicy
 * replaces only the policy, and only when that policy adds no agent principals or sudo users.
 */
#include "kiv/install/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "accounts/accounts.h"
#include "approvekey/approvekey.h"
#include "base/encoding.h"
#include "base/signed.h"
#include "base/text.h"
#include "kiv/core/loaders.h"
#include "kiv/install/agents.h"
#include "kiv/install/approvers.h"
#include "platform/host_os.h"
#include "policy/policy.h"

namespace kiv::install {

namespace {

using platform::OS;

// Small files of the configuration directory (policy.applied,
// owner-fingerprint) are read up to this size.
constexpr std::size_t kMaxSmallFile = 4096;
// The installed policy file: the header and a re-encoded policy.
constexpr std::size_t kMaxPolicyFile = 256 << 10;
// An allowed-signers file.
constexpr std::size_t kMaxSignersFile = 64 << 10;

// The marker line of a signed policy; policySignedAt parses the RFC 3339 time that follows it on
// the same line.
constexpr std::string_view kSignedPrefix = "# kiv-policy-signed ";

// Times in messages and files: RFC 3339 in the offset they were written
// with, fractional seconds only when there are any.
std::string TimeText(Time t) { return FormatRFC3339Nano(t); }

// True only when lstat fails with ENOENT, so a dangling symlink counts as present, and so does a
// path lstat cannot reach for another reason.
bool Missing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes path; a missing file is no error.
Error RemoveIfThere(const std::string& path) {
  // unlink removes a symlink itself, never the file it points to.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Error::Sys("remove", path, errno);
}

// Compares the effective uid with the configured owner, not with 0, so an owner other than root is
// honoured.
Error NeedOwner(const core::config& c) {
  if (::geteuid() != c.ownerUID) return Error::New("run it as root: the policy is root's file");
  return {};
}

// The users of the policy's sudo rules, each once, in policy order.
std::vector<std::string> SudoUsers(const policy::Policy& p) {
  // Linear search keeps the first-seen order: rules for alice, bob, alice give {alice, bob}.
  std::vector<std::string> users;
  for (const policy::SudoRule& r : p.Sudo)
    if (std::find(users.begin(), users.end(), r.User) == users.end()) users.push_back(r.User);
  return users;
}

// What FreeBSD and macOS cannot give through kiv, common to both paths.
Error HostOSRefuses(const policy::Policy& p) {
  // Linux refuses nothing here; FreeBSD refuses any sudo rule or root access, and Darwin refuses
  // only sudo rules.
  switch (platform::HostOS()) {
    case OS::kFreeBSD:
      if (!p.Sudo.empty() || p.AllowsRoot())
        return Errorf("no root and no sudo users through kiv on {}: the policy must not give this host any",
                      "OPNsense");
      break;
    case OS::kDarwin:
      if (!p.Sudo.empty())
        return Error::New("no local sudo users through kiv on macOS: the policy must not give this host any");
      break;
    case OS::kLinux:
      break;
  }
  return {};
}

// Splits on spaces and tabs only and drops empty runs: "  a\tb  " gives {"a", "b"}.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Reach Reach::Defaults() { return Reach{core::Seams::Defaults(), ServiceManager::Defaults()}; }

// A sudo user in any of these groups is refused by sudoUserGroups; the vector is built once, on
// first call.
const std::vector<std::string_view>& sudoForbiddenGroups() {
  static const std::vector<std::string_view> groups = {
      "adm", "admin",  "disk",   "docker", "incus", "incus-admin", "kiv",  "kiv-gate",        "kiv-keys",
      "kiv-reqport", "kvm", "libvirt", "lxd", "root", "shadow", "sudo", "systemd-journal", "wheel"};
  return groups;
}

// Verifies the list's signature under the kiv-policy namespace and the "admin" identity. Once
// admin_signers exists it must be owned by ownerUID; before that, the signers come from the part
// itself through enrollSigners.
Error checkListSig(const core::config& c, std::string_view part, std::string_view list, std::string_view sig) {
  std::string signers = c.adminSigners();
  // Declared in the function's scope so the temporary signers file outlives the verifySigned call
  // below.
  TempPath enrolling;
  if (Missing(signers)) {
    Result<TempPath> tmp = enrollSigners(c, part);
    if (!tmp.ok()) return tmp.error();
    enrolling = std::move(*tmp);
    signers = enrolling.path();
  } else if (Error err = CheckOwnedBy(signers, c.ownerUID)) {
    return Error::Wrap("admin_signers", err);
  }
  // The signature goes to a temporary file because verifySigned takes it by path, while the signed
  // list is passed as data.
  Result<TempPath> sigFile = writeTempFile("kiv-policy-list-sig-", sig);
  if (!sigFile.ok()) return sigFile.error();
  if (Error err = verifySigned(c.sshKeygen, signers, "admin", "kiv-policy", sigFile->path(), list))
    return Error::Wrap("the policy list's signature", err);
  return {};
}

// Checks happen in this order: signature, list syntax, this host's part, and finally version
// against the applied floor.
Result<hostpart::Part> checkPart(const core::config& c, std::string_view part, std::string_view list,
                                 std::string_view sig) {
  if (Error err = checkListSig(c, part, list, sig)) return err;
  Result<hostpart::List> l = hostpart::ParseList(list);
  if (!l.ok()) return l.error();
  Result<hostpart::Part> p = l->ForHost(c.host, part);
  if (!p.ok()) return p.error();

  const Time floor = appliedFloor(c);
  // While enrolling, a part from before enrollment began is refused as long as nothing newer has
  // been applied yet. For example, with enrollment begun at 10:00 and a zero floor, a part of
  // 09:00 fails here; once a 10:05 install raises the floor, only the check below applies.
  if (std::optional<Time> began = enrollBegan(c); began && floor.Before(*began) && p->Version.Before(*began))
    return Errorf(
        "this part is of {}, from before kiv enroll began on {} ({}): approve in the app to publish a new one",
        TimeText(p->Version), c.host, TimeText(*began));
  if (p->Version.Before(floor))
    return Errorf("this part is of {}, older than the one {} has ({}): publish again", TimeText(p->Version), c.host,
                  TimeText(floor));
  // The same version is accepted only as a reinstall of the very same bytes, compared by
  // hostpart::Sum. A different part with an equal time is refused, and so is any part when the
  // installed one cannot be read.
  if (p->Version == floor) {
    Result<std::string> installed = readSmall(c.policyPart(), kMaxPartFile);
    if (!installed.ok() || hostpart::Sum(*installed) != hostpart::Sum(part))
      return Errorf("{} has another part of {} already: publish again", c.host, TimeText(p->Version));
  }
  return p;
}

// The first line that starts with the marker, after trimming, decides: an unparsable time there
// gives nullopt without looking at later lines.
std::optional<Time> policySignedAt(std::string_view policy) {
  while (!policy.empty()) {
    std::size_t nl = policy.find('\n');
    std::string_view line = TrimSpace(policy.substr(0, nl));
    if (line.starts_with(kSignedPrefix)) {
      Result<Time> t = ParseRFC3339(TrimSpace(line.substr(kSignedPrefix.size())));
      if (!t.ok()) return std::nullopt;
      return *t;
    }
    if (nl == std::string_view::npos) break;
    policy.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Starts from a default Time. policy.applied counts only when it can be read, is owned by ownerUID
// and parses; a later signing time in the installed policy then raises the floor.
Time appliedFloor(const core::config& c) {
  Time floor;
  Result<std::string> applied = readSmall(c.policyApplied(), kMaxSmallFile);
  if (applied.ok() && !CheckOwnedBy(c.policyApplied(), c.ownerUID)) {
    Result<Time> t = ParseRFC3339(TrimSpace(*applied));
    if (t.ok()) floor = *t;
  }
  Result<std::string> pol = readSmall(c.policy(), kMaxPolicyFile);
  if (pol.ok()) {
    std::optional<Time> signedAt = policySignedAt(*pol);
    if (signedAt && signedAt->After(floor)) floor = *signedAt;
  }
  return floor;
}

// Agent users must already exist, and every sudo user must pass the group check; agent accounts
// for principals are made later, by ensureAccounts.
Error checkPartAccounts(const core::config& c, const hostpart::Part& part) {
  if (Error err = HostOSRefuses(part.Policy)) return err;
  // On macOS any SSH rule above kNone needs a plain sudo log server in the site.
  if (platform::HostOS() == OS::kDarwin && part.Site.SudoLogServerPlain.empty()) {
    for (const policy::SSHRule& r : part.Policy.SSH)
      if (r.level > policy::Level::kNone)
        return Error::New(
            "the rules allow sudo commands, but the site names no sudo_log_server_plain to record them from a Mac");
  }
  for (const std::string& user : part.AgentUsers)
    if (!accounts::UserID(user).ok()) return Errorf("agent user {} does not exist on {}: create it first", user, c.host);
  for (const std::string& user : SudoUsers(part.Policy))
    if (Error err = sudoUserGroups(user)) return err;
  return {};
}

// A group id whose name cannot be looked up is skipped rather than failing the check.
Error sudoUserGroups(const std::string& user) {
  Result<accounts::User> u = accounts::ByName(user);
  if (!u.ok()) return Errorf("sudo user {}: {}", user, u.error());
  const std::vector<std::string_view>& forbidden = sudoForbiddenGroups();
  for (std::uint32_t gid : u->gids) {
    Result<std::string> name = accounts::GroupName(gid);
    if (!name.ok()) continue;
    if (std::find(forbidden.begin(), forbidden.end(), *name) != forbidden.end())
      return Errorf(
          "sudo user {} is in group {}, which gives it root or its windows' secrets without kiv: remove it first "
          "(gpasswd -d {} {})",
          user, *name, user, *name);
  }
  return {};
}

// A pin counts as standing when the base64 of its key's wire form appears anywhere in a key file's
// content; every match is gathered into one error.
Error noStandingKeys(const std::vector<grant::Pin>& pins, const std::vector<core::keyFile>& files) {
  std::vector<std::string> notes;
  for (const core::keyFile& f : files)
    for (const grant::Pin& p : pins)
      if (f.content.find(Base64Encode(p.Key.wire())) != std::string::npos)
        notes.push_back(fmt::format("{}'s key is in {}", p.Machine, f.path));
  if (notes.empty()) return {};
  return Errorf("standing keys: {}: remove those lines first, they let the machine in without an approval",
                fmt::join(notes, "; "));
}

// The file gets mode 0640 under ownerUID and the group of kivUser. A failed group lookup is an
// error only when the owner is root; otherwise gid stays at -1.
Error kivReadable(const core::config& c, const std::string& path, std::string_view data) {
  gid_t gid = static_cast<gid_t>(-1);
  Result<std::uint32_t> group = accounts::GroupID(c.kivUser);
  if (group.ok()) {
    gid = static_cast<gid_t>(*group);
  } else if (c.ownerUID == 0) {
    return Errorf("group {}: {}", c.kivUser, group.error());
  }
  return replaceFileFor(path, data, 0640, c.ownerUID, gid);
}

// Every check and the account setup run before the first file is written, so a refused part leaves
// the installed files as they were.
Error applyPartBytes(std::ostream& out, core::config& c, std::string_view partText, std::string_view list,
                     std::string_view sig, const Reach& reach) {
  Result<hostpart::Part> checked = checkPart(c, partText, list, sig);
  if (!checked.ok()) return checked.error();
  const hostpart::Part& part = *checked;
  if (Error err = checkPartAccounts(c, part)) return err;
  if (Error err = noStandingKeys(part.Machines, reach.seams.scanKeyFiles())) return err;
  if (Error err = ensureAccounts(out, c, reach.seams, part.Policy.AgentPrincipals(), part.AgentUsers)) return err;

  if (Error err = kivReadable(c, c.policyPart(), partText)) return err;
  const std::map<std::string, std::string> files = part.Files();
  // Deleted on every install; it is not among the files written below.
  if (Error err = RemoveIfThere(c.etc + "/release-key.asc")) return err;
  // files.at throws if the part lacks any of these names; an empty sudo-log-server.pem removes the
  // file instead of writing an empty one.
  for (const char* name : {"pinned_keys", "site", "agent_users", "sudo-log-server.pem", "policy"}) {
    const std::string path = c.etc + "/" + name;
    const std::string& data = files.at(name);
    if (data.empty() && std::string_view(name) == "sudo-log-server.pem") {
      if (Error err = RemoveIfThere(path)) return err;
      continue;
    }
    if (Error err = replaceFile(path, data)) return err;
  }

  std::vector<std::string> keys;
  // Keys are parsed, put in canonical form and deduplicated; one unparsable key aborts before
  // setApproveKeys runs.
  for (const std::string& text : part.ApproveKeys) {
    Result<approvekey::RawKey> key = approvekey::ParseAuthorizedKey(text);
    if (!key.ok()) return key.error();
    std::string canonical = approvekey::AuthorizedKey(*key);
    if (std::find(keys.begin(), keys.end(), canonical) == keys.end()) keys.push_back(std::move(canonical));
  }
  if (Error err = setApproveKeys(out, c, keys)) return err;

  // Once admin_signers is written, later checkListSig calls verify against it instead of the
  // enrollment path.
  if (Error err = replaceFile(c.adminSigners(), files.at("admin_signers"))) return err;
  if (Error err = kivReadable(c, c.policyListSig(), sig)) return err;
  if (Error err = kivReadable(c, c.policyList(), list)) return err;
  // Written after the list and its signature, this raises the floor to part.Version for the next
  // install.
  if (Error err = replaceFile(c.policyApplied(), TimeText(part.Version) + "\n")) return err;

  Result<site::Site> s = core::loadSite(c);
  if (!s.ok()) return s.error();
  if (Error err = writeUnits(out, c, *s, !c.enrolling, reach.services)) return err;
  // Removing owner-fingerprint ends enrollment: enrollBegan then returns nullopt, and the next
  // enrollSigners call fails for lack of it.
  if (Error err = RemoveIfThere(c.ownerFingerprint())) return err;

  out << fmt::format(
      "policy of {} installed: {} agent machines, {} sudo users, {} secrets rules, ports {} and {}; the next "
      "request uses it\n",
      TimeText(part.Version), part.Policy.SSH.size(), part.Policy.Sudo.size(), part.Policy.Render.size(),
      part.Site.Ports.Approval, part.Site.Ports.Request);
  out.flush();
  return {};
}

Error applyPart(std::ostream& out, core::config& c, const std::string& partPath, const std::string& listPath,
                const std::string& sigPath, const Reach& reach) {
  // Owner check first; each input is read with its own size cap before any parsing.
  if (Error err = NeedOwner(c)) return err;
  Result<std::string> part = readSmall(partPath, kMaxPartFile);
  if (!part.ok()) return part.error();
  Result<std::string> list = readSmall(listPath, kMaxListFile);
  if (!list.ok()) return list.error();
  Result<std::string> sig = readSmall(sigPath, kMaxSigFile);
  if (!sig.ok()) return sig.error();
  return applyPartBytes(out, c, *part, *list, *sig, reach);
}

// Replaces only the policy, its signature and policy.applied, leaving the part's other files
// untouched.
Error applyBarePolicy(std::ostream& out, const core::config& c, const std::string& policyPath,
                      const std::string& sigPath) {
  if (Error err = NeedOwner(c)) return err;
  Result<std::string> text = readSmall(policyPath, policy::kMaxPolicySize);
  if (!text.ok()) return text.error();
  Result<std::string> sig = readSmall(sigPath, kMaxSigFile);
  if (!sig.ok()) return sig.error();
  Result<policy::Policy> pol = policy::Parse(*text);
  if (!pol.ok()) return pol.error();
  // The signing time is needed twice: for the floor check, and as the value written to
  // policy.applied.
  std::optional<Time> signedAt = policySignedAt(*text);
  if (!signedAt)
    return Error::New(
        "the policy has no signing time (a \"# kiv-policy-signed <time>\" line): sign it in the kiv app");
  // Unlike checkListSig, there is no enrollment fallback: admin_signers must already exist and be
  // owned by ownerUID.
  if (Error err = CheckOwnedBy(c.adminSigners(), c.ownerUID)) return Error::Wrap("admin_signers", err);
  {
    Result<TempPath> sigFile = writeTempFile("kiv-policy-sig-", *sig);
    if (!sigFile.ok()) return sigFile.error();
    if (Error err = verifySigned(c.sshKeygen, c.adminSigners(), "admin", "kiv-policy", sigFile->path(), *text))
      return Errorf("the policy's signature: {} (admin_signers must list the key for kiv-policy: reinstall kiv once)",
                    err);
  }
  const Time floor = appliedFloor(c);
  // Only a strictly earlier time is refused, so reapplying the same signed policy passes.
  if (signedAt->Before(floor))
    return Errorf("this policy was signed {}, before the one {} has ({}): sign it again", TimeText(*signedAt),
                  c.host, TimeText(floor));
  Result<policy::Policy> installed = core::loadPolicy(c);
  if (!installed.ok()) return Errorf("the installed policy: {}; reinstall kiv instead", installed.error());

  // New principals are refused because only the install creates their accounts.
  std::vector<std::string> added;
  const std::vector<std::string> had = installed->AgentPrincipals();
  for (const std::string& p : pol->AgentPrincipals())
    if (std::find(had.begin(), had.end(), p) == had.end()) added.push_back(p);
  if (!added.empty())
    return Errorf("it adds {}: the install creates agent accounts, so reinstall kiv with this policy instead",
                  fmt::join(added, ", "));
  const std::vector<std::string> hadSudo = SudoUsers(*installed);
  for (const std::string& u : SudoUsers(*pol))
    if (std::find(hadSudo.begin(), hadSudo.end(), u) == hadSudo.end())
      return Errorf("it adds the sudo user {}: the install checks those, so reinstall kiv with this policy instead",
                    u);
  // Every sudo user is checked, including those the installed policy already had, since their
  // groups may have changed.
  for (const std::string& u : SudoUsers(*pol))
    if (Error err = sudoUserGroups(u)) return err;
  switch (platform::HostOS()) {
    case OS::kFreeBSD:
      if (!pol->Sudo.empty() || pol->AllowsRoot())
        return Errorf("no root and no sudo users through kiv on {}", "OPNsense");
      break;
    case OS::kDarwin:
      if (!pol->Sudo.empty()) return Errorf("no root and no sudo users through kiv on {}", "macOS");
      break;
    case OS::kLinux:
      break;
  }

  // Written in the order signature, policy, then policy.applied, with the time stored in UTC.
  if (Error err = replaceFile(c.etc + "/policy.sig", *sig)) return err;
  if (Error err = replaceFile(c.policy(), *text)) return err;
  if (Error err = replaceFile(c.policyApplied(), FormatRFC3339Nano(signedAt->UTC()) + "\n")) return err;
  out << fmt::format("policy installed: {} agent machines, {} sudo users, {} secrets rules; the next request uses it\n",
                     pol->SSH.size(), pol->Sudo.size(), pol->Render.size());
  out.flush();
  return {};
}

// owner-fingerprint holds the typed fingerprint on its first line and the enrollment start on its
// second; a missing file, a missing newline or a bad time all give nullopt.
std::optional<Time> enrollBegan(const core::config& c) {
  Result<std::string> text = readSmall(c.ownerFingerprint(), kMaxSmallFile);
  if (!text.ok()) return std::nullopt;
  std::size_t nl = text->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  Result<Time> t = ParseRFC3339(TrimSpace(std::string_view(*text).substr(nl + 1)));
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Gives the part's admin_signers as a temporary file, but only when the part's signing keys match
// the fingerprint typed at enrollment.
Result<TempPath> enrollSigners(const core::config& c, std::string_view partText) {
  const std::string path = c.ownerFingerprint();
  if (Missing(path)) return Errorf("{} has no signing keys and is not enrolling: run kiv enroll", c.host);
  if (Error err = CheckOwnedBy(path, c.ownerUID)) return err;
  Result<std::string> text = readSmall(path, kMaxSmallFile);
  if (!text.ok()) return text.error();
  Result<hostpart::Part> part = hostpart::Parse(partText);
  if (!part.ok()) return part.error();
  std::string_view typed = *text;
  // Only the first line is compared; the time after it is read by enrollBegan.
  typed = typed.substr(0, typed.find('\n'));
  if (!hostpart::SameFingerprint(typed, part->SigningKeys))
    return Errorf(
        "the owner's keys in this part (fingerprint {}) are not the ones typed into kiv enroll: check the "
        "fingerprint",
        hostpart::OwnerFingerprint(part->SigningKeys));
  return writeTempFile("kiv-enroll-signers-", part->Files().at("admin_signers"));
}

// Keeps allowed-signers lines of at least four words whose second word is a namespaces= option
// listing kiv-policy exactly. For example, `admin namespaces="kiv-policy,file" ssh-ed25519 <key>`
// yields "ssh-ed25519 <key>"; comment lines and other option forms are skipped.
Result<std::vector<sshsig::PublicKey>> readSigners(const std::string& path) {
  Result<std::string> text = readSmall(path, kMaxSignersFile);
  if (!text.ok()) return text.error();
  std::vector<std::string> keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> w = Words(line);
    if (w.size() < 4 || w[0].starts_with('#') || !w[1].starts_with("namespaces=")) continue;
    std::string_view list = w[1].substr(std::string_view("namespaces=").size());
    // Quotes are stripped only when they wrap the whole list.
    if (list.size() >= 2 && list.front() == '"' && list.back() == '"') list = list.substr(1, list.size() - 2);
    bool policyNS = false;
    while (true) {
      std::size_t comma = list.find(',');
      if (list.substr(0, comma) == "kiv-policy") policyNS = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (policyNS) keys.push_back(std::string(w[2]) + " " + std::string(w[3]));
  }
  return hostpart::ParseSigningKeys(keys);
}

}  // namespace kiv::install
