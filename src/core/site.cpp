/*
 * Derives the site's addresses from one base, the environment's value or else the build's default.
 */
#include "core/site.h"

#include "platform/env.h"

#ifndef RONAVI_SITE_URL_DEFAULT
#define RONAVI_SITE_URL_DEFAULT "https://ronavi.invalid"
#endif

namespace ronavi::site {

std::string site_url() {
  std::string s = RONAVI_SITE_URL_DEFAULT;
  if (auto e = platform::env_get("RONAVI_SITE_URL"); e && !e->empty()) s = *e;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string fallback_url() { return site_url(); }
std::string version_url() { return fallback_url() + "/version.json"; }
std::string feedback_url() { return site_url() + "/fb"; }

}  // namespace ronavi::site
