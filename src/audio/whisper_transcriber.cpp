#include "audio/whisper_transcriber.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <ggml-backend.h>

#include "audio/cpu_topology.h"
#include "audio/speech_model.h"
#include "audio/speech_model_file.h"
#include "audio/text.h"
#include "platform/unicode.h"

namespace audio {
namespace {

// whisper.cpp's loader says no more than this about a file it refuses.
constexpr const char* kNoContext = "Failed to create a new whisper context.";

// A run resets everything in a state but the sampler that temperature
// fallbacks draw from. A fresh state per block starts that sampler afresh,
// so after a run that fell back the state is replaced: every block is then
// decoded exactly as on a fresh state. A fallback shows as more decoding
// attempts (first decoding steps) than encoder windows.
struct RunWatch {
  int windows = 0;
  int attempts = 0;
};

bool on_encoder_begin(whisper_context*, whisper_state*, void* user_data) {
  ++static_cast<RunWatch*>(user_data)->windows;
  return true;
}

void on_logits(whisper_context*, whisper_state*, const whisper_token_data*, int n_tokens, float*,
               void* user_data) {
  if (n_tokens == 0) ++static_cast<RunWatch*>(user_data)->attempts;
}

class WhisperTranscriber final : public Transcriber {
 public:
  // The state is made here, on the loading thread, so the first block does
  // not pay for it; a failure is retried at the next block.
  WhisperTranscriber(WhisperContext ctx, const whisper_full_params& params)
      : ctx_(std::move(ctx)), params_(watched(params, &watch_)),
        state_(whisper_init_state(ctx_.get())) {}

  Result<std::string> transcribe(std::span<const float> samples, std::string_view tag) override {
    if (!state_) state_.reset(whisper_init_state(ctx_.get()));
    if (!state_) return platform::err("Failed to create a whisper state.");
    watch_ = RunWatch{};
    auto text = transcribe_chunk(ctx_.get(), state_.get(), params_, samples, tag);
    if (watch_.attempts > watch_.windows) state_.reset(whisper_init_state(ctx_.get()));
    return text;
  }

 private:
  static whisper_full_params watched(whisper_full_params p, RunWatch* watch) {
    p.encoder_begin_callback = on_encoder_begin;
    p.encoder_begin_callback_user_data = watch;
    p.logits_filter_callback = on_logits;
    p.logits_filter_callback_user_data = watch;
    return p;
  }

  RunWatch watch_;
  WhisperContext ctx_;
  const whisper_full_params params_;
  WhisperState state_;  // freed before the context it belongs to
};

#if defined(GGML_BACKEND_DL)
bool has_cpu_module(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("libggml-cpu") && name.ends_with(".so")) return true;
  }
  return false;
}

// The folder of the ggml library this process loaded: its CPU modules are
// built and installed beside it (build/bin, or <prefix>/lib/halvix through
// the executable's run path), so a copy anywhere loads its own modules and
// never a build tree's or the current folder's.
Result<std::filesystem::path> ggml_library_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info) == 0 ||
      info.dli_fname == nullptr) {
    return platform::err("The speech engine's library cannot be located.");
  }
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return platform::err("The speech engine's library cannot be located: " + ec.message());
  return lib.parent_path();
}

std::string load_cpu_module() {
  auto folder = ggml_library_dir();
  if (!folder.ok()) return folder.error();
  if (!has_cpu_module(*folder)) {
    return "The speech engine's CPU modules (libggml-cpu-*.so) are missing from " +
           folder->string() + ".";
  }
  // Scores every module in the folder against this CPU's features and
  // loads the best one that runs here.
  ggml_backend_load_all_from_path(folder->c_str());
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr) return {};
  return "No CPU module of the speech engine runs on this processor.";
}
#endif

}  // namespace

Result<void> load_speech_backends() {
#if defined(GGML_BACKEND_DL)
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] { failure = load_cpu_module(); });
  if (!failure.empty()) return platform::err(failure);
#endif
  return platform::ok();
}

whisper_context_params transcription_context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = 1024 * 1024 * 128;
  return p;
}

// The switches of a run, each said once.
constexpr std::pair<bool whisper_full_params::*, bool> kRunFlags[] = {
    {&whisper_full_params::translate, false},
    {&whisper_full_params::no_context, true},
    {&whisper_full_params::no_timestamps, false},
    {&whisper_full_params::single_segment, false},
    {&whisper_full_params::print_special, false},
    {&whisper_full_params::print_progress, true},
    {&whisper_full_params::print_realtime, false},
    {&whisper_full_params::print_timestamps, true},
    {&whisper_full_params::token_timestamps, false},
    {&whisper_full_params::split_on_word, false},
    {&whisper_full_params::debug_mode, false},
    {&whisper_full_params::tdrz_enable, false},
    {&whisper_full_params::carry_initial_prompt, false},
    {&whisper_full_params::detect_language, false},
    {&whisper_full_params::suppress_blank, true},
    {&whisper_full_params::suppress_nst, true},
    {&whisper_full_params::vad, false},
};

