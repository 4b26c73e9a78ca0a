// The records the user has sent to the CRM from the page during this run,
// in the words the conversation holds them: the page notes the record it
// sent and each later extraction it finds makes the same request. The text
// chat answers with a record already in the conversation only while it has
// not been sent: after a send, the conversation still holds it, and the next
// request ("Now Jane Doe, jane@b.com") must be extracted anew, not answered
// with the record just created. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

namespace assistant {

class SentRecords {
 public:
  // Memory held for later is bounded: past either bound the oldest record
  // is forgotten (it could then be offered once more), and a record larger
  // than kMaxBytes by itself is not kept.
  static constexpr size_t kMaxRecords = 64;
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  void add(const nlohmann::json& record);
  // Whether `record` equals a sent one (numbers compared by value, so 1 and
  // 1.0 are the same).
  bool contains(const nlohmann::json& record) const;

 private:
  struct Entry {
    nlohmann::json record;
    size_t bytes;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> records_;  // oldest first; guarded by mutex_
  size_t bytes_ = 0;           // of records_; guarded by mutex_
};

}  // namespace assistant
