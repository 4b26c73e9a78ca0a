#include "bridge/request_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cerrno>
#include <limits>

#include "bridge/request_guard.h"
#include "platform/socket_io.h"
#include "platform/status_phrases.h"

namespace bridge {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr std::chrono::milliseconds kWriteDeadline{10000};

std::vector<std::string> values(const http::fields& fields, std::string_view name) {
  std::vector<std::string> out;
  auto [first, last] = fields.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

ReadResult refused(int status) { return {ReadResult::Kind::kRefused, status, {}}; }
ReadResult closed() { return {}; }

}  // namespace

RequestReader::Fill RequestReader::fill(Clock::time_point deadline) {
  for (;;) {
    if (waiting_ != nullptr) *waiting_ = true;
    platform::SocketWait w = platform::wait_socket(fd_, wake_fd_, POLLIN, deadline);
    if (waiting_ != nullptr) *waiting_ = false;
    if (w == platform::SocketWait::kTimeout) return Fill::kTimeout;
    if (w == platform::SocketWait::kStopped) return Fill::kClosed;
    char chunk[kReadChunk];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return Fill::kMore;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Fill::kClosed;
  }
}

ReadResult RequestReader::next(const Admit& admit) {
  if (buffer_.empty()) {
    // A quiet connection is closed after the idle time: it holds a thread.
    if (fill(Clock::now() + limits_.idle) != Fill::kMore) return closed();
  }

  // The head: parsed without a body type, so nothing of the body is taken
  // before the caller has been checked.
  http::request_parser<http::empty_body> head;
  head.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
  // No limit here (the cap is applied below, after the caller check); boost::none
  // would compare as smaller than any length and refuse every body.
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  head.eager(false);
  const Clock::time_point head_deadline = Clock::now() + limits_.head;
  size_t head_bytes = 0;  // taken by the parser so far
  for (;;) {
    boost::system::error_code ec;
    size_t used = head.put(boost::asio::buffer(buffer_.data(), buffer_.size()), ec);
    buffer_.erase(0, used);
    head_bytes += used;
    // The parser's own limit counts only what it has not taken yet (it takes
    // the request line and some fields early), so the total is counted here.
    if (head_bytes > limits_.max_head_bytes) return refused(431);
    if (head.is_header_done()) break;
    if (ec == http::error::header_limit || head_bytes + buffer_.size() > limits_.max_head_bytes) {
      return refused(431);
    }
    if (ec && ec != http::error::need_more) return refused(400);
    if (fill(head_deadline) != Fill::kMore) return closed();
  }

  const http::request<http::empty_body>& message = head.get();
  RequestHeaders callers{values(message, "Host"), values(message, "Origin"),
                         values(message, "Sec-Fetch-Site")};
  if (int status = admit(callers); status != 0) return refused(status);

  // Without chunked as the last coding, where the body ends is unknown: read
  // as no body, its bytes would be served as the next request.
  if (message.count(http::field::transfer_encoding) > 0 && !head.chunked()) return refused(400);

  BridgeRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.keep_alive = message.keep_alive();
  if (head.is_done()) return {ReadResult::Kind::kRequest, 0, std::move(request)};

  BodyLease lease(budget_);
  // What a body may hold beyond the small allowance must fit the budget.
  auto lease_for = [&](size_t bytes) {
    return bytes <= limits_.small_body_bytes || lease.grow_to(bytes);
  };
  if (auto length = head.content_length(); length) {
    if (*length > limits_.max_body_bytes) return refused(413);
    if (!lease_for(static_cast<size_t>(*length))) return refused(503);
  }
  if (boost::beast::iequals(message[http::field::expect], "100-continue") &&
      !write_all(fd_, wake_fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return closed();
  }

  // A declared length is reserved whole by the parser; a chunked body grows
  // here, in steps the budget has granted, so it never reallocates unseen.
  http::request_parser<http::string_body> body(std::move(head));
  // Counts the decoded bytes of a chunked body as they come.
  body.body_limit(limits_.max_body_bytes);
  body.eager(true);
  const Clock::time_point body_deadline = Clock::now() + limits_.body;
  for (;;) {
    boost::system::error_code ec;
    if (!buffer_.empty()) {
      std::string& text = body.get().body();
      if (body.chunked() && text.size() + buffer_.size() > text.capacity()) {
        const size_t need = text.size() + buffer_.size();
        const size_t grown = std::max(need, std::min(2 * text.capacity(), limits_.max_body_bytes));
        if (!lease_for(grown)) return refused(503);
        text.reserve(grown);
      }
      size_t used = body.put(boost::asio::buffer(buffer_.data(), buffer_.size()), ec);
      buffer_.erase(0, used);
      if (body.is_done()) break;
      if (ec == http::error::body_limit) return refused(413);
      if (ec && ec != http::error::need_more) return refused(400);
      // A chunk header or trailer that never ends may not grow the buffer.
      if (buffer_.size() > limits_.max_head_bytes) return refused(400);
    }
    if (fill(body_deadline) != Fill::kMore) return closed();
  }
  request.body = std::move(body.get().body());
  request.lease = std::move(lease);
  return {ReadResult::Kind::kRequest, 0, std::move(request)};
}

bool write_all(int fd, int wake_fd, std::string_view bytes) {
  return platform::send_all(fd, bytes, Clock::now() + kWriteDeadline, wake_fd);
}

bool write_reply(int fd, int wake_fd, int status, std::string_view text, bool keep_alive) {
  std::string reply = "HTTP/1.1 " + platform::status_text(status) +
                      "\r\n"
                      "Content-Type: text/plain; charset=UTF-8\r\n"
                      "Access-Control-Allow-Origin: " +
                      std::string(kPageOrigin) +
                      "\r\n"
                      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
                      "Access-Control-Allow-Headers: Content-Type\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n";
  reply += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  reply += text;
  return write_all(fd, wake_fd, reply);
}

}  // namespace bridge
