#include "crm/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace crm {

namespace http = boost::beast::http;

struct HeadReader::Parser {
  http::request_parser<http::empty_body> parser;
};

HeadReader::HeadReader(size_t max_bytes)
    : parser_(std::make_unique<Parser>()), max_bytes_(max_bytes) {
  parser_->parser.header_limit(static_cast<std::uint32_t>(max_bytes));
  // Bodies are refused from the head's fields below; a body limit here would
  // only refuse some of them, and with another status.
  parser_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->parser.eager(false);
}

HeadReader::~HeadReader() = default;
HeadReader::HeadReader(HeadReader&&) noexcept = default;
HeadReader& HeadReader::operator=(HeadReader&&) noexcept = default;

HeadReader::Status HeadReader::put(std::string_view bytes) {
  if (refusal_ != 0) return Status::kRefused;
  auto refuse = [this](int status) {
    refusal_ = status;
    pending_.clear();
    return Status::kRefused;
  };
  pending_.append(bytes);
  http::request_parser<http::empty_body>& p = parser_->parser;
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
  pending_.erase(0, used);
  taken_ += used;
  // The parser's own limit counts only what it has not taken yet (it takes
  // the request line and some fields early), so the total is counted here.
  if (taken_ > max_bytes_) return refuse(431);
  if (!p.is_header_done()) {
    if (ec == http::error::header_limit || taken_ + pending_.size() > max_bytes_) return refuse(431);
    if (ec && ec != http::error::need_more) return refuse(400);
    return Status::kMore;
  }
  const auto& message = p.get();
  // Any Transfer-Encoding counts: the parser takes a request whose last coding
  // is not chunked as one without a body, and its bytes would follow unread.
  bool has_body = message.count(http::field::transfer_encoding) > 0 ||
                  (p.content_length() && *p.content_length() > 0);
  if (has_body) return refuse(413);
  return Status::kDone;
}

RequestHead HeadReader::take() {
  const auto& message = parser_->parser.get();
  RequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  for (const auto& field : message) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
}

}  // namespace crm
