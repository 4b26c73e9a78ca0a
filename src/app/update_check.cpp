/*
 * Fetches a small JSON manifest over HTTP and reports whether the version it names is above the
 * running one. Transport failure, a non-success status and an unreadable body each end the check
 * with their own error text. Once the body has parsed nothing fails any more: a member that is
 * absent or of the wrong type gets a fallback, and the version texts are compared part by part as
 * digit strings, so no number can overflow. No state is kept between calls.
 */
#include "app/update_check.h"

#include <chrono>

#include "app/identity.h"
#include "platform/http_client.h"

namespace app {
namespace {

constexpr std::chrono::seconds kTimeout{15};
// A manifest is three short texts; anything near this is not one.
constexpr size_t kMaxManifestBytes = 64 * 1024;

// The parts of a dotted version, leading zeros dropped; empty when malformed.
std::vector<std::string> version_parts(const std::string& v) {
  std::vector<std::string> parts;
  std::string current;
  bool have_digit = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      // Skips a zero only while the part is still empty: "007" becomes "7", "100" stays whole, and
      // "0" becomes the empty string. have_digit records that a digit was seen, so an empty part
      // from "0" is told apart from a missing one.
      if (!(current.empty() && c == '0')) current += c;
      have_digit = true;
    } else if (c == '.' && have_digit) {
      parts.push_back(current);
      current.clear();
      have_digit = false;
    } else {
      return {};
    }
  }
  // Catches an empty text and a trailing dot; a doubled or leading dot, or a letter as in "v1.2",
  // has already returned from the loop.
  if (!have_digit) return {};
  parts.push_back(current);
  return parts;
}

// Compares two digit strings without leading zeros as numbers.
int compare_number(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number, so "10" beats "9". Strings of
  // equal length sort the same as text and as numbers.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string text_or(const nlohmann::json& doc, const char* key, const std::string& fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

nlohmann::json download_url(const nlohmann::json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("download_url");
  if (it == doc.end() || !it->is_string()) return nullptr;
  return *it;
}

}  // namespace

bool is_newer_version(const std::string& candidate, const std::string& current) {
  std::vector<std::string> a = version_parts(candidate);
  std::vector<std::string> b = version_parts(current);
  if (a.empty() || b.empty()) return false;
  // The shorter list is padded with empty strings, the same form a "0" part takes, so 1.2 equals
  // 1.2.0. For 1.10 against 1.9.3 the second parts decide: "10" is longer than "9", giving true.
  size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  for (size_t i = 0; i < n; ++i) {
    int c = compare_number(a[i], b[i]);
    if (c != 0) return c > 0;
  }
  return false;
}

UpdateSource default_update_source() {
  return UpdateSource{HALVIX_UPDATE_MANIFEST_URL};
}

platform::Result<nlohmann::json> check_for_updates() {
  return check_for_updates(default_update_source());
}

platform::Result<nlohmann::json> check_for_updates(const UpdateSource& source) {
  platform::http::Request request;
  request.url = source.manifest_url;
  request.timeout = kTimeout;
  request.max_body_bytes = kMaxManifestBytes;
  auto response = platform::http::send(request);
  if (!response.ok()) return platform::err("Failed to check updates: " + response.error());
  if (!response->success()) {
    return platform::err("Failed to fetch version info: HTTP " + response->status_text());
  }
  auto doc = response->json();
  if (!doc.ok()) return platform::err("Invalid version data: " + doc.error());
  // The fallback "0.0.0" is above no version, so a manifest without a version text yields
  // has_update false rather than an error.
  std::string latest = text_or(*doc, "version", "0.0.0");
  return nlohmann::json{
      {"current_version", kVersion},
      {"download_url", download_url(*doc)},
      {"has_update", is_newer_version(latest, kVersion)},
      {"latest_version", latest},
      {"release_notes", text_or(*doc, "release_notes", "No release notes available")},
  };
}

}  // namespace app
