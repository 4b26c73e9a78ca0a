#include "crm/environment.h"

#include <cstdlib>
#include <mutex>

#include "platform/unicode.h"

extern char** environ;

namespace crm::env {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Variable lookup(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return {Lookup::kAbsent, {}};
  std::string value(v);
  if (!platform::unicode::is_valid_utf8(value)) return {Lookup::kNotUnicode, {}};
  return {Lookup::kSet, std::move(value)};
}

std::optional<std::string> get(const std::string& name) {
  Variable v = lookup(name);
  if (v.state != Lookup::kSet) return std::nullopt;
  return std::move(v.value);
}

bool exists(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  return std::getenv(name.c_str()) != nullptr;
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool set_if_absent(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_mutex());
  if (std::getenv(name.c_str()) != nullptr) return false;
  ::setenv(name.c_str(), value.c_str(), 0);
  return true;
}

std::vector<std::string> names() {
  std::lock_guard<std::mutex> lock(env_mutex());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    out.push_back(entry.substr(0, entry.find('=')));
  }
  return out;
}

std::string describe(Lookup state) {
  return state == Lookup::kNotUnicode ? "environment variable was not valid unicode"
                                      : "environment variable not found";
}

}  // namespace crm::env
