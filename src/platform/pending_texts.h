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
#include <vector>

#include "platform/result.h"

namespace platform {

class PendingTexts {
 public:
  // What the texts waiting for their command may hold in all: eight texts
  // at the page's limit for one document.
  static constexpr size_t kMaxBytes = size_t{512} << 20;
  // How many may wait: the page sends only texts of a megabyte or more, so
  // at most 512 fit the bytes; empty pieces alone must not grow the list.
  static constexpr size_t kMaxTexts = 1024;

  explicit PendingTexts(size_t max_bytes = kMaxBytes, size_t max_texts = kMaxTexts)
      : max_bytes_(max_bytes), max_texts_(max_texts) {}

  // Adds a piece (UTF-8) to the end of text `id`. The page numbers its texts
  // upwards, each one's first piece sent before the next text's. When the
  // texts waiting would pass a bound, every one of them is dropped, so none
  // can keep the bound taken: this piece fails, and so does each later
  // piece of a dropped text and each command that names one, with the bound
  // named. A dropped text never starts afresh from a later piece: every id
  // up to the highest seen at the drop counts as dropped unless it waits.
  Result<void> append(uint64_t id, std::string_view piece);

  // Takes the texts named, in order; an id never sent or dropped gives an
  // error, and the texts named are gone either way.
  Result<std::vector<std::string>> take(const std::vector<uint64_t>& ids);

  // The page went away with whatever it had sent ahead.
  void clear();

 private:
  Error bound_passed() const;
  // Drops every text waiting and `id`, for the bound named.
  Error drop_all(uint64_t id, std::string bound);
  bool dropped(uint64_t id) const { return id < dropped_below_ && texts_.count(id) == 0; }

  const size_t max_bytes_;
  const size_t max_texts_;
  std::unordered_map<uint64_t, std::string> texts_;
  size_t bytes_ = 0;
  // The ids below it that do not wait were dropped (or taken): one number,
  // however many texts a drop took.
  uint64_t dropped_below_ = 0;
  uint64_t highest_ = 0;  // the highest id that a piece came for
  std::string passed_;    // the bound the last drop passed
};

}  // namespace platform
