/*
 * Gathers texts piece by piece under a byte bound and a count bound, and hands them over by id.
 * Passing a bound empties the store and moves the dropped mark, which later calls test.
 */
#include "platform/pending_texts.h"

#include <algorithm>

namespace platform {

Error PendingTexts::bound_passed() const {
  return Error{"texts waiting for their command passed " + passed_};
}

// With 3 and 4 waiting, a refused piece of 5 sets the mark to 6, so all three count as dropped.
Error PendingTexts::drop_all(uint64_t id, std::string bound) {
  highest_ = std::max(highest_, id);
  dropped_below_ = highest_ + 1;
  texts_.clear();
  bytes_ = 0;
  passed_ = std::move(bound);
  return bound_passed();
}

Result<void> PendingTexts::append(uint64_t id, std::string_view piece) {
  if (dropped(id)) return bound_passed();
  // Subtracting cannot wrap, as bytes_ never exceeds max_bytes_; adding the sizes could.
  if (piece.size() > max_bytes_ - bytes_) {
    return drop_all(id, std::to_string(max_bytes_ >> 20) + " MiB");
  }
  auto at = texts_.find(id);
  if (at == texts_.end()) {
    if (texts_.size() >= max_texts_) return drop_all(id, std::to_string(max_texts_) + " texts");
    at = texts_.emplace(id, std::string()).first;
  }
  at->second.append(piece);
  bytes_ += piece.size();
  highest_ = std::max(highest_, id);
  return ok();
}

Result<std::vector<std::string>> PendingTexts::take(const std::vector<uint64_t>& ids) {
  std::vector<std::string> taken;
  bool missing = false;
  bool dropped_one = false;
  for (uint64_t id : ids) {
    auto at = texts_.find(id);
    if (at == texts_.end()) {
      if (dropped(id)) {
        dropped_one = true;
      } else {
        missing = true;
      }
      // Goes on, so the remaining named texts are still removed. An id listed twice counts as
      // missing the second time.
      continue;
    }
    bytes_ -= at->second.size();
    taken.push_back(std::move(at->second));
    texts_.erase(at);
  }
  if (dropped_one) return bound_passed();
  if (missing) return err("a text sent ahead of its command is missing");
  return taken;
}

void PendingTexts::clear() {
  texts_ = {};
  bytes_ = 0;
  dropped_below_ = 0;
  highest_ = 0;
}

}  // namespace platform
