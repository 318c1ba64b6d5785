/*
 * Builds the program's version text from build-time macros held in one static BuildInfo. Format
 * prefers an explicit commit, then a VCS revision, then the toolchain name.
 */
#include "version/version.h"

namespace kiv::version {

namespace {

// Gives "<version> (<commit>[+dirty], <time>)", for example "1.2 (abc+dirty, t)".
std::string Shape(const std::string& version, const std::string& commit, bool dirty,
                  const std::string& time) {
  std::string s = version + " (" + commit;
  if (dirty) s += "+dirty";
  s += ", " + time + ")";
  return s;
}

}  // namespace

std::string Format(const BuildInfo& info) {
  if (!info.present) return info.version;
  if (!info.commit.empty()) return Shape(info.version, info.commit, info.dirty == "true", info.buildTime);
  // Keeps only the first 12 characters of the revision. substr takes shorter revisions whole.
  if (!info.vcsRevision.empty())
    return Shape(info.version, info.vcsRevision.substr(0, 12), info.vcsModified == "true", info.vcsTime);
  return info.version + " (" + info.toolchain + ")";
}

const BuildInfo& Build() {
  // Initialised once, on the first call. present is set true here, so Format's early return
  // applies only to BuildInfo values made elsewhere.
  static const BuildInfo info = [] {
    BuildInfo b;
    b.present = true;
    b.version = KIV_VERSION;
    b.commit = KIV_COMMIT;
    b.dirty = KIV_DIRTY;
    b.buildTime = KIV_BUILD_TIME;
    b.vcsRevision = KIV_VCS_REVISION;
    b.vcsModified = KIV_VCS_MODIFIED;
    b.vcsTime = KIV_VCS_TIME;
    b.toolchain = "g++ " __VERSION__;
    return b;
  }();
  return info;
}

std::string String() { return Format(Build()); }

}  // namespace kiv::version
