#include "platform/pending_texts.h"

namespace platform {

Result<void> PendingTexts::append(uint64_t id, std::string_view piece) {
  if (piece.size() > max_bytes_ - bytes_) {
    clear();
    return err("texts waiting for their command passed " + std::to_string(max_bytes_ >> 20) +
               " MiB");
  }
  texts_[id].append(piece);
  bytes_ += piece.size();
  return ok();
}

Result<std::vector<std::string>> PendingTexts::take(const std::vector<uint64_t>& ids) {
  std::vector<std::string> taken;
  bool missing = false;
  for (uint64_t id : ids) {
    auto at = texts_.find(id);
    if (at == texts_.end()) {
      missing = true;
      continue;
    }
    bytes_ -= at->second.size();
    taken.push_back(std::move(at->second));
    texts_.erase(at);
  }
  if (missing) return err("a text sent ahead of its command is missing");
  return taken;
}

void PendingTexts::clear() {
  texts_.clear();
  bytes_ = 0;
}

}  // namespace platform
