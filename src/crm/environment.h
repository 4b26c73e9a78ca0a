// Process environment access for the CRM code. getenv/setenv race in glibc
// when one thread sets while another reads, and sign-ins load `.env` on task
// threads, so every CRM access goes through one process-wide mutex here.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace crm::env {

enum class Lookup { kSet, kAbsent, kNotUnicode };

struct Variable {
  Lookup state = Lookup::kAbsent;
  std::string value;  // only for kSet
};

// The variable as the CRM rules see it: set only when present and valid UTF-8.
Variable lookup(const std::string& name);
// The value when set (present and valid UTF-8), else nothing.
std::optional<std::string> get(const std::string& name);
// Present in the environment at all (any bytes).
bool exists(const std::string& name);
// Sets, replacing any value.
void set(const std::string& name, const std::string& value);
// Sets only when the name is not present; returns whether it set.
bool set_if_absent(const std::string& name, const std::string& value);
// Every variable's name, in the order the environment lists them.
std::vector<std::string> names();

// "environment variable not found" / "environment variable was not valid unicode".
std::string describe(Lookup state);

}  // namespace crm::env
