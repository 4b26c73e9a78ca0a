// The route tasks behind the real bridge, with the real question flow, a fake
// chat service, a fake screen and slow or stalled fake webhooks.
#include "bridge/route_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "assistant/assistant.h"
#include "audio/audio.h"
#include "audio/audio_recorder.h"
#include "bridge/ask_ready_app.h"
#include "bridge/bridge_server.h"
#include "bridge/raw_http.h"
#include "bridge/serving_bridge.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_screen.h"
#include "fakes/loopback_server.h"
#include "fakes/stalled_receiver.h"
#include "support/resident_memory.h"
#include "webhook/notifier.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Records each post and answers after a delay, like a slow catch hook.
class SlowWebhook {
 public:
  // `arrived` is taken on entry to the handler, before the 300 ms pause, so tests can compare it
  // with the time of an event.
  struct Post {
    Json payload;
    Clock::time_point arrived;
  };
  SlowWebhook() {
    server_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      Clock::time_point arrived = Clock::now();
      // The pause comes before the lock, so `posts()` is not held up for 300 ms by a post still
      // being answered. The post is recorded only after the pause, so a test must wait for the
      // notifier before it counts.
      std::this_thread::sleep_for(300ms);
      res.status = 200;
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back({Json::parse(req.body), arrived});
    });
    server_.start();
  }
  std::string url() const { return server_.url("/hook"); }
  // Returns a copy taken under the lock, so a caller's snapshot does not grow with later posts and
  // has to be fetched again.
  std::vector<Post> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

 private:
  fakes::LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<Post> posts_;
};

// Runs the whole chain in one process: `get` sends real HTTP to `server_`, which hands the request
// to `routes_`. Their effects are then read from `events_` (what the page is told), `webhook_`
// (what is posted) and `chat_` (what was asked). The routes answer before their posts arrive, so
// tests call `wait_for_posts` first, and after a Stop also `wait_stops_handed_over`.
class RouteTasksTest : public ::testing::Test {
 protected:
  RouteTasksTest() : app_("com.halvix.desktop", events_), routes_(app_), server_(app_, routes_) {
    testing_http::make_ready_for_asks(app_, settings_, chat_.base_url());
    config::Config c;
    c.groq_api_key = "gsk_test";
    // The braces are where the transcript goes: with "[MIC] hello " the chat service receives "Q
    // [MIC] hello ".
    c.custom_prompt = "Q {}";
    c.enable_screenshots = false;
    c.zapier_webhook_url = webhook_.url();
    EXPECT_TRUE(config::save_config(app_, c).ok());
    chat_.answer("the answer");
  }

  // Binding happens here rather than in the constructor because a fatal ASSERT cannot be used in a
  // constructor.
  void SetUp() override {
    auto bound = serving_.start(server_);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  // The order matters: once the server has stopped, no request can start a task; once the tasks
  // are idle, none can queue a post; only then does an idle notifier mean that nothing is left to
  // send.
  void TearDown() override {
    serving_.stop();
    app_.tasks().wait_idle();
    wait_for_posts();
  }

  // Dereferences without a null check, so the app must already manage an `AppState` when this is
  // called.
  audio::AppState& state() { return *app_.try_state<audio::AppState>(); }
  void wait_for_posts() { app_.state<webhook::Notifier>().wait_idle(); }
  // Replaces the recorder with one that has no capture backends and no transcriber. It can hold
  // text for the ask, transcript and clear routes, but it is not recording, so a Stop finds
  // nothing to end.
  void set_transcript(const std::string& text) {
    state().recorder = std::make_unique<audio::AudioRecorder>(app_, audio::CaptureBackends{},
                                                              audio::TranscriberFactory{});
    std::lock_guard<std::mutex> lock(state().recorder->transcript()->mutex);
    state().recorder->transcript()->text = text;
  }

  // A recorder on fake sides (a microphone, no system audio) holding
  // `transcript`, recording when `recording`.
  void record_with_transcript(const std::string& transcript, bool recording) {
    auto input = std::make_shared<fakes::FakeAudioInput>();
    input->default_device = fakes::device("d", "Built-in");
    // One channel at 16000 samples a second.
    input->config = {1, 16000};
    state().recorder = std::make_shared<audio::AudioRecorder>(
        app_,
        audio::CaptureBackends{input,
                               []() -> platform::Result<std::unique_ptr<audio::LoopbackSource>> {
                                 // With system audio failing, the recording runs on the microphone
                                 // alone, and the start must still succeed.
                                 return platform::err("no default output device");
                               }},
        fakes::fake_transcriber_factory(std::make_shared<fakes::TranscriberLog>()));
    if (recording) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const bool started = audio::start_recording(app_, state()).ok();
      // Both captures end before the assertion: a failed ASSERT returns at once, and a capture
      // left open would abort the next one, as gtest allows one per stream at a time.
      testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(started);
    }
    // No audio is delivered to the fake microphone, so nothing is added to this text and the Stop
    // hands on exactly what was set.
    std::lock_guard<std::mutex> lock(state().recorder->transcript()->mutex);
    state().recorder->transcript()->text = transcript;
  }

