// The `.env` reader: NAME=VALUE lines into the CRM variable table. Each read
// replaces what the previous one supplied, so an edited file counts at the
// next read; a variable of the process environment is never replaced.
//
// Syntax: blank lines and lines starting with "#" are skipped; an optional
// "export " prefix; NAME is letters, digits, "_" and "."; VALUE is
// 'single-quoted' (literal), "double-quoted" (\\ \" \n \t \r \$ escapes) or
// bare: the text after "=" up to a " #" comment, surrounding blanks trimmed
// (`SF_SCOPES=api refresh_token` reads "api refresh_token"). A line outside
// this syntax, or one whose bytes are not UTF-8, is skipped and reported by
// its number; the other lines still count.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace crm::dotenv {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParsedEnv {
  Pairs pairs;                 // the readable lines, in file order
  std::vector<int> bad_lines;  // 1-based numbers of the skipped lines, ascending
};

// Parses file contents. Pure, never fails, any bytes accepted.
ParsedEnv parse_env_text(std::string_view text);

// Reads and parses `path`, then makes its pairs the table's values. Fails
// only when the file cannot be read (the table is then kept); skipped lines are written to standard
// error by number (never their text, which may hold a secret).
platform::Result<void> load_file(const std::filesystem::path& path);

// The first `.env` in `start` or one of its parents, loaded as load_file
// does; returns the path loaded.
platform::Result<std::filesystem::path> load_from_search(const std::filesystem::path& start);
// The places load_from_search looks at, in order: `.env` in `start`, then in
// each parent up to the root.
std::vector<std::filesystem::path> search_places(const std::filesystem::path& start);

}  // namespace crm::dotenv
