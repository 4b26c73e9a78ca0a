/*
 * Checks the path from a page's call to its answer: finding the command by name, decoding its
 * arguments, running its body and passing back the value or the error text. Most tests use a small
 * table of echo commands, one per argument kind, so that a wrong answer points at the decoding.
 * The last two use the program's own table. A blocking helper hides whether a command runs
 * synchronously or as a task, so both modes share the same case list.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "audio/app_state.h"
#include "fakes/fake_events.h"

namespace app {
namespace {

// What came back from one call. With handled false the table did not know the name, and the other
// fields keep their defaults; otherwise resolved tells whether value or error was filled in.
struct Reply {
  bool handled = false;
  bool resolved = false;
  Json value;
  std::string error;
};

// Owns an App and the echo table for one test. The audio state is registered up front because the
// uses_state command locks a mutex inside it.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app_("com.halvix.test", events_) {
    app_.manage(std::make_unique<audio::AppState>());
    // One command per argument kind, each echoing what it decoded.
    table_.add("takes_text", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      // A failed decode leaves the body here with the rejection text, so the return below sees
      // only a decoded value.
      TRY_ASSIGN(auto v, c.text("apiKey"));
      return Json(v);
    });
    table_.add("takes_flag", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      TRY_ASSIGN(auto v, c.flag("enabled"));
      return Json(v);
    });
    table_.add("takes_i64", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      TRY_ASSIGN(auto v, c.i64("id"));
      return Json(v);
    });
    table_.add("takes_i32", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      TRY_ASSIGN(auto v, c.i32("durationInMinutes"));
      return Json(v);
    });
    table_.add("takes_texts", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      TRY_ASSIGN(auto v, c.texts("paths"));
      return Json(v);
    });
    table_.add("takes_values", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      TRY_ASSIGN(auto v, c.values("files"));
      // Answers the count instead of the values: the case with 1, "x" and null expects 3, which
      // shows that elements of mixed types, null included, are all kept.
      return Json(v.size());
    });
    table_.add("text_then_flag", Mode::kSync, [](CommandCall& c) -> Result<Json> {
      // The order of these two lines decides which error is reported. With "first" missing and
      // "second" of the wrong type, the rejection names "first".
      TRY_ASSIGN(auto t, c.text("first"));
      TRY_ASSIGN(auto f, c.flag("second"));
      return Json::array({t, f});
    });
    table_.add("fails", Mode::kSync,
               [](CommandCall&) -> Result<Json> { return platform::err("Body failed: cause"); });
    table_.add("async_text", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
      TRY_ASSIGN(auto v, c.text("url"));
      return Json(v);
    });
    // Shows that an asynchronous body can reach the App's managed state. It answers true because
    // no recorder was ever set.
    table_.add("uses_state", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
      std::lock_guard<std::mutex> lock(c.state().recorder_mutex);
      return Json(c.state().recorder == nullptr);
    });
  }

  // Sends one call and blocks until it is answered, on whichever thread that happens. A command
  // that is handled but never answers would hang the test here. An absent payload stands for a
  // call that arrived as bytes.
  Reply call(const CommandTable& table, const std::string& name,
             std::optional<Json> payload) {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    platform::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    // A promise can only be moved, so the callback holds it through a shared pointer and stays
    // copyable.
    auto shared = std::make_shared<std::promise<Reply>>(std::move(promise));
    inv.respond = [shared](Result<Json> r) {
      Reply reply;
      reply.handled = true;
      reply.resolved = r.ok();
      if (r.ok()) {
        reply.value = *r;
      } else {
        reply.error = r.error();
      }
      // A promise accepts one value, so a command that answered twice would make this throw.
      shared->set_value(reply);
    };
    // Returns before touching the future: nobody answers an unknown name, and the pointer held
    // here keeps the promise alive, so waiting would never end.
    if (!dispatch(table, app_, std::move(inv))) return Reply{};
    return future.get();
  }
  Reply call(const std::string& name, std::optional<Json> payload) {
    return call(table_, name, std::move(payload));
  }

  // The future is released from inside the callback, so a task may still be finishing when the
  // test body ends. Waiting here lets it finish while the App and the table still exist.
  void TearDown() override { app_.tasks().wait_idle(); }

  // The order matters: the App's constructor takes the events, so they must be built before it and
  // destroyed after it.
  fakes::FakeEvents events_;
  platform::App app_;
  CommandTable table_;
};

TEST_F(DispatcherTest, DecodesArgumentsOrRejectsWithTheExactText) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<Json> payload;
    Json answer;           // when resolved
    std::string rejection;  // when rejected
  };
  // The rejection texts are compared in full, so rewording one breaks its case. The integer rows
  // probe both sides of a limit: -2147483648 is accepted as i32 and -2147483649 is refused. They
  // also separate a wrong type from a wrong value: 5.0 is an "invalid type" although it is whole,
  // while 3000000000 is an integer and so an "invalid value".
  const std::vector<Case> cases = {
      {"text", "takes_text", Json{{"apiKey", "k"}}, "k", ""},
      {"empty text is a text", "takes_text", Json{{"apiKey", ""}}, "", ""},
      {"extra keys ignored", "takes_text", Json{{"apiKey", "k"}, {"other", 1}}, "k", ""},
      {"missing key", "takes_text", Json::object(), nullptr,
       "invalid args `apiKey` for command `takes_text`: command takes_text missing required key "
       "apiKey"},
      {"payload not an object", "takes_text", Json("apiKey"), nullptr,
       "invalid args `apiKey` for command `takes_text`: command takes_text missing required key "
       "apiKey"},
      {"null for a text", "takes_text", Json{{"apiKey", nullptr}}, nullptr,
       "invalid args `apiKey` for command `takes_text`: invalid type: null, expected a string"},
      {"number for a text", "takes_text", Json{{"apiKey", 5}}, nullptr,
       "invalid args `apiKey` for command `takes_text`: invalid type: integer `5`, expected a "
       "string"},
      {"bytes payload", "takes_text", std::nullopt, nullptr,
       "invalid args `apiKey` for command `takes_text`: command takes_text expected a value for "
       "key apiKey but the IPC call used a bytes payload"},
      {"flag", "takes_flag", Json{{"enabled", false}}, false, ""},
      {"text for a flag", "takes_flag", Json{{"enabled", "true"}}, nullptr,
       "invalid args `enabled` for command `takes_flag`: invalid type: string \"true\", expected "
       "a boolean"},
      {"i64", "takes_i64", Json{{"id", 5}}, 5, ""},
      {"negative i64", "takes_i64", Json{{"id", -7}}, -7, ""},
      {"digits text for an integer", "takes_i64", Json{{"id", "5"}}, nullptr,
       "invalid args `id` for command `takes_i64`: invalid type: string \"5\", expected i64"},
      {"float for an integer", "takes_i64", Json{{"id", 1.5}}, nullptr,
       "invalid args `id` for command `takes_i64`: invalid type: floating point `1.5`, expected "
       "i64"},
      {"whole float for an integer", "takes_i64", Json{{"id", 5.0}}, nullptr,
       "invalid args `id` for command `takes_i64`: invalid type: floating point `5.0`, expected "
       "i64"},
      {"u64 beyond i64", "takes_i64", Json{{"id", 18446744073709551615ULL}}, nullptr,
       "invalid args `id` for command `takes_i64`: invalid value: integer "
       "`18446744073709551615`, expected i64"},
      {"i32", "takes_i32", Json{{"durationInMinutes", 60}}, 60, ""},
      {"i32 minimum", "takes_i32", Json{{"durationInMinutes", -2147483648LL}}, -2147483648LL, ""},
      {"out of i32 range", "takes_i32", Json{{"durationInMinutes", 3000000000LL}}, nullptr,
       "invalid args `durationInMinutes` for command `takes_i32`: invalid value: integer "
       "`3000000000`, expected i32"},
      {"below i32 range", "takes_i32", Json{{"durationInMinutes", -2147483649LL}}, nullptr,
       "invalid args `durationInMinutes` for command `takes_i32`: invalid value: integer "
       "`-2147483649`, expected i32"},
      {"list of texts", "takes_texts", Json{{"paths", {"a", "b"}}}, Json({"a", "b"}), ""},
      {"list with a number", "takes_texts", Json{{"paths", {"a", 1}}}, nullptr,
       "invalid args `paths` for command `takes_texts`: invalid type: integer `1`, expected a "
       "string"},
      {"object for a list", "takes_texts", Json{{"paths", Json::object()}}, nullptr,
       "invalid args `paths` for command `takes_texts`: invalid type: map, expected a sequence"},
      {"list of values", "takes_values", Json{{"files", {1, "x", nullptr}}}, 3, ""},
      {"first failing argument wins", "text_then_flag", Json{{"second", "x"}}, nullptr,
       "invalid args `first` for command `text_then_flag`: command text_then_flag missing "
       "required key first"},
      {"body error unchanged", "fails", Json::object(), nullptr, "Body failed: cause"},
      {"async decodes in its task", "async_text", Json::object(), nullptr,
       "invalid args `url` for command `async_text`: command async_text missing required key "
       "url"},
      {"async answer", "async_text", Json{{"url", "https://x"}}, "https://x", ""},
      {"async state lookup", "uses_state", Json::object(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.command, c.payload);
    ASSERT_TRUE(r.handled);
    // An empty rejection marks a case that must resolve. The expected answer cannot serve as the
    // mark, since an empty text is itself a valid answer. In rejected cases the answer field is
    // not looked at.
    if (c.rejection.empty()) {
      EXPECT_TRUE(r.resolved) << r.error;
      EXPECT_EQ(r.value, c.answer);
    } else {
      EXPECT_FALSE(r.resolved);
      EXPECT_EQ(r.error, c.rejection);
    }
  }
}

// Names must match exactly: a capital letter, a trailing space, an empty name and a name cut one
// letter short must each miss, with no trimming or prefix matching.
TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"Get_api_key", "get_api_key ", "", "rag_reindex_al"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(command_table(), name, Json::object()).handled);
  }
}

TEST_F(DispatcherTest, DispatcherOwnCommandsAnswerNull) {
  testing::internal::CaptureStdout();
  // The payload is a bare text, not an object. The command still resolves, so it does not decode
  // any argument from it.
  Reply regen = call(command_table(), "regenerate_rag_embeddings", Json("anything"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(regen.resolved);
  EXPECT_TRUE(regen.value.is_null());
  EXPECT_EQ(out, "RAG: Embeddings feature disabled. Skipping regeneration.\n");

  // Captured separately to show that this command, unlike the one above, prints nothing to
  // standard output.
  testing::internal::CaptureStdout();
  Reply reindex = call(command_table(), "rag_reindex_all", Json::object());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(reindex.resolved);
  EXPECT_TRUE(reindex.value.is_null());
}

}  // namespace
}  // namespace app
