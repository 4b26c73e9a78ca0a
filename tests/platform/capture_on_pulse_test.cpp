// The recorder's two capture sides (microphone selection and data callback,
// the loopback thread) on the PulseAudio backends, against real servers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_chunk.h"
#include "audio/microphone.h"
#include "audio/pulse/audio_pulse.h"
#include "audio/system_audio.h"
#include "fakes/fake_events.h"
#include "fakes/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoServer = "unix:/tmp/halvix-no-such-folder/native";

// Everything a capture side sent, once its senders are gone.
std::vector<AudioChunk> drain(audio::ChunkReceiver& receiver) {
  std::vector<AudioChunk> chunks;
  while (auto chunk = receiver.receive()) chunks.push_back(std::move(*chunk));
  return chunks;
}

size_t total_samples(const std::vector<AudioChunk>& chunks) {
  size_t n = 0;
  for (const auto& c : chunks) n += c.samples.size();
  return n;
}

struct Session {
  fakes::FakeEvents events;
  platform::App app{"com.halvix.test", events};
};

TEST(MicrophoneOnPulse, SelectionFallbackAndAbsence) {
  struct Case {
    std::string name;
    std::optional<std::string> profile;  // nullopt: no server; "stuck": one that hangs
    std::optional<std::string> selected;
    std::string out;    // standard output
    size_t streams;
    std::string error;  // of the start, when it fails
  };
  const std::string found = "Using microphone device: Ok(\"TestMic\")\n✓ Microphone capture started\n";
  const std::string fallback = "Selected microphone not found, falling back to default\n";
  const std::vector<Case> cases = {
      {"default device", "full", std::nullopt, found, 1, ""},
      {"saved name found", "full", "TestMic", "Looking for selected microphone: TestMic\n" + found,
       1, ""},
      {"letter case counts", "full", "testmic",
       "Looking for selected microphone: testmic\n" + fallback + found, 1, ""},
      {"trailing space counts", "full", "TestMic ",
       "Looking for selected microphone: TestMic \n" + fallback + found, 1, ""},
      {"missing name falls back", "full", "Headset",
       "Looking for selected microphone: Headset\n" + fallback + found, 1, ""},
      {"only a monitor: no microphone", "monitor-only", std::nullopt, "No microphone found\n", 0,
       ""},
      {"only a monitor, saved name", "monitor-only", "TestMic",
       "Looking for selected microphone: TestMic\n" + fallback + "No microphone found\n", 0, ""},
      {"no server: no microphone", std::nullopt, std::nullopt, "No microphone found\n", 0, ""},
      {"no server, saved name: the list fails", std::nullopt, "TestMic",
       "Looking for selected microphone: TestMic\n", 0,
       "Failed to connect to PulseAudio: Connection refused"},
      {"a server that never answers: no microphone, in time", "stuck", std::nullopt,
       "No microphone found\n", 0, ""},
  };
  fakes::StuckServer stuck;
  ASSERT_FALSE(stuck.address().empty());
  std::map<std::string, std::unique_ptr<fakes::PulseServer>> servers;  // one per profile
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::PulseOptions options;
    options.server = kNoServer;
    if (c.profile == "stuck") {
      options.server = stuck.address();
    } else if (c.profile) {
      auto& server = servers[*c.profile];
      if (!server) server = fakes::PulseServer::start(*c.profile);
      ASSERT_NE(server, nullptr);
      options = server->options();
    }
    options.deadline = 300ms;
    Session s;
    platform::PulseAudioInput input(options);
    auto [sender, receiver] = audio::make_channel<AudioChunk>();
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    auto streams = audio::open_microphone(s.app, input, c.selected, sender);
    EXPECT_LT(Clock::now() - start, 2s) << "a start holds the application's lock";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    if (!c.error.empty()) {
      ASSERT_FALSE(streams.ok());
      EXPECT_EQ(streams.error(), c.error);
      continue;
    }
    ASSERT_TRUE(streams.ok()) << streams.error();
    EXPECT_EQ(streams->streams.size(), c.streams);
  }
}

