// The owner's console directory: everything kiv-owner keeps, in one
// directory that only its owner can open (mode 0700, files 0600).
//
//   approve_key        the approval key: a 32-byte Ed25519 seed
//   admin_key          the admin signing key (split bundles): a 32-byte seed
//   hosts/<host>.json  a host's address and the keys it signs with
//   halves/<host>.json the owner's halves of the host's split credentials
//   inbox/<host>.<id>.json  a doorbell the relay heard: a request waiting
//   bundles/<host>.json the last split bundle made for the host (split.json)
//   publication.json   the last publication: every host's part, the list and
//                      its signature, as signed and sent
//
// Secret values themselves are never kept; a host's bundle holds them
// encrypted, and only these halves open them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv-owner/env.h"

namespace kiv::owner {

// A host as the console knows it.
struct HostRecord {
  std::int64_t v = 1;
  std::string host;
  std::string address;      // host:port of its approval port
  std::string releaseKey;   // "ssh-ed25519 AAAA...": serve's release requests, TLS statements, doorbells
  std::string gateKey;      // the gate's doorbells
  std::string announceKey;  // expire's announcements

  bool operator==(const HostRecord&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &HostRecord::v, kVersion),
        Field("host", &HostRecord::host),
        Field("address", &HostRecord::address),
        Field("releaseKey", &HostRecord::releaseKey, kOmitEmpty),
        Field("gateKey", &HostRecord::gateKey, kOmitEmpty),
        Field("announceKey", &HostRecord::announceKey, kOmitEmpty),
    };
  }
};

// The owner's half of one credential.
struct HalfEntry {
  std::uint32_t version = 0;
  SecretBytes half;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("version", &HalfEntry::version),
        Field("half", &HalfEntry::half),
    };
  }
};

// The owner's halves of one host's bundle.
struct Halves {
  std::int64_t v = 1;
  std::string host;
  Time made;  // the bundle's lastmodified
  std::map<std::string, HalfEntry> credentials;
  std::vector<std::string> hidden;

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Halves::v, kVersion),
        Field("host", &Halves::host),
        Field("made", &Halves::made),
        Field("credentials", &Halves::credentials),
        Field("hidden", &Halves::hidden, kOmitEmpty),
    };
  }
};

// A publication as the console keeps it: the exact texts it signed and
// sends, and where each host was to be reached.
struct Publication {
  std::int64_t v = 1;
  std::string version;                         // RFC 3339, whole seconds, UTC
  std::string list;                            // the policy list
  std::string sig;                             // its armored signature under "kiv-policy"
  std::map<std::string, std::string> parts;    // host -> its part
  std::map<std::string, std::string> addresses;  // host -> the hosts file's address, when given

  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Publication::v, kVersion),
        Field("version", &Publication::version),
        Field("list", &Publication::list),
        Field("sig", &Publication::sig),
        Field("parts", &Publication::parts),
        Field("addresses", &Publication::addresses, kOmitEmpty),
    };
  }
};

// A doorbell the relay heard: a request that waits for the owner.
struct Doorbell {
  std::int64_t v = 1;
  std::string host;
  std::string request;
  std::string type;   // "release", "ssh", "sudo", "render"
  std::string batch;  // ssh requests of a batch
  Time ts;            // when the host rang

  bool operator==(const Doorbell&) const = default;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{
        Field("v", &Doorbell::v, kVersion),
        Field("host", &Doorbell::host),
        Field("request", &Doorbell::request),
        Field("type", &Doorbell::type),
        Field("batch", &Doorbell::batch, kOmitEmpty),
        Field("ts", &Doorbell::ts),
    };
  }
};

// The console directory of the effective user.
class Console {
 public:
  // Opens an existing console. dir must be a directory owned by the
  // effective user with no permission for group or others, and hold both
  // keys. Errors name the directory and what is wrong, e.g.
  //   "<dir> is not a kiv-owner console yet (run kiv-owner init)"
  //   "<dir> must be a directory of yours that only you can open (mode 0700); it is 0755"
  static Result<Console> Open(std::string dir);

  // Makes the console: the directory (mode 0700) and both keys from the
  // random source. A console that already has keys is refused:
  //   "<dir> already holds an approval key: keys are never replaced"
  static Result<Console> Init(std::string dir, const Env& env);

  const std::string& dir() const { return dir_; }

  // The keys as 64-byte Ed25519 private keys (seed, then public key). A
  // key file must be a regular file of the effective user, readable by no
  // one else, of exactly 32 bytes.
  Result<SecretBytes> ApproveKey() const;
  Result<SecretBytes> AdminKey() const;

  // The host's record. Errors:
  //   "no host named <host>: learn its keys first (kiv-owner learn <host>)"
  //   "<host> is not a host name"
  Result<HostRecord> Host(std::string_view host) const;
  // Every host, by name.
  Result<std::vector<HostRecord>> Hosts() const;
  Error SaveHost(const HostRecord& rec) const;

  // The halves of the host's bundle; none when the console made no bundle
  // for it.
  Result<std::optional<Halves>> HalvesOf(std::string_view host) const;
  Error SaveHalves(const Halves& halves) const;

  // The last split bundle made for the host (split.json as written); none
  // when the console made none it kept.
  Result<std::optional<std::string>> BundleOf(std::string_view host) const;
  Error SaveBundle(std::string_view host, std::string_view json) const;

  // The last publication; none before the first.
  Result<std::optional<Publication>> LastPublication() const;
  Error SavePublication(const Publication& p) const;

  // The inbox of doorbells.
  Error SaveDoorbell(const Doorbell& d) const;
  // Every doorbell kept, oldest first.
  Result<std::vector<Doorbell>> Doorbells() const;
  Error DropDoorbell(std::string_view host, std::string_view request) const;

 private:
  explicit Console(std::string dir) : dir_(std::move(dir)) {}
  std::string path(std::string_view sub) const { return dir_ + "/" + std::string(sub); }
  Result<SecretBytes> key(const char* name) const;
  Error ensureDir(std::string_view sub) const;
  Error writeFile(std::string_view sub, std::string_view data) const;

  std::string dir_;
};

// The check of the console directory and its key files (exposed for
// tests): dir must be a directory (not a link) owned by uid with no bits
// for group or others.
Error CheckPrivateDir(const std::string& dir, uid_t uid);

}  // namespace kiv::owner
