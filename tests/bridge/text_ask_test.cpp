// The text-ask route: body decoding, and the route task behind the real
// bridge with the real text chat, a fake chat service and a fake webhook.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "assistant/assistant.h"
#include "bridge/ask_ready_app.h"
#include "bridge/bridge_server.h"
#include "bridge/raw_http.h"
#include "bridge/serving_bridge.h"
#include "bridge/route_tasks.h"
#include "bridge/text_ask_input.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_events.h"
#include "fakes/fake_screen.h"
#include "fakes/loopback_server.h"
#include "fakes/webhook_receiver.h"
#include "webhook/notifier.h"

namespace bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A body that can't be used is never an error here. Each key falls back on its own: empty message,
// no history, empty photo.
TEST(ParseTextAskBody, MistypedOrMissingKeysTakeTheirDefaults) {
  struct Case {
    std::string name, body, message;
    // How many history entries are expected. Their contents are compared only in the last check of
    // the test.
    size_t history;
    std::string photo;
  };
  // The bare 3 in the first body counts as an entry, so history is 2: entries are not filtered by
  // type. In the trailing characters case the leading object is valid, yet its "hi" is not
  // salvaged.
  const std::vector<Case> cases = {
      {"page's object", R"( {"message":"hi","history":[{"type":"user","content":"hi"},3],
          "photo":"data:image/png;base64,AA"} )",
       "hi", 2, "data:image/png;base64,AA"},
      {"empty body", "", "", 0, ""},
      {"not JSON", "message=hi", "", 0, ""},
      {"an array", R"(["hi"])", "", 0, ""},
      {"trailing characters", R"({"message":"hi"} x)", "", 0, ""},
      {"mistyped values", R"({"message":5,"history":{"a":1},"photo":null})", "", 0, ""},
      {"missing keys", R"({"other":"x"})", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextAskInput in = parse_text_ask_body(c.body);
    EXPECT_EQ(in.message, c.message);
    EXPECT_EQ(in.history.size(), c.history);
    EXPECT_EQ(in.photo, c.photo);
  }
  // Entries come back as parsed and in order, with null kept as an entry.
  EXPECT_EQ(parse_text_ask_body(R"({"history":[1,"x",null]})").history,
            (std::vector<Json>{1, "x", nullptr}));
}

// The posts received once the App's notifier has nothing left to send.
std::vector<Json> posts_after_notifier(const platform::App& app, const fakes::WebhookReceiver& hook) {
  // Posts go out apart from the reply, so reading the list without this wait could miss the latest
  // one. Call it after the reply has been read, when the ask has run.
  app.state<webhook::Notifier>().wait_idle();
  return hook.posts();
}

// Runs one real bridge per test against a fake chat service and a fake webhook. Settings are
// stored in the constructor, the server starts in SetUp, and each test talks to it over a real
// socket through post().
class TextAskRouteTest : public ::testing::Test {
 protected:
  TextAskRouteTest() : app_("com.halvix.desktop", events_), routes_(app_), server_(app_, routes_) {
    testing_http::make_ready_for_asks(app_, settings_, chat_.base_url());
    // Starts from a default Config, so only the key and the webhook URL differ from the defaults.
    config::Config c;
    c.groq_api_key = "gsk_test";
    c.zapier_webhook_url = webhook_.url();
    // EXPECT and not ASSERT: the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(config::save_config(app_, c).ok());
    chat_.answer("the answer");
  }
  void SetUp() override {
    auto bound = serving_.start(server_);
    // A failure here skips the test body, but gtest still runs TearDown.
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  // The order follows the work: first no new requests, then the running tasks, then the notifier.
  // A task can still hand the notifier a post, so waiting for the notifier first could miss it.
  void TearDown() override {
    serving_.stop();
    app_.tasks().wait_idle();
    app_.state<webhook::Notifier>().wait_idle();
  }

  // Sends one ask and blocks until its reply is read. Standard error is captured to keep it out of
  // the test log. gtest allows one such capture at a time, so don't call this with a capture of
  // stderr open; one of stdout is separate.
  testing_http::RawReply post(const std::string& body) {
    testing::internal::CaptureStderr();
    auto reply = testing_http::raw_request(
        port_, "POST /halvix/text-ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // The text is dropped, but the call is needed: it ends the capture so that the next post() can
    // begin its own.
    testing::internal::GetCapturedStderr();
    return reply;
  }

  // The declaration order matters: app_ takes events_, routes_ takes app_, and server_ takes both.
  // Destruction runs backwards, so serving_ goes first and the fakes outlive the App.
  testenv::TempSettings settings_;
  fakes::FakeChatService chat_;
  fakes::WebhookReceiver webhook_;
  fakes::FakeEvents events_;
  platform::App app_;
  AppRouteTasks routes_;
  BridgeServer server_;
  uint16_t port_ = 0;
  testing_http::ServingBridge serving_;
};

// Three asks on one server: a full one, one whose body is not JSON, and one the chat service
// fails. The webhook list grows across them, so each ask's post is found at the next index.
TEST_F(TextAskRouteTest, AnswersPostsAndEmitsNothing) {
  testing::internal::CaptureStdout();
  auto reply = post(R"({"message":"hello","history":[{"type":"user","content":"hello"}],
                        "photo":"abc"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "the answer");
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=UTF-8");
  // The page's history ends with the message itself: that turn goes once, with the photo.
  Json sent = chat_.last_request();
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][1]["content"][0]["text"], "hello");
  // The page's bare "abc" gets a JPEG data URL prefix on its way to the chat service, while the
  // webhook below receives it as it was sent.
  EXPECT_EQ(sent["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,abc");
  auto posts = posts_after_notifier(app_, webhook_);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["event"], "ai_response");
  // Compares the whole object, so an extra key fails the test just as a missing one does.
  EXPECT_EQ(posts[0]["data"], (Json{{"has_photo", true},
                                    {"photo_base64", "abc"},
                                    {"response", "the answer"},
                                    {"source", "text_chat"},
                                    {"user_message", "hello"}}));