TEST(MicrophoneOnPulse, VirtualMicrophoneGivesSixteenKilohertzChunksAndLevels) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  const auto sine = std::filesystem::path(server->dir()) / "sine.wav";
  ASSERT_TRUE(fakes::make_sine(sine, 1.0, 48000, 0.5));
  Session s;
  platform::PulseAudioInput input(server->options());
  auto [sender, receiver] = audio::make_channel<AudioChunk>();
  {
    std::optional<audio::ChunkSender> own(std::move(sender));
    testing::internal::CaptureStdout();
    auto streams = audio::open_microphone(s.app, input, std::string("TestMic"), *own);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(streams.ok()) << streams.error();
    ASSERT_EQ(streams->streams.size(), 1u);
    ASSERT_TRUE(server->play("micfeed", sine));
    std::this_thread::sleep_for(100ms);
    streams->streams.clear();  // closing releases the stream's sender
  }
  const auto chunks = drain(receiver);

  // 48 kHz mono in 10 ms buffers: 160 samples per chunk, one chunk per buffer.
  ASSERT_GT(chunks.size(), 90u);
  for (const auto& c : chunks) {
    ASSERT_EQ(c.label, "microphone");
    ASSERT_EQ(c.samples.size(), 160u);
  }
  // A level on every 4th buffer; a 0.5 sine is at 20 log10(0.5 / sqrt 2).
  const auto levels = s.events.payloads("mic-audio-level");
  EXPECT_EQ(levels.size(), chunks.size() / 4);
  const double sine_db = 20 * std::log10(0.5 / std::sqrt(2.0));
  size_t at_sine = 0;
  for (const auto& l : levels) {
    ASSERT_TRUE(l.is_number());
    if (std::fabs(l.get<double>() - sine_db) < 0.5) ++at_sine;
  }
  EXPECT_GE(at_sine, 15u) << "about 25 levels a second while the sine plays";
}

TEST(MicrophoneOnPulse, ServerDeathPrintsAStreamError) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  Session s;
  platform::PulseAudioInput input(server->options());
  auto [sender, receiver] = audio::make_channel<AudioChunk>();
  testing::internal::CaptureStdout();
  auto streams = audio::open_microphone(s.app, input, std::nullopt, sender);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(streams.ok()) << streams.error();
  testing::internal::CaptureStderr();
  server->kill_now();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Stream error: Connection terminated\n");
}

// Runs the loopback thread and collects what it sends as it comes; stop()
// clears the flag and waits for it.
class LoopbackRun {
 public:
  LoopbackRun(platform::App& app, const platform::PulseOptions& options) {
    auto [sender, receiver] = audio::make_channel<AudioChunk>();
    flag_->value = true;
    thread_ = std::thread([this, &app, options, sender = std::move(sender)]() mutable {
      audio::loopback_thread_body(platform::pulse_capture_backends(options).open_loopback,
                                  std::move(sender), flag_, app, {});
      ended_ = true;
    });
    // Ends when the loopback thread drops its sender.
    collector_ = std::thread([this, r = std::move(receiver)]() mutable {
      while (auto chunk = r.receive()) {
        samples_ += chunk->samples.size();
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back(std::move(*chunk));
      }
    });
  }
  ~LoopbackRun() { stop(); }

  // True when the thread ends on its own within `limit`, flag still set.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ended_ && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return ended_;
  }
  // Waits until `seconds` of 16 kHz audio have come, at most `limit`: what a
  // busy machine still holds arrives late, not never.
  void wait_for(double seconds, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (double(samples_) / 16000.0 < seconds && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(flag_->mutex);
      flag_->value = false;
    }
    if (thread_.joinable()) thread_.join();
    if (collector_.joinable()) collector_.join();
  }
  std::vector<AudioChunk> chunks() {
    stop();
    return std::move(chunks_);
  }

 private:
  std::shared_ptr<audio::FlagCell> flag_ = std::make_shared<audio::FlagCell>();
  std::atomic<bool> ended_{false};
  std::atomic<size_t> samples_{0};
  std::mutex mutex_;
  std::vector<AudioChunk> chunks_;  // guarded by mutex_ while collecting
  std::thread thread_;
  std::thread collector_;
};

constexpr const char* kLoopbackLines =
    "Capturing system audio from default output device\n"
    "Windows loopback capture initialized successfully\n"
    "Windows loopback capture stopped\n";

