/*
 * Follows a webhook notification from the saved URL through payload, queue and POST to the line
 * printed about its outcome. Most fixture tests go through send_zapier_webhook and the app's
 * Notifier; the tests of the queue bounds drive a Notifier of their own, and the WebhookPost tests
 * call post_notification directly. Results are read from captured stdout and stderr and from what
 * the loopback receivers got. Queued posts finish later than the call that sent them, so a test
 * has to wait for the notifier, or end it, before it reads the captured output.
 */
#include "webhook/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "fakes/fake_clock.h"
#include "fakes/loopback_server.h"
#include "fakes/oversized_replies.h"
#include "fakes/stalled_receiver.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "support/resident_memory.h"
#include "temp_settings.h"
#include "webhook/notifier.h"

namespace webhook {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // its quarantine keeps freed blocks resident
#else
constexpr bool kSanitized = false;
#endif

// 2026-03-01T09:05:07Z
const std::chrono::system_clock::time_point kWhole{std::chrono::seconds(1772355907)};

// Offers three receivers that differ only in their answer: /ok gives 204, /gone gives 410, and
// /slow gives 200 after 100 ms. Each records the body and content type it was sent.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req) {
      // Handlers run on server threads while the test thread reads the vectors, hence the lock on
      // both sides.
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      types_.push_back(req.get_header_value("Content-Type"));
    };
    fake_.server().Post("/ok", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 204;
    });
    fake_.server().Post("/gone", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 410;
    });
    fake_.server().Post("/slow", [record](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(100ms);
      record(req);
      res.status = 200;
    });
    fake_.start();
  }

  size_t posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_.size();
  }

  struct Lines {
    std::string out;
    std::string err;
  };
  // Sends one event and returns the lines printed for it. Capture starts before the send and ends
  // after wait_idle, because the outcome is printed when the post finishes; reading earlier could
  // miss the line. The fixed clock makes the payload's timestamp predictable.
  Lines send(const std::string& event, const nlohmann::json& data) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    send_zapier_webhook(t_.app(), event, data, fakes::FixedClock(kWhole));
    t_.app().state<Notifier>().wait_idle();
    Lines l;
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
    return l;
  }

  testenv::TempSettings t_;
  fakes::LoopbackServer fake_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;  // guarded by mutex_
  std::vector<std::string> types_;   // guarded by mutex_
};

TEST_F(WebhookTest, NoUrlOrBlankUrlSendsNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
  };
  // The last value is an ideographic space (U+3000) in UTF-8 followed by a JSON tab escape, so
  // trimming ASCII blanks alone would leave something behind.
  std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"null url", R"({"zapier_webhook_url":null})"},
      {"spaces only, hand-edited", R"({"zapier_webhook_url":"   "})"},
      {"unicode white space only", "{\"zapier_webhook_url\":\"\xE3\x80\x80\\t\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a file has to come first, since a file written by a later case stays for
    // the rest of the test.
    if (c.file) t_.write(*c.file);
    Lines l = send("ai_response", {{"a", 1}});
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "");
  }
  EXPECT_EQ(posts(), 0u);
}

TEST_F(WebhookTest, OutcomeLines) {
  struct Case {
    std::string name;
    std::string path;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"204 is success", "/ok", "✅ Zapier webhook sent successfully: ai_response\n", ""},
      {"410 is an error status", "/gone", "",
       "⚠️ Zapier webhook returned error status: 410 Gone for event: ai_response\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::save_zapier_webhook_url(t_.app(), fake_.url(c.path)).ok());
    Lines l = send("ai_response", {{"response", "r"}});
    EXPECT_EQ(l.out, c.out);
    EXPECT_EQ(l.err, c.err);
  }
  // One post per case; a second try after the 410 would make it three.
  EXPECT_EQ(posts(), 2u);  // no retry
}

