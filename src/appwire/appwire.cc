/*
 * Wraps a refusal text in ErrorAnswer and encodes it through Body.
 */
#include "appwire/appwire.h"

namespace kiv::appwire {

std::string ErrorBody(std::string_view text) { return Body(ErrorAnswer{std::string(text)}); }

}  // namespace kiv::appwire
