/*
 * Keeps all of the owner's state in one private directory. Open and Init check that directory with
 * CheckPrivateDir before they build a Console, and Init writes both key seeds once. Host records,
 * halves and bundles live at <sub>/<host>.json under names made by HostFile, so only names that
 * ValidHost accepts become paths. The readers return an empty optional for a missing halves,
 * bundle or publication file, while Host turns a missing record into an error that names learn.
 * Every write goes through writeFile, which writes atomically with mode 0600, and doorbells are
 * inbox files named host.request.json.
 */
#include "kiv-owner/console.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "crypto/ed25519.h"

namespace kiv::owner {

namespace {

// The file names of the two seeds inside dir_. Open treats the presence of approve_key as the mark
// of a console that has been initialized.
constexpr char kApproveKey[] = "approve_key";
constexpr char kAdminKey[] = "admin_key";
// key() reads up to kSeedSize + 1 bytes, so a file longer than 32 bytes comes back with 33 bytes
// and fails the size test instead of being cut down to a seed that looks valid.
constexpr std::size_t kSeedSize = 32;
// The read cap for each host record, halves file and doorbell.
constexpr std::size_t kMaxRecord = 1 << 20;
constexpr std::size_t kMaxBundle = (1 << 20) + 1;       // a bundle of more than 1 MiB is refused anyway
constexpr std::size_t kMaxPublication = 64 << 20;  // parts of 128 KiB each for the hosts a list can name
constexpr char kPublication[] = "publication.json";

// The name of a host's file in a subdirectory.
Result<std::string> HostFile(std::string_view sub, std::string_view host) {
  // The name is validated before any path is built, so a name such as "../x" is refused and cannot
  // leave the subdirectory. For example, ("hosts", "alpha") gives "hosts/alpha.json", which path()
  // then joins to dir_.
  if (!ValidHost(host)) return Errorf("{} is not a host name", Quote(host));
  return std::string(sub) + "/" + std::string(host) + ".json";
}

// Reads a secret file whole and wipes the plain copy.
Result<SecretBytes> ReadSecret(const std::string& path, std::size_t limit) {
  Result<std::string> data = readRegular(path, limit);
  if (!data) return data.error();
  SecretBytes out = SecretBytes::CopyOf(*data);
  OPENSSL_cleanse(data->data(), data->size());
  return out;
}

}  // namespace

Error CheckPrivateDir(const std::string& dir, uid_t uid) {
  struct stat st;
  // lstat is used instead of stat so that a symbolic link to a directory is reported as "a
  // symbolic link" and is not followed.
  if (::lstat(dir.c_str(), &st) != 0) return Error::Sys("lstat", dir, errno);
  // The mask 077 covers every group and other bit. For mode 0755, 0755 & 077 = 055, which is not
  // zero, so the directory is refused and the message shows "0" + Octal(0755) = "0755".
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return Errorf("{} must be a directory of yours that only you can open (mode 0700); it is {}", dir,
                  S_ISDIR(st.st_mode) ? "0" + Octal(st.st_mode & 07777)
                                      : std::string(S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory"));
  return Error();
}

Result<Console> Console::Open(std::string dir) {
  struct stat st;
  // Only ENOENT gets the init hint. Any other lstat failure falls through to CheckPrivateDir,
  // which reports it with its errno.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
    return Errorf("{} is not a kiv-owner console yet (run kiv-owner init)", dir);
  if (Error e = CheckPrivateDir(dir, ::geteuid())) return e;
  Console c(std::move(dir));
  // Only approve_key's existence is tested here. A missing admin_key first shows up as an lstat
  // error from AdminKey.
  if (::lstat(c.path(kApproveKey).c_str(), &st) != 0 && errno == ENOENT)
    return Errorf("{} is not a kiv-owner console yet (run kiv-owner init)", c.dir_);
  return c;
}

Result<Console> Console::Init(std::string dir, const Env& env) {
  // EEXIST is accepted, so init can run on a directory that already exists, but CheckPrivateDir
  // still demands ownership and no group or other bits.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", dir, errno);
  if (Error e = CheckPrivateDir(dir, ::geteuid())) return e;
  Console c(std::move(dir));
  // Both names are checked before anything is written, so a console that holds either key is
  // refused whole. An lstat failure other than ENOENT also refuses.
  for (const char* name : {kApproveKey, kAdminKey}) {
    struct stat st;
    if (::lstat(c.path(name).c_str(), &st) == 0 || errno != ENOENT)
      return Errorf("{} already holds {}: keys are never replaced", c.dir_,
                    name == kApproveKey ? "an approval key" : "an admin key");
  }
  for (const char* name : {kApproveKey, kAdminKey}) {
    Result<SecretBytes> seed = env.Random(kSeedSize);
    if (!seed) return seed.error();
    AtomicOptions how;
    // 0600 is the mode that key() later demands of a key file.
    how.mode = 0600;
    how.noReplace = true;
    if (Error e = AtomicWriteFile(c.path(name), seed->span(), how)) return e;
  }
  // Each subdirectory is made with mode 0700, and ensureDir also checks an existing one with
  // CheckPrivateDir.
  for (const char* sub : {"hosts", "halves", "inbox", "bundles"})
    if (Error e = c.ensureDir(sub)) return e;
  return c;
}

Result<SecretBytes> Console::key(const char* name) const {
  const std::string p = path(name);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Error::Sys("lstat", p, errno);
  // lstat combined with S_ISREG rejects a symbolic link in place of the key file. The 077 mask is
  // the same rule that applies to directories.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Errorf("{} must be a regular file of yours that only you can read (mode 0600)", p);
  Result<SecretBytes> seed = ReadSecret(p, kSeedSize + 1);
  if (!seed) return seed.error();
  // A 31-byte file or a 33-byte file both fail here, with the same message.
  if (seed->size() != kSeedSize) return Errorf("{} has the wrong size", p);
  return crypto::Ed25519KeyFromSeed(seed->span());
}

Result<SecretBytes> Console::ApproveKey() const { return key(kApproveKey); }
Result<SecretBytes> Console::AdminKey() const { return key(kAdminKey); }

Error Console::ensureDir(std::string_view sub) const {
  const std::string p = path(sub);
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", p, errno);
  return CheckPrivateDir(p, ::geteuid());
}

Error Console::writeFile(std::string_view sub, std::string_view data) const {
  // Only the first slash counts. "inbox/x.json" makes sure inbox exists, while a name with no
  // slash, such as publication.json, is written directly in dir_.
  const std::size_t slash = sub.find('/');
  if (slash != std::string_view::npos)
    if (Error e = ensureDir(sub.substr(0, slash))) return e;
  AtomicOptions how;
  how.mode = 0600;
  return AtomicWriteFile(path(sub), data, how);
}

Result<HostRecord> Console::Host(std::string_view host) const {
  Result<std::string> name = HostFile("hosts", host);
  if (!name) return name.error();
  Result<std::string> data = readRegular(path(*name), kMaxRecord);
  if (!data) {
    // A missing record becomes a hint that names learn; any other read failure is passed through
    // unchanged.
    if (data.error().Is(ErrNotExist()))
      return Errorf("no host named {}: learn its keys first (kiv-owner learn {})", host, host);
    return data.error();
  }
  Result<HostRecord> rec = json::Decode<HostRecord>(*data);
  if (!rec) return Error::Wrap(path(*name), rec.error());
  // The file name and the contents must agree, so a record copied into another host's file is
  // refused instead of being served under the wrong name.
  if (rec->host != host) return Errorf("{} is about host {}", path(*name), Quote(rec->host));
  return rec;
}

Result<std::vector<HostRecord>> Console::Hosts() const {
  std::vector<HostRecord> out;
  DIR* d = ::opendir(path("hosts").c_str());
  if (d == nullptr) {
    // A hosts directory that does not exist yields an empty list, not an error.
    if (errno == ENOENT) return out;
    return Error::Sys("open", path("hosts"), errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The ".json" suffix is stripped and at least one character must remain: "alpha.json" gives
    // "alpha", and a bare ".json" is skipped because its size is not greater than 5.
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json") names.emplace_back(n.substr(0, n.size() - 5));
  }
  ::closedir(d);
  // readdir gives no order, so the names are sorted to list hosts by name.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // Names that ValidHost rejects are skipped silently, but a valid name whose record fails to
    // read or decode fails the whole listing.
    if (!ValidHost(n)) continue;
    Result<HostRecord> rec = Host(n);
    if (!rec) return rec.error();
    out.push_back(std::move(*rec));
  }
  return out;
}

Error Console::SaveHost(const HostRecord& rec) const {
  Result<std::string> name = HostFile("hosts", rec.host);
  if (!name) return name.error();
  return writeFile(*name, json::EncodeIndent(rec) + "\n");
}

Result<std::optional<Halves>> Console::HalvesOf(std::string_view host) const {
  Result<std::string> name = HostFile("halves", host);
  if (!name) return name.error();
  // ReadSecret is used because the file holds the halves in plain JSON. A missing file means no
  // bundle was made for the host.
  Result<SecretBytes> data = ReadSecret(path(*name), kMaxRecord);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::optional<Halves>();
    return data.error();
  }
  Result<Halves> h = json::Decode<Halves>(data->view());
  if (!h) return Error::Wrap(path(*name), h.error());
  if (h->host != host) return Errorf("{} is about host {}", path(*name), Quote(h->host));
  return std::optional<Halves>(std::move(*h));
}

Error Console::SaveHalves(const Halves& halves) const {
  Result<std::string> name = HostFile("halves", halves.host);
  if (!name) return name.error();
  std::string text = json::EncodeIndent(halves) + "\n";
  Error e = writeFile(*name, text);
  // The plain JSON text of the halves is wiped whether writeFile succeeded or not.
  OPENSSL_cleanse(text.data(), text.size());
  return e;
}

Result<std::optional<std::string>> Console::BundleOf(std::string_view host) const {
  Result<std::string> name = HostFile("bundles", host);
  if (!name) return name.error();
  Result<std::string> data = readRegular(path(*name), kMaxBundle);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::optional<std::string>();
    return data.error();
  }
  // The bundle is returned exactly as written, without being decoded.
  return std::optional<std::string>(std::move(*data));
}

Error Console::SaveBundle(std::string_view host, std::string_view json) const {
  Result<std::string> name = HostFile("bundles", host);
  if (!name) return name.error();
  return writeFile(*name, json);
}

Result<std::optional<Publication>> Console::LastPublication() const {
  Result<std::string> data = readRegular(path(kPublication), kMaxPublication);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::optional<Publication>();
    return data.error();
  }
  Result<Publication> p = json::Decode<Publication>(*data);
  if (!p) return Error::Wrap(path(kPublication), p.error());
  return std::optional<Publication>(std::move(*p));
}

