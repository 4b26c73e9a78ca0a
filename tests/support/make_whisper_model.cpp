// make_whisper_model tiny|base.en PATH [SEED]: writes a random-weight speech
// model for trying the program or a benchmark by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/whisper_model_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s tiny|base.en PATH [SEED]\n", argv[0]);
    return 2;
  }
  const std::string preset = argv[1];
  if (preset != "tiny" && preset != "base.en") {
    std::fprintf(stderr, "unknown preset %s\n", preset.c_str());
    return 2;
  }
  const auto shape = preset == "tiny" ? testmodels::tiny_shape() : testmodels::base_en_shape();
  const uint32_t seed = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1;
  auto written = testmodels::write_whisper_model(argv[2], shape, seed);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
