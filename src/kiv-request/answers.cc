#include "kiv-request/answers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

namespace kiv::kivrequest {

namespace {

constexpr std::size_t kFirstLineRead = 800;  // bytes read of a file shown
constexpr std::size_t kShownMax = 200;       // bytes shown at most
// Checks an empty refusal file gets to be filled.
constexpr int kEmptyRefusalChecks = 20;

}  // namespace

Error FileRequest(const std::string& dir, const std::string& id, std::string_view body) {
  AtomicOptions how;
  how.mode = 0644;
  how.temp = TempFile::kFresh;
  how.tempPath = dir + "/" + id + ".tmp";
  WriteStep step = WriteStep::kCreate;
  Error err = AtomicWriteFile(dir + "/" + id + ".req", body, how, &step);
  // A spool lets its writers in without letting them list it (mode 1730),
  // so the directory may not open for flushing: the request is in place
  // all the same, on a memory file system that a flush would not change.
  if (err && (step == WriteStep::kOpenDir || step == WriteStep::kSyncDir)) return Error();
  return err;
}

std::string DisplayLine(std::string_view raw) {
  if (raw.size() > kFirstLineRead) raw = raw.substr(0, kFirstLineRead);
  if (std::size_t lf = raw.find('\n'); lf != std::string_view::npos) raw = raw.substr(0, lf);
  std::string out;
  while (!raw.empty()) {
    const Rune r = DecodeRune(raw);
    const std::string_view piece = raw.substr(0, r.len);
    raw.remove_prefix(r.len);
    // An invalid byte decodes as U+FFFD of length 1; a real U+FFFD has 3.
    const bool invalid = r.r == U'\uFFFD' && r.len == 1;
    const bool control = r.r < 0x20 || (r.r >= 0x7f && r.r <= 0x9f);
    const std::string_view shown = invalid || control || IsFormatRune(r.r) ? "?" : piece;
    if (out.size() + shown.size() > kShownMax) break;
    out += shown;
  }
  return out;
}

std::optional<std::string> FirstLine(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Result<std::string> data = ReadUpTo(fd.get(), kFirstLineRead, path);
  if (!data.ok()) return std::nullopt;
  return DisplayLine(*data);
}

std::string ShownFirstLine(const std::string& path) {
  return FirstLine(path).value_or("(unreadable)");
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

AnswerWatch::AnswerWatch(std::string dir, std::string id)
    : answer_(dir + "/" + id), refusal_(dir + "/" + id + ".err") {}

AnswerWatch::Seen AnswerWatch::Check(bool ticked) {
  // A check after a change counts as the coming tick for when the empty
  // file appeared, and never ends the wait for it.
  const int now = ticked ? checks_++ : checks_;
  struct stat st;
  if (::lstat(refusal_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0) {
      if (emptySince_ < 0) emptySince_ = now;
    }
    if (st.st_size != 0 || (ticked && now - emptySince_ >= kEmptyRefusalChecks))
      return Seen{Seen::kRefusal, "", ShownFirstLine(refusal_)};
    return Seen{};
  }
  if (IsRegular(answer_)) return Seen{Seen::kAnswer, answer_, ""};
  return Seen{};
}

std::optional<std::string> ReadState(const std::string& path) {
  std::optional<std::string> line = FirstLine(path);
  if (!line) return std::nullopt;
  std::string_view state = TrimSpace(*line);
  if (state.empty()) return std::nullopt;
  return std::string(state);
}

}  // namespace kiv::kivrequest
