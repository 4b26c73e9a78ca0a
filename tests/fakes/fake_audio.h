// Fakes of the capture interfaces and the transcriber, for recorder and
// capture tests. Thread-safe where the real ones must be.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "audio/loopback_source.h"
#include "audio/transcriber.h"

namespace fakes {

using platform::Result;

// Holds every caller of pass() until open() (or a safety limit of 10 s):
// a capture backend that hangs while a device is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once a caller waits (or has waited) in pass().
  bool wait_entered(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
  int entered_ = 0;    // guarded by mutex_
};

// Shared record of what the fake input was asked to do, and the callbacks of
// its open streams so a test can deliver buffers.
struct FakeInputLog {
  std::mutex mutex;
  int built = 0;
  int started = 0;
  int open = 0;
  audio::InputDataCallback on_data;    // of the last stream built
  audio::InputErrorCallback on_error;  // of the last stream built

  void deliver(const std::vector<float>& samples) {
    audio::InputDataCallback cb;
    {
      std::lock_guard<std::mutex> lock(mutex);
      cb = on_data;
    }
    if (cb) cb(samples);
  }
};

class FakeInputStream final : public audio::InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeInputLog> log, std::optional<std::string> start_error)
      : log_(std::move(log)), start_error_(std::move(start_error)) {}
  ~FakeInputStream() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    --log_->open;
    log_->on_data = nullptr;  // releases the callback state, as a close does
    log_->on_error = nullptr;
  }
  Result<void> start() override {
    if (start_error_) return platform::err(*start_error_);
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->started;
    return platform::ok();
  }

 private:
  std::shared_ptr<FakeInputLog> log_;
  std::optional<std::string> start_error_;
};

class FakeAudioInput final : public audio::AudioInput {
 public:
  std::vector<audio::InputDevice> devices;
  std::optional<audio::InputDevice> default_device;
  std::optional<std::string> list_error;
  std::optional<std::string> start_error;
  std::optional<std::string> config_error;
  audio::InputConfig config{2, 48000};
  std::shared_ptr<FakeInputLog> log = std::make_shared<FakeInputLog>();
  std::shared_ptr<Gate> gate;  // when set, finding a device waits in it

  Result<std::vector<audio::InputDevice>> input_devices() override {
    if (gate) gate->pass();
    if (list_error) return platform::err(*list_error);
    return devices;
  }
  std::optional<audio::InputDevice> default_input_device() override {
    if (gate) gate->pass();
    return default_device;
  }
  Result<audio::InputConfig> default_input_config(const audio::InputDevice&) override {
    if (config_error) return platform::err(*config_error);
    return config;
  }
  Result<std::unique_ptr<audio::InputStream>> build_input_stream(
      const audio::InputDevice& device, const audio::InputConfig&, audio::InputDataCallback on_data,
      audio::InputErrorCallback on_error) override {
    std::lock_guard<std::mutex> lock(log->mutex);
    ++log->built;
    ++log->open;
    log->on_data = std::move(on_data);
    log->on_error = std::move(on_error);
    built_on = device.id;
    return std::unique_ptr<audio::InputStream>(std::make_unique<FakeInputStream>(log, start_error));
  }

  std::string built_on;  // id of the device of the last stream built
};

inline audio::InputDevice device(std::string id, std::string name) {
  return audio::InputDevice{std::move(id), Result<std::string>(std::move(name))};
}

// A loopback source that hands out scripted packets, then nothing.
class FakeLoopbackSource final : public audio::LoopbackSource {
 public:
  struct Script {
    std::optional<std::string> endpoint_error;
    audio::MixFormat format{2, 48000};
    std::deque<std::vector<float>> packets;  // empty vector: a packet without data
    std::shared_ptr<Gate> gate;  // when set, finding the endpoint waits in it
    std::mutex mutex;
    int released = 0;
    bool stopped = false;
    std::chrono::steady_clock::time_point last_taken;  // of the last packet handed out
  };

  explicit FakeLoopbackSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<void> open_default_endpoint() override {
    if (script_->gate) script_->gate->pass();
    if (script_->endpoint_error) return platform::err(*script_->endpoint_error);
    return platform::ok();
  }
  Result<audio::MixFormat> mix_format() override { return script_->format; }
  Result<void> initialize(const audio::MixFormat&) override { return platform::ok(); }
  Result<void> start() override { return platform::ok(); }
  Result<uint32_t> next_packet_size() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (script_->packets.empty()) return 0u;
    const auto& p = script_->packets.front();
    return p.empty() ? 1u : static_cast<uint32_t>(p.size() / script_->format.channels);
  }
  Result<audio::LoopbackPacket> get_buffer() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    current_ = std::move(script_->packets.front());
    script_->packets.pop_front();
    script_->last_taken = std::chrono::steady_clock::now();
    if (current_.empty()) return audio::LoopbackPacket{nullptr, 1};
    return audio::LoopbackPacket{current_.data(),
                                 static_cast<uint32_t>(current_.size() / script_->format.channels)};
  }
  Result<void> release_buffer(uint32_t) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->released;
    return platform::ok();
  }
  Result<void> stop() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->stopped = true;
    return platform::ok();
  }

 private:
  std::shared_ptr<Script> script_;
  std::vector<float> current_;
};

// Records every block it is given; answers with a scripted text per call
// (or "text <n>"). Its log outlives it.
struct TranscriberLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::vector<float>>> blocks;  // tag, samples
  std::deque<Result<std::string>> answers;
  int alive = 0;
  int created = 0;

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

class FakeTranscriber final : public audio::Transcriber {
 public:
  explicit FakeTranscriber(std::shared_ptr<TranscriberLog> log) : log_(std::move(log)) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->alive;
    ++log_->created;
  }
  ~FakeTranscriber() override {
    auto log = log_;
    std::lock_guard<std::mutex> lock(log->mutex);
    --log->alive;
    log->changed.notify_all();
  }
  Result<std::string> transcribe(std::span<const float> samples, std::string_view tag) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->blocks.emplace_back(std::string(tag), std::vector<float>(samples.begin(), samples.end()));
    Result<std::string> answer = std::string("text ") + std::to_string(log_->blocks.size());
    if (!log_->answers.empty()) {
      answer = std::move(log_->answers.front());
      log_->answers.pop_front();
    }
    log_->changed.notify_all();
    return answer;
  }

 private:
  std::shared_ptr<TranscriberLog> log_;
};

inline audio::TranscriberFactory fake_transcriber_factory(std::shared_ptr<TranscriberLog> log) {
  return [log]() -> Result<std::unique_ptr<audio::Transcriber>> {
    return std::unique_ptr<audio::Transcriber>(std::make_unique<FakeTranscriber>(log));
  };
}

}  // namespace fakes