  // A body that is not JSON: the empty message, no photo.
  reply = post("not json");
  // The unusable body still runs as an ask with an empty message: it is answered, posted and sent
  // to the chat service.
  EXPECT_EQ(reply.status, 200);
  posts = posts_after_notifier(app_, webhook_);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["data"], (Json{{"has_photo", false},
                                    {"photo_base64", ""},
                                    {"response", "the answer"},
                                    {"source", "text_chat"},
                                    {"user_message", ""}}));
  EXPECT_EQ(chat_.last_request()["messages"].size(), 2u);

  // From here the chat service answers 500, which must reach the caller as a 500 and the webhook
  // as ai_error.
  chat_.reply(500, "down");
  reply = post(R"({"message":"again"})");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 500);
  posts = posts_after_notifier(app_, webhook_);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["event"], "ai_error");
  // The webhook gets the same error text as the caller, and no photo or response keys.
  EXPECT_EQ(posts[2]["data"],
            (Json{{"error", reply.body}, {"source", "text_chat"}, {"user_message", "again"}}));
  // Checked last so that it covers the failed ask as well as the two answered ones.
  EXPECT_TRUE(events_.events().empty());
}


// A read-mode ask behind a CRM that accepts and never answers: the CRM
// request ends at its limit, the chat service is asked with what could be
// found, and the next ask is answered.
TEST_F(TextAskRouteTest, AReadModeAskBehindAStalledCrmEndsAndTheNextIsAnswered) {
  fakes::SilentListener crm;
  // Shortens the limit on a CRM request so that the stalled listener costs 300 ms and not the
  // usual wait.
  app_.try_state<assistant::AssistantServices>()->crm.requests.total = 300ms;
  // The two providers are pointed at the listener in different ways: HubSpot through this
  // variable, Salesforce through its base URL in the settings.
  settings_.env().set("HS_API_BASE_URL", crm.url(""));
  // One hour ahead, so that neither token counts as expired during the test.
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Loads the stored settings and adds to them, which keeps the chat key that the fixture saved.
  config::Config c = config::load_config(app_);
  c.crm_integration_enabled = true;
  c.crm_mode = "read";
  c.salesforce_access_token = "sf-token";
  c.salesforce_base_url = crm.url("");
  c.salesforce_token_expires = later;
  c.hubspot_access_token = "hs-token";
  c.hubspot_token_expires = later;
  testing::internal::CaptureStdout();
  for (const std::string provider : {"SALESFORCE", "HUBSPOT"}) {
    SCOPED_TRACE(provider);
    c.crm_provider = provider;
    ASSERT_TRUE(config::save_config(app_, c).ok());
    // Drops connections left from the previous round, so the count below belongs to this ask
    // alone.
    crm.take_waiting();
    const auto start = std::chrono::steady_clock::now();
    auto reply = post(R"({"message":"What is the email of Ada Quillfeather?"})");
    // A loose bound that shows the ask ends at all; it does not measure the 300 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(crm.take_waiting(), 1) << "the CRM is waited for once, not once per object type";
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "the answer");
    const std::string prompt = chat_.last_request()["messages"][0]["content"][0]["text"];
    // The failed lookup is told to the model inside the prompt. The match stops at the opening
    // bracket because the detail after it is not fixed by this test.
    EXPECT_NE(prompt.find(provider == "SALESFORCE"
                              ? "Query request failed: Salesforce did not answer ("
                              : "Could not query HubSpot data. Error: HubSpot search request "
                                "failed: HubSpot did not answer ("),
              std::string::npos)
        << prompt;
    // Would hang or fail if the stalled ask still held the queue.
    reply = post(R"({"message":"and now?"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "the answer");
  }
  testing::internal::GetCapturedStdout();
}

