/*
 * Captures what the default output device plays and hands it on as mono chunks at
 * kTranscriptionRate. loopback_thread_body opens a source and runs capture_system_audio_loopback
 * on it, which polls for packets until the shared flag is cleared. hooks.started reports success
 * once the source runs, or else the failure that came first, whether returned or thrown.
 */
#include "audio/system_audio.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <span>
#include <thread>

#include "audio/signal.h"

namespace audio {
namespace {

// Flushed at once, as output to a pipe or a file would otherwise wait in a buffer.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool flag_set(FlagCell& flag) {
  std::lock_guard<std::mutex> lock(flag.mutex);
  return flag.value;
}

}  // namespace

Result<void> capture_system_audio_loopback(LoopbackSource& source, const ChunkSender& sender,
                                           FlagCell& flag, platform::App& app,
                                           const LoopbackHooks& hooks) {
  if (auto r = source.open_default_endpoint(); !r.ok()) return r;
  say("Capturing system audio from default output device");
  TRY_ASSIGN(const MixFormat format, source.mix_format());
  if (auto r = source.initialize(format); !r.ok()) {
    return platform::err("Failed to initialize audio client: " + r.error());
  }
  if (auto r = source.start(); !r.ok()) return r;
  say("Windows loopback capture initialized successfully");
  if (hooks.started) hooks.started(platform::ok());

  uint32_t packets = 0;
  // The flag is looked at between drains, so a stop takes effect once the source has no packet
  // waiting.
  while (flag_set(flag)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TRY_ASSIGN(uint32_t size, source.next_packet_size());
    while (size != 0) {
      TRY_ASSIGN(const LoopbackPacket packet, source.get_buffer());
      if (packet.frames > 0 && packet.data != nullptr) {
        if (hooks.delivered) hooks.delivered();
        const size_t count = static_cast<size_t>(packet.frames) * format.channels;
        std::vector<float> mono = mix_to_mono(std::span<const float>(packet.data, count), format.channels);
        // Sends a level for every fifth packet counted: the count reaches 5, passes 4 and goes
        // back to 0. Packets without frames or data are not counted.
        if (++packets > 4) {
          app.emit("system-audio-level", audio_level_db(mono));
          packets = 0;
        }
        // A closed channel drops the chunk.
        (void)sender.send(
            AudioChunk{resample_linear(mono, format.sample_rate, kTranscriptionRate), kSystemLabel});
      }
      // Must come after the samples are mixed into `mono`, because packet.data is the source's to
      // reuse from here on. Packets with nothing to send are released too.
      if (auto r = source.release_buffer(packet.frames); !r.ok()) return r;
      TRY_ASSIGN(size, source.next_packet_size());
    }
  }
  if (auto r = source.stop(); !r.ok()) return r;
  return platform::ok();
}

void loopback_thread_body(const LoopbackFactory& open, ChunkSender sender,
                          std::shared_ptr<FlagCell> flag, platform::App& app,
                          LoopbackHooks hooks) {
  // The start hears exactly once, also when the capture failed first.
  bool told = false;
  // Copied before hooks.started is replaced; a wrapper that called hooks.started itself would
  // recurse without end.
  auto started = hooks.started;
  hooks.started = [&](const Result<void>& r) {
    told = true;
    if (started) started(r);
  };
  auto tell_failure = [&](const std::string& error) {
    if (!told) hooks.started(platform::err(error));
  };
  // An exception that left a thread's function would end the process, so it becomes an error line
  // and, if the start has not heard yet, its failure.
  try {
    Result<void> outcome = platform::ok();
    {
      auto source = open ? open()
                         : Result<std::unique_ptr<LoopbackSource>>(
                               platform::err("No system audio backend"));
      if (!source.ok()) {
        outcome = std::move(source).take_error();
      } else {
        outcome = capture_system_audio_loopback(**source, sender, *flag, app, hooks);
      }
    }  // the source is released before the closing line
    if (outcome.ok()) {
      say("Windows loopback capture stopped");
    } else {
      std::fprintf(stderr, "Windows audio capture error: %s\n", outcome.error().c_str());
      std::fflush(stderr);
      tell_failure(outcome.error());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Windows audio capture error: %s\n", e.what());
    tell_failure(e.what());
  } catch (...) {
    std::fprintf(stderr, "Windows audio capture error: unknown failure\n");
    tell_failure("unknown failure");
  }
}

}  // namespace audio
