// The variables the CRM code reads. Two stores, one lock: the process
// environment, only read (glibc's setenv is unsafe beside getenv on other
// threads, and libraries the program uses call getenv freely), and the
// program's own table of values loaded from `.env` after start-up. A lookup
// takes the table first: a value enters it without replacing only when the
// process environment lacks the name, and set() is the one way to replace.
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
// Present in either store at all (any bytes).
bool exists(const std::string& name);
// Sets in the table, replacing any value of either store.
void set(const std::string& name, const std::string& value);
// Sets in the table only when neither store has the name; returns whether it set.
bool set_if_absent(const std::string& name, const std::string& value);
// Every variable's name: the process environment's in its order, then the
// table's own in ascending order.
std::vector<std::string> names();

// Forgets the table. Tests change the process environment between cases and
// need values loaded by an earlier case gone; the program never calls it.
void clear_table();

// "environment variable not found" / "environment variable was not valid unicode".
std::string describe(Lookup state);

}  // namespace crm::env
