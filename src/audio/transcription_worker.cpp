/*
 * Runs one low-priority thread that loads the speech model on request and drains queued recordings
 * in order. Adding a recording starts the thread if needed, asks for a load unless the last one
 * succeeded, waits for its outcome and only then queues the receiver. Requests, results and
 * progress are shared under one mutex, and a single condition variable serves both the worker and
 * its callers, hence notify_all throughout.
 */
#include "audio/transcription_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

namespace audio {
namespace {

// Lower priority for the calling thread and the compute threads it starts
// (Linux threads inherit their creator's nice value), so capture and the
// interface keep the CPU they need.
void lower_own_priority() {
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno tells a failure apart. The new value is capped at
  // 19: 0 becomes 10, 12 becomes 19.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(19, nice + 10));
}

}  // namespace

TranscriptionWorker::TranscriptionWorker(std::shared_ptr<TranscriptCell> transcript,
                                         TranscriberFactory load, TranscriptionOptions options)
    : transcript_(std::move(transcript)), load_(std::move(load)), options_(std::move(options)) {
  // Replaces any `cancelled` the caller passed, so the destructor's flag reaches a run in progress
  // without the mutex.
  options_.cancelled = [this] { return cancelled_.load(); };
}

TranscriptionWorker::~TranscriptionWorker() {
  cancelled_ = true;
  {
    // Set under the mutex so the worker cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<RecordingId> TranscriptionWorker::add_recording(ChunkReceiver receiver) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return platform::err(std::string("Failed to start transcription thread: ") + e.what());
    }
  }
  if (!load_result_ || !load_result_->ok()) {
    load_wanted_ = true;
    // Drops an earlier failure, so the wait below ends on a new outcome and not on the old one.
    load_result_.reset();
    changed_.notify_all();
    changed_.wait(lock, [&] { return load_result_.has_value(); });
    if (!load_result_->ok()) return platform::err(load_result_->error());
  }
  const RecordingId id = ++added_;
  queue_.emplace_back(id, std::move(receiver));
  changed_.notify_all();
  std::printf("Transcription thread is running and waiting for audio.\n");
  std::fflush(stdout);
  return id;
}

bool TranscriptionWorker::wait_done(RecordingId recording,
                                    std::chrono::steady_clock::duration bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recordings finish in id order, so a `done_` of 3 answers for 1 to 3 as well.
  return changed_.wait_for(lock, bound, [&] { return done_ >= recording; });
}

Result<void> TranscriptionWorker::load(std::unique_ptr<Transcriber>& transcriber) {
  if (!load_) return platform::err("No speech model loader");
  // An exception leaving the thread would end the program, so it becomes an error that the waiting
  // add_recording returns.
  try {
    auto loaded = load_();
    if (!loaded.ok()) return std::move(loaded).take_error();
    transcriber = std::move(*loaded);
    return platform::ok();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Transcription thread failed: %s\n", e.what());
    return platform::err(std::string("Transcription thread failed: ") + e.what());
  } catch (...) {
    std::fprintf(stderr, "Transcription thread failed\n");
    return platform::err("Transcription thread failed");
  }
}

void TranscriptionWorker::run() {
  lower_own_priority();
  std::unique_ptr<Transcriber> transcriber;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || load_wanted_ || !queue_.empty(); });
    if (stopping_) break;
    if (load_wanted_) {
      load_wanted_ = false;
      // Loading runs unlocked; the outcome is published only after relocking.
      lock.unlock();
      Result<void> outcome = load(transcriber);
      lock.lock();
      load_result_ = std::move(outcome);
      changed_.notify_all();
      continue;
    }
    // Entries are queued only after a successful load, so `transcriber` is set here. Moving the
    // receiver out lets others queue during the run.
    auto [id, receiver] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      run_transcription(receiver, *transcript_, *transcriber, options_, id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Transcription thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "Transcription thread failed\n");
    }
    { auto dropped = std::move(receiver); }  // what a failed run left queued goes now
    lock.lock();
    // Also reached after a failed run, so wait_done does not hang on it.
    done_ = id;
    changed_.notify_all();
  }
  queue_.clear();
  lock.unlock();
  transcriber.reset();  // the model is freed on the thread that used it
}

}  // namespace audio
