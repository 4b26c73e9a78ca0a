// What a speech-model file must be before it is kept or read: a regular
// file, and for a download, a whole model in whisper.cpp's ggml format.
// Stateless; any thread may call.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace audio {

// Whether `path` (symlinks followed) is a regular file. A FIFO would block
// the reader forever and a device never ends, so neither is ever opened;
// the error names what it is, e.g. "\"/x/ggml-base.en.bin\" is a FIFO, not
// a regular file", or is the file system's text.
platform::Result<void> check_model_file_kind(const std::filesystem::path& path);

// Walks the file's header as whisper.cpp's loader reads it (hyperparameters,
// mel filters, vocabulary, then every tensor's header) without reading the
// weights, and succeeds when every tensor the hyperparameters call for is
// there once, with its shape and size, and the file ends right after the
// last one. The error says what is wrong in plain words, e.g. "it ends after
// 1004 bytes, inside its vocabulary". Reads the headers and the vocabulary
// only: a few hundred kilobytes, whatever the model's size.
platform::Result<void> check_whole_model(const std::filesystem::path& path);

}  // namespace audio
