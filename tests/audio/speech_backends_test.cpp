// The CPU module the speech engine runs: built only where ggml's CPU code is
// a set of per-level modules chosen at run time.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include "audio/whisper_transcriber.h"

namespace {

std::set<std::string> cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  return flags;
}

// What the loaded CPU backend says it was built for, as "NAME = VALUE" pairs.
std::set<std::string> backend_features() {
  std::set<std::string> out;
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (dev == nullptr) return out;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  auto get = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
  if (get == nullptr) return out;
  for (ggml_backend_feature* f = get(reg); f->name != nullptr; ++f) {
    out.insert(std::string(f->name) + " = " + f->value);
  }
  return out;
}

TEST(SpeechBackends, TheModuleBuiltForThisProcessorsLevelIsLoaded) {
  ASSERT_TRUE(audio::load_speech_backends().ok());
  ASSERT_TRUE(audio::load_speech_backends().ok()) << "a second call is harmless";
  ASSERT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  EXPECT_EQ(ggml_backend_reg_count(), 1u) << "only the CPU backend, once";

  // Every level this processor has that some module is built for.
  const std::set<std::string> flags = cpu_flags();
  const std::set<std::string> features = backend_features();
  // (AVX-VNNI is left out: no module has it beside AVX-512.)
  const struct {
    const char* flag;
    const char* feature;
  } levels[] = {
      {"avx2", "AVX2"},
      {"fma", "FMA"},
      {"f16c", "F16C"},
      {"avx512f", "AVX512"},
      {"avx512vbmi", "AVX512_VBMI"},
      {"avx512_vnni", "AVX512_VNNI"},
      {"avx512_bf16", "AVX512_BF16"},
  };
  for (const auto& level : levels) {
    if (!flags.contains(level.flag)) continue;
    EXPECT_TRUE(features.contains(std::string(level.feature) + " = 1"))
        << "this processor has " << level.flag << "; the loaded module is not built for it";
  }
}

}  // namespace
