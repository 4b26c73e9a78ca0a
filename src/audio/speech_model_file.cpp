/*
 * Decides whether a file is a complete speech model by walking it from the first byte to the last,
 * stepping over the weights instead of loading them. The hyperparameters and the weight type build
 * a TensorTable, and the tensor headers are then ticked off against it. One HeaderReader carries
 * the position through all sections; the format holds no offsets, so they must be read in file
 * order. The first mismatch ends the walk with a message.
 */
#include "audio/speech_model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <ggml.h>

#include "audio/text.h"

namespace audio {
namespace {

using platform::Result;

// Far above any real model (the largest has 51,866 tokens and 32 layers of
// 1,280), low enough that no product of them overflows and the table of
// expected tensors stays small.
constexpr int32_t kMaxDimension = 1 << 20;
constexpr int32_t kMaxLayers = 256;
// whisper.cpp allocates a token's or a tensor name's bytes as it reads them.
constexpr uint32_t kMaxTokenBytes = 4096;
constexpr int32_t kMaxNameBytes = 256;

// Sequential reads over a file with a window of it in memory; a skip past
// the window costs nothing until the next read.
class HeaderReader {
 public:
  HeaderReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

  // False when the file ends first (or a read fails: see io_error()).
  bool read(void* out, size_t n) {
    auto* dst = static_cast<char*>(out);
    // Written as a subtraction because offset_ never passes size_, so it cannot wrap, whereas
    // offset_ + n could. It also keeps fill() from running at the end of the file, where an empty
    // window would make this loop spin forever.
    if (n > size_ - offset_) return false;
    while (n > 0) {
      // True on first use too, as the window starts empty. An 8-byte read at offset 65,532 of a
      // window that began at 0 copies 4 bytes, refills from 65,536 and copies the other 4.
      if (offset_ < start_ || offset_ >= start_ + window_.size()) {
        if (!fill()) return false;
      }
      const size_t at = static_cast<size_t>(offset_ - start_);
      const size_t take = std::min(n, window_.size() - at);
      std::memcpy(dst, window_.data() + at, take);
      dst += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }
  template <class T>
  bool read(T& value) {
    return read(&value, sizeof value);
  }
  // Checks the new position against the file's size, which is how missing weights are noticed
  // without reading them. Landing exactly on the end is allowed.
  bool skip(uint64_t n) {
    if (n > size_ - offset_) return false;
    offset_ += n;
    return true;
  }

  uint64_t size() const { return size_; }
  uint64_t left() const { return size_ - offset_; }
  const std::string& io_error() const { return io_error_; }

 private:
  // pread may return fewer bytes than asked, so this repeats until the window is full; a return of
  // zero means the file is now shorter than size_. On failure the window is emptied so that a
  // partly filled one is never served.
  bool fill() {
    constexpr size_t kWindow = 1 << 16;
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset_)));
    start_ = offset_;
    size_t got = 0;
    while (got < window_.size()) {
      const ssize_t n = ::pread(fd_, window_.data() + got, window_.size() - got,
                                static_cast<off_t>(start_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        io_error_ = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
        window_.clear();
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
  uint64_t start_ = 0;  // file offset of window_[0]
  std::vector<char> window_;
  std::string io_error_;
};

// Filled by one raw read of 44 bytes, so the order and width of the fields are the file's own;
// adding or moving one would shift the values after it.
struct Hyperparameters {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels;
  int32_t ftype;
};

using Shape = std::array<int64_t, 4>;

struct ExpectedTensor {
  Shape ne;
  ggml_type type;
  bool seen = false;
};

// The tensors whisper.cpp's loader creates for these hyperparameters, in
// its order, and which it requires the file to hold every one of.
class TensorTable {
 public:
  TensorTable(const Hyperparameters& h, ggml_type wtype) {
    // Convolution kernels are not quantised: with Q8_0 weights they are still expected as F16, and
    // only an all-F32 model has them as F32.
    const ggml_type conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const int64_t sa = h.n_audio_state;
    const int64_t st = h.n_text_state;
    add("encoder.positional_embedding", {sa, h.n_audio_ctx}, GGML_TYPE_F32);
    add("encoder.conv1.weight", {3, h.n_mels, sa}, conv);
    add("encoder.conv1.bias", {1, sa}, GGML_TYPE_F32);
    add("encoder.conv2.weight", {3, sa, sa}, conv);
    add("encoder.conv2.bias", {1, sa}, GGML_TYPE_F32);
    add("encoder.ln_post.weight", {sa}, GGML_TYPE_F32);
    add("encoder.ln_post.bias", {sa}, GGML_TYPE_F32);
    for (int32_t i = 0; i < h.n_audio_layer; ++i) {
      const std::string p = "encoder.blocks." + std::to_string(i) + ".";
      mlp(p, sa, wtype);
      attention(p + "attn", sa, wtype);
    }
    add("decoder.positional_embedding", {st, h.n_text_ctx}, GGML_TYPE_F32);
    add("decoder.token_embedding.weight", {st, h.n_vocab}, wtype);
    add("decoder.ln.weight", {st}, GGML_TYPE_F32);
    add("decoder.ln.bias", {st}, GGML_TYPE_F32);
    // A decoder layer has cross-attention as well, so it adds 24 tensors to an encoder layer's 15.
    // With 6 layers on both sides the table holds 11 + 6 * 15 + 6 * 24 = 245.
    for (int32_t i = 0; i < h.n_text_layer; ++i) {
      const std::string p = "decoder.blocks." + std::to_string(i) + ".";
      mlp(p, st, wtype);
      attention(p + "attn", st, wtype);
      attention(p + "cross_attn", st, wtype);
    }
  }

  ExpectedTensor* find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &tensors_[it->second];
  }
  size_t size() const { return tensors_.size(); }
  // The first tensor in the loader's order that the file has not held.
  const std::string& first_missing() const {
    for (size_t i = 0; i < tensors_.size(); ++i) {
      if (!tensors_[i].seen) return names_[i];
    }
    return names_.front();
  }

 private:
  // The three containers share one index, so it must be taken before tensors_ grows, and the name
  // copied into index_ before it is moved away. Dimensions not given stay 1: {512, 51864} becomes
  // {512, 51864, 1, 1}.
  void add(std::string name, std::initializer_list<int64_t> dims, ggml_type type) {
    Shape ne{1, 1, 1, 1};
    std::copy(dims.begin(), dims.end(), ne.begin());
    index_.emplace(name, tensors_.size());
    names_.push_back(std::move(name));
    tensors_.push_back({ne, type});
  }
  void mlp(const std::string& p, int64_t s, ggml_type wtype) {
    add(p + "mlp_ln.weight", {s}, GGML_TYPE_F32);
    add(p + "mlp_ln.bias", {s}, GGML_TYPE_F32);
    add(p + "mlp.0.weight", {s, 4 * s}, wtype);
    add(p + "mlp.0.bias", {4 * s}, GGML_TYPE_F32);
    add(p + "mlp.2.weight", {4 * s, s}, wtype);
    add(p + "mlp.2.bias", {s}, GGML_TYPE_F32);
  }
  // `p` has no final dot, unlike in mlp(), because the norm's name continues the word: "attn"
  // gives "attn_ln.weight" but "attn.query.weight". The key has a weight and no bias.
  void attention(const std::string& p, int64_t s, ggml_type wtype) {
    add(p + "_ln.weight", {s}, GGML_TYPE_F32);
    add(p + "_ln.bias", {s}, GGML_TYPE_F32);
    add(p + ".query.weight", {s, s}, wtype);
    add(p + ".query.bias", {s}, GGML_TYPE_F32);
    add(p + ".key.weight", {s, s}, wtype);
    add(p + ".value.weight", {s, s}, wtype);
    add(p + ".value.bias", {s}, GGML_TYPE_F32);
    add(p + ".out.weight", {s, s}, wtype);
    add(p + ".out.bias", {s}, GGML_TYPE_F32);
  }

  std::vector<std::string> names_;
  std::vector<ExpectedTensor> tensors_;
  std::unordered_map<std::string, size_t> index_;
};

// A failed read is reported first: the reader returns false for it just as for a short file, and
// the byte count would then mislead.
platform::Error ends_inside(const HeaderReader& in, const std::string& where) {
  if (!in.io_error().empty()) return platform::err(in.io_error());
  return platform::err("it ends after " + std::to_string(in.size()) + " bytes, inside its " + where);
}

platform::Error impossible(const char* name, int64_t value) {
  return platform::err("its header gives an impossible " + std::string(name) + " (" +
                       std::to_string(value) + ")");
}

Result<Hyperparameters> read_hyperparameters(HeaderReader& in) {
  uint32_t magic = 0;
  Hyperparameters h{};
  if (!in.read(magic)) return ends_inside(in, "header");
  if (magic != GGML_FILE_MAGIC) return platform::err("it does not start as a ggml model does");
  if (!in.read(h)) return ends_inside(in, "header");
  const std::pair<const char*, int32_t> sizes[] = {
      {"n_vocab", h.n_vocab},           {"n_audio_ctx", h.n_audio_ctx},
      {"n_audio_state", h.n_audio_state}, {"n_audio_head", h.n_audio_head},
      {"n_audio_layer", h.n_audio_layer}, {"n_text_ctx", h.n_text_ctx},
      {"n_text_state", h.n_text_state},   {"n_text_head", h.n_text_head},
      {"n_text_layer", h.n_text_layer},   {"n_mels", h.n_mels},
  };
  // ftype is not in this list; weight_type() judges it. The bounds must hold before the values
  // serve as loop counts and factors in the table's shapes.
  for (const auto& [name, value] : sizes) {
    if (value < 1 || value > kMaxDimension) return impossible(name, value);
  }
  if (h.n_audio_layer > kMaxLayers) return impossible("n_audio_layer", h.n_audio_layer);
  if (h.n_text_layer > kMaxLayers) return impossible("n_text_layer", h.n_text_layer);
  // The loader asserts this.
  if (h.n_text_state != h.n_audio_state) return impossible("n_text_state", h.n_text_state);
  return h;
}

// ggml aborts the process on a weight type it does not know, so only the
// ones it maps are passed to it.
Result<ggml_type> weight_type(int32_t ftype) {
  // Quantised files add a format version times 1000 to the type: 2007 leaves 7, which is Q8_0.
  const int32_t base = ftype % GGML_QNT_VERSION_FACTOR;
  const bool known = (base >= GGML_FTYPE_ALL_F32 && base <= GGML_FTYPE_MOSTLY_Q4_1) ||
                     (base >= GGML_FTYPE_MOSTLY_Q8_0 && base <= GGML_FTYPE_MOSTLY_Q1_0);
  if (!known) return impossible("weight type", ftype);
  return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(base));
}

Result<void> skip_mel_filters(HeaderReader& in) {
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  if (!in.read(n_mel) || !in.read(n_fft)) return ends_inside(in, "mel filters");
  if (n_mel < 1 || n_mel > kMaxDimension) return impossible("mel filter count", n_mel);
  if (n_fft < 1 || n_fft > kMaxDimension) return impossible("mel filter length", n_fft);
  // The factors are widened before multiplying, so even the largest counts give 2^20 * 2^20 * 4 =
  // 2^42 without overflow. 80 filters of 201 values take 64,320 bytes.
  if (!in.skip(uint64_t(n_mel) * uint64_t(n_fft) * sizeof(float))) return ends_inside(in, "mel filters");
  return platform::ok();
}

Result<void> skip_vocabulary(HeaderReader& in) {
  int32_t count = 0;
  if (!in.read(count)) return ends_inside(in, "vocabulary");
  if (count < 0 || count > kMaxDimension) return impossible("vocabulary size", count);
  // Tokens vary in length and nothing gives their total, so they are stepped over one at a time to
  // find where the tensors begin. A count of 0 is accepted.
  for (int32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!in.read(length)) return ends_inside(in, "vocabulary");
    if (length > kMaxTokenBytes) return impossible("token length", length);
    if (!in.skip(length)) return ends_inside(in, "vocabulary");
  }
  return platform::ok();
}

bool usable_type(int32_t t) {
  // The range comes first because ggml looks the sizes up by type number. Retired types have zero
  // sizes there and are refused as well.
  if (t < 0 || t >= GGML_TYPE_COUNT) return false;
  const auto type = static_cast<ggml_type>(t);
  return ggml_blck_size(type) > 0 && ggml_type_size(type) > 0;
}

// One tensor: its header checked against the table, its data skipped.
Result<void> skip_tensor(HeaderReader& in, TensorTable& table) {
  int32_t head[3];  // dimensions, name length, stored type
  if (!in.read(head)) return ends_inside(in, "tensor headers");
  const auto [n_dims, name_length, stored] = head;
  if (n_dims < 1 || n_dims > 4) return impossible("tensor dimension count", n_dims);
  if (name_length < 1 || name_length > kMaxNameBytes) return impossible("tensor name length", name_length);
  if (!usable_type(stored)) return impossible("tensor type", stored);
  Shape ne{1, 1, 1, 1};
  int64_t elements = 1;
  for (int32_t i = 0; i < n_dims; ++i) {
    int32_t d = 0;
    if (!in.read(d)) return ends_inside(in, "tensor headers");
    if (d < 1) return impossible("tensor dimension", d);
    ne[i] = d;
    // Cannot overflow before the check below: the product so far and d are both under 2^31, which
    // keeps the result under 2^62.
    elements *= d;
    // The loader counts elements in 32 bits.
    if (elements > std::numeric_limits<int32_t>::max()) return impossible("tensor size", elements);
  }
  std::string name(static_cast<size_t>(name_length), '\0');
  if (!in.read(name.data(), name.size())) return ends_inside(in, "tensor headers");

  const std::string quoted = debug_quoted(name);
  ExpectedTensor* want = table.find(name);
  if (want == nullptr) return platform::err("it holds a tensor " + quoted + " that no speech model has");
  if (want->seen) return platform::err("it holds the tensor " + quoted + " twice");
  want->seen = true;
  // A quantised row is made of whole blocks, so its length must be a multiple of the block size;
  // for F32 and F16 that size is 1.
  const int64_t block = ggml_blck_size(want->type);
  if (ne != want->ne || ne[0] % block != 0) {
    return platform::err("its tensor " + quoted + " has a shape its header does not call for");
  }
  const uint64_t bytes = ggml_row_size(want->type, ne[0]) * uint64_t(ne[1] * ne[2] * ne[3]);
  // Compares the byte counts under the stored and the needed type. {512, 2048} as Q8_0 needs 544 *
  // 2048 = 1,114,112 bytes, and 1,048,576 elements * 34 / 32 gives the same; stored as F16 it
  // would give 65,536 and be refused.
  if (uint64_t(elements) * ggml_type_size(static_cast<ggml_type>(stored)) / uint64_t(block) != bytes) {
    return platform::err("its tensor " + quoted + " is stored as " +
                         ggml_type_name(static_cast<ggml_type>(stored)) + " where the model needs " +
                         ggml_type_name(want->type));
  }
  if (!in.skip(bytes)) return ends_inside(in, "tensor " + quoted);
  return platform::ok();
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "no regular file";
}

Result<void> regular(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return platform::ok();
  return platform::err(debug_quoted(path.string()) + " is " + kind_of(st.st_mode) + ", not a regular file");
}

// Closes the descriptor on whichever return leaves the check. Not copyable, since a second close
// could hit a number that another thread has reused.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<void> check_model_file_kind(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return platform::err(std::strerror(errno));
  return regular(path, st);
}

