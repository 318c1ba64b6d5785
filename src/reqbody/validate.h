// The checks that every request passes, in the daemons and in kiv-request
// alike: reasons, command lines, secret names and the batch of an SSH
// request (the identifier forms themselves are in base/ids.h). Nothing here
// touches files or the system, and nothing needs more than the base
// library: the client links the same code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace kiv::req {

// Limits shared with the client's usage messages.
inline constexpr std::size_t kMaxReason = 200;    // characters (code points)
inline constexpr std::size_t kMaxCommands = 8;    // command lines in one window
inline constexpr std::size_t kMaxArguments = 16;  // arguments after the path
inline constexpr std::size_t kMaxSecrets = 4;     // secrets in one window
inline constexpr std::size_t kMinBatchTargets = 2;
inline constexpr std::size_t kMaxBatchTargets = 5;

// The reason shown to the owner: valid UTF-8, 1 to 200 code points, and no
// C0 or C1 control character, no format character (general category Cf)
// and neither U+2028 nor U+2029.
bool ValidReason(std::string_view s);

// One command line: an absolute program path and at most 16 arguments, each
// in a small safe alphabet; programs that switch users or open a shell are
// refused (judged by the path's last element).
Error ValidCommand(const std::vector<std::string>& argv);

// 1 to 8 command lines, each valid, none given twice.
Error ValidCommands(const std::vector<std::vector<std::string>>& commands);

// For windows that carry secrets: refuses commands that would hand the
// environment on to the service manager.
Error secretSafe(const std::vector<std::string>& argv);

// 1 to 4 distinct names, each a usable environment variable name
// (SecretEnvName).
Error ValidSecrets(const std::vector<std::string>& names);

// The batch of an SSH request that asks for several hosts at once.
struct Batch {
  std::string ID;
  std::vector<std::string> Targets;

  bool operator==(const Batch&) const = default;

  // Empty when the batch is well-formed and names target, the request's
  // own target.
  Error Check(std::string_view target) const;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &Batch::ID),
        Field("targets", &Batch::Targets),
    };
  }
};

// Check of a request's batch; a request without a batch passes.
Error CheckBatch(const std::optional<Batch>& batch, std::string_view target);

}  // namespace kiv::req
