/*
 * Finds an embedded page for a requested path and unpacks it. lookup_asset() turns the path into a
 * list of candidate keys and hands each to find(), which scans the table in order and decompresses
 * the first record with that key. The asset carries the key that matched, not the path asked for,
 * so its extension can serve content_type_for().
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace platform {

std::optional<std::string> brotli_decompress(const uint8_t* data, size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  constexpr size_t kBuffer = 4096;
  uint8_t in_buf[kBuffer];
  uint8_t out_buf[kBuffer];
  std::string out;
  size_t consumed = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf;
  for (;;) {
    // Refilled only once the decoder has used up the last piece; until then next_in still points
    // at unread input.
    if (avail_in == 0 && consumed < size) {
      size_t n = std::min(kBuffer, size - consumed);
      std::copy(data + consumed, data + consumed + n, in_buf);
      consumed += n;
      avail_in = n;
      next_in = in_buf;
    }
    size_t avail_out = kBuffer;
    uint8_t* next_out = out_buf;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Only the filled part is taken. When the decoder wants more output room, the loop simply
    // comes round with an empty buffer.
    out.append(reinterpret_cast<const char*>(out_buf), kBuffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && consumed >= size && avail_in == 0) {
      return std::nullopt;  // truncated stream
    }
  }
}

namespace {

std::optional<Asset> find(std::span<const AssetRecord> table, const std::string& key) {
  for (const auto& rec : table) {
    if (rec.key == key) {
      auto bytes = brotli_decompress(rec.data, rec.size);
      if (!bytes) return std::nullopt;
      return Asset{key, std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Asset> lookup_asset(std::span<const AssetRecord> table, std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  // "/notes/" and "notes" both become "/notes", while "/" is stripped to nothing and becomes "/"
  // again.
  std::string key = (!p.empty() && p.front() == '/') ? p : "/" + p;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto a = find(table, candidate)) return a;
  }
  // An unknown path gets the start page rather than nothing, so the result is empty only if that
  // page is missing too.
  return find(table, "/index.html");
}

std::string_view content_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  for (const auto& e : kTypes) {
    // The size test keeps the subtraction from wrapping round for keys shorter than the extension.
    // The comparison is case-sensitive.
    if (key.size() >= e.ext.size() && key.substr(key.size() - e.ext.size()) == e.ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace platform