TEST_F(WebhookTest, PayloadBytesAreExact) {
  ASSERT_TRUE(config::save_zapier_webhook_url(t_.app(), fake_.url("/ok")).ok());
  // The keys are given out of order on purpose to the comparison below: nlohmann::json keeps
  // object keys sorted, so object_type comes out first and record_id last.
  send("crm_record_created", {{"record_id", "001"}, {"provider", "SALESFORCE"},
                              {"record", {{"LastName", "Ö"}, {"Company", "Acme"}}},
                              {"object_type", "Lead"}});
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(bodies_.size(), 1u);
  // Compares the raw text and not parsed JSON, so that spacing, key order, the unescaped Ö and the
  // form of the timestamp are all fixed. On a whole second the timestamp has no fraction.
  EXPECT_EQ(bodies_[0],
            R"({"app_version":"0.1.5","data":{"object_type":"Lead","provider":"SALESFORCE",)"
            R"("record":{"Company":"Acme","LastName":"Ö"},"record_id":"001"},)"
            R"("event":"crm_record_created","timestamp":"2026-03-01T09:05:07+00:00"})");
  EXPECT_EQ(types_[0], "application/json");
}

TEST(WebhookPayload, FractionOnlyOffTheWholeSecond) {
  // 250 ms past the whole second appears as .250, three digits before the offset.
  std::string p = zapier_payload("e", nlohmann::json::object(), fakes::FixedClock(kWhole + 250ms));
  EXPECT_NE(p.find(R"("timestamp":"2026-03-01T09:05:07.250+00:00")"), std::string::npos) << p;
}

TEST_F(WebhookTest, FailuresNeverShowTheUrl) {
  // The path holds a recognizable word, so the checks below can tell whether any part of it
  // reaches the printed line.
  std::string url = "http://127.0.0.1:" + std::to_string(fakes::closed_port()) +
                    "/hooks/catch/123456/secretpart/";
  ASSERT_TRUE(config::save_zapier_webhook_url(t_.app(), url).ok());
  Lines refused = send("ai_error", {{"error", "x"}});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("⚠️ Zapier webhook failed for event ai_error: ", 0), 0u) << refused.err;
  EXPECT_EQ(refused.err.find("secretpart"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.back(), '\n');

  // Saving accepts this text; the failure comes only on sending, and the line must not quote the
  // value there either.
  ASSERT_TRUE(config::save_zapier_webhook_url(t_.app(), "not a url").ok());
  Lines unusable = send("ai_error", {{"error", "x"}});
  EXPECT_EQ(unusable.err.rfind("⚠️ Zapier webhook failed for event ai_error: ", 0), 0u) << unusable.err;
  EXPECT_EQ(unusable.err.find("not a url"), std::string::npos) << unusable.err;
}

// Posts go out one at a time in the order they were sent, and no caller
// waits for one.
TEST_F(WebhookTest, PostsKeepTheirOrderWithoutHoldingTheCaller) {
  ASSERT_TRUE(config::save_zapier_webhook_url(t_.app(), fake_.url("/slow")).ok());
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) send_zapier_webhook(t_.app(), "e" + std::to_string(i), {{"i", i}});
  // Taken before wait_idle, so it covers only the three calls. Posting within them would take at
  // least 300 ms against the limit of 100 ms.
  auto took = std::chrono::steady_clock::now() - start;
  t_.app().state<Notifier>().wait_idle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "✅ Zapier webhook sent successfully: e0\n✅ Zapier webhook sent successfully: e1\n"
            "✅ Zapier webhook sent successfully: e2\n");
  EXPECT_LT(took, 100ms) << "each receiver takes 100 ms to answer";
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(bodies_.size(), 3u);
  // The printed lines show the order in which posts finished; the bodies show the order in which
  // the receiver got them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nlohmann::json::parse(bodies_[i])["event"], "e" + std::to_string(i));
  }
}

