/*
 * Implements kiv sweep. It removes expired output files under the run directory, then sudo secrets
 * whose sudo window is over, and logs each sweep only when it did something. Only the output
 * sweep's error is returned.
 */
#include "base/log.h"
#include "kiv/admin/secrets_cmd.h"
#include "kiv/core/outputs.h"
#include "render/render.h"

namespace kiv::admin {

Error sweepCmd(const core::config& c, Time now) {
  render::Swept out = render::Sweep(c.run, Duration(0), now);
  if (out.count > 0) Logf("sweep: removed {} expired output files", out.count);
  render::Swept sudo = render::SweepSudoSecrets(c.run, now, core::sudoWindowOver(c, now));
  // A sudo-secret error is only logged, in parentheses, and never fails the command.
  if (sudo.count > 0 || sudo.err) Logf("sweep: removed {} expired sudo secrets ({})", sudo.count, sudo.err);
  return out.err;
}

}  // namespace kiv::admin
