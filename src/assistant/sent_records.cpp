/*
 * Keeps the sent records oldest first with a running byte total; one mutex covers both.
 */
#include "assistant/sent_records.h"

#include <algorithm>

namespace assistant {

void SentRecords::add(const nlohmann::json& record) {
  // Invalid UTF-8 is replaced, since a strict dump would throw.
  const size_t bytes = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  if (bytes > kMaxBytes) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::any_of(records_.begin(), records_.end(),
                  [&](const Entry& e) { return e.record == record; })) {
    return;
  }
  // Ends at the latest with an empty list, where the record fits because its size was checked
  // above.
  while (!records_.empty() && (records_.size() >= kMaxRecords || bytes_ + bytes > kMaxBytes)) {
    bytes_ -= records_.front().bytes;
    records_.pop_front();
  }
  records_.push_back({record, bytes});
  bytes_ += bytes;
}

bool SentRecords::contains(const nlohmann::json& record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Entry& e) { return e.record == record; });
}

}  // namespace assistant
