// The push relay in the kiv program: the hosts' signing keys, doorbells,
// and announcements of SSH grants and sudo windows. The key commands are
// in kiv/admin/push_cmd.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "kiv/core/config.h"
#include "net/client.h"

namespace kiv::core {

// Loads the Ed25519 seed file at path and returns the 64-byte private key.
// With create set, a missing file is made first (32 random bytes, exclusive
// create, mode 0600). The file must be a regular file, not a link, with no
// permission bits for group or others, and hold exactly 32 bytes:
//   "<path> must be a regular file readable by its owner only"
//   "<path> has the wrong size"
// An error opening it is returned as it is ("open <path>: ...").
Result<SecretBytes> pushKey(const std::string& path, bool create);

// Where a doorbell's signing key comes from, at the moment of ringing.
using KeySource = std::function<Result<SecretBytes>()>;

// Rings a doorbell in the background and returns at once. Nothing is
// reported to the caller; every outcome but success is logged:
//   "doorbell for <id>: no -push-url, so no device is told"
//   "doorbell for <id>: no signing key: <error>"
//   "doorbell for <id>: kept by the relay, but no device was notified"
//   "doorbell for <id>: <error>"
void ring(const config& c, KeySource keys, std::string type, std::string requestID,
          std::string batch);

// Waits until every doorbell rung so far has finished (tests, and a
// daemon that stops).
void waitDoorbells();

// The doorbell that gate hands to its SSH and sudo intakes: rings with the
// gate's push_key, loaded (never created) when it rings.
using Doorbell =
    std::function<void(const std::string& type, const std::string& requestID, const std::string& batch)>;
Doorbell gateBell(const config& c);

// The key source of serve's release doorbells: serve's release key, loaded
// without creating it. The loader is serve's state (the release key lives
// there); it is called each time the bell rings.
KeySource kivBell(const config& c, std::function<Result<SecretBytes>(const config&)> releaseKey);

// "no -push-url: grants cannot be announced". Compare with Is().
const Error& ErrNoPushURL();

// What an announcement needs of an SSH grant.
struct AnnouncedGrant {
  // The grant key: URL-safe base64 without padding of the grant
  // statement's challenge; empty when the grant has no statement.
  std::string key;
  std::string requestID;              // the statement's requestID
  std::string principal;              // the grant's principal
  std::string machine;                // the grant's machine
  bool root = false;                  // the statement's root
  std::vector<std::string> command;   // the statement's command
  Time expiry;                        // the grant's (possibly extended) expiry
};

// What an announcement needs of a sudo window.
struct AnnouncedSudo {
  std::string statement;  // the proof's statement bytes, exactly as signed
  std::string requestID;
  std::string user;
};

// Posts one "granted" message about an SSH grant, signed with the
// announce key (loaded, never created). The message id is NewID of
// SHA-256(prefix, one zero byte, grant key), so the same grant and prefix
// always give the same id. Errors: ErrNoPushURL(), "announce key: <error>",
// and those of push::Post. The post ends by deadline at the latest (kiv
// expire gives every announcement of a pass one deadline).
Error announce(const config& c, std::string_view prefix, Time until, const AnnouncedGrant& g,
               net::Deadline deadline = net::Deadline::max());

// The announcements that expire makes (Seams::announce holds them, so
// tests replace them there):
//   announceGrant     prefix "kiv-granted v1", until the expiry
//   announceEnded     prefix "kiv-ended v1", until the end time
//   announceExtended  prefix "kiv-extended v1 <expiry in Unix seconds>",
//                     until the expiry
//   announceSudo      a sudo window (prefix "kiv-granted v1" when it
//                     opens, "kiv-ended v1" when it ends); root always
Error announceGrant(const config& c, const AnnouncedGrant& g,
                    net::Deadline deadline = net::Deadline::max());
Error announceEnded(const config& c, Time end, const AnnouncedGrant& g,
                    net::Deadline deadline = net::Deadline::max());
Error announceExtended(const config& c, const AnnouncedGrant& g,
                       net::Deadline deadline = net::Deadline::max());
Error announceSudo(const config& c, std::string_view prefix, Time until, const AnnouncedSudo& s,
                   net::Deadline deadline = net::Deadline::max());

// The message ids of announcements.
std::string announceID(std::string_view prefix, std::string_view grantKey);
std::string announceSudoID(std::string_view prefix, std::string_view statement);

}  // namespace kiv::core
