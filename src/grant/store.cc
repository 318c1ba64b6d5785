// Reading and writing the grant files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "grant/grant.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"

namespace kiv::grant {

namespace {

// The store lock and the sudo lock.
std::mutex& StoreLock() {
  // A function-local static is built on first use. This lock serialises only threads of this
  // process, and AddGrant, AddEnded and AddExtended all share it even though they write different
  // files.
  static std::mutex mu;
  return mu;
}
// Serialises AddSudoGrant and RemoveSudoGrant with each other, separately from the store lock.
std::mutex& SudoLock() {
  static std::mutex mu;
  return mu;
}

// A store file's bytes; nullopt when it does not exist. The file is opened
// without following a symbolic link and without blocking (a FIFO does not
// hold the reader), must be regular and is read one byte past the limit.
Result<std::optional<std::string>> ReadStore(const std::string& path) {
  // O_NOFOLLOW turns a symbolic link into an open failure (ELOOP). O_NONBLOCK lets a FIFO open
  // without waiting for a writer, so fstat can then refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Only ENOENT is "no file". Every other open failure, such as ELOOP, is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    // Errors from this reader are prefixed "grants" whichever file is read, so a sudo or stopped
    // file reports "grants: ..." too.
    return Error::Wrap("grants", Error::Sys("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::Wrap("grants", Error::Sys("stat", path, errno));
  // Directories, FIFOs and devices are refused before any read.
  if (!S_ISREG(st.st_mode)) return Error::New("grants: not a regular file");
  // Reading one byte beyond the limit tells "exactly at the limit" from "over it". With a 1 MiB
  // limit, a 1 MiB file yields 1048576 bytes and is kept, while a larger file yields 1048577 and
  // is refused.
  Result<std::string> data = ReadUpTo(fd.get(), kMaxFileSize + 1, path);
  if (!data.ok()) return Error::Wrap("grants: read", data.error());
  if (data->size() > kMaxFileSize) return Error::New("grants: file too large");
  return std::optional<std::string>(std::move(*data));
}

// The file records, one per list name.
struct GrantsFile {
  // The version field comes first, so the compact encoding starts with "v" before the list, e.g.
  // {"v":1,"grants":[]}.
  std::int64_t v = 1;
  std::vector<Grant> grants;
  // Field binds each JSON name to a member. The third argument of the "v" field makes any other
  // version, or a missing one, fail as unsupported.
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("v", &GrantsFile::v, kVersion), Field("grants", &GrantsFile::grants)};
  }
};
struct SudoGrantsFile {
  std::int64_t v = 1;
  std::vector<SudoGrant> grants;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("v", &SudoGrantsFile::v, kVersion),
                      Field("grants", &SudoGrantsFile::grants)};
  }
};
struct EndedFile {
  std::int64_t v = 1;
  std::vector<approval::EndProof> ends;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("v", &EndedFile::v, kVersion), Field("ends", &EndedFile::ends)};
  }
};
struct ExtendedFile {
  std::int64_t v = 1;
  std::vector<approval::ExtendProof> extends;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("v", &ExtendedFile::v, kVersion),
                      Field("extends", &ExtendedFile::extends)};
  }
};
struct StoppedFile {
  std::int64_t v = 1;
  std::vector<Stopped> stopped;
  static constexpr auto JsonFields() {
    using namespace kiv::json;
    return std::tuple{Field("v", &StoppedFile::v, kVersion),
                      Field("stopped", &StoppedFile::stopped)};
  }
};

// The messages of one file's decoder.
struct Messages {
  // When this text ends in ": ", the decoder's own error is appended, as in "grants: parse: json:
  // unexpected end of JSON input". Otherwise the text replaces that error.
  const char* parse;     // wraps the decoder's error when it ends in ": "
  const char* trailing;
  const char* version;
};

