// Embedded page assets: Brotli-compressed at build time, decompressed on every
// request (no decompressed copy is kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct AssetRecord {
  std::string_view key;  // path relative to the page folder, with one leading "/"
  const uint8_t* data;   // Brotli stream
  size_t size;
};

struct Asset {
  std::string key;
  std::string bytes;
};

// Decompresses a Brotli stream with 4 KiB working buffers; nullopt when the
// data is not a complete, valid stream.
std::optional<std::string> brotli_decompress(const uint8_t* data, size_t size);

// Looks a requested path up: one trailing "/" is dropped, then the key itself,
// the key + ".html", the key + "/index.html" and last "/index.html" are tried.
// A record that fails to decompress counts as missing.
std::optional<Asset> lookup_asset(std::span<const AssetRecord> table, std::string_view path);

// Content type by the key's extension ("text/html", ...).
std::string_view content_type_for(std::string_view key);

}  // namespace platform
