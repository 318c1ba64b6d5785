#include "platform/process_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__FreeBSD__)
#include <sys/procctl.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

#include "base/fd.h"
#include "platform/host_os.h"

namespace kiv::platform {

namespace {

// Argument vectors are read up to this size.
constexpr std::size_t kMaxArgs = 256 * 1024;

[[maybe_unused]] Result<std::string> ReadCmdline(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  // ReadUpTo is given kMaxArgs as its limit, so a longer argument vector comes back cut at that
  // size.
  return ReadUpTo(fd.get(), kMaxArgs, path);
}

#if defined(__FreeBSD__)

int TraceDisable(pid_t pid) {
  int arg = PROC_TRACE_CTL_DISABLE;
  if (::procctl(P_PID, pid, PROC_TRACE_CTL, &arg) != 0) return errno;
  return 0;
}

Result<std::int64_t> BootTime() {
  struct timeval tv {};
  // len is in-out: sysctl writes how many bytes it filled. Only the seconds field is used.
  std::size_t len = sizeof tv;
  if (::sysctlbyname("kern.boottime", &tv, &len, nullptr, 0) != 0)
    return Error::Sys("sysctl", "kern.boottime", errno);
  return static_cast<std::int64_t>(tv.tv_sec);
}

Result<std::string> ProcArgs(pid_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ARGS, static_cast<int>(pid)};
  // The buffer is sized to kMaxArgs up front and then trimmed to the length the kernel reports.
  std::string buf(kMaxArgs, '\0');
  std::size_t len = buf.size();
  if (::sysctl(mib, 4, buf.data(), &len, nullptr, 0) != 0)
    return Error::Sys("sysctl", "kern.proc.args." + std::to_string(pid), errno);
  buf.resize(len);
  return buf;
}

Result<std::int64_t> SysctlInt(const std::string& name) {
  int v = 0;
  std::size_t len = sizeof v;
  if (::sysctlbyname(name.c_str(), &v, &len, nullptr, 0) != 0)
    return Error::Sys("sysctl", name, errno);
  return static_cast<std::int64_t>(v);
}

#else

// Stand-ins on systems that are not FreeBSD.

int TraceDisable(pid_t pid) {
#if defined(__linux__)
  // Only the calling process can be switched here, as procctl is used.
  if (pid != ::getpid()) return ESRCH;
  // PR_SET_DUMPABLE 0 also blocks ptrace attachment by unprivileged processes, which is the
  // nearest Linux match to PROC_TRACE_CTL_DISABLE.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  return 0;
#else
  (void)pid;
  return ENOSYS;
#endif
}

// The boot time as the kernel reports it in /proc/stat ("btime <seconds>").
Result<std::int64_t> BootTime() {
  Fd fd(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
  // Every failure here uses the FreeBSD call's wording, "sysctl kern.boottime", so callers see one
  // message form on every build.
  if (!fd.valid()) return Error::Sys("sysctl", "kern.boottime", errno);
  Result<std::string> data = ReadUpTo(fd.get(), 1u << 20, "/proc/stat");
  if (!data.ok()) return Error::Sys("sysctl", "kern.boottime", data.error().errnum());
  std::string_view s = *data;
  // The leading newline anchors the match to the start of a line.
  std::size_t at = s.find("\nbtime ");
  if (at == std::string_view::npos) return Error::Sys("sysctl", "kern.boottime", ENOENT);
  // 7 is the length of "\nbtime ". from_chars then stops at the first non-digit, so "btime
  // 12345\n" gives 12345.
  s.remove_prefix(at + 7);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return Error::Sys("sysctl", "kern.boottime", EINVAL);
  return v;
}

// The argument vector from /proc where there is one.
Result<std::string> ProcArgs(pid_t pid) {
  Result<std::string> args = ReadCmdline(pid);
  // The /proc error is rewrapped under the FreeBSD call's name, keeping its errno.
  if (!args.ok()) return Error::Sys("sysctl", "kern.proc.args." + std::to_string(pid), args.error().errnum());
  return args;
}

// No MAC framework values outside FreeBSD: the value does not exist, as
// sysctl reports for a module that is not loaded.
Result<std::int64_t> SysctlInt(const std::string& name) {
  return Error::Sys("sysctl", name, ENOENT);
}

#endif

// The order follows the members of KernelCalls: traceDisable, bootTime, sysctlInt, procArgs.
KernelCalls BuildCalls() { return KernelCalls{TraceDisable, BootTime, SysctlInt, ProcArgs}; }

}  // namespace

KernelCalls& FreeBSDKernel() {
  // The table is built on the first call. Member assignments made by tests persist until
  // ResetFreeBSDKernel rebuilds it.
  static KernelCalls calls = BuildCalls();
  return calls;
}

void ResetFreeBSDKernel() { FreeBSDKernel() = BuildCalls(); }

Result<std::string> ProcessArgs(pid_t pid) {
  // The Linux value bypasses the table, so a replaced procArgs takes effect only under another
  // host value.
  if (HostOS() == OS::kLinux) return ReadCmdline(pid);
  const KernelCalls& k = FreeBSDKernel();
  // A member that was left empty is reported as ENOSYS instead of being invoked.
  if (!k.procArgs) return Error::Sys("sysctl", "kern.proc.args." + std::to_string(pid), ENOSYS);
  return k.procArgs(pid);
}

Error NotDumpable() {
  switch (HostOS()) {
    case OS::kFreeBSD: {
      const KernelCalls& k = FreeBSDKernel();
      // This always passes the process's own pid, so only this process is switched.
      int err = k.traceDisable ? k.traceDisable(::getpid()) : ENOSYS;
      if (err != 0) return Error::Sys("procctl", "", err);
      return Error();
    }
    case OS::kLinux:
#if defined(__linux__)
      if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::Sys("prctl", "", errno);
      return Error();
#else
      return Error::Sys("prctl", "", ENOSYS);
#endif
    case OS::kDarwin:
      // Darwin has nothing to switch: this returns success without consulting the table.
      return Error();
  }
  return Error();
}

}  // namespace kiv::platform
