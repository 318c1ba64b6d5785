// The one way the program ends itself: a pattern that does not compile, a
// flag error, -h, a fatal start-up error and the dispatcher's own status
// all end here.
#pragma once

namespace kiv::core {

// Flushes standard output and standard error (both the C++ streams and the
// C streams), then ends the process with status.
[[noreturn]] void Exit(int status);

}  // namespace kiv::core