template <class F>
Result<F> DecodeFile(std::string_view data, const Messages& m) {
  F f;
  // An Error converts to false when there is no error, so f is returned whole.
  Error err = json::Decode(data, &f);
  if (!err) return f;
  // Trailing data is checked before the version, and both before the generic parse message.
  if (err.Is(json::ErrTrailingData())) return Error::New(m.trailing);
  if (err.Is(json::ErrUnsupportedVersion())) return Error::New(m.version);
  std::string_view parse = m.parse;
  // The wrap prefix drops the trailing ": ", since Error::Wrap adds its own separator.
  if (parse.ends_with(": ")) return Error::Wrap(parse.substr(0, parse.size() - 2), err);
  return Error::New(std::string(parse));
}

constexpr Messages kGrantsMessages{"grants: parse: ", "grants: trailing data",
                                   "grants: unsupported version"};
constexpr Messages kSudoMessages{"sudo grants: parse: ", "sudo grants: trailing data",
                                 "sudo grants: unsupported version"};
// The ended file reports a version error but folds trailing data and parse errors into
// "malformed".
constexpr Messages kEndedMessages{"ended: malformed", "ended: malformed",
                                  "ended: unsupported version"};
// The extended and stopped files use a single message for every decoding failure, version
// included.
constexpr Messages kExtendedMessages{"extended: malformed", "extended: malformed",
                                     "extended: malformed"};
constexpr Messages kStoppedMessages{"stopped grants: malformed", "stopped grants: malformed",
                                    "stopped grants: malformed"};

// Loads path with parse; a missing file is an empty list.
template <class T>
Result<std::vector<T>> LoadWith(const std::string& path,
                                Result<std::vector<T>> (*parse)(std::string_view)) {
  // The path is read with ReadStore's checks, and its errors pass through unchanged.
  Result<std::optional<std::string>> data = ReadStore(path);
  if (!data.ok()) return data.error();
  // A missing file loads as an empty list, so a first add starts from nothing.
  if (!data->has_value()) return std::vector<T>();
  return parse(**data);
}

// Keeps, in order, the proofs whose statement still parses and that are
// not older than the retention, then the newest kMaxProofs of them.
template <class P, class S>
std::vector<P> Prune(std::vector<P> proofs, Time now, Result<S> (*parse)(std::string_view)) {
  std::vector<P> kept;
  // kProofRetention before now is the oldest issue time kept. The tests put that retention at
  // 8h6m, so at 15:00 a proof issued 06:54 stays and one issued 06:53:59 goes.
  Time oldest = now.Add(-approval::kProofRetention);
  for (P& p : proofs) {
    Result<S> s = parse(AsText(p.statement));
    // A statement that no longer parses is dropped, as is one issued before the cut-off.
    // Future-dated ones stay, since only Before is tested.
    if (!s.ok() || s->issuedAt.Before(oldest)) continue;
    kept.push_back(std::move(p));
  }
  // Order is append order, so the newest proofs are at the end. With 201 kept and kMaxProofs of
  // 200, the first one is erased.
  if (kept.size() > kMaxProofs) kept.erase(kept.begin(), kept.end() - kMaxProofs);
  return kept;
}

