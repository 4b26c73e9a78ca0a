/*
 * Compresses short texts with Brotli in memory, builds a record table over them and checks what
 * the asset lookup returns for many request paths, including the page it falls back to. The
 * records are plain pointer and length pairs into the fixture's vectors, so table and vectors have
 * to live together. Further tests cover cut-off Brotli streams, content types by extension and the
 * port number written into page text.
 */
#include "platform/assets.h"
#include "platform/page_bridge.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

std::vector<uint8_t> compress(const std::string& text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, which the
  // resize then cuts to. Without that cut the unused tail would count as part of the stream.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

class AssetLookupTest : public ::testing::Test {
 protected:
  AssetLookupTest()
      : index_(compress("<html>page</html>")),
        about_(compress("about page")),
        docs_(compress("docs index")),
        script_(compress("console.log(1)")),
        // Large enough to cross the 4 KiB working buffers several times.
        big_(compress(std::string(50000, 'x') + "end")),
        corrupt_{0x1b, 0xff, 0x00, 0x42} {
    // Filled in the constructor body, once all the vectors hold their final bytes: resizing one
    // later could leave its record pointing at freed memory.
    table_ = {
        {"/index.html", index_.data(), index_.size()},
        {"/about.html", about_.data(), about_.size()},
        {"/docs/index.html", docs_.data(), docs_.size()},
        {"/app.js", script_.data(), script_.size()},
        {"/big.txt", big_.data(), big_.size()},
        {"/broken.js", corrupt_.data(), corrupt_.size()},
    };
  }

  std::vector<uint8_t> index_, about_, docs_, script_, big_, corrupt_;
  std::vector<AssetRecord> table_;
};

TEST_F(AssetLookupTest, FindsTheRecordOrFallsBackToThePage) {
  struct Case {
    const char* name;
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"root", "/", "/index.html"},
      {"empty", "", "/index.html"},
      {"without leading slash", "index.html", "/index.html"},
      {"exact", "/app.js", "/app.js"},
      {"trailing slash dropped", "/app.js/", "/app.js"},
      {".html appended", "/about", "/about.html"},
      {".html appended to /index", "/index", "/index.html"},
      {"folder index", "/docs", "/docs/index.html"},
      {"folder index with slash", "/docs/", "/docs/index.html"},
      {"unknown path gives the page", "/no/such/file.png", "/index.html"},
      {"undecodable record counts as missing", "/broken.js", "/index.html"},
      {"case-sensitive", "/APP.JS", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asset = lookup_asset(table_, c.path);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, c.key);
  }
  EXPECT_EQ(lookup_asset(table_, "/")->bytes, "<html>page</html>");
  // 50,003 bytes come out, more than twelve buffers of 4 KiB, so output lost or repeated between
  // rounds would show here.
  EXPECT_EQ(lookup_asset(table_, "/big.txt")->bytes, std::string(50000, 'x') + "end");
}

TEST_F(AssetLookupTest, NothingWithoutAnIndexPage) {
  // Entry 3 is /app.js, so a miss has no index page to fall back to, while an exact match still
  // works.
  std::vector<AssetRecord> no_index = {table_[3]};
  EXPECT_FALSE(lookup_asset(no_index, "/missing").has_value());
  EXPECT_TRUE(lookup_asset(no_index, "/app.js").has_value());
}

TEST(BrotliDecompress, RejectsTruncatedStreams) {
  auto data = compress(std::string(10000, 'y'));
  EXPECT_TRUE(brotli_decompress(data.data(), data.size()).has_value());
  EXPECT_FALSE(brotli_decompress(data.data(), data.size() / 2).has_value());
  // Even an empty text compresses to at least one byte, so zero bytes are a truncated stream too.
  EXPECT_FALSE(brotli_decompress(data.data(), 0).has_value());
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/a/b.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/x.css"), "text/css");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(FillBridgePort, EverySlotTakesThePort) {
  struct Case {
    std::string name, text, filled;
    uint16_t port;
  };
  // Port 65535 is the largest a uint16_t holds: two adjacent slots become its five digits twice,
  // with nothing between them.
  const std::vector<Case> cases = {
      {"no slot", "connect-src 'none'", "connect-src 'none'", 5011},
      {"policy and meta",
       "connect-src http://127.0.0.1:__BRIDGE_PORT__; <meta content=\"http://127.0.0.1:__BRIDGE_PORT__\">",
       "connect-src http://127.0.0.1:5011; <meta content=\"http://127.0.0.1:5011\">", 5011},
      {"adjacent, at both ends", "__BRIDGE_PORT____BRIDGE_PORT__", "6553565535", 65535},
      {"a broken slot stays", "__BRIDGE_PORT_ __BRIDGE_PORT", "__BRIDGE_PORT_ __BRIDGE_PORT", 5011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill_bridge_port(c.text, c.port), c.filled);
  }
}

}  // namespace
}  // namespace platform
