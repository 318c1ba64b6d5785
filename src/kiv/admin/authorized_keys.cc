/*
 * Implements sshd's authorized-keys command. The process is first made non-dumpable and agent
 * confinement is checked; then the pins, approvers and grants files must pass the ownership check,
 * and grant::Run prints the matching key line. Each failure goes to err and the status is still 0,
 * so sshd gets no key. agentsConfinedAt ties the confinement record to the current boot by
 * comparing its content with the kernel's boot time.
 */
#include "kiv/admin/authorized_keys.h"

#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "grant/pins.h"
#include "kiv/core/config.h"
#include "platform/host_os.h"
#include "platform/process_guard.h"

namespace kiv::admin {

namespace {

// Returns 0 so callers can return it directly; the flush sends the message out at once.
int Fail(std::ostream& err, std::string_view what) {
  err << "kiv authorized-keys: " << what << "\n";
  err.flush();
  return 0;
}

}  // namespace

Error agentsConfined() { return agentsConfinedAt(kConfinedRecord); }

Error agentsConfinedAt(const std::string& record) {
  // Only FreeBSD needs confinement; on any other host OS this returns success without reading the
  // record.
  if (platform::HostOS() != platform::OS::kFreeBSD) return Error();
  if (Error err = CheckOwnedBy(record, 0)) return Error::Wrap("agent confinement", err);
  // The record is read only after its ownership check, and at most 4096 bytes of it.
  Result<std::string> content = readRegular(record, 4096);
  if (!content.ok()) return content.error();
  const platform::KernelCalls& k = platform::FreeBSDKernel();
  Result<std::int64_t> boot = k.bootTime();
  if (!boot.ok()) return boot.error();
  // TrimSpace allows a trailing newline, so "N\n" matches boot time N. After a reboot the boot
  // time changes, and the old record no longer matches.
  if (TrimSpace(*content) != std::to_string(*boot))
    return Error::New("agent confinement was loaded in an earlier boot");
  Result<std::int64_t> enabled = k.sysctlInt("security.mac.bsdextended.enabled");
  // A failed sysctl read is reported the same way as a value other than 1.
  if (!enabled.ok() || *enabled != 1) return Error::New("mac_bsdextended is not enabled");
  return Error();
}

int authorizedKeys(std::ostream& out, std::ostream& err, const std::vector<std::string>& args,
                   const std::string& etc, const std::string& grantsPath, uid_t ownerUID,
                   Time now) {
  core::config c;
  c.etc = etc;
  // Pins, then approvers, then grants; the first file that fails stops the command.
  for (const std::string& path : {c.pins(), c.approvers(), grantsPath})
    if (Error e = CheckOwnedBy(path, ownerUID)) return Fail(err, e.message());
  // Only two-argument calls are checked here; any other count is left for grant::Run to reject.
  if (args.size() == 2 && !ValidAgentAccount(args[0]))
    return Fail(err, "not an agent account");
  return grant::Run(out, err, args, c.pins(), grantsPath, c.approvers(), now);
}

int authorizedKeysCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A process that can be dumped or traced must not print keys: no
  // output at all.
  if (platform::NotDumpable()) return 0;
  if (Error e = agentsConfined()) return Fail(err, e.message());
  return authorizedKeys(out, err, args, std::string(core::kFixedEtc),
                        std::string(core::kFixedAnnounced), 0, Now());
}

}  // namespace kiv::admin
