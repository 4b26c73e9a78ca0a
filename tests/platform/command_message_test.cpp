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

// Empty pieces take no bytes, so the texts waiting are bounded in number
// too; what a drop leaves behind to refuse its texts' later pieces and
// commands does not grow with the texts it dropped.
TEST(PendingTexts, WaitingTextsAreBoundedInNumber) {
  const std::string kBound = "texts waiting for their command passed 4 texts";
  PendingTexts pending(PendingTexts::kMaxBytes, 4);
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t first = 1 + round * 5;
    for (uint64_t id = first; id < first + 4; ++id) ASSERT_TRUE(pending.append(id, "").ok());
    ASSERT_TRUE(pending.append(first, "more of a text waiting").ok());
    EXPECT_EQ(pending.append(first + 4, "").error(), kBound);
    EXPECT_EQ(pending.append(first + 2, "x").error(), kBound) << "a dropped text never starts afresh";
    for (uint64_t id = first; id <= first + 4; ++id) EXPECT_EQ(pending.take({id}).error(), kBound);
  }
  ASSERT_TRUE(pending.append(16, "next").ok());
  auto taken = pending.take({16});
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(taken->at(0), "next");
}

// Two commands' texts in flight when the bound is passed: both are dropped,
// and each command fails with the bound named, however its sender goes on;
// no command runs with part of its text.
TEST(PendingTexts, EveryTextDroppedAtTheBoundFailsItsCommand) {
  constexpr size_t kMib = size_t{1} << 20;
  const std::string kBound = "texts waiting for their command passed 2 MiB";
  const std::string quarter(kMib / 4, 'q');
  const auto command = [](int id) {
    return R"({"cmd":"rag_add_files_with_content","texts":[)" + std::to_string(id) +
           R"(],"args":{"files":[{"name":"doc.txt","content":{"\u0000text":0}}]}})";
  };
  struct Case {
    const char* name;
    bool other_sends_more;  // the other text still had pieces to come
  };
  for (const Case& c : {Case{"the other text had more pieces", true},
                        Case{"the other text was complete", false}}) {
    SCOPED_TRACE(c.name);
    PendingTexts pending(2 * kMib);
    ASSERT_TRUE(pending.append(1, std::string(kMib, 'a')).ok());
    ASSERT_TRUE(pending.append(2, std::string(3 * kMib / 4, 'b')).ok());
    // Text 1's next piece passes the bound: its sender is told at once.
    EXPECT_EQ(pending.append(1, std::string(kMib / 2, 'a')).error(), kBound);
    if (c.other_sends_more) {
      // Text 2's later pieces do not start it afresh.
      EXPECT_EQ(pending.append(2, quarter).error(), kBound);
      EXPECT_EQ(pending.append(2, quarter).error(), kBound);
    }
    auto second = decode_command_message(command(2), &pending);
    ASSERT_FALSE(second.ok()) << "ran with " << second->payload->dump().size() << " bytes";
    EXPECT_EQ(second.error(), kBound);
    EXPECT_EQ(decode_command_message(command(1), &pending).error(), kBound);
    // The whole bound is free again for the texts that come next.
    ASSERT_TRUE(pending.append(3, std::string(2 * kMib, 'c')).ok());
    auto third = decode_command_message(command(3), &pending);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ((*third->payload)["files"][0]["content"], std::string(2 * kMib, 'c'));
  }
}

}  // namespace
}  // namespace platform
