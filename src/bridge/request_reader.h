// Reads HTTP/1.1 requests from one bridge connection, with every limit
// enforced while the bytes arrive: the head is capped and must arrive within
// a deadline, the caller is checked on the head before any body byte is read,
// a body (declared, chunked or pipelined) stops at its cap, and bodies share
// one budget across connections. Parsing is
// Boost.Beast's; this file adds the socket, the limits and the deadlines.
//
// Not thread-safe: one reader per connection, used by that connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/body_budget.h"
#include "bridge/request_guard.h"

namespace bridge {

struct ReaderLimits {
  size_t max_head_bytes = 64 * 1024;  // request line and header fields together
  size_t max_body_bytes = 32u * 1024 * 1024;
  // Bodies up to this size are not counted against the shared budget.
  size_t small_body_bytes = 64 * 1024;
  // Waiting for the first byte of a request (a new or kept-alive connection).
  std::chrono::milliseconds idle{5000};
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head{3000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body{30000};
};

struct BridgeRequest {
  std::string method;
  std::string target;  // raw, as received
  std::string body;    // empty when the request declares none
  BodyLease lease;     // the body's share of the budget
  bool keep_alive = false;
};

// What next() found. kRefused carries the status to answer before closing:
// 400 (malformed, or a transfer coding that does not end in chunked, whose
// body's end cannot be known), 413 (body over the cap), 431 (head over the
// cap), 503 (the body would go past the shared budget) or the admit
// callback's refusal. kClosed: the peer left, a deadline passed or the
// server is stopping; nothing is to be sent.
struct ReadResult {
  enum class Kind { kRequest, kRefused, kClosed };
  Kind kind = Kind::kClosed;
  int status = 0;
  BridgeRequest request;
};

class RequestReader {
 public:
  // Sees the head's caller headers before any body byte is read; returns 0 to
  // read the body, or the status to refuse the request with.
  using Admit = std::function<int(const RequestHeaders&)>;

  // `fd` is the connected socket and `wake_fd` a descriptor that becomes
  // readable when the server stops; both are borrowed, as is `budget`, which
  // must outlive every request read. `waiting`, when given, is set while
  // next() waits for the caller's bytes (and only then): bytes it has
  // received but not yet parsed are not the caller's delay.
  RequestReader(int fd, int wake_fd, const ReaderLimits& limits, BodyBudget& budget,
                std::atomic<bool>* waiting = nullptr)
      : fd_(fd), wake_fd_(wake_fd), limits_(limits), budget_(budget), waiting_(waiting) {}

  ReadResult next(const Admit& admit);

 private:
  enum class Fill { kMore, kTimeout, kClosed };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  int wake_fd_;
  ReaderLimits limits_;
  BodyBudget& budget_;
  std::atomic<bool>* waiting_;
  std::string buffer_;  // received, not yet parsed (the start of a pipelined request)
};

// Sends one bridge reply (plain text, the bridge's CORS headers, "Connection:
// close" unless `keep_alive`). False when the peer is gone, the write stalls
// past its deadline or the server stops.
bool write_reply(int fd, int wake_fd, int status, std::string_view text, bool keep_alive);

// Sends raw bytes with the same deadline and stop rules as write_reply.
bool write_all(int fd, int wake_fd, std::string_view bytes);

}  // namespace bridge
