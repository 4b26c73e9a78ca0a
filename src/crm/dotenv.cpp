/*
 * Reads `.env` text into name and value pairs and makes them the CRM variable table. The text is
 * cut at line feeds and each line is parsed on its own, so a bad line costs only itself and its
 * number is kept. The pairs reach the table in one call after all of the text is parsed, so a file
 * that cannot be opened leaves the earlier values in place. A search from a directory upward picks
 * the file to load.
 */
#include "crm/dotenv.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "crm/environment.h"
#include "platform/unicode.h"

namespace crm::dotenv {
namespace {

namespace fs = std::filesystem;
using platform::err;
using platform::Result;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// A carriage return is taken only from the end, so a file with CRLF line ends reads like one with
// LF.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank_char(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Everything after a closing quote must be blank or a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// Expects `v` already trimmed, since its first character picks the form: a quote opens a quoted
// value, anything else is bare.
Result<std::string> parse_value(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return err("unterminated single quote");
    if (!only_comment_left(v.substr(close + 1))) return err("text after closing quote");
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!only_comment_left(v.substr(i + 1))) return err("text after closing quote");
        return out;
      }
      if (c == '\\') {
        // A backslash as the last character has nothing to escape; leaving the loop lands on the
        // unterminated error.
        if (i + 1 >= v.size()) break;
        char e = v[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': case '"': case '$': case '\'': out += e; break;
          default: return err("unknown escape sequence");
        }
        continue;
      }
      out += c;
    }
    return err("unterminated double quote");
  }
  // Bare value: a comment starts at " #"; what is left is taken as it is.
  std::string_view bare = v;
  for (size_t i = 0; i < bare.size(); ++i) {
    // Only a "#" after a blank starts a comment: `a#b` stays whole, `a #b` gives `a`.
    if (bare[i] == '#' && i > 0 && is_blank_char(bare[i - 1])) {
      bare = bare.substr(0, i);
      break;
    }
  }
  return std::string(trim_blanks(bare));
}

// One line's pair; nothing for a blank or comment line; an error when unreadable.
Result<std::optional<std::pair<std::string, std::string>>> parse_line(std::string_view raw) {
  std::string_view line = trim_blanks(raw);
  if (line.empty() || line.front() == '#') return std::optional<std::pair<std::string, std::string>>();
  // Comes after the comment test, so odd bytes in a comment line do not make it a bad line.
  if (!platform::unicode::is_valid_utf8(line)) return err("not UTF-8");
  if (line.substr(0, 7) == "export ") line = trim_blanks(line.substr(7));
  size_t n = 0;
  while (n < line.size() && is_name_char(line[n])) ++n;
  // Blanks may stand before "=": `A = 1` passes, while `A B=1` leaves "B=1" here and is refused.
  std::string_view rest = trim_blanks(line.substr(n));
  if (n == 0 || rest.empty() || rest.front() != '=') return err("expected NAME=VALUE");
  TRY_ASSIGN(std::string value, parse_value(trim_blanks(rest.substr(1))));
  return std::optional<std::pair<std::string, std::string>>(
      std::in_place, std::string(line.substr(0, n)), std::move(value));
}

}  // namespace

ParsedEnv parse_env_text(std::string_view text) {
  ParsedEnv out;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++number;
    size_t nl = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text; `pos` then passes the size and
    // the loop stops.
    if (nl == std::string_view::npos) nl = text.size();
    auto parsed = parse_line(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!parsed.ok()) {
      out.bad_lines.push_back(number);
    } else if (parsed->has_value()) {
      out.pairs.push_back(std::move(**parsed));
    }
  }
  return out;
}

Result<void> load_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot open " + path.string() + ": file not found or unreadable");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return err("cannot read " + path.string());
  ParsedEnv parsed = parse_env_text(buf.str());
  for (int number : parsed.bad_lines) {
    std::fprintf(stderr, "⚠️ Skipped unreadable line %d of %s\n", number, path.c_str());
  }
  std::fflush(stderr);
  // An empty file gives no pairs, and this call then empties the table.
  env::replace_loaded(parsed.pairs);
  return platform::ok();
}

std::vector<fs::path> search_places(const fs::path& start) {
  std::vector<fs::path> places;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    places.push_back(dir / ".env");
    // The root is its own parent, so without this the loop would not end. A relative start such as
    // `a/b` stops when the parent becomes empty, after `a/b/.env` and `a/.env`.
    if (dir == dir.parent_path()) break;
  }
  return places;
}

Result<fs::path> load_from_search(const fs::path& start) {
  std::error_code ec;
  for (const fs::path& candidate : search_places(start)) {
    if (fs::is_regular_file(candidate, ec)) {
      auto loaded = load_file(candidate);
      // The first file found decides: if it cannot be loaded, its error is returned and no parent
      // is tried.
      if (!loaded.ok()) return std::move(loaded).take_error();
      return candidate;
    }
  }
  return err("no .env file found in " + start.string() + " or its parents");
}

}  // namespace crm::dotenv
