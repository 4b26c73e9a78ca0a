// A one-shot channel: one value from one sender to one receiver. Either end
// may go away first; the other end then sees it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace crm {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;       // guarded by mutex
    bool sender_gone = false;     // guarded by mutex
    bool receiver_gone = false;   // guarded by mutex
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->sender_gone = true;
      s_->ready.notify_all();
    }
    // False, keeping nothing, when the receiver has gone. At most once.
    bool send(T value) {
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (s_->receiver_gone || s_->value || s_->sender_gone) return false;
      s_->value.emplace(std::move(value));
      s_->sender_gone = true;
      s_->ready.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  enum class Outcome { kValue, kClosed, kTimeout };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() { close(); }
    // Waits for the value, the sender's departure or the time limit.
    Outcome wait_for(std::chrono::milliseconds limit, std::optional<T>& out) {
      std::unique_lock<std::mutex> lock(s_->mutex);
      s_->ready.wait_for(lock, limit, [&] { return s_->value.has_value() || s_->sender_gone; });
      if (s_->value) {
        out = std::move(s_->value);
        s_->value.reset();
        return Outcome::kValue;
      }
      return s_->sender_gone ? Outcome::kClosed : Outcome::kTimeout;
    }
    // From here on the sender's send() fails.
    void close() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->receiver_gone = true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace crm
