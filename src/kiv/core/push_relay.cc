#include "kiv/core/push_relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "push/push.h"

namespace kiv::core {

namespace {

constexpr std::size_t kSeedSize = 32;

// Makes a new seed file, mode 0600, through the one atomic writer: written
// in full under a temporary name, then linked into place, so a reader never
// sees a part of a key and an existing file is never replaced (EEXIST).
Error createSeed(const std::string& path) {
  Result<Bytes> seed = ReadRandom(kSeedSize);
  if (!seed.ok()) return seed.error();
  SecretBytes s = SecretBytes::CopyOf(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  AtomicOptions how;
  how.mode = 0600;
  how.noReplace = true;
  return AtomicWriteFile(path, s.span(), how);
}

// The doorbells in flight.
struct Bells {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Bells& bells() {
  static Bells* b = new Bells;  // never destroyed: threads may outlive main
  return *b;
}

}  // namespace

Result<SecretBytes> pushKey(const std::string& path, bool create) {
  // Opened without following a link and without blocking, then checked on
  // the descriptor that is read: a link, a device or a FIFO is refused
  // before any byte of it is read.
  const Error badFile = Errorf("{} must be a regular file readable by its owner only", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // Another process may make the file at the same moment; then its key
    // is the one to load.
    if (Error e = createSeed(path); e && !e.Is(ErrExist())) return e;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return badFile;
    return Error::Sys("open", path, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Sys("stat", path, e);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0) {
    ::close(fd);
    return badFile;
  }
  if (st.st_size != static_cast<off_t>(kSeedSize)) {
    ::close(fd);
    return Errorf("{} has the wrong size", path);
  }
  SecretBytes seed(kSeedSize + 1);
  Result<std::size_t> got = ReadInto(fd, seed.span(), path);
  ::close(fd);
  if (!got.ok()) return got.error();
  if (*got != kSeedSize) return Errorf("{} has the wrong size", path);
  return crypto::Ed25519KeyFromSeed(seed.span().first(kSeedSize));
}

void ring(const config& c, KeySource keys, std::string type, std::string requestID,
          std::string batch) {
  if (c.pushURL.empty()) {
    Logf("doorbell for {}: no -push-url, so no device is told", requestID);
    return;
  }
  Bells& b = bells();
  auto done = [&b] {
    {
      std::lock_guard<std::mutex> lock(b.mu);
      --b.running;
    }
    b.cv.notify_all();
  };
  // The task keeps copies of what it needs; the configuration may go away.
  auto task = [url = c.pushURL, host = c.host, keys = std::move(keys), type = std::move(type),
               requestID, batch = std::move(batch), done] {
    Result<SecretBytes> key = keys();
    if (!key.ok()) {
      Logf("doorbell for {}: no signing key: {}", requestID, key.error());
    } else {
      push::Message m;
      m.v = 1;
      m.kind = "doorbell";
      m.host = host;
      m.id = push::RandomID();
      m.ts = Now();
      m.request = requestID;
      m.type = type;
      m.batch = batch;
      push::PostOptions opts;  // 20 seconds
      Error err = push::Post(url, key->span(), m, nullptr, opts);
      key->Clear();
      if (err.Is(push::ErrStoredNotDelivered()))
        Logf("doorbell for {}: kept by the relay, but no device was notified", requestID);
      else if (err)
        Logf("doorbell for {}: {}", requestID, err);
    }
    done();
  };
  {
    std::lock_guard<std::mutex> lock(b.mu);
    ++b.running;
  }
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    Logf("doorbell for {}: {}", requestID, e.what());
    done();
  }
}

void waitDoorbells() {
  Bells& b = bells();
  std::unique_lock<std::mutex> lock(b.mu);
  b.cv.wait(lock, [&] { return b.running == 0; });
}

Doorbell gateBell(const config& c) {
  return [c](const std::string& type, const std::string& requestID, const std::string& batch) {
    std::string path = c.gatePushKey();
    ring(c, [path] { return pushKey(path, false); }, type, requestID, batch);
  };
}

KeySource kivBell(const config& c, std::function<Result<SecretBytes>(const config&)> releaseKey) {
  return [c, releaseKey = std::move(releaseKey)]() -> Result<SecretBytes> {
    if (!releaseKey) return Error::New("no release key loader");
    return releaseKey(c);
  };
}

const Error& ErrNoPushURL() {
  static const Error e = Error::New("no -push-url: grants cannot be announced");
  return e;
}

std::string announceID(std::string_view prefix, std::string_view grantKey) {
  std::string in(prefix);
  in += '\0';
  in += grantKey;
  return push::NewID(Sha256(in));
}

std::string announceSudoID(std::string_view prefix, std::string_view statement) {
  std::string in(prefix);
  in += std::string_view("\0sudo:", 6);
  in += Base64URLEncode(Sha256(statement));
  return push::NewID(Sha256(in));
}

namespace {

// Loads the announce key and posts a "granted" message, ending by deadline
// at the latest.
Error postAnnouncement(const config& c, push::Message& m, net::Deadline deadline) {
  if (c.pushURL.empty()) return ErrNoPushURL();
  Result<SecretBytes> key = pushKey(c.announceKey(), false);
  if (!key.ok()) return Error::Wrap("announce key", key.error());
  push::PostOptions opts;
  opts.deadline = deadline;
  return push::Post(c.pushURL, key->span(), m, nullptr, opts);
}

}  // namespace

Error announce(const config& c, std::string_view prefix, Time until, const AnnouncedGrant& g,
               net::Deadline deadline) {
  if (c.pushURL.empty()) return ErrNoPushURL();
  push::Message m;
  m.v = 1;
  m.kind = "granted";
  m.host = c.host;
  m.id = announceID(prefix, g.key);
  m.ts = Now();
  m.request = g.requestID;
  m.principal = g.principal;
  m.machine = g.machine;
  m.until = until;
  m.root = g.root || !g.command.empty();
  return postAnnouncement(c, m, deadline);
}

Error announceGrant(const config& c, const AnnouncedGrant& g, net::Deadline deadline) {
  return announce(c, "kiv-granted v1", g.expiry, g, deadline);
}

Error announceEnded(const config& c, Time end, const AnnouncedGrant& g, net::Deadline deadline) {
  return announce(c, "kiv-ended v1", end, g, deadline);
}

Error announceExtended(const config& c, const AnnouncedGrant& g, net::Deadline deadline) {
  return announce(c, fmt::format("kiv-extended v1 {}", g.expiry.UnixSec()), g.expiry, g, deadline);
}

Error announceSudo(const config& c, std::string_view prefix, Time until, const AnnouncedSudo& s,
                   net::Deadline deadline) {
  if (c.pushURL.empty()) return ErrNoPushURL();
  push::Message m;
  m.v = 1;
  m.kind = "granted";
  m.host = c.host;
  m.id = announceSudoID(prefix, s.statement);
  m.ts = Now();
  m.request = s.requestID;
  m.principal = s.user;
  m.machine = c.host;
  m.until = until;
  m.root = true;
  return postAnnouncement(c, m, deadline);
}

}  // namespace kiv::core