// A chat service that answers nothing until release(): the first ask then
// holds the ask queue, as behind a service that never answers.
class HeldChatService {
 public:
  // The handler is registered before the server starts, so no request can arrive without one.
  HeldChatService() {
    server_.server().Post("/openai/v1/chat/completions",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::unique_lock<std::mutex> lock(mutex_);
                            // Recorded before the wait, so wait_for_requests() can see a request
                            // that is still held.
                            messages_.push_back(Json::parse(req.body)["messages"].back());
                            // Waiting gives up the mutex, so messages() and further requests can
                            // go on meanwhile. Once released_ is set it stays set, and later
                            // requests are answered at once.
                            released_cv_.wait(lock, [&] { return released_; });
                            res.set_content(R"({"choices":[{"message":{"content":"late"}}]})",
                                            "application/json");
                          });
    server_.start();
  }
  // Runs before the members are destroyed: a handler still waiting would otherwise keep server_
  // from stopping.
  ~HeldChatService() { release(); }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The flag changes under the mutex so that a handler about to wait cannot miss the wake-up.
  // Calling it again changes nothing, as happens when TearDown and the destructor both do.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  // The last message of each request that came, in arrival order.
  std::vector<Json> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Polls every 5 ms for about 10 s (2000 rounds) and returns false if fewer than n requests came.
  bool wait_for_requests(size_t n) const {
    for (int waited = 0; waited < 10000; waited += 5) {
      if (messages().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;      // guarded by mutex_
  std::vector<Json> messages_;  // guarded by mutex_
  fakes::LoopbackServer server_;  // last: stopped before the rest goes
};

// The same bridge, but with a chat service that holds its answers and no webhook set, so that asks
// pile up in the queue.
class TextAskQueueTest : public ::testing::Test {
 protected:
  TextAskQueueTest() : app_("com.halvix.desktop", events_), routes_(app_), server_(app_, routes_) {
    testing_http::make_ready_for_asks(app_, settings_, chat_.base_url());
    config::Config c;
    c.groq_api_key = "gsk_test";
    EXPECT_TRUE(config::save_config(app_, c).ok());
  }
  void SetUp() override {
    auto bound = serving_.start(server_);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  // Releasing comes first: a held ask would never finish, and the waits after it would not end.
  void TearDown() override {
    chat_.release();
    serving_.stop();
    app_.tasks().wait_idle();
  }

  // With the default empty body this gives a POST of length 0, as used for the stop and health
  // paths.
  std::string request(const std::string& path, const std::string& body = "") const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  // Sends a text-ask and leaves its connection open; the socket.
  int send_text_ask(const std::string& message) const {
    // The caller owns the returned socket and must close it. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    int fd = testing_http::connect_loopback(port_);
    EXPECT_GE(fd, 0);
    testing_http::send_all(fd, request("/halvix/text-ask", Json{{"message", message}}.dump()));
    return fd;
  }

  testenv::TempSettings settings_;
  HeldChatService chat_;
  fakes::FakeEvents events_;
  platform::App app_;
  AppRouteTasks routes_;
  BridgeServer server_;
  uint16_t port_ = 0;
  testing_http::ServingBridge serving_;
};

// The replies that come on `fds` (status 0: none came): waits up to `ms` for
// `expected` of them, then a moment longer for any beyond.
std::vector<testing_http::RawReply> replies_on(const std::vector<int>& fds, size_t expected,
                                               int ms) {
  // replies keeps the order of fds, whatever order the answers come in.
  std::vector<testing_http::RawReply> replies(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t answered = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool grace = false;
  while (std::chrono::steady_clock::now() < until) {
    // The flag lets the deadline move only once; otherwise every later pass would push it 300 ms
    // further and the loop could run on.
    if (!grace && answered >= expected) {
      grace = true;
      until = std::chrono::steady_clock::now() + 300ms;
    }
    // Rebuilt on each pass from the sockets still unanswered, with index leading back to fds. With
    // three sockets and the second done, index is {0, 2}, so polled[1] fills replies[2].
    std::vector<pollfd> polled;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) {
        polled.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    if (polled.empty()) break;
    // The 20 ms limit brings the loop back to check the deadline even when nothing arrives.
    if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
    for (size_t k = 0; k < polled.size(); ++k) {
      // A hang-up or error is reported too, though only POLLIN was asked for, so a closed
      // connection is also read and counted.
      if (polled[k].revents == 0) continue;
      replies[index[k]] = testing_http::read_reply(fds[index[k]]);
      done[index[k]] = true;
      ++answered;
    }
  }
  return replies;
}

TEST_F(TextAskQueueTest, StopAndHealthAnswerWhileAsksQueueBehindASilentService) {
  const int first = send_text_ask("first");
  // The first ask must be held by the service before the others are sent, so that it takes no
  // place among the waiting ones.
  ASSERT_TRUE(chat_.wait_for_requests(1));
  std::vector<int> more;
  for (int i = 0; i < 149; ++i) more.push_back(send_text_ask("more " + std::to_string(i)));

  // The queue keeps its first kMaxWaitingAsks; each ask past them is refused at once.
  const auto replies = replies_on(more, more.size() - kMaxWaitingAsks, 10000);
  size_t waiting = 0;
  size_t refused = 0;
  for (const auto& r : replies) {
    if (r.status == 0) {
      ++waiting;
    } else {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, "too many asks waiting; try again later");
      // Without this header a browser would hide the refusal from a page of that origin.
      EXPECT_EQ(r.header("access-control-allow-origin"), "halvix://localhost");
      ++refused;
    }
  }
  EXPECT_EQ(waiting, kMaxWaitingAsks);
  EXPECT_EQ(refused, 149 - kMaxWaitingAsks);

  // Neither path may wait behind the asks: both must answer while the queue is full and the
  // service is silent.
  for (const std::string path : {"/halvix/stop", "/health"}) {
    SCOPED_TRACE(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing_http::raw_request(port_, request(path));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, path == "/health" ? "ok" : "stopping");
    EXPECT_LT(took, 500ms);
    std::printf("%s behind %zu waiting asks: %.1f ms\n", path.c_str(), waiting,
                std::chrono::duration<double, std::milli>(took).count());
  }
  // Only the first ask ever got through, so the queue was still blocked during the timings above.
  EXPECT_EQ(chat_.messages().size(), 1u);
  ::close(first);
  for (int fd : more) ::close(fd);
}

// A caller whose connection was reset has left: its ask never runs. One that
// has only finished sending (shutdown(SHUT_WR), as `nc -N` does) is answered.
TEST_F(TextAskQueueTest, AsksWhoseCallersLeftNeverReachTheChatService) {
  const int first = send_text_ask("first");
  ASSERT_TRUE(chat_.wait_for_requests(1));
  std::vector<int> gone;
  // These queue ahead of the half-closed and the live ask, so they would reach the service first
  // if they were not dropped.
  for (int i = 0; i < 5; ++i) gone.push_back(send_text_ask("gone " + std::to_string(i)));
  const int half_closed = send_text_ask("half-closed");
  ::shutdown(half_closed, SHUT_WR);
  std::this_thread::sleep_for(300ms);  // let them queue, and be looked at
  for (int fd : gone) testing_http::reset_and_close(fd);
  const int live = send_text_ask("live");
  // Gives the live ask time to queue behind the others before the service is released.
  std::this_thread::sleep_for(100ms);

  chat_.release();
  EXPECT_EQ(testing_http::read_reply(first).body, "late");
  const testing_http::RawReply half = testing_http::read_reply(half_closed);
  EXPECT_EQ(half.status, 200);
  EXPECT_EQ(half.body, "late");
  EXPECT_EQ(testing_http::read_reply(live).body, "late");
  std::vector<std::string> asked;
  // Read after the three replies, so each surviving ask is already recorded. The list shows both
  // that the reset ones are absent and that the rest kept their order.
  for (const Json& m : chat_.messages()) asked.push_back(m["content"][0]["text"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "half-closed", "live"}));
  ::close(first);
  ::close(half_closed);
  ::close(live);
}

}  // namespace
}  // namespace bridge
