#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/pulse_server.h"
#include "platform/pulse_context.h"
#include "platform/pulse_record_stream.h"

namespace {

using namespace std::chrono_literals;
using platform::PulseContext;
using platform::PulseRecordOptions;
using platform::PulseRecordStream;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Collects what a pushed stream delivers.
struct Capture {
  std::mutex mutex;
  std::vector<size_t> fragments;  // samples per callback
  std::vector<float> samples;
  std::vector<std::string> errors;

  PulseRecordStream::DataCallback data() {
    return [this](std::span<const float> s) {
      std::lock_guard<std::mutex> lock(mutex);
      fragments.push_back(s.size());
      samples.insert(samples.end(), s.begin(), s.end());
    };
  }
  PulseRecordStream::ErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e);
    };
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return fragments.size();
  }
};

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fakes::PulseServer::start("full");
    ASSERT_NE(server_, nullptr);
    auto context = PulseContext::connect(server_->options());
    ASSERT_TRUE(context.ok()) << context.error();
    context_ = *context;
  }

  std::unique_ptr<PulseRecordStream> open(const std::string& source, platform::PulseSampleSpec spec,
                                          Capture* capture) {
    PulseRecordOptions o;
    o.source = source;
    o.spec = spec;
    auto stream = PulseRecordStream::open(context_, o, capture ? capture->data() : nullptr,
                                          capture ? capture->error() : nullptr);
    EXPECT_TRUE(stream.ok()) << stream.error();
    return stream.ok() ? std::move(stream).value() : nullptr;
  }

  std::unique_ptr<fakes::PulseServer> server_;
  std::shared_ptr<PulseContext> context_;
};

TEST(PulseContext, MissingServerFailsFast) {
  platform::PulseOptions o;
  o.server = "unix:/tmp/halvix-no-such-folder/native";
  const auto start = Clock::now();
  auto context = PulseContext::connect(o);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error(), "Failed to connect to PulseAudio: Connection refused");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(PulseContext, StuckServerEndsAtTheDeadline) {
  fakes::StuckServer stuck;
  ASSERT_FALSE(stuck.address().empty());
  platform::PulseOptions o;
  o.server = stuck.address();
  o.deadline = 300ms;
  const auto start = Clock::now();
  auto context = PulseContext::connect(o);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error(), "Failed to connect to PulseAudio: Timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST_F(PulseTest, ListsSourcesSinksAndDefaults) {
  auto sources = context_->sources();
  ASSERT_TRUE(sources.ok()) << sources.error();
  auto find = [&](const std::string& name) {
    return std::find_if(sources->begin(), sources->end(),
                        [&](const auto& s) { return s.name == name; });
  };
  auto mic = find("testmic");
  ASSERT_NE(mic, sources->end());
  EXPECT_EQ(mic->description, "TestMic");
  EXPECT_FALSE(mic->monitor);
  EXPECT_EQ(mic->spec.rate, 48000u);
  EXPECT_EQ(mic->spec.channels, 1u);
  auto monitor = find("speakers.monitor");
  ASSERT_NE(monitor, sources->end());
  EXPECT_TRUE(monitor->monitor);

  auto info = context_->server_info();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->default_source, "testmic");
  EXPECT_EQ(info->default_sink, "speakers");

  auto sink = context_->default_sink();
  ASSERT_TRUE(sink.ok()) << sink.error();
  EXPECT_EQ(sink->monitor_source, "speakers.monitor");
  EXPECT_EQ(sink->spec.rate, 48000u);
  EXPECT_EQ(sink->spec.channels, 2u);

  auto missing = context_->sink("nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to read the PulseAudio sink: No such entity");
}

TEST(PulseContext, ServerWithoutSinkHasNoDefaultSink) {
  auto server = fakes::PulseServer::start("no-sink");
  ASSERT_NE(server, nullptr);
  auto context = PulseContext::connect(server->options());
  ASSERT_TRUE(context.ok()) << context.error();
  auto sink = (*context)->default_sink();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "Failed to find the default PulseAudio sink: No such entity");
  auto sources = (*context)->sources();
  ASSERT_TRUE(sources.ok()) << sources.error();
  EXPECT_TRUE(sources->empty());
}

