#include "kiv-request/user_site.h"

namespace kiv::kivrequest {

std::optional<std::string> UserSiteFile(const Env& env) {
  // A relative XDG_CONFIG_HOME is no setting at all (it would name another
  // file in every working directory).
  std::optional<std::string> xdg = env.Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/kiv/site";
  if (std::optional<std::string> home = env.Getenv("HOME"); home && !home->empty())
    return *home + "/.config/kiv/site";
  return std::nullopt;
}

Result<site::Site> LoadSite(const Env& env) {
  Result<site::Site> s = site::Load(env.SiteFile);
  if (s.ok() || !Is(s.error(), ErrNotExist())) return s;
  std::optional<std::string> mine = UserSiteFile(env);
  if (!mine) return s;
  Result<site::Site> u = site::Load(*mine);
  if (!u.ok() && Is(u.error(), ErrNotExist()))
    return Errorf("no site file at {} or {}", env.SiteFile, *mine);
  return u;
}

}  // namespace kiv::kivrequest
