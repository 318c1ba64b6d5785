#include "kiv/reqportd/reqportd.h"

#include "kiv/core/shutdown.h"
#include "net/server.h"
#include "reqport/forwarder.h"

namespace kiv::reqportd {

Error Run(core::config& c) {
  core::Shutdown stop;
  auto signals = core::StopOnSignals::Install(stop);
  if (!signals) return signals.error();

  reqport::ServiceConfig sc;
  sc.Self = c.host;
  sc.Listen = c.reqListen;
  sc.Spool = c.sshSpool();
  sc.StateDir = c.sshStateDir();
  sc.KivUser = c.kivUser;
  sc.Started = [&stop](net::Server& server) { stop.OnStop([&server] { server.Shutdown(); }); };
  Error err = reqport::Serve(sc);
  // A stop that was asked for ends the service without an error.
  if (stop.Stopping() && Is(err, net::ErrServerClosed())) return {};
  return err;
}

}  // namespace kiv::reqportd
