/*
 * Produces a loadable speech model from a shape and a seed. The public function opens a temporary
 * file, hands it to a Writer, and write_all streams magic, hyperparameters, filter table,
 * vocabulary and tensors in file order. A single random generator in the Writer feeds the filter
 * table and the tensors, so adding, removing or reordering a draw changes the later weights for
 * the same seed. Write failures collect in one flag, checked once before the rename.
 */
#include "support/whisper_model_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ggml.h>

namespace testmodels {
namespace {

// Written as a native integer, so a little-endian machine stores the bytes 6c 6d 67 67, "ggml"
// reversed.
constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kTypeF32 = 0;
constexpr int32_t kTypeF16 = 1;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class Writer {
 public:
  Writer(std::FILE* f, uint32_t seed) : f_(f), rng_(seed) {}

  // Numbers go out as their in-memory bytes, with no padding or byte-order conversion.
  void i32(int32_t v) { raw(&v, sizeof v); }
  void u32(uint32_t v) { raw(&v, sizeof v); }
  void f32(float v) { raw(&v, sizeof v); }
  // The first short write clears ok_, and the && then skips later writes, so callers need no check
  // per field.
  void raw(const void* p, size_t n) { ok_ = ok_ && std::fwrite(p, 1, n, f_) == n; }
  bool ok() const { return ok_; }

  float uniform(float lo, float hi) {
    // The top 24 bits fit a float exactly. With lo -0.1 and hi 0.1, a draw of 2^23 gives 0. The
    // arithmetic is spelled out because the standard distributions may differ between libraries,
    // while mt19937 does not.
    return lo + (hi - lo) * static_cast<float>(rng_() >> 8) / static_cast<float>(1u << 24);
  }

  // One tensor: header, name, then values in [lo, hi) as f32 or f16.
  void tensor(const std::string& name, std::vector<int32_t> dims, bool f16, float lo, float hi) {
    i32(static_cast<int32_t>(dims.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? kTypeF16 : kTypeF32);
    size_t count = 1;
    // Dimensions go out fastest-varying first, as ggml orders them; the 64-bit casts keep the
    // product from overflowing int32_t.
    for (int32_t d : dims) {
      i32(d);
      count *= static_cast<size_t>(d);
    }
    raw(name.data(), name.size());
    constexpr size_t kBatch = 1 << 16;
    std::vector<ggml_fp16_t> half;
    std::vector<float> full;
    // Batches bound the memory used: 512 x 51864 values take 405 full batches of 65536 and a last
    // one of 12288.
    for (size_t done = 0; done < count; done += kBatch) {
      const size_t n = std::min(kBatch, count - done);
      full.resize(n);
      for (auto& v : full) v = uniform(lo, hi);
      if (f16) {
        half.resize(n);
        ggml_fp32_to_fp16_row(full.data(), half.data(), static_cast<int64_t>(n));
        raw(half.data(), n * sizeof(ggml_fp16_t));
      } else {
        raw(full.data(), n * sizeof(float));
      }
    }
  }

 private:
  std::FILE* f_;
  std::mt19937 rng_;
  bool ok_ = true;
};

// The per-layer tensors of one attention block with its MLP.
void block(Writer& w, const std::string& prefix, const std::string& attn, int32_t s) {
  const float k = 0.1f;
  w.tensor(prefix + attn + "_ln.weight", {s}, false, 0.9f, 1.1f);
  w.tensor(prefix + attn + "_ln.bias", {s}, false, -k, k);
  w.tensor(prefix + attn + ".query.weight", {s, s}, true, -k, k);
  w.tensor(prefix + attn + ".query.bias", {s}, false, -k, k);
  // Whisper's key projection has no bias, unlike query, value and out.
  w.tensor(prefix + attn + ".key.weight", {s, s}, true, -k, k);
  w.tensor(prefix + attn + ".value.weight", {s, s}, true, -k, k);
  w.tensor(prefix + attn + ".value.bias", {s}, false, -k, k);
  w.tensor(prefix + attn + ".out.weight", {s, s}, true, -k, k);
  w.tensor(prefix + attn + ".out.bias", {s}, false, -k, k);
}

void mlp(Writer& w, const std::string& prefix, int32_t s) {
  const float k = 0.1f;
  w.tensor(prefix + "mlp_ln.weight", {s}, false, 0.9f, 1.1f);
  w.tensor(prefix + "mlp_ln.bias", {s}, false, -k, k);
  w.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true, -k, k);
  w.tensor(prefix + "mlp.0.bias", {4 * s}, false, -k, k);
  w.tensor(prefix + "mlp.2.weight", {4 * s, s}, true, -k, k);
  w.tensor(prefix + "mlp.2.bias", {s}, false, -k, k);
}

// Token texts: " " (blank suppression looks it up), the printable ASCII
// characters, then short words, so every segment is valid UTF-8.
std::string word(int32_t i) {
  if (i == 0) return " ";
  if (i < 95) return std::string(1, static_cast<char>(' ' + i));
  // Base-26 digits, lowest first, after a space: 95 is 3 * 26 + 17, giving " rd". At least two
  // letters follow the space, so no word repeats a single-character token.
  std::string w = " ";
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return w;
}

void write_all(Writer& w, const WhisperShape& h) {
  w.u32(kMagic);
  for (int32_t v : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer,
                    h.n_text_ctx, h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels}) {
    w.i32(v);
  }
  w.i32(1);  // ftype: mostly f16