  testing_http::RawReply get(const std::string& path) {
    return testing_http::raw_request(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                std::to_string(port_) +
                                                "\r\nConnection: close\r\n\r\n");
  }

  // Declaration order is construction order: `app_` needs `events_`, `routes_` needs `app_`, and
  // `server_` needs both. Destruction runs the other way, so each outlives what refers to it.
  testenv::TempSettings settings_;
  fakes::FakeChatService chat_;
  SlowWebhook webhook_;
  fakes::TimedEvents events_;
  platform::App app_;
  AppRouteTasks routes_;
  BridgeServer server_;
  uint16_t port_ = 0;
  testing_http::ServingBridge serving_;
};

// The real ask against a chat service that takes its time: the record and
// stop controls and the transcript keep answering meanwhile.
TEST_F(RouteTasksTest, QuickRoutesAnswerWhileTheChatServiceIsSlow) {
  set_transcript("[MIC] hello ");
  chat_.delay(2000ms);
  // The capture covers the whole process, so it starts before the thread and ends only after the
  // join.
  testing::internal::CaptureStdout();
  // `get` blocks until its reply, so the ask needs its own thread. The loop below waits until the
  // chat service has seen the request, which puts the following checks inside its 2 s delay.
  std::thread ask([&] { EXPECT_EQ(get("/halvix/ask").body, "the answer"); });
  while (chat_.seen().empty()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(get("/health").body, "ok");
  EXPECT_EQ(get("/halvix/transcript").body, "[MIC] hello ");
  EXPECT_EQ(get("/halvix/stop").body, "stopping");
  // No answer event yet proves that the three replies above came while the ask was still pending,
  // not after it.
  EXPECT_TRUE(events_.named("ai-response").empty()) << "answered only after the ask";
  ask.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(events_.named("ai-response").size(), 1u);
}

TEST_F(RouteTasksTest, AskEmitsPostsAndAnswers) {
  set_transcript("[MIC] hello ");
  testing::internal::CaptureStdout();
  testing_http::RawReply reply = get("/halvix/ask");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "the answer");

  wait_for_posts();
  auto events = events_.named("ai-response");
  auto posts = webhook_.posts();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(events[0].payload, "the answer");
  // The page must be told before the webhook is: the event's time may not be later than the moment
  // the post reached the handler.
  EXPECT_LE(events[0].at, posts[0].arrived);
  EXPECT_EQ(posts[0].payload["event"], "ai_response");
  EXPECT_EQ(posts[0].payload["data"],
            (Json{{"response", "the answer"}, {"source", "audio"}, {"transcript", "[MIC] hello "}}));
  EXPECT_EQ(chat_.last_request()["messages"][0]["content"][0]["text"], "Q [MIC] hello ");

  // From here the chat service fails. The same error text must appear in the reply, the `ai-error`
  // event and the post, and the route passes the failure on as a 500.
  chat_.reply(500, "down");
  reply = get("/halvix/ask");
  wait_for_posts();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "API error (500 Internal Server Error): down");
  ASSERT_EQ(events_.named("ai-error").size(), 1u);
  EXPECT_EQ(events_.named("ai-error")[0].payload, "API error (500 Internal Server Error): down");
  posts = webhook_.posts();
  // The webhook keeps the first ask's post, so the error post is the second one, at index 1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].payload["event"], "ai_error");
  EXPECT_EQ(posts[1].payload["data"],
            (Json{{"error", "API error (500 Internal Server Error): down"},
                  {"source", "audio"},
                  {"transcript", "[MIC] hello "}}));
}

