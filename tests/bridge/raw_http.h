// A byte-exact HTTP client for tests: sends the request text as given (raw
// targets, missing or forged headers) over one connection and reads the
// reply until the server closes it. Every read gives up after 15 s, so a
// server that never answers fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

namespace testing_http {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// False once the peer no longer takes bytes.
inline bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

inline RawReply parse_reply(const std::string& raw) {
  RawReply r;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
    pos = eol + 2;
  }
  r.body = raw.substr(head_end + 4);
  // A pipelined reply after this one is not part of its body.
  auto length = r.headers.find("content-length");
  if (length != r.headers.end() && r.body.size() > std::stoul(length->second)) {
    r.body.resize(std::stoul(length->second));
  }
  return r;
}

// Whether `raw` holds a whole reply framed by Content-Length.
inline bool complete(const std::string& raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  RawReply r = parse_reply(raw);
  auto it = r.headers.find("content-length");
  return it != r.headers.end() && r.body.size() >= std::stoul(it->second);
}

// Reads one reply from `fd` (until it is complete, the server closes or the
// read times out); status 0 when nothing came back.
inline RawReply read_reply(int fd) {
  std::string raw;
  char buf[65536];
  while (!complete(raw)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return parse_reply(raw);
}

// Sends `request` and returns the parsed reply.
inline RawReply raw_request(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  RawReply r = read_reply(fd);
  ::close(fd);
  return r;
}

// Closes `fd` with a reset, as a caller that aborts does; a plain close with
// nothing unread only ends the sending side, as a half-close does.
inline void reset_and_close(int fd) {
  linger abort_now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  ::close(fd);
}

// True when the server closes `fd` within `ms` milliseconds (whatever it
// sends before is discarded).
inline bool closed_within(int fd, int ms) {
  char buf[4096];
  for (int waited = 0; waited < ms; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
  return false;
}

}  // namespace testing_http
