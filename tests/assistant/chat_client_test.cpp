/*
 * Checks the chat client against a fake HTTP service: how keys and images are prepared, the exact
 * bytes of a request, and how replies turn into answers or error texts. The two request methods
 * are mostly run side by side on the same reply, because they share the transport and the size
 * bound but word some errors differently. The fake service is told its reply first, then the
 * client is called, and the recorded requests are read last. The closing tests cover a server that
 * is gone and replies too large to hold in memory.
 */
#include "assistant/chat_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_chat_service.h"
#include "fakes/oversized_replies.h"
#include "support/resident_memory.h"

namespace assistant {
namespace {

// The expected texts are written out in full here instead of being taken from the client, so a
// change in wording shows up as a failure.
const std::string k401 =
    "Groq 401 Invalid API Key. Double-check you used a Groq key (starts with gsk_), trimmed "
    "whitespace, and that the key belongs to the correct **Project** in Groq Console.";
const std::string k403 =
    "Groq 403 Forbidden: Access denied. This usually means:\n1. Your API key/License is invalid "
    "or expired\n2. Your account has billing issues or is suspended\n3. Network/firewall is "
    "blocking requests\n4. The API key doesn't have required permissions\n\nPlease check your "
    "Settings and verify your account status.";
const std::string k429 =
    "429 Too Many Requests: You have reached your daily usage limit. Please subscribe or wait "
    "until tomorrow.";
const std::string kTooLarge =
    "Image too large for base64 data URL (~4MB cap). Compress or host via https URL.";

TEST(StripLineBreaks, Table) {
  struct Case {
    std::string name, in, out;
  };
  // Line breaks are removed wherever they stand, while other white space goes only at the ends:
  // "gsk_a\r\nbc" becomes "gsk_abc", but "gsk a" keeps its space. The ends are trimmed by Unicode
  // white space, here given as the UTF-8 bytes of U+00A0 and U+3000.
  const std::vector<Case> cases = {
      {"trailing line break", "gsk_abc\n", "gsk_abc"},
      {"surrounding spaces", "  gsk_abc \t", "gsk_abc"},
      {"break in the middle", "gsk_a\r\nbc", "gsk_abc"},
      {"no-break space and ideographic space", "\xc2\xa0gsk_abc\xe3\x80\x80", "gsk_abc"},
      {"inner space kept", "gsk a", "gsk a"},
      {"only breaks", "\r\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_line_breaks(c.in), c.out);
  }
}

TEST(ImageDataUrl, Table) {
  struct Case {
    std::string name, in, out;
  };
  // The type is read from the first characters of the base64 text. "iVBORw0K" is taken as PNG, but
  // "iVBO" is too short to tell and falls back to JPEG, as does unknown text such as "data"
  // without its colon. Text that starts with "data:" is passed through unchanged.
  const std::vector<Case> cases = {
      {"data URL kept", "data:image/gif;base64,R0lG", "data:image/gif;base64,R0lG"},
      {"PNG", "iVBORw0K", "data:image/png;base64,iVBORw0K"},
      {"JPEG", "/9j/4AAQ", "data:image/jpeg;base64,/9j/4AAQ"},
      {"four bytes", "data", "data:image/jpeg;base64,data"},
      {"short PNG-like", "iVBO", "data:image/jpeg;base64,iVBO"},
      {"exactly the data prefix", "data:", "data:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_data_url(c.in), c.out);
  }
}

// The order of the members matters: the client's initialiser reads the service's address, and
// members are built in the order they are declared. The client is also destroyed first, while its
// service still exists.
class GroqClientTest : public ::testing::Test {
 protected:
  fakes::FakeChatService service_;
  GroqClient client_{service_.base_url()};
};

TEST_F(GroqClientTest, RepliesMapToAnswersOrErrors) {
  // Each reply carries two expectations, one for each request method, since the same status can
  // give differently worded errors.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string completion;  // answer or error text of groq_chat_completion
    bool completion_ok;
    std::string messages;  // ... of groq_chat_messages
    bool messages_ok;
  };
  // Two choices, the first with spaces around its text: the answer must be " first ", so later
  // choices are ignored and nothing is trimmed.
  const std::string two = R"({"usage":{"x":1},"choices":[{"message":{"content":" first "}},)"
                          R"({"message":{"content":"second"}}]})";
  // A 401 is told apart by its body: the invalid key message gives the long hint from
  // groq_chat_completion, while groq_chat_messages quotes the body as it came. For 403 and 429
  // both methods drop the body for a fixed text. A status without a registered reason, such as
  // 599, still gives a complete message.
  const std::vector<Case> cases = {
      {"first of two choices, untrimmed", 200, two, " first ", true, " first ", true},
      {"201 is success", 201, R"({"choices":[{"message":{"content":""}}]})", "", true, "", true},
      {"no choices", 200, R"({"choices":[]})", "No response from Groq", false,
       "No response from Groq API", false},
      {"401 invalid key, any case", 401, R"({"error":{"message":"Invalid API Key"}})", k401,
       false,
       "API error 401 Unauthorized: {\"error\":{\"message\":\"Invalid API Key\"}}", false},
      {"401 otherwise", 401, "expired", "API error (401 Unauthorized): expired", false,
       "API error 401 Unauthorized: expired", false},
      {"403", 403, "nope", k403, false, k403, false},
      {"429", 429, "slow down", k429, false, k429, false},
      {"500 with body", 500, "oops\n{}", "API error (500 Internal Server Error): oops\n{}", false,
       "API error 500 Internal Server Error: oops\n{}", false},
      {"unregistered status", 599, "x", "API error (599 <unknown status code>): x", false,
       "API error 599 <unknown status code>: x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reply(c.status, c.body);
    auto a = client_.groq_chat_completion("gsk_k", "m", "p", "");
    // Asserted before the next line, which picks the value or the error by the same flag; a
    // mismatch would otherwise compare an answer with an error text.
    ASSERT_EQ(a.ok(), c.completion_ok);
    EXPECT_EQ(a.ok() ? *a : a.error(), c.completion);
    auto b = client_.groq_chat_messages("gsk_k", "m", "s", {});
    ASSERT_EQ(b.ok(), c.messages_ok);
    EXPECT_EQ(b.ok() ? *b : b.error(), c.messages);
  }
}

// The 4 MiB bound is on a reply being read: an error status whose body
// passes it is told by its status, with the body as far as the bound.
TEST_F(GroqClientTest, AnErrorStatusIsToldWhateverItsBodysSize) {
  constexpr size_t kBound = 4 * 1024 * 1024;
  const std::string reply = R"({"choices":[{"message":{"content":"hi"}}]})";
  // Pads with blanks because white space after a JSON value is still valid, so size is the one
  // thing that changes. The target must not be smaller than the text, or the unsigned subtraction
  // wraps around.
  auto padded = [](const std::string& text, size_t bytes) {
    return text + std::string(bytes - text.size(), ' ');
  };
  const std::string page = "<html>not found</html>";
  struct Case {
    int status;
    size_t bytes;
    std::string completion;
    std::string messages;
  };
  const std::string past = "the reply passed 4 MiB";
  const std::string kept = padded(page, kBound);
  // The bound is inclusive: a 200 reply of exactly 4194304 bytes still parses, and one more byte
  // fails. For a 404 the byte past the bound is just cut off, so the last two 404 rows expect the
  // same text. The 429 row is twice the bound and keeps its fixed text, which holds nothing of the
  // body.
  const std::vector<Case> cases = {
      {200, kBound - 1, "hi", "hi"},
      {200, kBound, "hi", "hi"},
      {200, kBound + 1, past, past},
      {404, kBound - 1, "API error (404 Not Found): " + padded(page, kBound - 1),
       "API error 404 Not Found: " + padded(page, kBound - 1)},
      {404, kBound, "API error (404 Not Found): " + kept, "API error 404 Not Found: " + kept},
      {404, kBound + 1, "API error (404 Not Found): " + kept, "API error 404 Not Found: " + kept},
      {429, 2 * kBound, k429, k429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.bytes) + " bytes");
    service_.reply(c.status, padded(c.status == 200 ? reply : page, c.bytes));
    // Compared whole, shown by their first bytes.
    auto a = client_.groq_chat_completion("gsk_k", "m", "p", "");
    const std::string completion = a.ok() ? *a : a.error();
    EXPECT_TRUE(completion == c.completion) << completion.substr(0, 80);
    auto b = client_.groq_chat_messages("gsk_k", "m", "s", {});
    const std::string messages = b.ok() ? *b : b.error();
    EXPECT_TRUE(messages == c.messages) << messages.substr(0, 80);
  }
}

TEST_F(GroqClientTest, UnreadableSuccessBodiesGiveTheReadersText) {
  // Three ways to be unreadable under status 200: a null where text is required, no JSON at all,
  // and valid JSON followed by more text.
  for (const std::string body : {R"({"choices":[{"message":{"content":null}}]})", "not json",
                                 R"({"choices":[]} trailing)"}) {
    SCOPED_TRACE(body);
    service_.reply(200, body);
    auto a = client_.groq_chat_completion("k", "m", "p", "");
    ASSERT_FALSE(a.ok());
    EXPECT_FALSE(a.error().empty());
    // This matters most for the third body: its list of choices is empty, so a reader that stopped
    // at the closing brace would report "No response" and hide the malformed reply.
    EXPECT_EQ(a.error().find("No response"), std::string::npos);
  }
}

TEST_F(GroqClientTest, SendsTheExactRequest) {
  service_.answer("ok");
  // The key has blanks at its ends and a line break inside, so the header checked below must read
  // "Bearer gsk_ab". The image is bare base64 and has to gain its PNG prefix on the way.
  ASSERT_TRUE(client_.groq_chat_completion("  gsk_a\r\nb \n", "model-x", "Q \"1\"", "iVBORabc").ok());
  ASSERT_TRUE(client_.groq_chat_messages(
                  "gsk_c", "model-y", "sys",
                  {ChatMessage{"user", {TextPart{"hi"}}},
                   ChatMessage{"assistant", {TextPart{"yo"}}},
                   ChatMessage{"user", {TextPart{"pic"}, ImagePart{ImageUrl{"data:x"}}}}})
                  .ok());
  // With an empty image the content must hold the text part alone, with no empty image part.
  ASSERT_TRUE(client_.groq_chat_completion("gsk_d", "m", "only text", "").ok());
  auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer gsk_ab");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Bodies are compared as text, not as parsed JSON, so the order of the keys and the absence of
  // spaces are part of what is checked.
  EXPECT_EQ(seen[0].body,
            R"({"model":"model-x","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"Q \"1\""},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORabc"}}]}],)"
            R"("max_completion_tokens":500})");
  EXPECT_EQ(seen[1].authorization, "Bearer gsk_c");
  // The system prompt is sent as the first message, ahead of the history, whose turns follow in
  // the order given.
  EXPECT_EQ(seen[1].body,
            R"({"model":"model-y","messages":[)"
            R"({"role":"system","content":[{"type":"text","text":"sys"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"yo"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"pic"},)"
            R"({"type":"image_url","image_url":{"url":"data:x"}}]}],)"
            R"("max_completion_tokens":500})");
  EXPECT_EQ(seen[2].body,
            R"({"model":"m","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"only text"}]}],"max_completion_tokens":500})");
}