// A receiver that takes the post and never answers holds neither asking
// route: each replies as soon as the chat service has answered, and the post
// still reaches the receiver.
// How soon after the chat answer the reply must come. The sanitizer build
// runs this path several times slower (106 ms seen at a load of 37 on 8
// cores); either bound is far below the 5 s a stalled post could hold it.
#ifdef __SANITIZE_ADDRESS__
constexpr auto kReplyAfterAnswer = 500ms;
#else
constexpr auto kReplyAfterAnswer = 100ms;
#endif

TEST_F(RouteTasksTest, AnswersDoNotWaitForAStalledWebhook) {
  set_transcript("[MIC] hello ");
  // Stops short of the blank line that ends the headers, so the POST case can add its content
  // headers; each case supplies that blank line itself.
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nConnection: close\r\n";
  const std::string body = R"({"message":"hi","history":[{"type":"user","content":"hi"}]})";
  struct Case {
    std::string name, request, source;
  };
  const std::vector<Case> cases = {
      {"ask", "GET /halvix/ask" + head + "\r\n", "audio"},
      {"text-ask",
       "POST /halvix/text-ask" + head + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       "text_chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case, so the count of posts starts at zero and the first case's post
    // cannot satisfy the second.
    fakes::StalledReceiver stalled;
    ASSERT_TRUE(config::save_zapier_webhook_url(app_, stalled.url("/hook")).ok());
    testing::internal::CaptureStderr();
    testing_http::RawReply reply = testing_http::raw_request(port_, c.request);
    // Taken straight after the reply, so that the capture and the checks below do not count
    // against the bound.
    Clock::time_point replied = Clock::now();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "the answer");
    // Measured from the chat service's answer, so the time spent asking is left out and only a
    // delay after it can fail the check.
    EXPECT_LT(replied - chat_.answered(), kReplyAfterAnswer)
        << std::chrono::duration_cast<std::chrono::milliseconds>(replied - chat_.answered()).count()
        << " ms after the chat answer";
    // The receiver is still holding its answer back here, so the post is seen to arrive while it
    // is stalled.
    std::vector<std::string> posts = stalled.wait_for(1, 2s);
    ASSERT_EQ(posts.size(), 1u);
    Json post = Json::parse(posts[0]);
    EXPECT_EQ(post["event"], "ai_response");
    EXPECT_EQ(post["data"]["source"], c.source);
    EXPECT_EQ(post["data"]["response"], "the answer");
    // Answered now, so the notifier is free for the next case.
    testing::internal::CaptureStdout();
    stalled.release();
    // The notifier must be done with this receiver before the loop body ends and destroys it.
    wait_for_posts();
    testing::internal::GetCapturedStdout();
  }
}

