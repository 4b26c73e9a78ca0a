/*
 * Drives open_microphone against a fake audio input, so no hardware is needed. A test sets
 * devices, configuration or errors on the fake, opens a stream, pushes buffers through the fake's
 * log, and then looks at the chunks leaving the channel and the mic-audio-level events. An open
 * stream keeps a sender of its own, so a test clears its streams before calling drain(), whose
 * loop ends only when no sender is left.
 */
#include "audio/microphone.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"

namespace audio {
namespace {

using ::testing::HasSubstr;

class MicrophoneTest : public ::testing::Test {
 protected:
  MicrophoneTest() {
    input.devices = {fakes::device("a", "USB Mic"), fakes::device("b", "Headset")};
    input.default_device = fakes::device("d", "Built-in");
  }

  // Opens with `selected`, capturing standard output.
  Result<OpenedMicrophone> open(std::optional<std::string> selected) {
    ::testing::internal::CaptureStdout();
    auto r = open_microphone(app, input, selected, sender);
    // Capture ends before the result is returned, so a failed open still leaves its lines in
    // `out`. Each call replaces the text of the one before.
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // Gives up the fixture's own sender and then reads until the channel closes. The sender is empty
  // afterwards, so a test drains once, as its last use of the channel.
  std::vector<AudioChunk> drain() {
    { auto closed = std::move(sender); }
    std::vector<AudioChunk> chunks;
    while (auto c = receiver.receive()) chunks.push_back(std::move(*c));
    return chunks;
  }

  fakes::FakeEvents events;
  platform::App app{"test.halvix", events};
  fakes::FakeAudioInput input;
  // Members are initialised in declaration order, so the pair has to stand before the two
  // references bound to its halves, just as `events` stands before the `app` built on it.
  std::pair<ChunkSender, ChunkReceiver> channel = make_channel<AudioChunk>();
  ChunkSender& sender = channel.first;
  ChunkReceiver& receiver = channel.second;
  std::string out;
};

TEST_F(MicrophoneTest, SelectionByExactName) {
  struct Case {
    std::string name;
    std::optional<std::string> selected;
    std::string device;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"no saved name takes the default", std::nullopt, "d",
       "Using microphone device: Ok(\"Built-in\")\n✓ Microphone capture started\n"},
      {"saved name found", "Headset", "b",
       "Looking for selected microphone: Headset\nUsing microphone device: Ok(\"Headset\")\n"
       "✓ Microphone capture started\n"},
      {"case differs", "headset", "d",
       "Looking for selected microphone: headset\n"
       "Selected microphone not found, falling back to default\n"
       "Using microphone device: Ok(\"Built-in\")\n✓ Microphone capture started\n"},
      {"trailing space differs", "Headset ", "d",
       "Looking for selected microphone: Headset \n"
       "Selected microphone not found, falling back to default\n"
       "Using microphone device: Ok(\"Built-in\")\n✓ Microphone capture started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = open(c.selected);
    ASSERT_TRUE(streams.ok()) << streams.error();
    EXPECT_EQ(streams->streams.size(), 1u);
    // built_on holds the device id and not its name: "b" is the Headset, "d" the default, which is
    // not in the device list at all.
    EXPECT_EQ(input.built_on, c.device);
    EXPECT_EQ(out, c.lines);
  }
}

TEST_F(MicrophoneTest, UnreadableNamesArePassedOverAndShownInDebugForm) {
  // The unreadable device goes first, so the search for "Headset" has to step over a failed name
  // before it reaches "b".
  input.devices.insert(input.devices.begin(),
                       InputDevice{"x", Result<std::string>(platform::err("name lookup failed"))});
  input.default_device = input.devices.front();
  auto streams = open("Headset");
  ASSERT_TRUE(streams.ok());
  EXPECT_EQ(input.built_on, "b");

  // With no saved name the default is taken, here the device whose name cannot be read. It still
  // opens; only the printed line shows the error in place of a name.
  auto fallback = open(std::nullopt);
  ASSERT_TRUE(fallback.ok());
  EXPECT_THAT(out, HasSubstr("Using microphone device: Err(name lookup failed)\n"));
}

// Two outcomes are kept apart: a failed Result for an unreadable list or a stream that cannot
// start, and a successful Result with no streams and a reason in `missing` when there is nothing
// usable to open. The blocks share one fixture, so a block undoes its setting before the next one
// runs.
TEST_F(MicrophoneTest, Failures) {
  {
    SCOPED_TRACE("device list unreadable with a saved name");
    input.list_error = "device list unavailable";
    auto r = open("Headset");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "device list unavailable");
    input.list_error.reset();
  }
  {
    SCOPED_TRACE("no device at all");
    // Only the default is removed; "USB Mic" and "Headset" are still listed, so this also shows
    // that no other device is picked in its place.
    input.default_device.reset();
    auto r = open(std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->streams.empty());
    EXPECT_EQ(r->missing, "No microphone found");
    EXPECT_EQ(out, "No microphone found\n");
    input.default_device = fakes::device("d", "Built-in");
  }
  {
    SCOPED_TRACE("no default configuration");
    input.config_error = "no configuration";
    auto r = open(std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->streams.empty());
    EXPECT_EQ(r->missing, "no configuration");
    input.config_error.reset();
  }
  {
    SCOPED_TRACE("stream cannot start");
    input.start_error = "device busy";
    auto r = open(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "device busy");
    EXPECT_EQ(input.log->open, 0) << "the failed stream is closed";
  }
}

TEST_F(MicrophoneTest, StereoAt48kGivesOneThirdLengthMonoChunksAndEveryFourthLevel) {
  auto streams = open(std::nullopt);
  ASSERT_TRUE(streams.ok());
  std::vector<float> stereo(960);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.5f : -0.5f;  // mixes to 0
  for (int i = 0; i < 12; ++i) input.log->deliver(stereo);
  streams->streams.clear();  // closing releases the stream's sender
  auto chunks = drain();
  ASSERT_EQ(chunks.size(), 12u);
  for (const auto& c : chunks) {
    EXPECT_EQ(c.label, "microphone");
    // 960 interleaved samples are 480 stereo frames; going from 48000 to 16000 Hz keeps a third of
    // them, 160.
    EXPECT_EQ(c.samples, std::vector<float>(160, 0.0f));
  }
  // Twelve buffers with a level on every fourth give three events. The level is taken after
  // mixing: the raw 0.5 and -0.5 samples would read about -6 dB, while their mono mix is silence
  // at the -60 floor.
  EXPECT_EQ(events.payloads("mic-audio-level"),
            (std::vector<nlohmann::json>{-60.0, -60.0, -60.0}));
}

TEST_F(MicrophoneTest, MonoAt16kPassesThroughWithALevelPerBuffer) {
  input.config = {1, 16000};
  auto streams = open(std::nullopt);
  ASSERT_TRUE(streams.ok());
  const std::vector<float> buffer = {1.0f, -1.0f, 0.5f};
  input.log->deliver(buffer);
  input.log->deliver({});
  streams->streams.clear();
  auto chunks = drain();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].samples, buffer);
  EXPECT_TRUE(chunks[1].samples.empty()) << "an empty buffer gives an empty chunk";
  // At this rate each buffer reports a level, and the empty one counts as a buffer too.
  ASSERT_EQ(events.payloads("mic-audio-level").size(), 2u);
  // The mean square is (1 + 1 + 0.25) / 3 = 0.75, and 10 * log10(0.75) is about -1.249 dB.
  EXPECT_NEAR(events.payloads("mic-audio-level")[0].get<double>(), -1.249, 0.01);
}

