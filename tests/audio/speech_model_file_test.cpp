/*
 * Damages a small valid speech model in one way at a time and checks that check_whole_model names
 * the exact fault, then checks that paths which are not regular files are refused. The model is
 * generated once for the suite and kept as a string; a case cuts or patches a copy, writes it to a
 * candidate file and has that file walked from header to last tensor. Error texts are compared
 * whole, so a change of wording or of a reported offset fails here.
 */
#include "audio/speech_model_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/test_home.h"
#include "support/file_bytes.h"
#include "support/whisper_model_writer.h"

namespace audio {
namespace {

using testsupport::read_file;

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // caller goes on to read them.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites four bytes in place in the machine's own byte order. The length stays the same, so
// later offsets remain valid; `at` + 4 must not pass the end of the string.
void put_i32(std::string& bytes, size_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

// Where a tensor's header starts: its name follows 12 bytes and its dimensions.
size_t tensor_header(const std::string& model, const std::string& name, int n_dims) {
  // The first match in the file is taken. With two dimensions the header starts 12 + 8 = 20 bytes
  // before the name, with one dimension 16.
  const size_t at = model.find(name);
  EXPECT_NE(at, std::string::npos) << name;
  return at - 12 - 4 * static_cast<size_t>(n_dims);
}

class CheckWholeModelTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so all cases start from the same bytes. They must
  // copy the string and not alter it.
  static void SetUpTestSuite() {
    const auto path = testenv::home() / "check-whole-model" / "tiny.bin";
    ASSERT_TRUE(testmodels::write_whisper_model(path, testmodels::tiny_shape()).ok());
    model_ = new std::string(read_file(path));
  }
  static void TearDownTestSuite() { delete model_; }

  platform::Result<void> check(const std::string& bytes) {
    // The candidate path is reused, and writing truncates it, so nothing of a longer earlier case
    // is left behind.
    const auto path = testenv::home() / "check-whole-model" / "candidate.bin";
    write_file(path, bytes);
    return check_whole_model(path);
  }

  static std::string* model_;
};
std::string* CheckWholeModelTest::model_ = nullptr;

TEST_F(CheckWholeModelTest, AcceptsAWholeModelOnly) {
  const std::string& m = *model_;
  // `first` is where the vocabulary ends and the tensors begin; `last` is where the final tensor's
  // header begins, with 49 complete tensors before it. Cutting exactly there tests a missing
  // tensor instead of a broken one.
  const size_t first = tensor_header(m, "encoder.positional_embedding", 2);
  const size_t last = tensor_header(m, "decoder.blocks.0.cross_attn.out.bias", 1);
  // Header: magic, 10 sizes, ftype; mel filters from byte 48; tensor data of
  // the first tensor from its name's end on.
  constexpr size_t kFtype = 4 + 10 * 4;
  // The ten sizes are four bytes each after the four-byte magic, counted from zero: size 1 is at
  // byte 8, size 4 at byte 20 and size 6 at byte 28. The weight type follows them at byte 44.
  constexpr size_t kAudioLayers = 4 + 4 * 4;
  constexpr size_t kTextState = 4 + 6 * 4;
  constexpr size_t kAudioCtx = 4 + 1 * 4;
  struct Case {
    std::string name;
    // A function rather than a finished string, so an altered copy of the model is made only while
    // its case runs.
    std::function<std::string()> bytes;
    std::string error;  // empty: accepted
  };
  // Offsets from `first` pick the part that is hit. Six bytes in is still within the 12 fixed
  // bytes of the tensor header, whose type field is at byte 8. The 28-letter name ends at 20 + 28
  // = 48, so a cut at 100 leaves 52 bytes of data. Changing a header size leaves the tensors as
  // they were, which is how the shape mismatch arises. The X replaces one letter of a name,
  // keeping its length so that the rest of the file still lines up.
  const std::vector<Case> cases = {
      {"the whole model", [&] { return m; }, ""},
      {"four bytes", [&] { return m.substr(0, 4); }, "it ends after 4 bytes, inside its header"},
      {"cut in the mel filters", [&] { return m.substr(0, 1004); },
       "it ends after 1004 bytes, inside its mel filters"},
      {"cut in the vocabulary", [&] { return m.substr(0, first - 1000); },
       "it ends after " + std::to_string(first - 1000) + " bytes, inside its vocabulary"},
      {"cut before the first tensor", [&] { return m.substr(0, first); },
       "it ends after " + std::to_string(first) +
           " bytes, with 0 of the 50 tensors its header calls for"
           " (\"encoder.positional_embedding\" is missing)"},
      {"cut in a tensor's header", [&] { return m.substr(0, first + 6); },
       "it ends after " + std::to_string(first + 6) + " bytes, inside its tensor headers"},
      {"cut in a tensor's data", [&] { return m.substr(0, first + 100); },
       "it ends after " + std::to_string(first + 100) +
           " bytes, inside its tensor \"encoder.positional_embedding\""},
      {"cut before the last tensor", [&] { return m.substr(0, last); },
       "it ends after " + std::to_string(last) +
           " bytes, with 49 of the 50 tensors its header calls for"
           " (\"decoder.blocks.0.cross_attn.out.bias\" is missing)"},
      {"one byte short", [&] { return m.substr(0, m.size() - 1); },
       "it ends after " + std::to_string(m.size() - 1) +
           " bytes, inside its tensor \"decoder.blocks.0.cross_attn.out.bias\""},
      {"bytes after the last tensor", [&] { return m + "xyz"; }, "3 bytes follow its last tensor"},
      {"not ggml", [&] { return "GGUF" + m.substr(4); }, "it does not start as a ggml model does"},
      // ggml aborts the whole process on a weight type it does not know.
      {"unknown weight type", [&] { auto b = m; put_i32(b, kFtype, 5); return b; },
       "its header gives an impossible weight type (5)"},
      {"absurd layer count", [&] { auto b = m; put_i32(b, kAudioLayers, 100000); return b; },
       "its header gives an impossible n_audio_layer (100000)"},
      {"decoder width unlike the encoder's", [&] { auto b = m; put_i32(b, kTextState, 64); return b; },
       "its header gives an impossible n_text_state (64)"},
      {"a tensor of another shape", [&] { auto b = m; put_i32(b, kAudioCtx, 1499); return b; },
       "its tensor \"encoder.positional_embedding\" has a shape its header does not call for"},
      {"a tensor stored in another type",
       [&] { auto b = m; put_i32(b, first + 8, 1); return b; },
       "its tensor \"encoder.positional_embedding\" is stored as f16 where the model needs f32"},
      {"an unknown tensor",
       [&] { auto b = m; b[m.find("encoder.ln_post.bias") + 8] = 'X'; return b; },
       "it holds a tensor \"encoder.Xn_post.bias\" that no speech model has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.bytes());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // Stops the test at the first damaged file that is accepted, since there is no error text to
      // compare then.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CheckModelFileKind, RefusesWhatIsNoRegularFileWithoutOpeningIt) {
  const auto dir = testenv::home() / "model-kinds";
  std::filesystem::create_directories(dir / "folder");
  const auto fifo = dir / "fifo.bin";
  // Needs the folder made above. Neither this call nor create_symlink replaces an existing name,
  // so the test relies on a home folder without leftovers from an earlier run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto file = dir / "file.bin";
  write_file(file, "bytes");
  const auto link = dir / "link.bin";
  std::filesystem::create_symlink(file, link);
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string error;  // empty: a regular file
  };
  // A link is judged by what it points to, so a link to a file passes. A missing path gives the
  // system's own message, without the path in it.
  const std::vector<Case> cases = {
      {"a file", file, ""},
      {"a link to a file", link, ""},
      {"a FIFO", fifo, "\"" + fifo.string() + "\" is a FIFO, not a regular file"},
      {"a device", "/dev/zero", "\"/dev/zero\" is a character device, not a regular file"},
      {"a folder", dir / "folder", "\"" + (dir / "folder").string() + "\" is a folder, not a regular file"},
      {"nothing", dir / "missing.bin", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = check_model_file_kind(c.path);
    EXPECT_EQ(kind.ok() ? "" : kind.error(), c.error);
    // The walk over a download refuses the same; a FIFO must not block it.
    auto whole = check_whole_model(c.path);
    // The whole-model check fails for the regular file as well, because its five bytes are no
    // model. Its message is not compared, as the table only holds errors about the kind of file.
    ASSERT_FALSE(whole.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(whole.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace audio