// Only a Stop that ends a recording hands anything on: a Stop with nothing
// recording, before the first recording or after one, posts nothing and
// emits nothing (the transcript it would repeat went out with its own Stop).
TEST_F(RouteTasksTest, StopHandsOnOnlyARecordingItEnded) {
  struct Case {
    std::string name;
    // When false, the recorder is left untouched. That case has to run first, because a recorder
    // made by one case stays for the next.
    bool has_recorder;
    bool recording;
    std::string transcript;
    bool posts;
  };
  // The event and the post follow different rules: ending a recording emits the event even when
  // its text is blank, but only text with something besides whitespace is posted.
  const std::vector<Case> cases = {
      {"before any recording", false, false, "", false},
      {"idle after a recording", true, false, "[MIC] earlier ", false},
      {"a recording of spaces and line breaks", true, true, " \n\t\r\n ", false},
      {"a recording, eight characters, nine bytes", true, true, "caf\xc3\xa9 bar", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.has_recorder) record_with_transcript(c.transcript, c.recording);
    // Events and posts pile up over the cases, so each case checks only the growth from these
    // counts.
    const size_t posts_before = webhook_.posts().size();
    const size_t events_before = events_.named("recording-stopped").size();
    testing::internal::CaptureStdout();
    testing_http::RawReply reply = get("/halvix/stop");
    EXPECT_EQ(reply.body, "stopping");
    // The route replies "stopping" before the work is done. The handover is awaited first because
    // it is what queues the post; the notifier could look idle before that.
    ASSERT_TRUE(wait_stops_handed_over(app_, Clock::now() + 10s));
    wait_for_posts();
    testing::internal::GetCapturedStdout();
    auto events = events_.named("recording-stopped");
    ASSERT_EQ(events.size(), events_before + (c.recording ? 1 : 0));
    if (c.recording) {
      EXPECT_EQ(events.back().payload, nullptr);
    }
    auto posts = webhook_.posts();
    ASSERT_EQ(posts.size(), posts_before + (c.posts ? 1 : 0));
    if (c.posts) {
      EXPECT_EQ(posts.back().payload["event"], "recording_stopped");
      // The length counts bytes, not characters: "caf" is 3, the accented letter 2, and the space
      // with "bar" 4, which makes 9.
      EXPECT_EQ(posts.back().payload["data"],
                (Json{{"length", 9}, {"transcript", "caf\xc3\xa9 bar"}}));
    }
  }
}

// Stops arriving together, after one recording: that recording's Stop
// notifies once, the rest find nothing recording and notify nothing, and
// they wait in one place rather than on a thread each.
TEST_F(RouteTasksTest, StopsArrivingTogetherNotifyOnceOnAFewThreads) {
  record_with_transcript("[MIC] hello ", true);
  // Touched before the count below; otherwise the notifier's own thread would use up one of the
  // three extra threads allowed.
  app_.state<webhook::Notifier>();  // its worker runs from here on
  // Despite the helper's name, this value is a plain number of threads. The recording is already
  // running, so its threads are part of the baseline.
  const long threads_before = testsupport::status_kib("Threads");
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      // Only this thread writes `peak`, so the separate load and store cannot lose an update.
      peak = std::max(peak.load(), testsupport::status_kib("Threads"));
      std::this_thread::sleep_for(200us);
    }
  });
  testing::internal::CaptureStdout();
  // Calls the route directly instead of over HTTP, so that threads serving requests do not blur
  // the count.
  for (int i = 0; i < 300; ++i) routes_.stop();
  EXPECT_TRUE(wait_stops_handed_over(app_, Clock::now() + 30s));
  wait_for_posts();
  // Sampling goes on until the handover and the post are done, so threads started late are counted
  // too.
  sampling = false;
  sampler.join();
  testing::internal::GetCapturedStdout();

  // The sampler, the stop task and the handover task.
  EXPECT_LE(peak - threads_before, 3) << "peak " << peak << " threads, " << threads_before
                                      << " before";
  EXPECT_EQ(events_.named("recording-stopped").size(), 1u);
  auto posts = webhook_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].payload["data"]["transcript"], "[MIC] hello ");
}

TEST_F(RouteTasksTest, FailedStartAnswers500AndEmitsNothing) {
  struct Case {
    std::string name;
    bool fake_sides;  // else no capture backends and no speech model
    std::string body;  // empty: any error text
  };
  const std::vector<Case> cases = {
      {"no speech model", false, ""},
      {"no capture side", true,
       "No audio source could be started (microphone: No microphone found; "
       "system audio: no default output device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fake_sides) {
      // This fake microphone gets no default device, so both sides fail and the error has to name
      // the reason for each.
      auto log = std::make_shared<fakes::TranscriberLog>();
      state().recorder = std::make_unique<audio::AudioRecorder>(
          app_,
          audio::CaptureBackends{std::make_shared<fakes::FakeAudioInput>(),
                                 []() -> platform::Result<std::unique_ptr<audio::LoopbackSource>> {
                                   return platform::err("no default output device");
                                 }},
          fakes::fake_transcriber_factory(log));
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    testing_http::RawReply reply = get("/halvix/start");
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500);
    EXPECT_FALSE(reply.body.empty());
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_TRUE(events_.named("recording-started").empty());
    EXPECT_FALSE(state().recorder->is_recording());
  }
}