// A receiver that never answers holds one post at a time: callers return at
// once, a bounded number of posts wait behind it, and ending the notifier
// drops those and waits only for the post in flight, which fails after 5 s.
TEST_F(WebhookTest, ReceiverThatNeverAnswers) {
  fakes::StalledReceiver stalled;
  ASSERT_TRUE(config::save_zapier_webhook_url(t_.app(), stalled.url("/hook")).ok());
  // Builds a notification from the saved URL without queueing it; the dereference relies on the
  // URL having been saved just above.
  auto notification = [&](const std::string& event) {
    return *zapier_notification(t_.app(), event, {{"length", 1}, {"transcript", "x"}},
                                platform::SystemClock::instance());
  };
  auto notifier = std::make_unique<Notifier>();
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  notifier->enqueue(notification("held"));
  // The first post must be in flight before the queue is filled. If it were still waiting it would
  // take one of the kMaxWaiting places, and one of the "waiting" posts would be refused as well as
  // "beyond".
  ASSERT_EQ(stalled.wait_for(1, 2s).size(), 1u);
  for (size_t i = 0; i < Notifier::kMaxWaiting; ++i) notifier->enqueue(notification("waiting"));
  notifier->enqueue(notification("beyond"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Destroying the notifier blocks until the held post fails, so the time taken next includes that
  // post's limit.
  notifier.reset();
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = testing::internal::GetCapturedStderr();
  // The lower bound leaves 100 ms of slack under the 5-second limit. The upper one shows the
  // waiting posts weren't tried in turn, since even one more timeout would bring the total to
  // about 10 s.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_NE(err.find("⚠️ Zapier webhook failed for event beyond: too many notifications waiting\n"),
            std::string::npos) << err;
  size_t held = err.find("⚠️ Zapier webhook failed for event held: ");
  ASSERT_NE(held, std::string::npos) << err;
  EXPECT_NE(err.find("timed out", held), std::string::npos) << err;
  // The first and last match being the same means the text appears once, so only "beyond" was
  // refused for the count.
  EXPECT_EQ(err.find("too many"), err.rfind("too many")) << err;
  EXPECT_EQ(stalled.wait_for(2, 0ms).size(), 1u) << "the waiting posts were dropped";
}

// Text-ask notifications carry the message and the photo, megabytes each.
// Behind a receiver that never answers they are held up to the byte bound:
// the oldest waiting ones make room, each with one line, and one that could
// never fit is dropped itself.
TEST_F(WebhookTest, ReceiverThatNeverAnswersHoldsBoundedBytes) {
  constexpr size_t kMiB = 1024 * 1024;
  constexpr size_t kBody = 4 * kMiB;
  constexpr int kSent = 30;  // 120 MiB, fewer than kMaxWaiting
  static_assert(kSent < static_cast<int>(Notifier::kMaxWaiting));
  // With a bound of 64 MiB, 16 bodies of 4 MiB would fill it exactly, leaving no room for their
  // URLs and names, so 15 fit. Of the 30 sent, n0 to n14 are then dropped and n15 to n29 kept.
  const int kept = static_cast<int>(Notifier::kMaxHeldBytes / kBody) - 1;  // beside url and name
  fakes::StalledReceiver stalled;
  const std::string url = stalled.url("/hook");
  auto notifier = std::make_unique<Notifier>();
  testing::internal::CaptureStderr();
  // The post in flight has a tiny body, so it has next to no effect on the sum of held bytes.
  notifier->enqueue({"held", url, "{}"});
  ASSERT_EQ(stalled.wait_for(1, 2s).size(), 1u);

  // Resets the high-water mark, so that memory used by earlier tests doesn't count as growth here.
  testsupport::reset_peak_rss();
  const long before = testsupport::status_kib("VmRSS");
  for (int i = 0; i < kSent; ++i) {
    notifier->enqueue({"n" + std::to_string(i), url, std::string(kBody, 'x')});
  }
  // Read before the "huge" notification is built, because that body alone is as large as the whole
  // bound.
  const long peak_mib = (testsupport::status_kib("VmHWM") - before) / 1024;
  // The body equals the bound, so with its URL and name it can't fit even in an empty queue. It
  // must not push out the others: the count of posts received below still includes all that were
  // kept.
  notifier->enqueue({"huge", url, std::string(Notifier::kMaxHeldBytes, 'x')});
  // Lets the receiver answer before wait_idle, so the kept posts can go out and be counted.
  stalled.release();
  notifier->wait_idle();
  notifier.reset();
  std::string err = testing::internal::GetCapturedStderr();

  const std::string why = ": notifications waiting would hold more than 64 MiB\n";
  for (int i = 0; i < kSent; ++i) {
    const bool dropped = i < kSent - kept;
    // The searched text has a colon right after the event name, so n1 doesn't match the line of
    // n10.
    EXPECT_EQ(err.find("failed for event n" + std::to_string(i) + why) != std::string::npos,
              dropped)
        << "n" << i << "\n" << err;
  }
  EXPECT_NE(err.find("⚠️ Zapier webhook failed for event huge" + why), std::string::npos) << err;
  EXPECT_EQ(err.find("too many notifications"), std::string::npos) << err;
  // The held post, then the newest that fit.
  EXPECT_EQ(stalled.wait_for(0, 0ms).size(), static_cast<size_t>(1 + kept));
  // With a 64 MiB bound the limit is 64 + 4 * 4 = 80 MiB, well under the 120 MiB that holding all
  // the bodies would take.
  if (!kSanitized) {
    EXPECT_LT(peak_mib, static_cast<long>(Notifier::kMaxHeldBytes / kMiB + 4 * kBody / kMiB))
        << "peak growth in MiB";
  }
  std::printf("%d notifications of 4 MiB behind a receiver that never answers: %d kept, resident "
              "%+ld MiB at the peak (bound %zu MiB)\n",
              kSent, kept, peak_mib, Notifier::kMaxHeldBytes / kMiB);
}

// Only the status of a receiver's answer is looked at: a page of any size
// after it changes nothing.
TEST(WebhookPost, TheStatusAloneTellsTheOutcome) {
  fakes::LoopbackServer receiver;
  // The path chooses the answer: /404/16384 gives status 404 with a body of 16384 bytes.
  receiver.server().Post(R"(/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content(std::string(std::stoul(req.matches[2]), 'x'), "text/html");
  });
  receiver.start();
  const std::string sent = "✅ Zapier webhook sent successfully: ai_error\n";
  const std::string refused = "⚠️ Zapier webhook returned error status: 404 Not Found for event: ai_error\n";
  // The sizes run from no body at all, through both sides of 16 KiB, up to 4 MiB.
  for (size_t bytes : {size_t{0}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{17408},
                       size_t{20480}, size_t{4} << 20}) {
    for (int status : {200, 404}) {
      SCOPED_TRACE(std::to_string(status) + " with " + std::to_string(bytes) + " bytes");
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      // Called directly, the post is over when the call returns, so the captured output can be
      // read without waiting for a notifier.
      post_notification({"ai_error", receiver.url("/" + std::to_string(status) + "/" +
                                                  std::to_string(bytes)), "{}"});
      EXPECT_EQ(testing::internal::GetCapturedStdout(), status == 200 ? sent : "");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), status == 200 ? "" : refused);
    }
  }
}

// An answer that inflates to 1 GiB, never ends, or trickles without end is
// not read: the post is told by its status at once, not at its 5-second limit.
TEST(WebhookPost, AnEndlessAnswerDoesNotHoldThePost) {
  fakes::LoopbackServer trickling;
  trickling.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    // The provider never marks the body as done, so the answer goes on until a write fails, as it
    // does once the client has closed the connection.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return sink.write(" ", 1);
    });
  });
  trickling.start();
  // Runs one post against the given address and requires the success line, an empty stderr and
  // bounded memory growth. The time taken is printed for information.
  auto check = [](const char* name, const std::string& url) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const long peak = testsupport::peak_growth_mib([&] { post_notification({"e", url, "{}"}); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Zapier webhook sent successfully: e\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_LT(peak, testsupport::peak_bound_mib(16, 64)) << "peak growth in MiB";
    std::printf("webhook post, %s: told in %lld ms, peak growth %ld MiB\n", name,
                static_cast<long long>(took.count()), peak);
  };
  fakes::OversizedReplies replies;
  replies.for_each_body([&](const char* name) { check(name, replies.url("/hook")); });
  check("a body trickling a byte each 50 ms", trickling.url("/hook"));
}

}  // namespace
}  // namespace webhook