TEST_F(PulseTest, PushedStreamDeliversTheVirtualMicrophoneInTenMillisecondBuffers) {
  const auto dir = std::filesystem::path(server_->dir());
  ASSERT_TRUE(fakes::make_sine(dir / "sine.wav", 1.0, 48000, 0.5));
  Capture capture;
  auto stream = open("testmic", {48000, 1}, &capture);
  ASSERT_NE(stream, nullptr);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture.calls(), 0u) << "a corked stream delivers nothing";

  ASSERT_TRUE(stream->start().ok());
  ASSERT_TRUE(server_->play("micfeed", dir / "sine.wav"));
  std::this_thread::sleep_for(200ms);
  stream->close();

  std::lock_guard<std::mutex> lock(capture.mutex);
  ASSERT_GT(capture.fragments.size(), 50u);
  for (size_t n : capture.fragments) ASSERT_EQ(n, 480u) << "10 ms of 48 kHz mono per call";

  // The sine arrives at its level: peak 0.5, RMS 0.5 / sqrt(2) while it plays.
  const auto& v = capture.samples;
  auto loud = [](float s) { return std::fabs(s) > 0.05f; };
  const auto first = std::find_if(v.begin(), v.end(), loud);
  const auto last = std::find_if(v.rbegin(), v.rend(), loud).base();
  ASSERT_LT(first, last);
  float peak = 0;
  double sum = 0;
  for (auto it = first; it != last; ++it) {
    peak = std::max(peak, std::fabs(*it));
    sum += double(*it) * *it;
  }
  EXPECT_NEAR(peak, 0.5f, 0.05f);
  EXPECT_NEAR(std::sqrt(sum / double(last - first)), 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(double(last - first) / 48000.0, 1.0, 0.05);
  EXPECT_TRUE(capture.errors.empty());
}

TEST_F(PulseTest, NoCallbackRunsAfterClose) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  PulseRecordOptions o;
  o.source = "speakers.monitor";
  o.spec = {48000, 2};
  auto stream = PulseRecordStream::open(
      context_, o, [token, &calls](std::span<const float>) { ++calls; }, nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(eventually([&] { return calls > 3; }));
  (*stream)->close();
  const int after_close = calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, after_close);
  stream->reset();
  EXPECT_EQ(token.use_count(), 1) << "the callback was released with the stream";
}

TEST_F(PulseTest, PolledMonitorStreamsDigitalSilenceWhileNothingPlays) {
  auto stream = open("speakers.monitor", {48000, 2}, nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->start().ok());
  size_t packets = 0;
  size_t nonzero = 0;
  std::vector<size_t> sizes;
  const auto end = Clock::now() + 400ms;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    auto readable = stream->readable_bytes();
    ASSERT_TRUE(readable.ok()) << readable.error();
    while (*readable > 0) {
      auto packet = stream->peek();
      ASSERT_TRUE(packet.ok()) << packet.error();
      if (packet->bytes == 0) break;
      ++packets;
      sizes.push_back(packet->samples.size());
      nonzero += std::count_if(packet->samples.begin(), packet->samples.end(),
                               [](float s) { return s != 0.0f; });
      ASSERT_TRUE(stream->drop().ok());
      readable = stream->readable_bytes();
      ASSERT_TRUE(readable.ok()) << readable.error();
    }
  }
  EXPECT_GT(packets, 10u);
  EXPECT_EQ(nonzero, 0u);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 4 * 960u);
}

TEST_F(PulseTest, OpeningAMissingSourceFails) {
  PulseRecordOptions o;
  o.source = "no-such-source";
  o.spec = {48000, 1};
  auto stream = PulseRecordStream::open(context_, o, nullptr, nullptr);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "Failed to open the PulseAudio record stream: No such entity");
}

TEST_F(PulseTest, ServerDeathReachesEveryStream) {
  Capture capture;
  auto pushed = open("testmic", {48000, 1}, &capture);
  auto polled = open("speakers.monitor", {48000, 2}, nullptr);
  ASSERT_NE(pushed, nullptr);
  ASSERT_NE(polled, nullptr);
  ASSERT_TRUE(pushed->start().ok());
  ASSERT_TRUE(polled->start().ok());

  server_->kill_now();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(capture.mutex);
    return !capture.errors.empty();
  }, 2000ms));
  EXPECT_TRUE(eventually([&] { return !polled->readable_bytes().ok(); }, 2000ms));
  EXPECT_FALSE(context_->connected());
  auto again = polled->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Failed to start the PulseAudio record stream: Connection terminated");
  std::lock_guard<std::mutex> lock(capture.mutex);
  EXPECT_EQ(capture.errors.size(), 1u);
  EXPECT_EQ(capture.errors[0], "Connection terminated");
}

}  // namespace
