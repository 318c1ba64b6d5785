// The owner's sudo log server: the sessions of every host's sudo windows
// recorded by sudo_logsrvd, which listens on loopback only, behind the TLS
// pipe (net/pipe.h), which ends TLS on the site's log-server port with the
// console's certificate. Hosts reach it either with sudo's own TLS or
// through their sudo relay; in both cases nothing of a session crosses the
// network in the clear, whether or not sudo_logsrvd was built with TLS.
//
// sessions lists what was recorded (sudoreplay -l) and replays one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kiv-owner/env.h"
#include "net/pipe.h"

namespace kiv::owner {

inline constexpr char kSudoLogsrvd[] = "/usr/sbin/sudo_logsrvd";
inline constexpr char kSudoreplay[] = "/usr/bin/sudoreplay";

struct LogsOptions {
  std::string listen = ":30344";         // the site's log-server port, TLS
  std::string certPEM;                   // the certificate chain hosts check
  SecretBytes keyPEM;
  std::string backend = "127.0.0.1:30343";  // sudo_logsrvd, plain, on loopback
  bool startLogsrvd = true;              // run sudo_logsrvd here (else one runs already)
  std::string ioDir;                     // where sudo_logsrvd records
  std::string confPath;                  // the configuration written for it
};

// The configuration of the sudo_logsrvd that the console runs: it listens
// on backend only and records into ioDir, one directory per host and in
// it one per session ("<user>-<number>"), with its event log beside them.
std::string logsrvdConfig(const LogsOptions& o);

// The pipe's events as the console shows them (no content).
std::string logsEventLine(const net::PipeEvent& e);

// Runs the log server (sudo_logsrvd when asked, then the TLS pipe in front
// of it) until SIGTERM or SIGINT. Logs "logs: listening on <address> for
// <backend>" once it listens. Errors: "logs: the backend must be a loopback
// address: <backend>", "logs: sudo_logsrvd did not start listening on
// <backend>", the pipe's.
Error RunLogs(const Env& env, LogsOptions o);

// Whether id names a recorded session as sudoreplay takes it: a sequence
// number or a path below the log directory ("000001", "alpha/robot-000001"),
// never an option or a way out. Error: "%q is not a session id".
Error checkSessionID(const std::string& id);

// sudoreplay's list of the sessions in ioDir (no id), or the replay of one
// to standard output, without waiting between its events.
Error Sessions(const Env& env, const std::string& ioDir, const std::vector<std::string>& ids);

}  // namespace kiv::owner
