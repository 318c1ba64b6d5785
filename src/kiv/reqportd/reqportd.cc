#include "kiv/reqportd/reqportd.h"

#include <memory>
#include <mutex>

#include "kiv/core/loaders.h"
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
  // Only the pinned machines may post, from their pinned addresses.
  sc.Pins = [&c] { return core::loadPins(c); };
  // A signal may come after the server is gone (it failed on its own): the
  // stop then finds no server to shut down.
  struct Serving {
    std::mutex mu;
    net::Server* server = nullptr;
  };
  auto serving = std::make_shared<Serving>();
  sc.Started = [&stop, serving](net::Server& server) {
    {
      std::lock_guard lock(serving->mu);
      serving->server = &server;
    }
    stop.OnStop([serving] {
      std::lock_guard lock(serving->mu);
      if (serving->server != nullptr) serving->server->Shutdown();
    });
  };
  sc.Finished = [serving] {
    std::lock_guard lock(serving->mu);
    serving->server = nullptr;
  };
  Error err = reqport::Serve(sc);
  // A stop that was asked for ends the service without an error.
  if (stop.Stopping() && Is(err, net::ErrServerClosed())) return {};
  return err;
}

}  // namespace kiv::reqportd
