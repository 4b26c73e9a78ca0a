// The update check: fetches the maker's version manifest and tells whether a
// newer version is published. Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace app {

struct UpdateSource {
  std::string manifest_url;  // the version.json address
};

// The address set at build time.
UpdateSource default_update_source();

// {current_version, download_url, has_update, latest_version, release_notes}.
// download_url is the manifest's own, or null when it names none: there is
// no installer of ours to fall back to.
// has_update is true only for a well-formed dotted version above ours. The
// request has a 15-second limit and reads at most 64 KiB of manifest
// ("Failed to check updates: the reply passed 64 KiB"). Errors: "Failed to check updates: ...",
// "Failed to fetch version info: HTTP <status>", "Invalid version data: ...".
platform::Result<nlohmann::json> check_for_updates(const UpdateSource& source);
platform::Result<nlohmann::json> check_for_updates();

// Whether `candidate` is digits separated by single dots and numerically
// above `current` (missing parts count as 0).
bool is_newer_version(const std::string& candidate, const std::string& current);

}  // namespace app
