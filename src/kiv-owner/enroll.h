// Enrolling a host from the console, the app's side of kiv enroll:
//
//   kiv-owner fingerprint
//       the owner fingerprint of the console's signing key (the admin key),
//       for the operator to type into kiv enroll
//   kiv-owner enroll [-yes] [-hosts FILE] <host> <address>
//       fetches the host's keys from kiv enroll's server (GET
//       /app/v1/enroll), shows the enrollment code for the owner to compare
//       with the one the host printed, and once confirmed keeps the host's
//       keys and publishes its first part to it
//
// The waiting server's certificate is self-signed and unknown; it is
// trusted only as the key its own answer names: the "tls" line of the keys
// must be the pin of the certificate that served them, and the part is
// posted to a server presenting that key alone.
#pragma once

#include <string>
#include <vector>

#include "appwire/appwire.h"
#include "base/error.h"
#include "kiv-owner/console.h"
#include "kiv-owner/env.h"

namespace kiv::owner {

// The owner fingerprint of the console (its admin key's public half).
Result<std::string> ConsoleFingerprint(const Console& c);

// A host's keys as kiv enroll lists them, one line per role. Errors:
//   "<host>'s keys are not the four kiv enroll writes: <why>"
struct EnrolledKeys {
  std::string releaseKey, gateKey, announceKey;  // "ssh-ed25519 <base64>"
  std::string tlsPin;                            // "p256/<base64>"
};
Result<EnrolledKeys> ParseEnrollKeys(const appwire::enrollInfo& info);

// The commands; args are those after the command's name.
int FingerprintCmd(Env& env, const std::string& dir, const std::vector<std::string>& args);
int EnrollCmd(Env& env, const std::string& dir, const std::vector<std::string>& args);

}  // namespace kiv::owner