  const int32_t n_fft = 201;
  w.i32(h.n_mels);
  w.i32(n_fft);
  for (int32_t i = 0; i < h.n_mels * n_fft; ++i) w.f32(w.uniform(0.0f, 0.02f));

  const int32_t n_words = 50256;  // the ordinary tokens; the loader adds the specials
  w.i32(n_words);
  for (int32_t i = 0; i < n_words; ++i) {
    const std::string t = word(i);
    w.u32(static_cast<uint32_t>(t.size()));
    w.raw(t.data(), t.size());
  }

  const int32_t sa = h.n_audio_state;
  const float k = 0.1f;
  w.tensor("encoder.positional_embedding", {sa, h.n_audio_ctx}, false, -k, k);
  w.tensor("encoder.conv1.weight", {3, h.n_mels, sa}, true, -k, k);
  w.tensor("encoder.conv1.bias", {1, sa}, false, -k, k);
  w.tensor("encoder.conv2.weight", {3, sa, sa}, true, -k, k);
  w.tensor("encoder.conv2.bias", {1, sa}, false, -k, k);
  w.tensor("encoder.ln_post.weight", {sa}, false, 0.9f, 1.1f);
  w.tensor("encoder.ln_post.bias", {sa}, false, -k, k);
  for (int32_t i = 0; i < h.n_audio_layer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    mlp(w, p, sa);
    block(w, p, "attn", sa);
  }

  const int32_t st = h.n_text_state;
  w.tensor("decoder.positional_embedding", {st, h.n_text_ctx}, false, -k, k);
  // One row per n_vocab entry, including the 1608 of 51864 that have no text in the file.
  w.tensor("decoder.token_embedding.weight", {st, h.n_vocab}, true, -k, k);
  w.tensor("decoder.ln.weight", {st}, false, 0.9f, 1.1f);
  w.tensor("decoder.ln.bias", {st}, false, -k, k);
  for (int32_t i = 0; i < h.n_text_layer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    mlp(w, p, st);
    block(w, p, "attn", st);
    // A decoder layer has a second attention block over the encoder output, but still one MLP.
    block(w, p, "cross_attn", st);
  }
}

}  // namespace

WhisperShape tiny_shape() { return WhisperShape{}; }

WhisperShape base_en_shape() {
  WhisperShape s;
  // Width 512 over 8 heads leaves 64 per head; the width must stay divisible by the head count.
  // Fields not set here keep their defaults.
  s.n_audio_state = s.n_text_state = 512;
  s.n_audio_head = s.n_text_head = 8;
  s.n_audio_layer = s.n_text_layer = 6;
  return s;
}

platform::Result<void> write_whisper_model(const std::filesystem::path& path,
                                           const WhisperShape& shape, uint32_t seed) {
  std::error_code ec;
  // A bare file name has no parent to create. A failure here is not reported on its own; it
  // surfaces when fopen fails.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path tmp = path;
  // Same folder, so the rename stays within one filesystem; the process id keeps separate
  // processes off each other's temporary file.
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(tmp.c_str(), "wb"));
    if (!f) return platform::err(std::string("cannot create ") + tmp.string() + ": " + std::strerror(errno));
    Writer w(f.get(), seed);
    write_all(w, shape);
    // stdio buffers writes, so a full disk may show only at the flush. It must succeed before the
    // file takes its final name.
    if (!w.ok() || std::fflush(f.get()) != 0) {
      std::filesystem::remove(tmp, ec);
      return platform::err("cannot write " + tmp.string());
    }
  }
  // Runs after the scope above has closed the file, and replaces an existing model at that path.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return platform::err("cannot rename to " + path.string() + ": " + ec.message());
  return platform::ok();
}

}  // namespace testmodels
