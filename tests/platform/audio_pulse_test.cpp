/*
 * Runs the PulseAudio microphone input and the speaker loopback source against servers the tests
 * start by profile name. The microphone tests check selection, stream formats, callbacks and the
 * errors of an absent server. The loopback tests mostly share a fixture that opens the endpoint,
 * reads its format, initializes and starts the source in that order; they then poll it through one
 * drain helper and compare the frames counted with the length of the sound played. Two tests cover
 * a server that dies and one without a sink.
 */
#include "audio/pulse/audio_pulse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A device whose name could not be read appears as its error in angle brackets, so the result
// keeps one entry per device and a failure shows up in the comparison.
std::vector<std::string> names(const std::vector<audio::InputDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name.ok() ? *d.name : "<" + d.name.error() + ">");
  return out;
}

TEST(PulseAudioInput, DefaultMicrophonePerServer) {
  struct Case {
    std::string name;
    std::string profile;
    std::optional<std::string> expected;  // the default device's name
  };
  const std::vector<Case> cases = {
      {"virtual microphone as default", "full", "TestMic"},
      {"a monitor as default is no microphone", "monitor-only", std::nullopt},
      {"no source at all", "no-sink", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = fakes::PulseServer::start(c.profile);
    ASSERT_NE(server, nullptr);
    platform::PulseAudioInput input(server->options());
    auto device = input.default_input_device();
    // Comparing presence first makes it safe to dereference the expected name below: when a device
    // is there, a name is expected too.
    ASSERT_EQ(device.has_value(), c.expected.has_value());
    if (device) {
      ASSERT_TRUE(device->name.ok());
      EXPECT_EQ(*device->name, *c.expected);
    }
    // Monitors are never listed as microphones.
    auto devices = input.input_devices();
    ASSERT_TRUE(devices.ok()) << devices.error();
    EXPECT_EQ(names(*devices).size(), c.expected ? 1u : 0u);
  }
}

TEST(PulseAudioInput, ListsEveryMicrophoneByDescriptionDuplicatesKept) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  // Adds a second source fed by the same monitor and with the same description as the first. Its
  // two channels let the format checks below tell the two apart.
  ASSERT_TRUE(fakes::run_tool({"pactl", "--server=" + server->address(), "load-module",
                               "module-remap-source", "source_name=othermic",
                               "master=micfeed.monitor",
                               "source_properties=device.description=TestMic", "channels=2"}));
  platform::PulseAudioInput input(server->options());
  auto devices = input.input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_EQ(names(*devices), (std::vector<std::string>{"TestMic", "TestMic"}));
  ASSERT_EQ(devices->size(), 2u);
  // With equal names, the id is all that separates the two entries.
  EXPECT_NE((*devices)[0].id, (*devices)[1].id);

  auto mono = input.default_input_config((*devices)[0]);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->channels, 1);
  EXPECT_EQ(mono->sample_rate, 48000u);
  auto stereo = input.default_input_config((*devices)[1]);
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  EXPECT_EQ(stereo->channels, 2);
}

TEST(PulseAudioInput, MissingServerGivesErrorsAndNoDefaultQuickly) {
  platform::PulseOptions o;
  o.server = "unix:/tmp/halvix-no-such-folder/native";
  platform::PulseAudioInput input(o);
  const auto start = Clock::now();
  auto devices = input.input_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error(), "Failed to connect to PulseAudio: Connection refused");
  EXPECT_FALSE(input.default_input_device().has_value());
  // The device is written by hand because no list can be had from an absent server. The callbacks
  // can be null since no stream is expected to come of it.
  auto stream = input.build_input_stream(audio::InputDevice{"testmic", std::string("TestMic")},
                                         audio::InputConfig{1, 48000}, nullptr, nullptr);
  EXPECT_FALSE(stream.ok());
  // One limit for all three calls together, so none of them may sit out a long connection timeout.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(PulseAudioInput, StreamDeliversOnlyAfterStartAndReleasesItsCallbacks) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  platform::PulseAudioInput input(server->options());
  auto device = input.default_input_device();
  ASSERT_TRUE(device.has_value());
  // Both callbacks hold a copy of this pointer, so its use count tells whether they still exist.
  auto token = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  auto stream = input.build_input_stream(
      *device, audio::InputConfig{1, 48000},
      [token, &calls](std::span<const float>) { ++calls; }, [token](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  std::this_thread::sleep_for(100ms);
  // The stream is built but not started, so 100 ms must pass without a single callback.
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE((*stream)->start().ok());
  std::this_thread::sleep_for(200ms);
  // Buffers of 10 ms would give about 20 calls in 200 ms; asking for more than 5 leaves room for a
  // slow machine.
  EXPECT_GT(calls, 5);
  stream->reset();
  // Back to the test's own reference: destroying the stream has destroyed both callbacks and
  // everything they captured.
  EXPECT_EQ(token.use_count(), 1);
}

// Drains the source the way the capture loop does; counts what it delivers.
struct Drained {
  size_t packets = 0;       // with data
  size_t silent = 0;        // without data
  size_t frames = 0;        // in packets with data
};

// Sleeps 10 ms between polls, then takes packets until the source reports a size of zero. The time
// limit is checked between polls only, so a backlog is emptied in full even when that runs past
// it. The first error ends the drain, and the counts so far are dropped.
platform::Result<Drained> drain(platform::PulseLoopbackSource& source, std::chrono::milliseconds how_long) {
  Drained d;
  const auto end = Clock::now() + how_long;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    TRY_ASSIGN(uint32_t size, source.next_packet_size());
    while (size != 0) {
      TRY_ASSIGN(const audio::LoopbackPacket packet, source.get_buffer());
      if (packet.data != nullptr && packet.frames > 0) {
        ++d.packets;
        d.frames += packet.frames;
      } else {
        ++d.silent;
      }
      // Silent packets are released as well, with their own frame count, before the next size is
      // asked for.
      auto released = source.release_buffer(packet.frames);
      if (!released.ok()) return std::move(released).take_error();
      TRY_ASSIGN(size, source.next_packet_size());
    }
  }
  return d;
}

class PulseLoopbackSourceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the source without
  // checking it again.
  void SetUp() override {
    server_ = fakes::PulseServer::start("full");
    ASSERT_NE(server_, nullptr);
    source_ = std::make_unique<platform::PulseLoopbackSource>(server_->options());
    ASSERT_TRUE(source_->open_default_endpoint().ok());
    auto format = source_->mix_format();
    ASSERT_TRUE(format.ok()) << format.error();
    format_ = *format;
    ASSERT_TRUE(source_->initialize(format_).ok());
    ASSERT_TRUE(source_->start().ok());
  }

  // Declared before the source, so it is destroyed after it and the source closes while its server
  // object still exists.
  std::unique_ptr<fakes::PulseServer> server_;
  std::unique_ptr<platform::PulseLoopbackSource> source_;
  audio::MixFormat format_;
};

TEST_F(PulseLoopbackSourceTest, DigitalSilenceComesWithoutData) {
  EXPECT_EQ(format_.channels, 2);
  EXPECT_EQ(format_.sample_rate, 48000u);
  auto d = drain(*source_, 300ms);
  ASSERT_TRUE(d.ok()) << d.error();
  // Silence still arrives as packets, but without data, so it adds nothing to the frame count.
  EXPECT_EQ(d->packets, 0u);
  EXPECT_GT(d->silent, 5u) << "the monitor keeps streaming while nothing plays";
}

TEST_F(PulseLoopbackSourceTest, PlayedSoundComesWithData) {
  const auto wav = std::filesystem::path(server_->dir()) / "quiet.wav";
  // Quiet is not silence: a faint tone is captured.
  ASSERT_TRUE(fakes::make_sine(wav, 0.5, 48000, 0.001));
  std::atomic<bool> played{false};
  // Playing blocks until the sound is over, so it needs its own thread while this one polls.
  std::thread player([&] {
    EXPECT_TRUE(server_->play("speakers", wav));
    played = true;
  });
  // Until the player is done, and a while after: on a busy machine the
  // sound can start late.
  Drained d;
  for (bool last = false; !last;) {
    // Read before draining, not after: once the player is seen to be done, one more drain of 400
    // ms follows and picks up the tail of the sound.
    last = played;
    auto part = drain(*source_, last ? 400ms : 100ms);
    ASSERT_TRUE(part.ok()) << part.error();
    d.packets += part->packets;
    d.silent += part->silent;
    d.frames += part->frames;
  }
  player.join();
  // Half a second at 48 kHz is 24,000 frames, or 50 packets of 480; the tolerance is 2,400 frames
  // either way.
  EXPECT_NEAR(double(d.frames) / 48000.0, 0.5, 0.05);
  EXPECT_EQ(d.frames, d.packets * 480) << "packets of 10 ms";
  ASSERT_TRUE(source_->stop().ok());
}

// A capture thread starved of CPU polls late: what the server delivered in
// the meantime, more than its own buffer holds, must still all be there.
TEST_F(PulseLoopbackSourceTest, APollerStalledLongerThanTheServerBufferLosesNothing) {
  const auto wav = std::filesystem::path(server_->dir()) / "long.wav";
  ASSERT_TRUE(fakes::make_sine(wav, 2.5, 48000, 0.3));
  ASSERT_TRUE(server_->play("speakers", wav));  // returns once it has played
  std::this_thread::sleep_for(500ms);           // nothing polls for about 3 s
  // 300 ms is enough for 2.5 s of sound, since the drain does not sleep between packets that are
  // already waiting.
  auto d = drain(*source_, 300ms);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_NEAR(double(d->frames) / 48000.0, 2.5, 0.05);
}

TEST_F(PulseLoopbackSourceTest, ServerDeathFailsThePolling) {
  server_->kill_now();
  const auto end = Clock::now() + 2s;
  bool failed = false;
  while (!failed && Clock::now() < end) {
    // A drain may still succeed just after the kill, so short ones are repeated for up to two
    // seconds until one reports the error.
    failed = !drain(*source_, 20ms).ok();
  }
  EXPECT_TRUE(failed);
}

TEST(PulseLoopbackSource, ServerWithoutSinkHasNoEndpoint) {
  auto server = fakes::PulseServer::start("no-sink");
  ASSERT_NE(server, nullptr);
  platform::PulseLoopbackSource source(server->options());
  auto opened = source.open_default_endpoint();
  ASSERT_FALSE(opened.ok());
  // The connection itself works here, so the message names the missing sink and not a refused
  // connection.
  EXPECT_EQ(opened.error(), "Failed to find the default PulseAudio sink: No such entity");
}

}  // namespace
