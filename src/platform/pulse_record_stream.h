// PulseRecordStream: records one PulseAudio source as interleaved 32-bit
// floats, at the rate and channel count it is opened with, in fragments of
// about 10 ms (the server's default of about 2 s is far too coarse for a
// level meter).
//
// Two ways to read it:
// - pushed: `on_data` runs on the context's main-loop thread with exactly
//   one fragment of whole frames per call, one call at a time, with the
//   loop's lock held; it must not block, nor call into this stream or its
//   context. A partial fragment still gathering at close() is dropped.
// - polled: without `on_data`, the owner asks readable_bytes(), peek() and
//   drop() from a thread of its own.
//
// Life: open() connects corked (no data flows), start() uncorks, close()
// disconnects and frees the stream; once close() returns no callback runs.
// The stream keeps its context alive. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/pulse_context.h"
#include "platform/result.h"

namespace platform {

struct PulseRecordOptions {
  std::string source;  // a source name; empty: the server's default source
  PulseSampleSpec spec;
  std::chrono::milliseconds fragment{10};
  // Most audio the server keeps for a slow reader; 0: the server's choice.
  std::chrono::milliseconds buffer{0};
  std::string stream_name = "Recording";
};

// One fragment taken by peek(). `bytes` is 0 when nothing is waiting; a hole
// (data lost by the server) has bytes but no samples, and still needs drop().
struct PulsePacket {
  std::vector<float> samples;
  size_t bytes = 0;
  bool hole = false;
};

class PulseRecordStream {
 public:
  using DataCallback = std::function<void(std::span<const float> interleaved)>;
  using ErrorCallback = std::function<void(const std::string& error)>;

  // `on_error` (optional) runs on the main-loop thread once when the stream
  // fails while open, e.g. because the server died. Errors name the step and
  // libpulse's reason.
  static Result<std::unique_ptr<PulseRecordStream>> open(std::shared_ptr<PulseContext> context,
                                                         const PulseRecordOptions& options,
                                                         DataCallback on_data,
                                                         ErrorCallback on_error);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  Result<void> start();  // uncork
  Result<void> stop();   // cork; data already recorded stays readable
  void close();          // idempotent

  // Polled reading. Each fails once the stream or the server has failed.
  Result<size_t> readable_bytes();
  // Copies the next fragment out (the server's memory is not exposed).
  Result<PulsePacket> peek();
  // Releases the fragment of the last peek() that had bytes.
  Result<void> drop();

  struct Impl;

 private:
  explicit PulseRecordStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
