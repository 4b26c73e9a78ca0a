/*
 * Runs loopback_thread_body() on a real thread against a scripted audio source and checks the
 * chunks, level events, hook calls and printed lines that come out. A test fills `script` first,
 * then calls run(), which feeds the packets through, clears the recording flag and joins the
 * thread. Results are compared only after that join, since the thread writes to the fixture's
 * members while it runs.
 */
#include "audio/system_audio.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"

namespace audio {
namespace {

class SystemAudioTest : public ::testing::Test {
 protected:
  // Runs the loopback thread until every scripted packet is consumed, then
  // clears the flag and waits for it; returns the chunks it sent.
  std::vector<AudioChunk> run(bool recording = true) {
    auto [sender, receiver] = make_channel<AudioChunk>();
    auto flag = std::make_shared<FlagCell>();
    flag->value = recording;
    // The factory keeps its own shared pointer to the script, so the source on the thread and the
    // test see the same packets and counters.
    LoopbackFactory open = [s = script]() -> Result<std::unique_ptr<LoopbackSource>> {
      return std::unique_ptr<LoopbackSource>(std::make_unique<fakes::FakeLoopbackSource>(s));
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Output capture is already on, so the thread's first line is caught. std::thread copies its
    // arguments, hence std::ref for the app.
    std::thread thread(loopback_thread_body, open, std::move(sender), flag, std::ref(app), hooks);
    // Waits at most 500 turns of 5 ms, 2.5 seconds. With the flag clear from the start there is no
    // wait, as the packets may stay unread.
    for (int i = 0; recording && i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(script->mutex);
        if (script->packets.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard<std::mutex> lock(flag->mutex);
      flag->value = false;
    }
    thread.join();
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    // The sender went with the thread, so receive() hands out what is still queued and then comes
    // back empty, which ends the loop.
    std::vector<AudioChunk> chunks;
    while (auto c = receiver.receive()) chunks.push_back(std::move(*c));
    return chunks;
  }

  fakes::FakeEvents events;
  // Built from `events`, which must therefore be declared before it.
  platform::App app{"test.halvix", events};
  std::shared_ptr<fakes::FakeLoopbackSource::Script> script =
      std::make_shared<fakes::FakeLoopbackSource::Script>();
  std::string out;
  std::string err;
  // What the hooks heard; read after the thread has been joined.
  std::vector<std::string> started;  // "ok" or the error
  int delivered = 0;
  // The thread gets a copy of the hooks, but both lambdas capture `this`, so the counts reach this
  // fixture.
  LoopbackHooks hooks{[this](const Result<void>& r) { started.push_back(r.ok() ? "ok" : r.error()); },
                      [this] { ++delivered; }};
};

TEST_F(SystemAudioTest, StereoPacketsBecomeChunksWithALevelEveryFifthDataPacket) {
  // Empty packets follow data packets 0, 4, 8 and 12, so 15 + 4 = 19 are released. Levels come at
  // the 5th, 10th and 15th data packet, three in all. Each 960 floats are 480 stereo frames, which
  // become 160 mono samples.
  for (int i = 0; i < 15; ++i) {
    script->packets.push_back(std::vector<float>(960, 0.25f));
    if (i % 4 == 0) script->packets.push_back({});  // no data: not counted
  }
  auto chunks = run();
  ASSERT_EQ(chunks.size(), 15u);
  for (const auto& c : chunks) {
    EXPECT_EQ(c.label, "system");
    EXPECT_EQ(c.samples, std::vector<float>(160, 0.25f));
  }
  EXPECT_EQ(events.payloads("system-audio-level").size(), 3u);
  EXPECT_EQ(script->released, 19) << "packets without data are released too";
  EXPECT_EQ(delivered, 15) << "only packets with data are deliveries";
  EXPECT_EQ(started, std::vector<std::string>{"ok"});
  EXPECT_TRUE(script->stopped);
  EXPECT_EQ(out,
            "Capturing system audio from default output device\n"
            "Windows loopback capture initialized successfully\n"
            "Windows loopback capture stopped\n");
  EXPECT_EQ(err, "");
}

TEST_F(SystemAudioTest, MonoMixFormatPassesSamplesToTheResampler) {
  // One channel at 16000 Hz needs neither mixing nor a change of rate, so the three samples come
  // back as they are.
  script->format = {1, 16000};
  script->packets.push_back({0.1f, 0.2f, 0.3f});
  auto chunks = run();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

TEST_F(SystemAudioTest, NoOutputDeviceEndsTheThreadWithAnErrorLine) {
  // With no packets scripted, run() clears the flag almost at once; the error must be reported all
  // the same.
  script->endpoint_error = "no default output device";
  auto chunks = run();
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Windows audio capture error: no default output device\n");
  EXPECT_EQ(started, std::vector<std::string>{"no default output device"});
}

TEST_F(SystemAudioTest, FlagAlreadyClearStopsAtOnce) {
  script->packets.push_back(std::vector<float>(960, 0.25f));
  auto chunks = run(/*recording=*/false);
  EXPECT_TRUE(chunks.empty());
  // The source is still stopped properly although its packet gave no chunk.
  EXPECT_TRUE(script->stopped);
  EXPECT_THAT(out, ::testing::EndsWith("Windows loopback capture stopped\n"));
}

}  // namespace
}  // namespace audio
