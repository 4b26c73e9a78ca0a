// Long texts (a document's) that the page's script sends ahead of the
// command that carries them, in pieces of a message each: the window's
// thread converts one piece at a time between its other work, where one
// message holding the whole text would hold the window for seconds. The
// command then names the texts it carries, and takes them.
// Main thread only, as the script messages are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/result.h"

namespace platform {

class PendingTexts {
 public:
  // What the texts waiting for their command may hold in all: eight texts
  // at the page's limit for one document.
  static constexpr size_t kMaxBytes = size_t{512} << 20;

  explicit PendingTexts(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Adds a piece (UTF-8) to the end of text `id`. When the texts waiting
  // would pass the bound, every one of them is dropped, so none can keep
  // the bound taken: this piece fails, and so does each later piece of a
  // dropped text and each command that names one, with the bound named.
  // A dropped text never starts afresh from a later piece.
  Result<void> append(uint64_t id, std::string_view piece);

  // Takes the texts named, in order; an id never sent or dropped gives an
  // error, and the texts named are gone either way.
  Result<std::vector<std::string>> take(const std::vector<uint64_t>& ids);

  // The page went away with whatever it had sent ahead.
  void clear();

 private:
  Error bound_passed() const;

  const size_t max_bytes_;
  std::unordered_map<uint64_t, std::string> texts_;
  size_t bytes_ = 0;
  // Texts dropped at the bound whose command has not come yet. Only the
  // page's texts in flight at a drop are here: a few ids per 512 MiB sent.
  std::unordered_set<uint64_t> dropped_;
};

}  // namespace platform
