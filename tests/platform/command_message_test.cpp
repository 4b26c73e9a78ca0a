#include <gtest/gtest.h>

#include "platform/pending_texts.h"
#include "platform/webview.h"

namespace platform {
namespace {

// The long texts sent ahead of a message go back where their stand-ins are;
// anything else that looks like one stays as it is.
TEST(DecodeCommandMessage, TextsSentAheadGoBackInPlace) {
  struct Case {
    std::string name;
    std::string message;
    nlohmann::json want;
  };
  const std::string doc(70000, 'd');
  std::vector<Case> cases = {
      {"texts in an array of records",
       R"({"cmd":"c","texts":[7,3],"args":{"files":[{"name":"a.txt","content":{"\u0000text":0}},)"
       R"({"name":"b.txt","content":{"\u0000text":1}}]}})",
       {{"files", {{{"name", "a.txt"}, {"content", doc}}, {{"name", "b.txt"}, {"content", "caf\xC3\xA9"}}}}}},
      {"a text that is the whole argument", R"({"cmd":"c","texts":[7],"args":{"message":{"\u0000text":0}}})",
       {{"message", doc}}},
      {"an index past the texts", R"({"cmd":"c","texts":[7],"args":{"a":{"\u0000text":1}}})",
       nlohmann::json::parse(R"({"a":{"\u0000text":1}})")},
      {"another member beside the index",
       R"({"cmd":"c","texts":[7],"args":{"a":{"\u0000text":0,"b":1}}})",
       nlohmann::json::parse(R"({"a":{"\u0000text":0,"b":1}})")},
      {"no texts named", R"({"cmd":"c","args":{"a":{"\u0000text":0}}})",
       nlohmann::json::parse(R"({"a":{"\u0000text":0}})")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTexts pending;
    // Sent in pieces, as the page's script does.
    ASSERT_TRUE(pending.append(7, std::string_view(doc).substr(0, 1000)).ok());
    ASSERT_TRUE(pending.append(3, "caf\xC3\xA9").ok());
    ASSERT_TRUE(pending.append(7, std::string_view(doc).substr(1000)).ok());
    auto call = decode_command_message(c.message, &pending);
    ASSERT_TRUE(call.ok()) << call.error();
    ASSERT_TRUE(call->payload.has_value());
    EXPECT_EQ(*call->payload, c.want);
  }
}

TEST(DecodeCommandMessage, TextsNotSentFailTheCallAndNoneStayBehind) {
  PendingTexts pending;
  ASSERT_TRUE(pending.append(1, "kept until named").ok());
  auto call = decode_command_message(R"({"cmd":"c","texts":[1,2],"args":{}})", &pending);
  EXPECT_EQ(call.error(), "a text sent ahead of its command is missing");
  // Text 1 went with the failed call.
  EXPECT_FALSE(decode_command_message(R"({"cmd":"c","texts":[1],"args":{}})", &pending).ok());
  EXPECT_EQ(decode_command_message(R"({"cmd":"c","texts":"1","args":{}})", &pending).error(),
            "invalid command call");
}

TEST(PendingTexts, WaitingTextsAreBoundedInBytes) {
  constexpr size_t kMib = size_t{1} << 20;
  PendingTexts pending(2 * kMib);
  const std::string piece(kMib / 4, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pending.append(1, piece).ok());
  auto taken = pending.take({1});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->at(0), std::string(kMib, 'x'));
  // Taken texts no longer count: the whole bound is free again.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pending.append(2 + i % 2, piece).ok());
  // One byte more is refused, and every text waiting goes with it.
  EXPECT_EQ(pending.append(4, "x").error(), "texts waiting for their command passed 2 MiB");
  EXPECT_FALSE(pending.take({2}).ok());
  EXPECT_FALSE(pending.take({3}).ok());
  EXPECT_TRUE(pending.append(5, std::string(2 * kMib, 'y')).ok());
}

}  // namespace
}  // namespace platform
