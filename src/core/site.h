#pragma once
// The program's site: the update manifest, the installers and the feedback
// endpoint live there. One build setting, RONAVI_SITE_URL in the
// environment overrides it (tests, demos, the simulators).

#include <string>

namespace ronavi::site {

// The site's address without a trailing "/".
std::string site_url();
// FALLBACK_URL of the updater: the site itself.
std::string fallback_url();
// The manifest's address on the site: <site>/version.json.
std::string version_url();
// The feedback endpoint: <site>/fb.
std::string feedback_url();

}  // namespace ronavi::site
