// Guards a process takes before it handles key material: switching off
// core dumps and debugger attachment for itself, and the FreeBSD kernel
// values that the agent-confinement check reads.
//
// Which call is made follows the host-OS value:
//   linux    prctl(PR_SET_DUMPABLE, 0)
//   freebsd  procctl(P_PID, own pid, PROC_TRACE_CTL, PROC_TRACE_CTL_DISABLE)
//   darwin   nothing: kiv has no per-process switch there; always succeeds
//
// The FreeBSD calls go through FreeBSDKernel(), one small table of function
// values. On a FreeBSD build they are the kernel's own calls; on other
// builds they stand in with the nearest equivalent of this system where one
// exists (prctl for trace control, the boot time from /proc/stat) and fail
// where none does (no MAC framework values). Tests replace them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kiv::platform {

// The FreeBSD kernel interfaces the guards use.
struct KernelCalls {
  // Switches off tracing of process pid: procctl(2) with PROC_TRACE_CTL and
  // PROC_TRACE_CTL_DISABLE. Returns 0 or the call's errno.
  std::function<int(pid_t pid)> traceDisable;
  // The "kern.boottime" value: the boot time's whole seconds since 1970.
  std::function<Result<std::int64_t>()> bootTime;
  // An integer kernel value by name ("security.mac.bsdextended.enabled").
  // Errors read "sysctl <name>: <reason>".
  std::function<Result<std::int64_t>(const std::string& name)> sysctlInt;
  // The "kern.proc.args" value of process pid: its argument vector, each
  // argument followed by a zero byte. Errors read "sysctl
  // kern.proc.args.<pid>: <reason>".
  std::function<Result<std::string>(pid_t pid)> procArgs;
};

// The table in force; tests assign its members.
KernelCalls& FreeBSDKernel();

// Puts the build's own calls back into FreeBSDKernel().
void ResetFreeBSDKernel();

// The argument vector of process pid as it shows it (sshd puts its session
// title there), each argument followed by a zero byte, by the host-OS value:
//   linux    /proc/<pid>/cmdline
//   others   FreeBSDKernel().procArgs ("kern.proc.args")
// Errors are the file's or the call's.
Result<std::string> ProcessArgs(pid_t pid);

// Makes this process non-dumpable and untraceable, by the host-OS value
// (see above). Errors name the call and carry its errno:
//   "prctl: <reason>", "procctl: <reason>".
Error NotDumpable();

}  // namespace kiv::platform
