/*
 * Turns the text of config.json into a settings record and back, driven by one table that ties
 * each key to a member of Config. parse() checks the encoding of the whole text first, then Parser
 * walks it once with a single cursor; a reading method returns false at a deviation, and run()
 * then drops the half-filled record. The type a value must have follows from the variant
 * alternative in its table entry, which serialize() consults as well. Secrets pass through as
 * ordinary strings, with no encryption or decryption here.
 */
#include "config/config_file.h"

#include <limits>

#include "platform/json_reader.h"
#include "platform/unicode.h"

namespace config::file {

// An entry's position matters beyond output order: array() gives the n-th value of an array file
// to the n-th entry, so moving an entry changes how such files read. The length 26 is repeated for
// the seen flags in object() and must change together with this one.
const std::array<Field, 26>& fields() {
  static const std::array<Field, 26> table = {{
      {"groq_api_key", &Config::groq_api_key, true},
      {"custom_prompt", &Config::custom_prompt, false},
      {"downsample_screenshots", &Config::downsample_screenshots, false},
      {"groq_model", &Config::groq_model, false},
      {"enable_screenshots", &Config::enable_screenshots, false},
      {"salesforce_client_id", &Config::salesforce_client_id, false},
      {"hubspot_client_id", &Config::hubspot_client_id, false},
      {"hubspot_client_secret", &Config::hubspot_client_secret, true},
      {"zoho_client_id", &Config::zoho_client_id, false},
      {"dynamics_tenant_id", &Config::dynamics_tenant_id, false},
      {"dynamics_client_id", &Config::dynamics_client_id, false},
      {"crm_integration_enabled", &Config::crm_integration_enabled, false},
      {"crm_provider", &Config::crm_provider, false},
      {"crm_object_type", &Config::crm_object_type, false},
      {"crm_mode", &Config::crm_mode, false},
      {"salesforce_access_token", &Config::salesforce_access_token, true},
      {"salesforce_refresh_token", &Config::salesforce_refresh_token, true},
      {"salesforce_base_url", &Config::salesforce_base_url, false},
      {"salesforce_token_expires", &Config::salesforce_token_expires, false},
      {"hubspot_access_token", &Config::hubspot_access_token, true},
      {"hubspot_refresh_token", &Config::hubspot_refresh_token, true},
      {"hubspot_token_expires", &Config::hubspot_token_expires, false},
      {"rag_enabled", &Config::rag_enabled, false},
      {"text_size", &Config::text_size, false},
      {"zapier_webhook_url", &Config::zapier_webhook_url, false},
      {"selected_microphone_name", &Config::selected_microphone_name, false},
  }};
  return table;
}

namespace {

// Deep nesting under an unknown key would otherwise recurse without bound.
constexpr int kMaxDepth = platform::kMaxJsonDepth;

// Recursive descent over a view, so the text must outlive the parser. The cursor pos_ never passes
// the end of s_, which keeps the substr() in literal() from throwing. After a failure the cursor
// may stand anywhere, so a false result has to be passed up rather than followed by another
// attempt.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<Config> run() {
    Config record;
    skip_ws();
    bool good = false;
    // The first character picks the form: an object is matched by key, an array by position. A
    // bare string, number or literal leaves good false.
    if (peek('{')) {
      good = object(record);
    } else if (peek('[')) {
      good = array(record);
    }
    if (!good) return std::nullopt;
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return record;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  bool peek(char c) const { return !at_end() && s_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Moves the cursor only on a match, so alternatives can be tried in turn. It does not look at
  // the next character: "nullx" matches here and fails in the caller, which finds x where it needs
  // a comma or a closing bracket.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads `{"key": value, ...}`; `on_member(key)` reads each value.
  template <typename OnMember>
  bool members(OnMember on_member) {
    // The result can be ignored because both callers have already seen the brace.
    eat('{');
    skip_ws();
    if (eat('}')) return true;
    while (true) {
      skip_ws();
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      if (!on_member(key)) return false;
      skip_ws();
      if (eat('}')) return true;
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails in
      // string().
      if (!eat(',')) return false;
    }
  }

  bool object(Config& record) {
    std::array<bool, 26> seen{};
    return members([&](const std::string& key) {
      int index = find(key);
      // An unknown key is tolerated, but its value must still be well-formed JSON. It is not kept
      // in the record, so serialize() cannot write it back. The 1 counts the record's own braces
      // as the first level of nesting.
      if (index < 0) return skip_value(1);
      // Marked per key rather than judged by the stored value, so a repeat is refused even when
      // the first occurrence was null.
      if (seen[static_cast<size_t>(index)]) return false;
      seen[static_cast<size_t>(index)] = true;
      return field_value(fields()[static_cast<size_t>(index)], record);
    });
  }

  // Needs exactly one value per table entry, with null for an absent one. A shorter array fails at
  // the missing comma, a longer one at the final bracket.
  bool array(Config& record) {
    eat('[');
    for (size_t i = 0; i < fields().size(); ++i) {
      skip_ws();
      if (i > 0 && !eat(',')) return false;
      skip_ws();
      if (!field_value(fields()[i], record)) return false;
    }
    skip_ws();
    return eat(']');
  }

  static int find(const std::string& key) {
    for (size_t i = 0; i < fields().size(); ++i) {
      if (key == fields()[i].name) return static_cast<int>(i);
    }
    return -1;
  }

  bool field_value(const Field& f, Config& record) {
    // Null is accepted for every type and leaves the member as it was, which is absent because
    // run() starts from an empty record.
    if (literal("null")) return true;
    if (auto* text = std::get_if<TextMember>(&f.member)) {
      std::string v;
      if (!string(v)) return false;
      // get_if() yields a pointer to the stored member pointer: one star fetches the member
      // pointer, and the .* applies it to the record.
      record.**text = std::move(v);
      return true;
    }
    if (auto* flag = std::get_if<FlagMember>(&f.member)) {
      if (literal("true")) {
        record.**flag = true;
      } else if (literal("false")) {
        record.**flag = false;
      } else {
        return false;
      }
      return true;
    }
    int64_t t = 0;
    if (!time(t)) return false;
    record.*std::get<TimeMember>(f.member) = t;
    return true;
  }

  // An integer in the signed 64-bit range; no fraction, no exponent.
  bool time(int64_t& out) {
    size_t start = pos_;
    bool is_integer = false;
    // number() moves the cursor over the whole token and reports its form, so 1.0 and 1e3 are
    // refused here although their values are whole.
    if (!number(is_integer) || !is_integer) return false;
    std::string_view digits = s_.substr(start, pos_ - start);
    bool negative = digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    // Accumulate as a negative value so that INT64_MIN fits.
    int64_t value = 0;
    for (char c : digits) {
      int d = c - '0';
      // Tests before multiplying, since signed overflow is undefined. Division truncates toward
      // zero, which gives the smallest value that still fits: for a last digit 8 the bound is
      // -922337203685477580, and value * 10 - 8 is exactly INT64_MIN; for a last digit 9 the bound
      // is -922337203685477579, so the same prefix is refused.
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
      value = value * 10 - d;
    }
    if (!negative) {
      // 9223372036854775808 without a sign gets this far, but its negation does not fit in 64
      // bits.
      if (value == std::numeric_limits<int64_t>::min()) return false;
      value = -value;
    }
    out = value;
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(bool& is_integer) {
    eat('-');
    // A zero ends the integer part at once. In 01 the cursor stops before the 1, and the caller
    // then fails to find a comma or closing bracket.
    if (eat('0')) {
      // no leading zeros
    } else if (!at_end() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    is_integer = true;
    if (eat('.')) {
      is_integer = false;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      is_integer = false;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Expects a code point that is no surrogate, which escape() ensures. The lead byte carries the
  // top bits and each following byte six more: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool escape(std::string& out) {
    if (at_end()) return false;
    char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      // Control characters must be escaped inside a string. The cast matters where char is signed:
      // without it the bytes of multi-byte UTF-8 characters would be negative and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        out += c;
      }
    }
    return false;
  }

  // `depth`: the containers around this value.
  bool skip_value(int depth) {
    if (at_end()) return false;
    char c = s_[pos_];
    // Checked before descending, so the recursion is bounded by kMaxDepth however long the input
    // is. Scalars are still accepted at the deepest level.
    if ((c == '{' || c == '[') && depth >= kMaxDepth) return false;
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{') return members([&](const std::string&) { return skip_value(depth + 1); });
    if (c == '[') {
      ++pos_;
      skip_ws();
      if (eat(']')) return true;
      while (true) {
        skip_ws();
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (eat(']')) return true;
        if (!eat(',')) return false;
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    bool is_integer = false;
    return number(is_integer);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void write_string(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Validating the encoding once up front lets string() copy raw bytes without looking at them.
std::optional<Config> parse(std::string_view text) {
  if (!platform::unicode::is_valid_utf8(text)) return std::nullopt;
  return Parser(text).run();
}

// Every key is written, with null for an absent value, which field_value() reads back as absent.
std::string serialize(const Config& record) {
  std::string out = "{";
  bool first = true;
  for (const Field& f : fields()) {
    if (!first) out += ',';
    first = false;
    out += "\n  \"";
    out += f.name;
    out += "\": ";
    if (auto* text = std::get_if<TextMember>(&f.member)) {
      const auto& v = record.**text;
      if (v) {
        write_string(out, *v);
      } else {
        out += "null";
      }
    } else if (auto* flag = std::get_if<FlagMember>(&f.member)) {
      const auto& v = record.**flag;
      out += v ? (*v ? "true" : "false") : "null";
    } else {
      const auto& v = record.*std::get<TimeMember>(f.member);
      out += v ? std::to_string(*v) : "null";
    }
  }
  out += "\n}";
  return out;
}

}  // namespace config::file
