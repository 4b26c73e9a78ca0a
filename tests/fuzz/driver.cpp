// A small stand-in for a coverage-guided fuzzer: runs every corpus file,
// then random and mutated inputs for a bounded time, through the target's
// LLVMFuzzerTestOneInput. A crash or sanitizer report ends the process with
// the input that caused it written beside the binary's working folder.
//
// Usage: <fuzz binary> <corpus folder> [seconds=3] [seed]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::string;

// Tokens that matter to the readers under test.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", "\\", ":", ",", "\\u0000", "\\ud800", "null", "true", "1e999",
    "-0", "=", "'", "#", "export ", "\n", "\r\n", "\t", " ", "\xff", "\xc3\xa9", "\xed\xa0\x80",
    "\"cmd\"", "\"args\"", "\"bytes\"", "\"groq_model\"", std::string(1, '\0'),
    std::string(600, '['), std::string(600, '{')};

Input mutate(Input in, const std::vector<Input>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), static_cast<char>(rng()));
        break;
      case 2: {  // erase a range
        if (in.empty()) break;
        size_t at = pick(in.size());
        in.erase(at, 1 + pick(std::min<size_t>(in.size() - at, 16)));
        break;
      }
      case 3: {  // a token
        const std::string& t = kTokens[pick(kTokens.size())];
        in.insert(pick(in.size() + 1), t);
        break;
      }
      case 4: {  // repeat a range
        if (in.empty()) break;
        size_t at = pick(in.size());
        size_t len = 1 + pick(std::min<size_t>(in.size() - at, 32));
        in.insert(at, in.substr(at, len));
        break;
      }
      case 5: {  // splice another corpus entry
        if (corpus.empty()) break;
        const Input& other = corpus[pick(corpus.size())];
        in = in.substr(0, pick(in.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default:  // truncate
        in.resize(pick(in.size() + 1));
    }
  }
  if (in.size() > 64 * 1024) in.resize(64 * 1024);
  return in;
}

Input random_input(std::mt19937_64& rng) {
  Input in(static_cast<size_t>(rng() % 256), '\0');
  for (char& c : in) c = static_cast<char>(rng());
  return in;
}

void run(const Input& in) {
  // Kept until the call returns: after a crash it holds the culprit.
  std::ofstream("fuzz-last-input", std::ios::binary | std::ios::trunc) << in;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder> [seconds] [seed]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();
  std::vector<Input> corpus;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream f(e.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::sort(corpus.begin(), corpus.end());
  // The working folder may be shared: write the culprit under a name of our own.
  const auto work = std::filesystem::temp_directory_path() /
                    ("halvix-fuzz-" + std::filesystem::path(argv[0]).filename().string() + "-" +
                     std::to_string(seed));
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  std::printf("after a crash the input is in %s/fuzz-last-input\n", work.c_str());
  std::fflush(stdout);

  for (const Input& in : corpus) run(in);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < end) {
    Input in = corpus.empty() || rng() % 8 == 0 ? random_input(rng)
                                                : mutate(corpus[rng() % corpus.size()], corpus, rng);
    run(in);
    ++runs;
  }
  std::printf("%llu inputs in %.1f s (seed %llu), no crash\n", static_cast<unsigned long long>(runs),
              seconds, static_cast<unsigned long long>(seed));
  // Nothing failed: nothing to keep.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(work);
  return 0;
}
