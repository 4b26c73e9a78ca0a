// PulseContext: one connection to a PulseAudio server, run on a threaded
// main loop of its own. Every step that waits on the server (connecting, each
// query) has a deadline, and a server is never spawned, so a missing or stuck
// server cannot hang a caller that holds the application's lock.
//
// Thread-safe: queries may come from any thread except the main loop's own
// (the callbacks of a PulseRecordStream). Owned through a shared_ptr; each
// record stream keeps its context alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct PulseSampleSpec {
  uint32_t rate = 0;      // frames per second
  uint32_t channels = 0;  // interleaved channels per frame
};

struct PulseSourceInfo {
  std::string name;         // the server's identifier
  std::string description;  // what a person sees; may repeat across sources
  bool monitor = false;     // true for a sink's monitor (the sound it plays)
  PulseSampleSpec spec;
};

struct PulseSinkInfo {
  std::string name;
  std::string description;
  std::string monitor_source;  // name of the source that records this sink
  PulseSampleSpec spec;
};

struct PulseServerInfo {
  std::string default_source;  // empty when the server has none
  std::string default_sink;    // empty when the server has none
};

struct PulseOptions {
  // A server address such as "unix:/run/pulse/native"; empty lets libpulse
  // choose (PULSE_SERVER, then the user's runtime folder).
  std::string server;
  std::string client_name = "Halvix";
  // Limit for each step that waits on the server.
  std::chrono::milliseconds deadline{2000};
};

class PulseContext {
 public:
  // Connects; the error names the failed step and libpulse's reason
  // ("Connection refused", "Timeout", ...).
  static Result<std::shared_ptr<PulseContext>> connect(const PulseOptions& options);

  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  Result<PulseServerInfo> server_info();
  // Every source in the server's order, monitors included.
  Result<std::vector<PulseSourceInfo>> sources();
  Result<PulseSinkInfo> sink(const std::string& name);
  // The server's default sink; an error when it has none.
  Result<PulseSinkInfo> default_sink();

  // False once the server has closed the connection or died.
  bool connected() const;

  struct Impl;  // defined in pulse_internal.h
  Impl& impl() { return *impl_; }

 private:
  explicit PulseContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
