// Every reader of outside JSON with a document nested just under, just over
// and far over the depth limit: the first is read, the others are refused
// with the reader's clear error, and none of them crashes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "assistant/chat_records.h"
#include "assistant/crm_context.h"
#include "bridge/text_ask_input.h"
#include "config/config_file.h"
#include "crm/record_creation.h"
#include "platform/http_client.h"
#include "platform/json_reader.h"
#include "platform/webview.h"
#include "rag/rag_config.h"

namespace {

using Json = nlohmann::json;
using platform::kMaxJsonDepth;

// `levels` arrays, one inside the other.
std::string nested(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

struct Outcome {
  bool ok;
  std::string error;  // empty where the reader gives no text
};

Outcome from(const platform::Result<Json>& r) {
  return r.ok() ? Outcome{true, ""} : Outcome{false, r.error()};
}

struct EntryPoint {
  std::string name;
  // The entry point's input holding arrays nested `depth` levels in all.
  std::function<Outcome(int depth)> read;
  bool gives_error_text;
};

TEST(OutsideJson, NestingLimitHoldsAtEveryEntryPoint) {
  const std::vector<EntryPoint> entries = {
      {"shared reader", [](int d) { return from(platform::parse_json(nested(d))); }, true},
      {"service reply",
       [](int d) {
         platform::http::Response r;
         r.body = nested(d);
         return from(r.json());
       },
       true},
      {"chat-service answer",
       [](int d) {
         auto r = assistant::parse_groq_response(R"({"choices":[],"extra":)" + nested(d - 1) + "}");
         return r.ok() ? Outcome{true, ""} : Outcome{false, r.error()};
       },
       true},
      {"CRM created-record reply",
       [](int d) {
         std::string id = crm::record_id_of(R"({"id":"r1","extra":)" + nested(d - 1) + "}");
         return Outcome{id == "r1", ""};
       },
       false},
      {"bridge text-ask body",
       [](int d) {
         bridge::TextAskInput in =
             bridge::parse_text_ask_body(R"({"message":"hi","history":[)" + nested(d - 2) + "]}");
         if (!in.refused.empty()) return Outcome{false, in.refused};
         return Outcome{in.message == "hi" && in.history.size() == 1, ""};
       },
       true},
      {"JSON in the chat history",
       [](int d) {
         std::vector<Json> history = {Json{{"content", "```json\n" + nested(d) + "\n```"}}};
         return Outcome{assistant::extract_json_from_history(history).has_value(), ""};
       },
       false},
      {"command from the page",
       [](int d) {
         auto call = platform::decode_command_message(R"({"cmd":"c","args":{"a":)" + nested(d - 2) + "}}");
         return call.ok() ? Outcome{call->name == "c" && call->payload.has_value(), ""}
                          : Outcome{false, call.error()};
       },
       true},
      {"settings file",
       [](int d) {
         return Outcome{config::file::parse(R"({"unknown":)" + nested(d - 1) + "}").has_value(), ""};
       },
       false},
      {"knowledge-base settings file",
       [](int d) { return Outcome{rag::parse_rag_config(R"({"other":)" + nested(d - 1) + "}").has_value(), ""}; },
       false},
  };
  for (const EntryPoint& e : entries) {
    SCOPED_TRACE(e.name);
    Outcome under = e.read(kMaxJsonDepth);
    EXPECT_TRUE(under.ok) << under.error;
    // Far over: deep enough that any recursive copy, compare or dump would
    // overflow the stack.
    for (int depth : {kMaxJsonDepth + 1, 200000}) {
      SCOPED_TRACE(depth);
      Outcome over = e.read(depth);
      EXPECT_FALSE(over.ok);
      if (e.gives_error_text) {
        EXPECT_EQ(over.error, "JSON nested deeper than 512 levels");
      }
    }
  }
}

TEST(OutsideJson, ReaderKeepsTheLibrarysParseErrors) {
  auto r = platform::parse_json("{\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  EXPECT_TRUE(platform::parse_json_or_discarded("[1,").is_discarded());
  EXPECT_EQ(platform::parse_json_or_discarded<nlohmann::ordered_json>(R"({"b":1,"a":2})").dump(),
            R"({"b":1,"a":2})");
}

}  // namespace
