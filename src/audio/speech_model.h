// Where the speech model lives, whether it is there, and its download.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/event_sink.h"
#include "platform/result.h"

namespace audio {

using platform::Result;

inline constexpr const char* kModelFileName = "ggml-base.en.bin";

// Where the model is read from and downloaded to: the first that holds it of
// <executable's folder>/resources/models/ggml-base.en.bin and
// <data home>/halvix/models/ggml-base.en.bin; when neither does, the first
// unless its folder cannot be written (an installed program). Computed
// afresh at every call; the error is the file system's text.
Result<std::filesystem::path> model_path();

// Whether the file system reports an entry at model_path() (existence only).
bool check_model_status();

struct ModelDownload {
  std::string url;                    // the model file, query included
  std::filesystem::path target;       // where the finished file goes
  std::chrono::seconds stall_timeout{60};  // less than 1 byte/s this long ends it
};

// Fetches `d.url` into `d.target`: the body goes piece by piece to
// "<target>.part", which is renamed into place only when the whole body has
// arrived, matches a given Content-Length and starts as a whisper.cpp model
// does; on any failure it is removed and the target is untouched. Sends
// "model-download-progress" (0-100) after each piece when the length is
// known, and "model-download-complete" once the file is in place. A non-2xx
// status fails with "HTTP <code> <reason>" before any file is touched; a
// body that is not a model fails with "The server sent something that is not
// a speech model (<Content-Type>)", a short one with "The download ended
// early after <n> of <m> bytes[: <client's text>]"; a second download while
// one runs (in this process or another) is refused.
Result<void> download_model_file(const ModelDownload& d, platform::EventSink& events);

// Removes "<target>.part" unless a running download holds it.
void remove_partial_download(const std::filesystem::path& target);

// remove_partial_download of every place model_path() may pick: for the
// start-up, after a window closed during a download.
void remove_partial_downloads();

// The command's download: the configured model host's file with the query
// download=true, into model_path().
Result<ModelDownload> model_download();

// download_model_file of model_download().
Result<void> download_model(platform::EventSink& events);

}  // namespace audio
