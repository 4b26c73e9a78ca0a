// What the speech benchmarks share: how they run a transcription (the
// program's parameters with the decode bounded, at the worker's priority)
// and how they keep the program's own lines out of their figures.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/transcriber.h"
#include "audio/whisper_transcriber.h"
#include "run_figures.h"
#include "support/bounded_decode.h"

namespace speechbench {

using bench::Clock;
using bench::fastest;
using bench::median;
using bench::seconds_since;

// About what 3 s of speech yields.
inline constexpr int kMaxTokens = 24;
// 10 ms at 16 kHz: what a capture side delivers at a time here.
inline constexpr size_t kChunk = 160;

inline double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// The transcription thread's parameters on `threads`, the decode bounded:
// random weights never stop on their own.
inline whisper_full_params bounded(int threads) {
  whisper_full_params p = testmodels::bounded_decode(kMaxTokens);
  p.n_threads = threads;
  return p;
}

// The program's transcriber over `model` with bounded(threads).
inline audio::TranscriberFactory bounded_factory(const std::filesystem::path& model, int threads) {
  return [model, threads]() -> platform::Result<std::unique_ptr<audio::Transcriber>> {
    auto ctx = audio::load_whisper_model(model);
    if (!ctx.ok()) return std::move(ctx).take_error();
    return audio::make_whisper_transcriber(std::move(*ctx), bounded(threads));
  };
}

// The calling thread's nice value.
inline int own_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  return errno == 0 ? nice : 0;
}

// Raises the calling thread's nice value by 10, as the transcription worker
// raises its own. Call it before the thread's first whisper run: the
// compute threads a run starts keep the value they were started with.
inline void at_worker_priority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                      std::min(19, own_nice() + 10));
}

// The transcriber prints its "Transcribed:" lines: keep them out of the figures.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Standard output into a file until taken, for the lines of the recorder's
// threads, shown after the figures.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    fd_ = ::mkstemp(path_);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~CapturedStdout() { (void)take(); }
  std::string take() {
    if (fd_ < 0) return {};
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    ::close(fd_);
    ::unlink(path_);
    fd_ = -1;
    return all.str();
  }

 private:
  char path_[32] = "/tmp/halvix-bench-out-XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace speechbench
