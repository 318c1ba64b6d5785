// The version string both programs print.
#pragma once

#include <string>

namespace kiv::version {

// What a build recorded about itself.
struct BuildInfo {
  bool present = false;      // any build information at all
  std::string version;       // "1.3.0"
  std::string commit;        // stamped commit id; empty when not stamped
  std::string dirty;         // stamped dirty flag: "true" or "false"
  std::string buildTime;     // stamped build time
  std::string vcsRevision;   // recorded version-control revision
  std::string vcsModified;   // "true" when the work tree had changes
  std::string vcsTime;       // recorded commit time
  std::string toolchain;     // the compiler's version text
};

// The version string for the given build information:
//   no information at all:  "1.3.0"
//   a stamped commit:       "1.3.0 (031d98efcc4a, 2026-11-06T15:30:27Z)"
//                           ("+dirty" after the commit when dirty is "true")
//   else a recorded revision: the same shape with its first 12 characters
//   else:                   "1.3.0 (<toolchain>)"
std::string Format(const BuildInfo& info);

// This program's build information and its version string.
const BuildInfo& Build();
std::string String();

}  // namespace kiv::version