// A start that hangs while it opens a device holds up neither Stop nor the
// transcript; the stop cancels the start, which then answers with an error
// and leaves nothing open.
TEST_F(RouteTasksTest, StopAndTranscriptAnswerWhileAStartOpensItsDevices) {
  auto input = std::make_shared<fakes::FakeAudioInput>();
  input->default_device = fakes::device("d", "Built-in");
  input->config = {1, 16000};
  // The gate holds the start inside the opening of the microphone until the test opens it.
  input->gate = std::make_shared<fakes::Gate>();
  struct OpenOnExit {
    fakes::Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{*input->gate};
  auto loopback = std::make_shared<fakes::FakeLoopbackSource::Script>();
  auto log = std::make_shared<fakes::TranscriberLog>();
  state().recorder = std::make_unique<audio::AudioRecorder>(
      app_,
      audio::CaptureBackends{input,
                             [loopback]() -> platform::Result<std::unique_ptr<audio::LoopbackSource>> {
                               return std::unique_ptr<audio::LoopbackSource>(
                                   std::make_unique<fakes::FakeLoopbackSource>(loopback));
                             }},
      fakes::fake_transcriber_factory(log));
  {
    // The lock has its own scope because the transcript route is called later in this test and
    // must not find the mutex held.
    std::lock_guard<std::mutex> lock(state().recorder->transcript()->mutex);
    state().recorder->transcript()->text = "[MIC] earlier ";
  }

  testing::internal::CaptureStdout();
  auto start = std::async(std::launch::async, [&] { return get("/halvix/start"); });
  // Without this wait the Stop could arrive before the start had reached its device, and there
  // would be nothing to cancel.
  ASSERT_TRUE(input->gate->wait_entered());
  struct Quick {
    std::string path;
    std::string body;
  };
  // The transcript goes first, while the start is merely pending; the Stop then cancels it.
  for (const Quick& q : {Quick{"/halvix/transcript", "[MIC] earlier "},
                         Quick{"/halvix/stop", "stopping"}}) {
    SCOPED_TRACE(q.path);
    // The start is held until the gate opens below: an answer now did not wait for it.
    auto reply = std::async(std::launch::async, [&] { return get(q.path); });
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reply.get().body, q.body);
  }
  EXPECT_TRUE(wait_stops_handed_over(app_, Clock::now() + 5s)) << "the stop task did not wait either";
  EXPECT_TRUE(events_.named("recording-stopped").empty()) << "it cut a start short: nothing recorded";

  // Opened only after the Stop has been handled, so the start resumes, finds itself cancelled and
  // answers with the error below.
  input->gate->open();
  testing_http::RawReply started = start.get();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(started.status, 500);
  EXPECT_EQ(started.body, "Recording stopped before it started");
  EXPECT_TRUE(events_.named("recording-started").empty());
  EXPECT_FALSE(state().recorder->is_recording());
  // The microphone was let through after the cancel, so whatever it opened must have been closed
  // again.
  EXPECT_EQ(input->log->open, 0);
  EXPECT_TRUE(state().recorder->wait_transcribed(1, 10s)) << "the stopped start's queue is done";
}

TEST_F(RouteTasksTest, TranscriptAndClearUseTheRecorder) {
  // With no transcript set yet the route answers with an empty body.
  EXPECT_EQ(get("/halvix/transcript").body, "");
  set_transcript("[SYSTEM] hi ");
  EXPECT_EQ(get("/halvix/transcript").body, "[SYSTEM] hi ");
  testing::internal::CaptureStdout();
  testing_http::RawReply cleared = get("/halvix/clear");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "transcript cleared");
  EXPECT_EQ(events_.named("transcript-cleared").size(), 1u);
  // Reading again shows that the text itself is gone, beyond the reply and the event that announce
  // it.
  EXPECT_EQ(get("/halvix/transcript").body, "");
}

}  // namespace
}  // namespace bridge
