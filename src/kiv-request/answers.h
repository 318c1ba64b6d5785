// The files between kiv-request and the host's services: filing a request
// into a spool, and reading the answers that kiv serve and kiv gate write.
// Answers are looked at without following symbolic links, and what the
// client shows of them passes a display filter first, so a file in the
// answer directory can neither point the client elsewhere nor write
// control sequences to the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::kivrequest {

// Files body as <dir>/<id>.req: written under <dir>/<id>.tmp (created
// exclusively, mode 0644, flushed), then renamed, so the request is either
// complete under its ".req" name or absent. On a failure the ".tmp" file
// is removed and the error returned.
Error FileRequest(const std::string& dir, const std::string& id, std::string_view body);

// The display filter of a file's first line: at most the first 800 bytes,
// cut at the first line feed; every invalid UTF-8 byte, control character
// and format character (category Cf) becomes "?"; the text ends before it
// would pass 200 bytes.
std::string DisplayLine(std::string_view raw);

// The first line of a regular file through the display filter, opened
// without following a link and without blocking; nullopt when it cannot be
// opened or is not a regular file.
std::optional<std::string> FirstLine(const std::string& path);

// As FirstLine, "(unreadable)" when it cannot be read.
std::string ShownFirstLine(const std::string& path);

// Whether path itself (not followed) is a regular file.
bool IsRegular(const std::string& path);

// Watches one request's answer in an output directory of kiv serve: the
// file <id> (the answer) or <id>.err (a refusal, its first line the
// reason). Check is called once a second, and also when one of them
// changed.
class AnswerWatch {
 public:
  AnswerWatch(std::string dir, std::string id);

  struct Seen {
    enum Kind { kNothing, kAnswer, kRefusal } kind = kNothing;
    std::string path;  // kAnswer: the answer's path
    std::string line;  // kRefusal: the first line of the ".err" file
  };

  // An empty ".err" file is the refusal being written: it is waited on
  // for 20 checks after it appeared before its (empty) first line counts.
  // Only the checks of the once-a-second pace count (ticked); one made at
  // once after a change does not shorten the wait.
  Seen Check(bool ticked = true);

  // The answer's and the refusal's paths, for a wait that watches them.
  std::vector<std::string> Files() const { return {answer_, refusal_}; }

 private:
  std::string answer_, refusal_;
  int checks_ = 0;
  int emptySince_ = -1;  // the check that first saw the ".err" file empty
};

// The state a kiv gate published in a state file, trimmed; nullopt while
// there is none (no file, a link, not a regular file, empty).
std::optional<std::string> ReadState(const std::string& path);

}  // namespace kiv::kivrequest
