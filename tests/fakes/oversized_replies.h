// Replies no client may hold whole, served on 127.0.0.1 to every GET and
// POST on any path with the status given (200 unless told): a gzip body of
// about 1 MB that inflates to 1 GiB of blanks, or a chunked body of blanks
// that never ends. Thread-safe.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "fakes/loopback_server.h"

namespace fakes {

// A gzip member whose body is `mib` MiB of blanks, about a thousandth of
// that on the wire. One compressed MiB is repeated: once the window holds
// only blanks, every further MiB of blanks compresses to the same bytes.
inline std::string gzip_bomb(size_t mib) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string blanks(kMiB, ' ');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  auto deflate_piece = [&z](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string first = deflate_piece(blanks, Z_SYNC_FLUSH);
  const std::string later = deflate_piece(blanks, Z_SYNC_FLUSH);
  const std::string last = deflate_piece("", Z_FINISH);
  deflateEnd(&z);

  const uLong one_crc = crc32(0L, reinterpret_cast<const Bytef*>(blanks.data()),
                              static_cast<uInt>(blanks.size()));
  uLong crc = one_crc;
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out += first;
  for (size_t i = 1; i < mib; ++i) {
    out += later;
    crc = crc32_combine(crc, one_crc, static_cast<z_off_t>(kMiB));
  }
  out += last;
  const uint32_t size = static_cast<uint32_t>(mib * kMiB);
  for (uint32_t v : {static_cast<uint32_t>(crc), size}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  return out;
}

class OversizedReplies {
 public:
  static constexpr size_t kBombMiB = 1024;
  enum class Body { kGzipBomb, kEndless };

  explicit OversizedReplies(int status = 200) : bomb_(gzip_bomb(kBombMiB)) {
    auto answer = [this, status](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = status;
      // Not a type the server would compress again on its own.
      const char* type = "application/octet-stream";
      if (body_ == Body::kGzipBomb) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb_, type);
        return;
      }
      res.set_chunked_content_provider(type, [this](size_t, httplib::DataSink& sink) {
        return sink.write(block_.data(), block_.size());
      });
    };
    server_.server().Get(".*", answer);
    server_.server().Post(".*", answer);
    server_.start();
  }

  // Serves each body in turn, calling `check` with its name while it is served.
  template <class F>
  void for_each_body(F&& check) {
    for (const auto& [name, body] : {std::pair{"gzip bomb", Body::kGzipBomb},
                                     std::pair{"endless chunked body", Body::kEndless}}) {
      body_ = body;
      check(name);
    }
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  size_t bomb_bytes() const { return bomb_.size(); }
  int requests() const { return requests_; }

 private:
  const std::string bomb_;
  const std::string block_ = std::string(64 * 1024, ' ');
  std::atomic<Body> body_{Body::kGzipBomb};
  std::atomic<int> requests_{0};
  LoopbackServer server_;  // last: stopped before the bodies it serves go
};

}  // namespace fakes
