// Where the speech model lives, whether it is there, and its download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whether model_path() is a regular file (symlinks followed). It is not
// opened: a FIFO or a device there counts as no model.
bool check_model_status();

// The model downloaded is about 148 MB: a body past this is not it, and an
// endless one must not fill the disk.
inline constexpr uint64_t kMaxModelBytes = uint64_t{2} << 30;

// The bytes an unprivileged writer may still put into `folder`'s file
// system (statvfs); the error is the file system's text.
Result<uint64_t> free_space_of(const std::filesystem::path& folder);

struct ModelDownload {
  std::string url;                    // the model file, query included
  std::filesystem::path target;       // where the finished file goes
  std::chrono::seconds stall_timeout{60};  // less than 1 byte/s this long ends it
  uint64_t max_bytes = kMaxModelBytes;     // a body past this ends the download
  // Asked for the target's folder before the body and before each piece.
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_space = free_space_of;
};

// Fetches `d.url` into `d.target`: the body goes piece by piece to
// "<target>.part", which is renamed into place only when the whole body has
// arrived, matches a given Content-Length and is a whole speech model
// (check_whole_model); on any failure it is removed and the target is
// untouched. Sends "model-download-progress" (0-100) after each piece when
// the length is known, and "model-download-complete" once the file is in
// place. Fails with:
//  - "HTTP <code> <reason>" for a non-2xx status, before any file is touched;
//  - "The server sent something that is not a speech model (<Content-Type>)"
//    when the body does not start as one;
//  - "The download ended early after <n> of <m> bytes[: <client's text>]";
//  - "The download is not a whole speech model: <why>" when the body ended
//    without the length the model's own header gives;
//  - "The server announced <n> bytes, more than the 2 GiB ..." or "The
//    download passed 2 GiB ..." past `d.max_bytes`;
//  - "Not enough free space for the speech model in <folder>: ..." when the
//    announced length or the next piece does not fit;
//  - "A model download is already running" while one runs (in this process
//    or another).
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