TEST(LoopbackOnPulse, SpeechPlayedIntoTheSpeakersIsCapturedAtItsLength) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  const auto speech = std::filesystem::path(server->dir()) / "speech.wav";
  ASSERT_TRUE(fakes::make_speech(speech, "The quarterly numbers look good, let us ship it."));
  const double seconds = fakes::wav_seconds(speech);
  ASSERT_GT(seconds, 1.0);

  Session s;
  testing::internal::CaptureStdout();
  std::vector<AudioChunk> chunks;
  {
    LoopbackRun run(s.app, server->options());
    // Sound played before the capture is connected is not there to take.
    ASSERT_TRUE(server->wait_for_record_stream("System audio", 10s));
    ASSERT_TRUE(server->play("speakers", speech));
    run.wait_for(seconds * 0.97, 5s);
    std::this_thread::sleep_for(300ms);  // and nothing more comes
    chunks = run.chunks();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kLoopbackLines);

  for (const auto& c : chunks) {
    ASSERT_EQ(c.label, "system");
    ASSERT_EQ(c.samples.size(), 160u) << "10 ms at 48 kHz, resampled to 16 kHz";
  }
  EXPECT_NEAR(double(total_samples(chunks)) / 16000.0, seconds, 0.03 * seconds + 0.05);
  const auto levels = s.events.payloads("system-audio-level");
  EXPECT_EQ(levels.size(), chunks.size() / 5) << "a level on every 5th packet with data";
  bool loud = false;
  for (const auto& l : levels) loud = loud || l.get<double>() > -30;
  EXPECT_TRUE(loud);
}

TEST(LoopbackOnPulse, DigitalSilenceGivesNoChunksAndNoLevels) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  Session s;
  testing::internal::CaptureStdout();
  std::vector<AudioChunk> chunks;
  {
    LoopbackRun run(s.app, server->options());
    std::this_thread::sleep_for(600ms);
    chunks = run.chunks();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kLoopbackLines);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(s.events.payloads("system-audio-level").empty());
}

TEST(LoopbackOnPulse, FailuresEndOnlyTheThreadWithTheErrorLine) {
  struct Case {
    std::string name;
    std::optional<std::string> profile;  // nullopt: no server; "stuck": one that hangs
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no sink", "no-sink",
       "Windows audio capture error: Failed to find the default PulseAudio sink: No such entity\n"},
      {"no server", std::nullopt,
       "Windows audio capture error: Failed to connect to PulseAudio: Connection refused\n"},
      {"a server that never answers", "stuck",
       "Windows audio capture error: Failed to connect to PulseAudio: Timeout\n"},
  };
  fakes::StuckServer stuck;
  ASSERT_FALSE(stuck.address().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<fakes::PulseServer> server;
    platform::PulseOptions options;
    options.server = kNoServer;
    if (c.profile == "stuck") {
      options.server = stuck.address();
    } else if (c.profile) {
      server = fakes::PulseServer::start(*c.profile);
      ASSERT_NE(server, nullptr);
      options = server->options();
    }
    options.deadline = 300ms;
    Session s;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoopbackRun run(s.app, options);
    EXPECT_TRUE(run.ends_within(2s)) << "the thread ends while the recording flag is still set";
    run.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing on standard output";
    EXPECT_TRUE(run.chunks().empty());
  }
}

TEST(LoopbackOnPulse, ServerKilledMidRecordingEndsTheThread) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  Session s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LoopbackRun run(s.app, server->options());
  std::this_thread::sleep_for(300ms);
  server->kill_now();
  EXPECT_TRUE(run.ends_within(2s));
  const auto start = Clock::now();
  run.stop();
  EXPECT_LT(Clock::now() - start, 100ms) << "the stop's wait returns at once";
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err,
            "Windows audio capture error: Failed to read the PulseAudio record stream: "
            "Connection terminated\n");
}