bool SameBytes(const Bytes& a, std::span<const std::uint8_t> b) {
  // Compares the length first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Each Parse function decodes its file record and returns only the list, discarding the version.
Result<std::vector<Grant>> ParseGrants(std::string_view data) {
  Result<GrantsFile> f = DecodeFile<GrantsFile>(data, kGrantsMessages);
  if (!f.ok()) return f.error();
  return std::move(f->grants);
}

Result<std::vector<SudoGrant>> ParseSudoGrants(std::string_view data) {
  Result<SudoGrantsFile> f = DecodeFile<SudoGrantsFile>(data, kSudoMessages);
  if (!f.ok()) return f.error();
  return std::move(f->grants);
}

Result<std::vector<approval::EndProof>> ParseEnded(std::string_view data) {
  Result<EndedFile> f = DecodeFile<EndedFile>(data, kEndedMessages);
  if (!f.ok()) return f.error();
  return std::move(f->ends);
}

Result<std::vector<approval::ExtendProof>> ParseExtended(std::string_view data) {
  Result<ExtendedFile> f = DecodeFile<ExtendedFile>(data, kExtendedMessages);
  if (!f.ok()) return f.error();
  return std::move(f->extends);
}

Result<std::vector<Stopped>> ParseStopped(std::string_view data) {
  Result<StoppedFile> f = DecodeFile<StoppedFile>(data, kStoppedMessages);
  if (!f.ok()) return f.error();
  return std::move(f->stopped);
}

// Each Load function pairs LoadWith with its parser, so missing files, file checks and the size
// limit behave the same for all five files.
Result<std::vector<Grant>> LoadGrants(const std::string& path) {
  return LoadWith<Grant>(path, ParseGrants);
}
Result<std::vector<SudoGrant>> LoadSudoGrants(const std::string& path) {
  return LoadWith<SudoGrant>(path, ParseSudoGrants);
}
Result<std::vector<approval::EndProof>> LoadEnded(const std::string& path) {
  return LoadWith<approval::EndProof>(path, ParseEnded);
}
Result<std::vector<approval::ExtendProof>> LoadExtended(const std::string& path) {
  return LoadWith<approval::ExtendProof>(path, ParseExtended);
}
Result<std::vector<Stopped>> LoadStopped(const std::string& path) {
  return LoadWith<Stopped>(path, ParseStopped);
}

// Wraps AtomicWriteFile, naming the step that failed in the message.
Error writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicOptions how;
  how.mode = mode;
  how.temp = TempFile::kFresh;
  // The temporary file sits beside the target, so the final rename stays within one directory.
  how.tempPath = path + ".tmp";
  WriteStep step;
  // step is filled in by AtomicWriteFile and is read only when err is set.
  Error err = AtomicWriteFile(path, data, how, &step);
  if (!err) return err;
  switch (step) {
    case WriteStep::kMode:
      return Error::Wrap("grants: chmod", err);
    case WriteStep::kWrite:
      return Error::Wrap("grants: write", err);
    case WriteStep::kSync:
      return Error::Wrap("grants: sync", err);
    case WriteStep::kClose:
      return Error::Wrap("grants: close", err);
    case WriteStep::kPublish:
      return Error::Wrap("grants: rename", err);
    case WriteStep::kSyncDir:
      return Error::Wrap("grants: sync dir", err);
    // Failures before the temporary file exists get only the "grants" prefix, as in "grants: open
    // <path>.tmp: ...".
    default:  // making the temporary file, opening the directory
      return Error::Wrap("grants", err);
  }
}

Error SaveGrants(const std::string& path, const std::vector<Grant>& grants, mode_t mode) {
  GrantsFile f;
  // The list is copied into the file record, which then encodes with "v" first.
  f.grants = grants;
  return writeAtomic(path, json::EncodeCompact(f), mode);
}

Error SaveSudoGrants(const std::string& path, const std::vector<SudoGrant>& grants, mode_t mode) {
  SudoGrantsFile f;
  f.grants = grants;
  return writeAtomic(path, json::EncodeCompact(f), mode);
}

Error SaveStopped(const std::string& path, const std::vector<Stopped>& stopped) {
  StoppedFile f;
  f.stopped = stopped;
  // The stopped file is always written 0600; the two grant savers take the mode from the caller.
  return writeAtomic(path, json::EncodeCompact(f), 0600);
}

Error AddGrant(const std::string& path, Time now, const Grant& g) {
  // The lock is held across load, filter and save, so two concurrent adds cannot both read the old
  // list and drop each other's entry.
  std::lock_guard<std::mutex> lock(StoreLock());
  if (!ValidAgentAccount(g.principal)) return Error::New("grants: bad principal");
  // Only grants approved in the app are stored. A statement and a batch are required, and any
  // browser proof is refused.
  if (!g.statement || !g.batch || !g.proof.empty())
    return Error::New("grants: grant carries no approval in the app");
  // The expiry must be strictly later than now, so an expiry equal to now is refused.
  if (!g.expiry.After(now)) return Error::New("grants: expiry not in the future");
  Result<std::vector<Grant>> all = LoadGrants(path);
  // A file that fails to load stops the add, leaving the file untouched.
  if (!all.ok()) return all.error();
  std::vector<Grant> live;
  for (Grant& old : *all) {
    // Expired entries are dropped while copying, which frees their request IDs for reuse.
    if (!old.expiry.After(now)) continue;
    // Only live entries with a statement are compared, so the same ID is refused only while its
    // grant is live.
    if (old.statement && old.statement->requestID == g.statement->requestID)
      return Error::New("grants: a live grant has this request ID");
    live.push_back(std::move(old));
  }
  live.push_back(g);
  return SaveGrants(path, live, 0600);
}

