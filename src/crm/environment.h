// The variables the CRM code reads. Two stores, one lock: the process
// environment, only read (glibc's setenv is unsafe beside getenv on other
// threads, and libraries the program uses call getenv freely), and the
// program's own table of the values the latest `.env` read supplied. A lookup
// takes the table first; the table never holds a name the process
// environment has, so a variable set there always wins over the file.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>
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
// Present in either store at all (any bytes).
bool exists(const std::string& name);
// Makes the table the pairs of a `.env` read, in place of the previous
// read's: names the process environment has are left out, and of a name
// given twice the first value counts.
void replace_loaded(const std::vector<std::pair<std::string, std::string>>& pairs);
// Every variable's name: the process environment's in its order, then the
// table's own in ascending order.
std::vector<std::string> names();

// Forgets the table. Tests change the process environment between cases and
// need values loaded by an earlier case gone; the program never calls it.
void clear_table();

// "environment variable not found" / "environment variable was not valid unicode".
std::string describe(Lookup state);

}  // namespace crm::env
