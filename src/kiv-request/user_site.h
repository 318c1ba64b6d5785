// The site file as kiv-request finds it: the host's, or else the user's
// own (on an agent machine that is no kiv host).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "kiv-request/env.h"
#include "site/site.h"

namespace kiv::kivrequest {

// The per-user site file: "kiv/site" under $XDG_CONFIG_HOME when that is
// set (to an absolute path), else under $HOME/.config; none without either.
std::optional<std::string> UserSiteFile(const Env& env);

// Loads env.SiteFile; when it does not exist, the per-user file. Errors:
// the host file's read or parse error; the per-user file's parse error;
// "no site file at <host path> or <per-user path>" when neither exists.
Result<site::Site> LoadSite(const Env& env);

}  // namespace kiv::kivrequest