Error AddEnded(const std::string& path, std::span<const std::uint8_t> statement,
               std::span<const std::uint8_t> sig, Time now) {
  std::lock_guard<std::mutex> lock(StoreLock());
  Result<std::vector<approval::EndProof>> all = LoadEnded(path);
  if (!all.ok()) return all.error();
  for (const approval::EndProof& p : *all)
    if (SameBytes(p.statement, statement)) return Error();
  all->push_back(approval::EndProof{Bytes(statement.begin(), statement.end()),
                                    Bytes(sig.begin(), sig.end())});
  EndedFile f;
  // The pruned list includes the new proof, so a proof that is already too old is added and then
  // dropped again straight away.
  f.ends = Prune(std::move(*all), now, approval::ParseEnd);
  return writeAtomic(path, json::EncodeCompact(f), 0600);
}

Error AddExtended(const std::string& path, std::span<const std::uint8_t> statement,
                  std::span<const std::uint8_t> sig, Time now) {
  std::lock_guard<std::mutex> lock(StoreLock());
  Result<std::vector<approval::ExtendProof>> all = LoadExtended(path);
  if (!all.ok()) return all.error();
  for (const approval::ExtendProof& p : *all)
    if (SameBytes(p.statement, statement)) return Error();
  all->push_back(approval::ExtendProof{Bytes(statement.begin(), statement.end()),
                                       Bytes(sig.begin(), sig.end())});
  ExtendedFile f;
  f.extends = Prune(std::move(*all), now, approval::ParseExtend);
  return writeAtomic(path, json::EncodeCompact(f), 0600);
}

Error AddSudoGrant(const std::string& path, Time now, const TakenFunc& taken, const SudoGrant& g) {
  std::lock_guard<std::mutex> lock(SudoLock());
  // Refuses a user that ValidLocalUser rejects, uid 0 and an empty request.
  if (!ValidLocalUser(g.user) || g.uid == 0 || g.request.empty())
    return Error::New("sudo grants: bad user or no request");
  if (!g.expiry.After(now)) return Error::New("sudo grants: expiry not in the future");
  // The caller's taken check runs before the file is read, so an ID it reports as in use is
  // refused even when the file does not exist.
  if (taken && taken(g.requestID)) return Error::New("sudo grants: a live grant has this request ID");
  Result<std::vector<SudoGrant>> all = LoadSudoGrants(path);
  if (!all.ok()) return all.error();
  std::vector<SudoGrant> live;
  for (SudoGrant& old : *all) {
    if (!old.expiry.After(now)) continue;
    // The file is checked too, so a second add with the same ID is refused even when taken says it
    // is free.
    if (old.requestID == g.requestID)
      return Error::New("sudo grants: a live grant has this request ID");
    live.push_back(std::move(old));
  }
  live.push_back(g);
  return SaveSudoGrants(path, live, 0600);
}

Error RemoveSudoGrant(const std::string& path, std::string_view requestID) {
  std::lock_guard<std::mutex> lock(SudoLock());
  Result<std::vector<SudoGrant>> all = LoadSudoGrants(path);
  if (!all.ok()) return all.error();
  // Every entry with this ID is removed, and expired entries are left in place.
  std::erase_if(*all, [&](const SudoGrant& g) { return g.requestID == requestID; });
  // The file is written even when nothing matched, so removing from a missing file creates an
  // empty list at 0600.
  return SaveSudoGrants(path, *all, 0600);
}

}  // namespace kiv::grant