Error Console::SavePublication(const Publication& p) const {
  return writeFile(kPublication, json::EncodeIndent(p) + "\n");
}

Error Console::SaveDoorbell(const Doorbell& d) const {
  // Host and request become parts of a file name, so both are validated first; the test shows
  // "../../x" refused before anything is written.
  if (!ValidHost(d.host) || !ValidID(d.request)) return Error::New("a doorbell about no valid request");
  // For example, host alpha with request R gives inbox/alpha.R.json. Doorbells rebuilds the same
  // name from the contents and compares it.
  return writeFile("inbox/" + d.host + "." + d.request + ".json", json::EncodeCompact(d) + "\n");
}

Result<std::vector<Doorbell>> Console::Doorbells() const {
  std::vector<Doorbell> out;
  DIR* d = ::opendir(path("inbox").c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return Error::Sys("open", path("inbox"), errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Names that start with '.' are skipped along with any name that does not end in ".json".
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json" && n[0] != '.') names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    Result<std::string> data = readRegular(path("inbox/" + n), kMaxRecord);
    if (!data) continue;  // answered and dropped meanwhile
    Result<Doorbell> bell = json::Decode<Doorbell>(*data);
    // Files that do not decode, or whose name disagrees with their host and request, are skipped
    // without failing the listing.
    if (!bell || n != bell->host + "." + bell->request + ".json") continue;
    out.push_back(std::move(*bell));
  }
  // Doorbells are ordered by ts, then host, then request, so doorbells rung at the same time still
  // come out in a fixed order.
  std::sort(out.begin(), out.end(), [](const Doorbell& a, const Doorbell& b) {
    return std::tie(a.ts, a.host, a.request) < std::tie(b.ts, b.host, b.request);
  });
  return out;
}

Error Console::DropDoorbell(std::string_view host, std::string_view request) const {
  // Invalid names return success without touching any file, since SaveDoorbell could never have
  // written such a file.
  if (!ValidHost(host) || !ValidID(request)) return Error();
  const std::string p = path("inbox/" + std::string(host) + "." + std::string(request) + ".json");
  // ENOENT counts as success, so dropping the same doorbell twice does no harm.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", p, errno);
  return Error();
}

}  // namespace kiv::owner
