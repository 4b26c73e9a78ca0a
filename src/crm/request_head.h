// Reads one HTTP/1.1 request head from bytes as they arrive, capped, and
// never takes a byte of a body: the sign-in's listener only ever needs the
// browser's GET. Parsing is Boost.Beast's; this adds the cap and the refusals.
//
// Not thread-safe: one reader per connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crm {

struct RequestHead {
  std::string method;
  std::string target;  // raw, as received
  std::vector<std::pair<std::string, std::string>> headers;
};

class HeadReader {
 public:
  enum class Status { kMore, kDone, kRefused };

  // `max_bytes` caps the request line and header fields together.
  explicit HeadReader(size_t max_bytes);
  ~HeadReader();
  HeadReader(HeadReader&&) noexcept;
  HeadReader& operator=(HeadReader&&) noexcept;

  // Takes the next bytes received. kRefused: refusal() is the status to
  // answer before closing: 431 (head over the cap), 413 (the request declares
  // a body) or 400 (malformed). Bytes after a complete head are ignored.
  Status put(std::string_view bytes);
  int refusal() const { return refusal_; }
  // The head, once put() has given kDone.
  RequestHead take();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  size_t max_bytes_;
  std::string pending_;  // received, not yet taken by the parser
  size_t taken_ = 0;     // taken by the parser so far
  int refusal_ = 0;
};

}  // namespace crm
