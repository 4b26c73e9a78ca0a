#include "platform/pending_texts.h"

namespace platform {

Error PendingTexts::bound_passed() const {
  return Error{"texts waiting for their command passed " + std::to_string(max_bytes_ >> 20) +
               " MiB"};
}

Result<void> PendingTexts::append(uint64_t id, std::string_view piece) {
  if (dropped_.count(id) != 0) return bound_passed();
  if (piece.size() > max_bytes_ - bytes_) {
    for (const auto& [waiting, text] : texts_) dropped_.insert(waiting);
    dropped_.insert(id);
    texts_.clear();
    bytes_ = 0;
    return bound_passed();
  }
  texts_[id].append(piece);
  bytes_ += piece.size();
  return ok();
}

Result<std::vector<std::string>> PendingTexts::take(const std::vector<uint64_t>& ids) {
  std::vector<std::string> taken;
  bool missing = false;
  bool dropped = false;
  for (uint64_t id : ids) {
    if (dropped_.erase(id) != 0) {
      dropped = true;
      continue;
    }
    auto at = texts_.find(id);
    if (at == texts_.end()) {
      missing = true;
      continue;
    }
    bytes_ -= at->second.size();
    taken.push_back(std::move(at->second));
    texts_.erase(at);
  }
  if (dropped) return bound_passed();
  if (missing) return err("a text sent ahead of its command is missing");
  return taken;
}

void PendingTexts::clear() {
  texts_.clear();
  bytes_ = 0;
  dropped_.clear();
}

}  // namespace platform
