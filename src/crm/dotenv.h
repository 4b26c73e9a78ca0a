// The `.env` loader: NAME=VALUE lines into the process environment, never
// replacing a variable that is already present.
//
// Syntax: blank lines and lines starting with "#" are skipped; an optional
// "export " prefix; NAME is letters, digits, "_" and "."; VALUE is bare (no
// blanks inside; a " #" starts a comment), 'single-quoted' (literal) or
// "double-quoted" (\\ \" \n \t \r \$ escapes). A file with any other line, or
// with bytes that are not UTF-8, is rejected whole and sets nothing.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace crm::dotenv {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses file contents; the error names the first bad line.
platform::Result<Pairs> parse(const std::string& text);

// Reads and parses `path`, then sets each variable not yet present.
platform::Result<void> load_file(const std::filesystem::path& path);

// The first `.env` in `start` or one of its parents, loaded as load_file
// does; returns the path loaded.
platform::Result<std::filesystem::path> load_from_search(const std::filesystem::path& start);

}  // namespace crm::dotenv
