/*
 * Answers what a variable holds by looking in a mutex-guarded table first and then in the process
 * environment. Each function that touches the table takes the same lock, and results are copied
 * out before it is released. Loading swaps in a whole new table, so a single lookup sees either
 * the old values or the new ones.
 */
#include "crm/environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/unicode.h"

extern char** environ;

namespace crm::env {
namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> table;  // guarded by mutex
};

Store& store() {
  static Store s;
  return s;
}

// Caller holds the lock.
const std::string* find_locked(Store& s, const std::string& name, std::string& from_process) {
  auto it = s.table.find(name);
  // The result points into the table or at the caller's `from_process`, so the value must be
  // copied before the lock is dropped.
  if (it != s.table.end()) return &it->second;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return nullptr;
  from_process = v;
  return &from_process;
}

}  // namespace

Variable lookup(const std::string& name) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string from_process;
  const std::string* v = find_locked(s, name, from_process);
  if (v == nullptr) return {Lookup::kAbsent, {}};
  if (!platform::unicode::is_valid_utf8(*v)) return {Lookup::kNotUnicode, {}};
  return {Lookup::kSet, *v};
}

std::optional<std::string> get(const std::string& name) {
  Variable v = lookup(name);
  if (v.state != Lookup::kSet) return std::nullopt;
  return std::move(v.value);
}

bool exists(const std::string& name) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string from_process;
  return find_locked(s, name, from_process) != nullptr;
}

void replace_loaded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Built before the lock is taken, so readers wait only for the final move.
  std::map<std::string, std::string> table;
  for (const auto& [name, value] : pairs) {
    // `emplace` keeps an entry already there, which is how the first of two equal names wins.
    if (std::getenv(name.c_str()) == nullptr) table.emplace(name, value);
  }
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.table = std::move(table);
}

std::vector<std::string> names() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // An entry without "=" is taken whole: `find` gives npos and `substr` runs to the end.
    std::string name = entry.substr(0, entry.find('='));
    seen.insert(name);
    out.push_back(std::move(name));
  }
  for (const auto& [name, value] : s.table) {
    if (seen.count(name) == 0) out.push_back(name);
  }
  return out;
}

void clear_table() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.table.clear();
}

std::string describe(Lookup state) {
  return state == Lookup::kNotUnicode ? "environment variable was not valid unicode"
                                      : "environment variable not found";
}

}  // namespace crm::env
