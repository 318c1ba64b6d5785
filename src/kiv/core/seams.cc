/*
 * Builds the production Seams, where each function value points at the real clock, the relay
 * announcers, the account and sudo helpers, or one of three local helpers that run processes and
 * read file owners. RunTool and SudoVersion each build a Command with directory "/", a fixed PATH,
 * LC_ALL=C and a time limit, then hand it to Run. RunTool refuses any name that accountTool does
 * not map to a path.
 */
#include "kiv/core/seams.h"

#include <sys/stat.h>

#include <chrono>

#include "base/process.h"
#include "kiv/core/end_account.h"
#include "kiv/core/sudo_checks.h"
#include "kiv/core/sudo_slices.h"
#include "platform/host_os.h"

namespace kiv::core {

namespace {

Error RunTool(std::string_view tool, const std::vector<std::string>& args, std::string* output) {
  // An empty path from accountTool means the name is not an account tool, so nothing runs and
  // *output is left untouched.
  std::string_view path = accountTool(tool);
  if (path.empty()) return Errorf("{} is not a tool kiv runs", tool);
  Command cmd;
  cmd.path = std::string(path);
  cmd.args = args;
  cmd.dir = "/";
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.timeout = std::chrono::seconds(30);
  return Run(cmd, output);
}

Result<std::string> SudoVersion() {
  Command cmd;
  cmd.path = platform::Host().sudo;
  cmd.args = {"-V"};
  cmd.dir = "/";
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.timeout = std::chrono::seconds(10);
  cmd.discard_stderr = true;
  std::string out;
  // A failed run is wrapped with the command line, such as "<sudo path> -V", so the error names
  // what ran.
  if (Error e = Run(cmd, &out)) return Error::Wrap(cmd.path + " -V", e);
  return out;
}

std::optional<uid_t> ProbeOwner(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a symlink reports its own owner and not its target's; any lstat
  // failure gives nullopt, not only a missing file.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

Error NotBuilt(std::string_view what) { return Errorf("{}: not built yet", what); }

Seams Seams::Defaults() {
  Seams s;
  s.clock = Now;
  s.announce.grant = announceGrant;
  s.announce.ended = announceEnded;
  s.announce.extended = announceExtended;
  s.announce.sudo = announceSudo;
  s.endAccount = [](std::string_view account) { return core::endAccount(account); };
  s.closeSudoSlice = core::stopSlice;
  s.closeSudoWindows = [](const std::set<std::string>& open) { return SudoSlices{}.close(open); };
  s.runTool = RunTool;
  s.sudoVersion = SudoVersion;
  s.checkProgram = core::checkProgramFile;
  s.validateSudoers = core::validateSudoers;
  s.probeOwner = ProbeOwner;
  s.scanKeyFiles = authorizedKeyFiles;
  return s;
}

}  // namespace kiv::core
