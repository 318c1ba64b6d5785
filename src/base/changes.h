// Waiting for a change to files instead of only for the time to pass: where
// the system reports changes to a directory (inotify on Linux), a watched
// name made, renamed into or out of its directory, written and closed,
// changed in its attributes or removed ends the wait early; so does any
// such change to an entry of a watched directory. Elsewhere, or where a
// directory cannot be watched (missing, unreadable), nothing ends a wait
// early and the caller keeps the pace of its own timeout.
//
// A waiter makes its Changes before it first looks at what it waits for,
// so that a change made between that look and the wait is not lost.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"

namespace kiv {

class Changes {
 public:
  // Watches the directories of files for changes to those names, and dirs
  // for changes to any of their entries.
  explicit Changes(const std::vector<std::string>& files, const std::vector<std::string>& dirs = {});
  ~Changes();
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Whether any directory is watched.
  bool active() const { return fd_ >= 0 && (!names_.empty() || anyIn_); }

  // Waits at most d for a change; true when one came (every event read so
  // far is consumed). Without a watch it sleeps the whole of d.
  bool Wait(Duration d);

 private:
  int fd_ = -1;
  std::vector<std::string> names_;  // the base names watched
  std::vector<int> whole_;          // watch descriptors where any entry counts
  bool anyIn_ = false;
};

}  // namespace kiv