TEST_F(GroqClientTest, ImageCapIsCheckedBeforeAnyRequest) {
  service_.answer("ok");
  // The cap counts base64 characters, not decoded bytes: 4194304 of them pass, and one more is
  // refused.
  const std::string cap(4 * 1024 * 1024, 'A');
  auto over = client_.groq_chat_completion("k", "m", "p", cap + "A");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kTooLarge);
  // No request was recorded, so the size is checked before anything goes out.
  EXPECT_TRUE(service_.seen().empty());

  EXPECT_TRUE(client_.groq_chat_completion("k", "m", "p", cap).ok());
  // Text that is already a data URL is accepted although it is nine characters longer than the
  // cap.
  EXPECT_TRUE(client_.groq_chat_completion("k", "m", "p", "data:" + cap + "AAAA").ok());
  auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto url = nlohmann::json::parse(seen[1].body)["messages"][0]["content"][1]["image_url"]["url"];
  // The URL starts with the caller's own "data:" followed by the payload, which shows that no
  // second prefix was added.
  EXPECT_EQ(url.get<std::string>().substr(0, 9), "data:AAAA");
}

TEST(GroqClient, TransportFailureIsTheHttpClientsText) {
  uint16_t port;
  {
    // Starting a server and letting it go out of scope yields a port number that was just free, so
    // the client below has nobody to talk to.
    fakes::LoopbackServer gone;
    port = static_cast<uint16_t>(gone.start());
  }
  GroqClient client("http://127.0.0.1:" + std::to_string(port));
  auto r = client.groq_chat_completion("k", "m", "p", "");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// A reply is read up to 4 MiB of decoded bytes and no further, so neither a
// small compressed body that inflates to 1 GiB nor one that never ends takes
// the memory with it; with an error status it is told by that status.
TEST(GroqClient, AReplyPastItsBoundIsStoppedThere) {
  // The expected error for status 502 quotes the body up to the bound, and the oversized bodies
  // decode to blanks, so that quote is exactly 4 MiB of them.
  const std::string blanks(4 * 1024 * 1024, ' ');
  for (const auto& [status, completion_error, messages_error] :
       std::vector<std::tuple<int, std::string, std::string>>{
           {200, "the reply passed 4 MiB", "the reply passed 4 MiB"},
           {502, "API error (502 Bad Gateway): " + blanks, "API error 502 Bad Gateway: " + blanks}}) {
    fakes::OversizedReplies replies(status);
    std::printf("gzip bomb: %zu bytes on the wire for %zu MiB\n", replies.bomb_bytes(),
                fakes::OversizedReplies::kBombMiB);
    GroqClient client(replies.url(""));
    replies.for_each_body([&](const char* name) {
      SCOPED_TRACE(std::to_string(status) + ", " + name);
      // Optionals let the lambda fill in the results while memory is measured, and the checks run
      // afterwards, outside the measurement.
      std::optional<platform::Result<std::string>> completion, messages;
      const long peak = testsupport::peak_growth_mib([&] {
        completion = client.groq_chat_completion("k", "m", "p", "");
        messages = client.groq_chat_messages("k", "m", "s", {});
      });
      ASSERT_FALSE(completion->ok());
      EXPECT_TRUE(completion->error() == completion_error) << completion->error().substr(0, 80);
      ASSERT_FALSE(messages->ok());
      EXPECT_TRUE(messages->error() == messages_error) << messages->error().substr(0, 80);
      // The limit sits far below the 1 GiB the body would inflate to, so a client that decoded it
      // whole before checking its size would fail here.
      EXPECT_LT(peak, testsupport::peak_bound_mib(32, 160)) << "peak growth in MiB";
      std::printf("chat client, %d %s: peak growth %ld MiB\n", status, name, peak);
    });
  }
}

}  // namespace
}  // namespace assistant
