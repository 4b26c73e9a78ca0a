/*
 * Checks both directions of the chat service's JSON: a request record is written to text, and a
 * reply is parsed into its choices. Requests are compared character by character, since the order
 * of keys and the escaping are fixed. Replies go through a table that separates valid but empty
 * ones from malformed ones.
 */
#include "assistant/chat_records.h"

#include <gtest/gtest.h>

namespace assistant {
namespace {

TEST(ChatRecords, RequestSerialisesCompactlyInDeclaredOrder) {
  // Covers both kinds of content part and the characters that need care: the line break and the
  // quotes come out escaped, while "é" stays as plain UTF-8.
  ChatRequest request{"m-1",
                      {ChatMessage{"system", {TextPart{"be brief"}}},
                       ChatMessage{"user",
                                   {TextPart{"line\n\"quoted\" é"},
                                    ImagePart{ImageUrl{"data:image/jpeg;base64,AAAA"}}}}},
                      500};
  EXPECT_EQ(serialize(request),
            R"({"model":"m-1","messages":[)"
            R"({"role":"system","content":[{"type":"text","text":"be brief"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"line\n\"quoted\" é"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA"}}]}],)"
            R"("max_completion_tokens":500})");
}

TEST(ChatRecords, AbsentTokenLimitIsLeftOutAndBadUtf8IsReplaced) {
  // The byte 0xff can never occur in UTF-8. It has to come out as U+FFFD, the bytes ef bf bd,
  // because the JSON library throws on such text unless told to replace it.
  ChatRequest request{"m", {ChatMessage{"user", {TextPart{"a\xff"}}}}, std::nullopt};
  EXPECT_EQ(serialize(request),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\","
            "\"text\":\"a\xef\xbf\xbd\"}]}]}");
}

TEST(ChatRecords, ParsesReplies) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::vector<std::string> contents;
  };
  // An empty list of choices and an empty content are valid, but a content that is null or a
  // missing message fails the whole reply. White space after the closing brace is accepted, as the
  // second row shows, and any other text there is not.
  const std::vector<Case> cases = {
      {"one choice", R"({"choices":[{"message":{"content":"hi"}}]})", true, {"hi"}},
      {"two choices, extra keys",
       R"({"id":"x","usage":{"total_tokens":3},"choices":[{"index":0,"message":{"role":"assistant","content":" a "}},{"message":{"content":"b"}}]} )",
       true,
       {" a ", "b"}},
      {"empty choices", R"({"choices":[]})", true, {}},
      {"empty content", R"({"choices":[{"message":{"content":""}}]})", true, {""}},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", false, {}},
      {"missing choices", R"({"error":"x"})", false, {}},
      {"choices not a list", R"({"choices":{}})", false, {}},
      {"missing message", R"({"choices":[{}]})", false, {}},
      {"trailing text", R"({"choices":[]} x)", false, {}},
      {"not JSON", "<html>", false, {}},
      {"empty body", "", false, {}},
      {"array body", "[]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_groq_response(c.body);
    ASSERT_EQ(r.ok(), c.ok);
    // A failed parse has no choices to read, so the case ends once its error text is known not to
    // be empty.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    std::vector<std::string> contents;
    for (const Choice& choice : r->choices) contents.push_back(choice.message.content);
    EXPECT_EQ(contents, c.contents);
  }
}

}  // namespace
}  // namespace assistant