whisper_full_params transcription_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  for (const auto& [member, value] : kRunFlags) p.*member = value;
  p.strategy = WHISPER_SAMPLING_GREEDY;
  p.n_threads = compute_thread_count(4);
  p.n_max_text_ctx = 16384;
  p.offset_ms = 0;
  p.duration_ms = 0;
  p.thold_pt = 0.01f;
  p.thold_ptsum = 0.01f;
  p.max_len = 0;
  p.max_tokens = 0;
  p.audio_ctx = 0;
  p.suppress_regex = nullptr;
  p.initial_prompt = nullptr;
  p.prompt_tokens = nullptr;
  p.prompt_n_tokens = 0;
  p.language = "en";
  p.temperature = 0.0f;
  p.max_initial_ts = 1.0f;
  p.length_penalty = -1.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.greedy.best_of = 1;
  p.beam_search.beam_size = -1;
  p.beam_search.patience = -1.0f;
  p.new_segment_callback = nullptr;
  p.new_segment_callback_user_data = nullptr;
  p.progress_callback = nullptr;
  p.progress_callback_user_data = nullptr;
  p.encoder_begin_callback = nullptr;
  p.encoder_begin_callback_user_data = nullptr;
  p.abort_callback = nullptr;
  p.abort_callback_user_data = nullptr;
  p.logits_filter_callback = nullptr;
  p.logits_filter_callback_user_data = nullptr;
  p.grammar_rules = nullptr;
  p.n_grammar_rules = 0;
  p.i_start_rule = 0;
  p.grammar_penalty = 100.0f;
  p.vad_model_path = nullptr;
  return p;
}

Result<WhisperContext> load_whisper_model(const std::filesystem::path& path) {
  if (auto loaded = load_speech_backends(); !loaded.ok()) return std::move(loaded).take_error();
  const std::string utf8 = path.string();
  WhisperContext ctx(
      whisper_init_from_file_with_params_no_state(utf8.c_str(), transcription_context_params()));
  if (!ctx) return platform::err(kNoContext);
  return ctx;
}

Result<std::string> transcribe_chunk(whisper_context* ctx, whisper_state* state,
                                     const whisper_full_params& params,
                                     std::span<const float> samples, std::string_view tag) {
  if (state == nullptr) return platform::err("Failed to create a whisper state.");
  if (samples.empty()) return platform::err("No audio to transcribe.");
  const int rc = whisper_full_with_state(ctx, state, params, samples.data(),
                                         static_cast<int>(samples.size()));
  if (rc != 0) return platform::err("whisper_full failed with code " + std::to_string(rc));

  std::string text;
  const int n = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state, i);
    if (segment == nullptr || !platform::unicode::is_valid_utf8(segment)) continue;
    if (!text.empty()) text += ' ';
    text += segment;
  }
  if (!platform::unicode::is_blank(text)) {
    std::printf("[%.*s] Transcribed: %s\n", static_cast<int>(tag.size()), tag.data(), text.c_str());
    std::fflush(stdout);
  }
  return text;
}

Result<std::unique_ptr<Transcriber>> load_whisper_transcriber(const std::filesystem::path& model) {
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) {
    const std::string quoted = debug_quoted(model.string());
    std::fprintf(stderr, "CRITICAL: Whisper model not found at %s\n", quoted.c_str());
    return platform::err("Whisper model not found at " + quoted);
  }
  // whisper.cpp would wait on a FIFO for ever, and it aborts the whole
  // process on some headers (an unknown weight type): walk the header first.
  if (auto kind = check_model_file_kind(model); !kind.ok()) {
    std::fprintf(stderr, "CRITICAL: Failed to load Whisper model: %s\n", kind.error().c_str());
    return platform::err("Failed to load Whisper model: " + kind.error());
  }
  if (auto whole = check_whole_model(model); !whole.ok()) {
    const std::string quoted = debug_quoted(model.string());
    std::fprintf(stderr, "Speech model %s is not whole: %s\n", quoted.c_str(), whole.error().c_str());
    std::fprintf(stderr, "CRITICAL: Failed to load Whisper model: %s\n", kNoContext);
    return platform::err(std::string("Failed to load Whisper model: ") + kNoContext);
  }
  auto ctx = load_whisper_model(model);
  if (!ctx.ok()) {
    std::fprintf(stderr, "CRITICAL: Failed to load Whisper model: %s\n", ctx.error().c_str());
    return platform::err("Failed to load Whisper model: " + ctx.error());
  }
  return make_whisper_transcriber(std::move(*ctx), transcription_params());
}

std::unique_ptr<Transcriber> make_whisper_transcriber(WhisperContext ctx,
                                                      const whisper_full_params& params) {
  return std::make_unique<WhisperTranscriber>(std::move(ctx), params);
}

TranscriberFactory whisper_transcriber_factory() {
  return []() -> Result<std::unique_ptr<Transcriber>> {
    auto path = model_path();
    if (!path.ok()) {
      std::fprintf(stderr, "Failed to get exe path: %s\n", path.error().c_str());
      return platform::err("Failed to get exe path: " + path.error());
    }
    return load_whisper_transcriber(*path);
  };
}

}  // namespace audio