Result<void> check_whole_model(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO cannot hang before fstat refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return platform::err(std::strerror(errno));
  struct stat st{};
  // Asked of the open descriptor, not the path, so the kind and size belong to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return platform::err(std::strerror(errno));
  if (auto kind = regular(path, st); !kind.ok()) return kind;

  HeaderReader in(fd.get(), static_cast<uint64_t>(st.st_size));
  TRY_ASSIGN(const Hyperparameters h, read_hyperparameters(in));
  TRY_ASSIGN(const ggml_type wtype, weight_type(h.ftype));
  if (auto mel = skip_mel_filters(in); !mel.ok()) return mel;
  if (auto vocabulary = skip_vocabulary(in); !vocabulary.ok()) return vocabulary;
  TensorTable table(h, wtype);
  // A pass that succeeds has ticked off a new tensor, since unknown and repeated names fail, so
  // size() passes mean none is missing. The file may hold them in any order.
  for (size_t held = 0; held < table.size(); ++held) {
    // A file cut exactly between two tensors gets a count and a name here; a cut inside one is
    // reported by skip_tensor().
    if (in.left() == 0) {
      return platform::err("it ends after " + std::to_string(in.size()) + " bytes, with " +
                           std::to_string(held) + " of the " + std::to_string(table.size()) +
                           " tensors its header calls for (" + debug_quoted(table.first_missing()) +
                           " is missing)");
    }
    if (auto tensor = skip_tensor(in, table); !tensor.ok()) return tensor;
  }
  if (in.left() != 0) return platform::err(std::to_string(in.left()) + " bytes follow its last tensor");
  return platform::ok();
}

}  // namespace audio
