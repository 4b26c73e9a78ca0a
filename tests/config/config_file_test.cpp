/*
 * Checks the settings file's text form in both directions, with no file on disk involved.
 * Table-driven cases feed JSON text to parse and compare the whole resulting record, or expect an
 * empty result for text that must be refused. The serialize tests fix the exact bytes written for
 * the default record, then send a record full of awkward characters out and back through parse,
 * which ties the two halves together.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

namespace config::file {
namespace {

// The 26 values in declared order, for the array form.
std::string array_of(const std::string& first, int count) {
  // The first value is written before the loop, which adds count - 1 nulls: a first of "k" in
  // quotes with count 3 gives ["k",null,null].
  std::string out = "[" + first;
  for (int i = 1; i < count; ++i) out += ",null";
  return out + "]";
}

TEST(ConfigFileParse, AcceptsObjectsAndArraysExactly) {
  Config only_key;
  only_key.groq_model = "m";
  Config times;
  times.salesforce_token_expires = -5;
  // The largest int64_t; the rejection table holds the same number plus one.
  times.hubspot_token_expires = 9223372036854775807;
  Config min_time;
  min_time.hubspot_token_expires = std::numeric_limits<int64_t>::min();
  Config escaped;
  // Holds the characters themselves, while the matching case spells them as JSON escapes, with the
  // emoji as a surrogate pair.
  escaped.custom_prompt = "a\"b\\c\n/é😀";
  Config first_key;
  first_key.groq_api_key = "k";
  Config flags;
  flags.enable_screenshots = false;
  flags.rag_enabled = true;

  struct Case {
    std::string name;
    std::string text;
    Config want;
  };
  // The wanted records start from Config{}, not default_config(), so a key missing from the text
  // must stay absent rather than take a default.
  std::vector<Case> cases = {
      {"empty object", "{}", Config{}},
      {"surrounding white space", " \t\r\n{}\n ", Config{}},
      {"one key", R"({"groq_model":"m"})", only_key},
      {"null is absent", R"({"groq_model":"m","custom_prompt":null})", only_key},
      {"unknown keys dropped", R"({"Groq_Model":"x","groq_modl":[1,{"a":-2.5e3}],"groq_model":"m"})", only_key},
      {"unknown key twice is fine", R"({"x":1,"x":2,"groq_model":"m"})", only_key},
      {"negative and extreme times",
       R"({"salesforce_token_expires":-5,"hubspot_token_expires":9223372036854775807})", times},
      {"minimum time", R"({"hubspot_token_expires":-9223372036854775808})", min_time},
      {"escapes resolved", R"({"custom_prompt":"a\"b\\c\n\/\u00e9\ud83d\ude00"})", escaped},
      {"escaped key name matches", R"({"groq_mod\u0065l":"m"})", only_key},
      {"flags", R"({"enable_screenshots":false,"rag_enabled":true})", flags},
      {"array of 26", array_of("\"k\"", 26), first_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    // ASSERT, because the next line dereferences the result; a failure here also ends the test,
    // leaving later cases unrun.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(ConfigFileParse, RejectsEveryMalformedFile) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text should break one rule only, or a rejection proves little. The 600 brackets are
  // balanced, so depth alone is at fault, and array_of("true", 26) has the accepted length but a
  // wrong first type. A recognised key given twice is refused even when the first value is null,
  // whereas unknown keys may repeat.
  std::vector<Case> cases = {
      {"empty", ""},
      {"blank", "  \n"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8", "{\"custom_prompt\":\"\xFF\"}"},
      {"string top level", "\"x\""},
      {"number top level", "1"},
      {"null top level", "null"},
      {"trailing text", "{} x"},
      {"two values", "{}{}"},
      {"trailing comma", R"({"groq_model":"m",})"},
      {"recognised key twice", R"({"groq_model":"a","groq_model":"b"})"},
      {"recognised key twice, first null", R"({"groq_model":null,"groq_model":"b"})"},
      {"flag as string", R"({"rag_enabled":"true"})"},
      {"text as number", R"({"groq_model":1})"},
      {"time with fraction", R"({"hubspot_token_expires":1.5})"},
      {"time with exponent", R"({"hubspot_token_expires":1e9})"},
      {"time as 1.0", R"({"hubspot_token_expires":1.0})"},
      {"time too large", R"({"hubspot_token_expires":9223372036854775808})"},
      {"time too small", R"({"hubspot_token_expires":-9223372036854775809})"},
      {"leading zero", R"({"hubspot_token_expires":01})"},
      {"malformed unknown value", R"({"unknown":[1,}})"},
      {"unknown value bare word", R"({"unknown":nope})"},
      {"raw control character", "{\"custom_prompt\":\"a\tb\"}"},
      {"lone surrogate", R"({"custom_prompt":"\ud800"})"},
      {"bad escape", R"({"custom_prompt":"\x"})"},
      {"single quotes", "{'groq_model':'m'}"},
      {"unterminated", R"({"groq_model":"m")"},
      {"array of 25", array_of("null", 25)},
      {"array of 27", array_of("null", 27)},
      {"empty array", "[]"},
      {"array with wrong type", array_of("true", 26)},
      {"too deep", "{\"u\":" + std::string(600, '[') + std::string(600, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.text).has_value());
  }
}

TEST(ConfigFileSerialize, DefaultRecordIsByteExact) {
  // Pins key order, two-space indentation, null for absent values and no newline after the closing
  // brace. A new or changed default must be entered here too.
  const std::string golden =
      "{\n"
      "  \"groq_api_key\": null,\n"
      "  \"custom_prompt\": null,\n"
      "  \"downsample_screenshots\": true,\n"
      "  \"groq_model\": \"meta-llama/llama-4-scout-17b-16e-instruct\",\n"
      "  \"enable_screenshots\": true,\n"
      "  \"salesforce_client_id\": null,\n"
      "  \"hubspot_client_id\": null,\n"
      "  \"hubspot_client_secret\": null,\n"
      "  \"zoho_client_id\": null,\n"
      "  \"dynamics_tenant_id\": null,\n"
      "  \"dynamics_client_id\": null,\n"
      "  \"crm_integration_enabled\": null,\n"
      "  \"crm_provider\": null,\n"
      "  \"crm_object_type\": null,\n"
      "  \"crm_mode\": \"create\",\n"
      "  \"salesforce_access_token\": null,\n"
      "  \"salesforce_refresh_token\": null,\n"
      "  \"salesforce_base_url\": null,\n"
      "  \"salesforce_token_expires\": null,\n"
      "  \"hubspot_access_token\": null,\n"
      "  \"hubspot_refresh_token\": null,\n"
      "  \"hubspot_token_expires\": null,\n"
      "  \"rag_enabled\": false,\n"
      "  \"text_size\": \"1.0\",\n"
      "  \"zapier_webhook_url\": null,\n"
      "  \"selected_microphone_name\": null\n"
      "}";
  EXPECT_EQ(serialize(default_config()), golden);
}

TEST(ConfigFileSerialize, EscapesOnlyWhatJsonRequiresAndRoundTrips) {
  Config c;
  // The NUL is appended separately because building a std::string from a literal stops at the
  // first NUL.
  c.custom_prompt = std::string("q\"b\\s/é\x7f\b\f\n\r\t\x01") + std::string(1, '\0');
  c.hubspot_token_expires = -42;
  std::string text = serialize(c);
  EXPECT_NE(text.find(R"("custom_prompt": "q\"b\\s/é)" "\x7f" R"(\b\f\n\r\t\u0001\u0000",)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"hubspot_token_expires\": -42,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = parse(text);
  ASSERT_TRUE(back.has_value());
  // Compares every field, so the nulls written for unset ones must read back as absent.
  EXPECT_TRUE(*back == c);
}

}  // namespace
}  // namespace config::file