// A busy loop on every CPU, at the capture's own priority, while it lives.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Holds the whole process off the CPU for `length`, as a machine whose every
// core is taken may: a child stops it and lets it go on. The sound keeps
// playing meanwhile, so the server has to keep it for the stopped reader.
bool starve_process(std::chrono::milliseconds length) {
  const pid_t self = ::getpid();
  const timespec pause{static_cast<time_t>(length.count() / 1000),
                       static_cast<long>(length.count() % 1000) * 1000000};
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The child of a threaded process: async-signal-safe calls only.
    ::kill(self, SIGSTOP);
    timespec left = pause;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Receives until the channel closes, counting the samples of chunks that
// carry the played tone (the microphone also streams the silence between).
class Collector {
 public:
  explicit Collector(audio::ChunkReceiver receiver)
      : thread_([this, r = std::move(receiver)]() mutable {
          while (auto chunk = r.receive()) {
            const bool tone = std::any_of(chunk->samples.begin(), chunk->samples.end(),
                                          [](float v) { return std::fabs(v) > 0.05f; });
            if (tone) sound_ += chunk->samples.size();
          }
        }) {}
  ~Collector() {
    if (thread_.joinable()) thread_.join();
  }
  size_t sound() const { return sound_; }
  // Once every sender is gone.
  size_t finish() {
    thread_.join();
    return sound_;
  }

 private:
  std::atomic<size_t> sound_{0};
  std::thread thread_;
};

// Busy loops alone leave a sleeping capture its turns; the worst a loaded
// machine does is give the process no CPU at all for a while. 1.8 s of that
// overruns a one-second buffer, whether the server's or the client library's
// for a reader that polls, and stays within the two seconds the loopback asks
// the server to keep.
TEST(CaptureOnPulse, TenSecondsPlayedWhileEveryCoreIsBusyAreCapturedWhole) {
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  const auto dir = std::filesystem::path(server->dir());
  constexpr double kSeconds = 10.0;
  ASSERT_TRUE(fakes::make_sine(dir / "system.wav", kSeconds, 48000, 0.5, 440));
  ASSERT_TRUE(fakes::make_sine(dir / "mic.wav", kSeconds, 48000, 0.5, 300));

  Session s;
  testing::internal::CaptureStdout();
  auto [mic_sender, mic_receiver] = audio::make_channel<AudioChunk>();
  Collector mic(std::move(mic_receiver));
  platform::PulseAudioInput input(server->options());
  auto streams = audio::open_microphone(s.app, input, std::string("TestMic"), mic_sender);
  { auto own = std::move(mic_sender); }
  ASSERT_TRUE(streams.ok()) << streams.error();
  ASSERT_EQ(streams->streams.size(), 1u);

  auto [sys_sender, sys_receiver] = audio::make_channel<AudioChunk>();
  Collector system(std::move(sys_receiver));
  auto flag = std::make_shared<audio::FlagCell>();
  flag->value = true;
  std::thread loopback(audio::loopback_thread_body,
                       platform::pulse_capture_backends(server->options()).open_loopback,
                       std::move(sys_sender), flag, std::ref(s.app), audio::LoopbackHooks{});
  {
    BusyCores busy;
    std::this_thread::sleep_for(300ms);
    std::thread speakers([&] { EXPECT_TRUE(server->play("speakers", dir / "system.wav")); });
    std::thread micfeed([&] { EXPECT_TRUE(server->play("micfeed", dir / "mic.wav")); });
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(starve_process(1800ms));
    speakers.join();
    micfeed.join();
    // The players are done; what the server still holds arrives within a
    // few seconds at most, however busy the machine.
    const size_t whole = static_cast<size_t>(kSeconds * 16000 * 0.99);
    const auto end = Clock::now() + 5s;
    while ((mic.sound() < whole || system.sound() < whole) && Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
  }
  streams->streams.clear();
  {
    std::lock_guard<std::mutex> lock(flag->mutex);
    flag->value = false;
  }
  loopback.join();
  testing::internal::GetCapturedStdout();
  struct Side {
    std::string name;
    size_t sound;
  };
  for (const Side& side : {Side{"microphone", mic.finish()}, Side{"system", system.finish()}}) {
    SCOPED_TRACE(side.name);
    const double captured = double(side.sound) / 16000.0;
    EXPECT_GE(captured, 0.99 * kSeconds);
    EXPECT_LE(captured, kSeconds + 0.1);
  }
}

}  // namespace
