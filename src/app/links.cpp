#include "app/links.h"

#include <cctype>

#include "platform/opener.h"

namespace app {
namespace {

// The address comes from the network (the update manifest) as well as from
// the page, so only web addresses may reach the system's opener.
bool is_web_url(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t rest = 0;
  if (lower.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

platform::Result<void> open_external_link(const std::string& url) {
  if (!is_web_url(url)) {
    return platform::err("Refused to open link: only absolute http and https addresses can be opened");
  }
  return platform::open_with_default_handler(url);
}

}  // namespace app