TEST_F(MicrophoneTest, LevelCadenceByRate) {
  struct Case {
    uint32_t rate;
    int every;
  };
  // The pairs fit the rate divided by 10240, rounded down and never below 1: 20479 still gives 1,
  // 22050 gives 2 and 192000 gives 18.
  for (const auto& c : std::vector<Case>{{8000, 1}, {20479, 1}, {22050, 2}, {32000, 3},
                                         {44100, 4}, {96000, 9}, {192000, 18}}) {
    SCOPED_TRACE(c.rate);
    // A fresh event sink for each rate keeps the counts from adding up across cases. It is
    // declared before `streams`, so it outlives the stream that reports to it.
    fakes::FakeEvents local;
    platform::App local_app("test.halvix", local);
    input.config = {1, c.rate};
    ::testing::internal::CaptureStdout();
    auto streams = open_microphone(local_app, input, std::nullopt, sender);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(streams.ok());
    // 36 is a multiple of every cadence in the table, so the expected count is exact whichever
    // buffer of a group carries the level.
    for (int i = 0; i < 36; ++i) input.log->deliver({0.1f});
    EXPECT_EQ(local.payloads("mic-audio-level").size(), static_cast<size_t>(36 / c.every));
  }
}

TEST_F(MicrophoneTest, OddStereoBufferLosesItsLastSample) {
  input.config = {2, 16000};
  auto streams = open(std::nullopt);
  ASSERT_TRUE(streams.ok());
  input.log->deliver({0.2f, 0.4f, 0.6f});
  streams->streams.clear();
  auto chunks = drain();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].samples.size(), 1u);
  // 0.2 and 0.4 average to 0.3; the 0.6 has no right-channel partner and is dropped, not carried
  // into a later buffer's frame.
  EXPECT_FLOAT_EQ(chunks[0].samples[0], 0.3f);
}

TEST_F(MicrophoneTest, DeliveryHookRunsForEveryBufferWithSamples) {
  int delivered = 0;
  ::testing::internal::CaptureStdout();
  // Called directly because open() has no parameter for the hook. The count is read straight after
  // the deliveries, so the hook has to run before deliver() returns.
  auto streams = open_microphone(app, input, std::nullopt, sender, [&] { ++delivered; });
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(streams.ok());
  input.log->deliver({0.1f, 0.1f});
  input.log->deliver({});
  input.log->deliver({0.0f, 0.0f});
  EXPECT_EQ(delivered, 2) << "silence is a delivery; an empty buffer is not";
}

TEST_F(MicrophoneTest, StreamErrorIsReportedAndTheStreamStaysOpen) {
  auto streams = open(std::nullopt);
  ASSERT_TRUE(streams.ok());
  ::testing::internal::CaptureStderr();
  input.log->on_error("buffer overrun");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Stream error: buffer overrun\n");
  EXPECT_EQ(input.log->open, 1);
}

TEST(InputDeviceNames, KeepsOrderAndDuplicatesAndSkipsUnreadableNames) {
  fakes::FakeAudioInput input;
  input.devices = {fakes::device("1", "Mic"), InputDevice{"2", platform::err("gone")},
                   fakes::device("3", "Mic")};
  // Two devices may share a name, and both entries are kept. When the list itself fails, the
  // result is empty and the reason goes to standard error.
  EXPECT_EQ(input_device_names(input), (std::vector<std::string>{"Mic", "Mic"}));

  input.list_error = "no server";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(input_device_names(input).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error enumerating input devices: no server\n");
}

}  // namespace
}  // namespace audio
