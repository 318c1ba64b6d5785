// The request port's client, used by `kiv-request ssh`: it builds a signed
// SSH request, signs it with the machine's key through ssh-keygen, posts it
// to a target's request port and polls it until a final state.
//
// This library holds only the client half (and the wire formats it shares
// with the forwarder and the verifier), so that kiv-request links no HTTP
// server and no YAML.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/ids.h"
#include "net/client.h"
#include "reqbody/validate.h"
#include "reqport/client/context.h"

namespace kiv::reqport {

// The host's ssh-keygen.
inline constexpr char kDefaultSSHKeygen[] = "/usr/bin/ssh-keygen";

// A 429 from the request port ("...; try again in N seconds", N from its
// Retry-After, else the limiter's 10 seconds) and a 403 (the host does not
// take posts from this machine at this address), recognisable through
// Is().
const Error& ErrRateLimited();
const Error& ErrNotTaken();

// What the caller asks one target for.
struct RequestAsk {
  std::string Machine;    // this machine's name as the targets pin it
  std::string Principal;  // the agent account wanted on the target
  kiv::Duration Duration{};
  bool Root = false;
  std::optional<req::Batch> Batch;   // several targets at once
  std::string Reason;
  std::vector<std::string> Command;  // one command line for sudo; only without Root
};

// A request the target took.
struct Submitted {
  std::string ID;    // names the request everywhere; Wait polls it
  std::string Code;  // the confirmation code to show
};

class Client {
 public:
  // How connections are made (kiv-request dials only tailnet addresses);
  // none: the process's default transport. Every exchange is limited to
  // 10 seconds and reads at most 4096 bytes of the answer.
  std::optional<net::Transport> HTTP;
  // The program that signs; "/usr/bin/ssh-keygen" when empty.
  std::string SSHKeygen;
  // Time between polls; 2 seconds when not positive.
  kiv::Duration Interval{};

  // Builds the signed body for target, signs it with keyFile (an
  // unencrypted private key) under "kiv-ssh", and posts the envelope to
  // baseURL + "/request". Errors, in the order of the steps:
  //   the batch check's error ("batch: ...")
  //   "random: <error>"
  //   "ssh-keygen sign failed (is <key> a readable, unencrypted private key?): <error>"
  //   "ssh-keygen produced no signature"
  //   "<method> <url>: <transport error>", "build request: <error>"
  //   "the signed request would be <n> bytes, over the request port's
  //    limit of 2048 bytes: shorten -reason or -command" (before signing)
  //   "request refused by <target>: HTTP <status>[ (<error text>)]", for
  //    429 followed by "; try again in <n> seconds" (ErrRateLimited), for
  //    403 ErrNotTaken
  //   the context's error when it ended first
  Result<Submitted> SubmitBatch(const Context& ctx, std::string_view baseURL,
                                const std::string& keyFile, const std::string& target,
                                const RequestAsk& asked) const;

  // Polls baseURL + "/request/" + id until a final state ("done",
  // "denied", "failed", "expired", "refused", "declined") and returns it.
  // A transport failure or a status other than 200 is a failed poll; the
  // fifth since the start or since the last "pending" ends the wait.
  // Errors:
  //   "bad request id"
  //   "polling failed: <transport error>"
  //   "polling failed: HTTP <status> (request unknown to the server?)"
  //   "unreadable response", "unknown state in response"
  //   the context's error (ErrCanceled(), ErrDeadlineExceeded())
  Result<std::string> Wait(const Context& ctx, std::string_view baseURL, std::string_view id) const;

  // Takes back this machine's request id on target: a withdrawal body
  // signed with keyFile under "kiv-ssh-withdraw", posted to baseURL +
  // "/withdraw". The errors of SubmitBatch's steps; success means the
  // host spooled it: its gate then checks the signature and that the
  // request is this machine's, and publishes "declined" (State tells).
  Error Withdraw(const Context& ctx, std::string_view baseURL, const std::string& keyFile,
                 const std::string& target, const std::string& machine,
                 const std::string& id) const;

  // One poll: the state, or "HTTP <status>", "unreadable response", a
  // transport error.
  Result<std::string> State(const Context& ctx, std::string_view baseURL, std::string_view id) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
    int retryAfter = 0;  // seconds: Retry-After, else the limiter's window
  };
  static Error Refused(const std::string& target, const Answer& a);
  // One exchange: at most 10 seconds (less when the context ends sooner),
  // Content-Type "application/json" when there is a body, the answer read
  // up to 4096 bytes.
  Result<Answer> exchange(const Context& ctx, const std::string& method, const std::string& url,
                          std::string body) const;
};

}  // namespace kiv::reqport
