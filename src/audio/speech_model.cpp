#include "audio/speech_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/folders.h"
#include "platform/http_client.h"

namespace audio {
namespace {

std::atomic<bool> g_downloading{false};

// Holds the process's one download slot for its lifetime.
class DownloadSlot {
 public:
  DownloadSlot() : held_(!g_downloading.exchange(true)) {}
  ~DownloadSlot() {
    if (held_) g_downloading = false;
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

// The partial file: removed unless committed.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !committed_) ::unlink(path_.c_str());
  }

  Result<void> create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return platform::err(std::strerror(errno));
    created_ = true;
    return platform::ok();
  }

  Result<void> write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::err(std::strerror(errno));
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return platform::ok();
  }

  Result<void> commit(const std::filesystem::path& target) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return platform::err(std::strerror(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return platform::err(std::strerror(errno));
    committed_ = true;
    return platform::ok();
  }

  bool created() const { return created_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

std::optional<uint64_t> parse_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  uint64_t n = 0;
  const char* b = value->data();
  const char* e = b + value->size();
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p != e) return std::nullopt;
  return n;
}

// Whether a file can be made in `dir`, or in the nearest folder above it
// that exists (create_directories makes the rest).
bool can_create_in(std::filesystem::path dir) {
  std::error_code ec;
  while (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    if (dir == dir.parent_path()) return false;
    dir = dir.parent_path();
  }
  return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

Result<std::filesystem::path> model_path() {
  auto dir = platform::folders::executable_dir();
  if (!dir.ok()) return dir;
  const auto beside = *dir / "resources" / "models" / kModelFileName;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  auto data = platform::folders::data_home();
  if (!data.ok()) return beside;
  const auto user = *data / "halvix" / "models" / kModelFileName;
  if (std::filesystem::exists(user, ec)) return user;
  // An installed program's folder is not the user's to write.
  return can_create_in(beside.parent_path()) ? beside : user;
}

bool check_model_status() {
  auto path = model_path();
  if (!path.ok()) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

Result<void> download_model_file(const ModelDownload& d, platform::EventSink& events) {
  DownloadSlot slot;
  if (!slot.held()) return platform::err("A model download is already running");

  if (d.target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(d.target.parent_path(), ec);
    if (ec) return platform::err(ec.message());
  }

  std::filesystem::path part_path = d.target;
  part_path += ".part";
  PartFile part(part_path);
  std::optional<platform::Error> failure;  // ours, which outranks the client's abort text
  uint64_t expected = 0;
  bool check_length = false;
  uint64_t received = 0;

  platform::http::Request request;
  request.url = d.url;
  request.stall_timeout = d.stall_timeout;
  request.on_headers = [&](const platform::http::Response& head) {
    if (!head.success()) {
      failure = platform::err("HTTP " + head.status_text());
      return false;
    }
    auto length = parse_length(head.header("Content-Length"));
    expected = length.value_or(0);
    // A length of an encoded body says nothing about the decoded bytes.
    auto encoding = head.header("Content-Encoding");
    check_length = length.has_value() && (!encoding || *encoding == "identity");
    if (auto created = part.create(); !created.ok()) {
      failure = std::move(created).take_error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (auto written = part.write(piece); !written.ok()) {
      failure = std::move(written).take_error();
      return false;
    }
    received += piece.size();
    if (expected != 0) {
      const uint64_t percent = std::min<uint64_t>(received * 100 / expected, 100);
      events.emit("model-download-progress", percent);
    }
    return true;
  };

  auto response = platform::http::send(request);
  if (failure) return *failure;
  if (!response.ok()) return std::move(response).take_error();
  if (!response->success()) return platform::err("HTTP " + response->status_text());
  if (!part.created()) {
    // No body callback ran the headers step (an empty body still does).
    if (auto created = part.create(); !created.ok()) return created;
  }
  if (check_length && received != expected) {
    return platform::err("Download incomplete: received " + std::to_string(received) + " of " +
                         std::to_string(expected) + " bytes");
  }
  if (auto committed = part.commit(d.target); !committed.ok()) return committed;
  events.emit("model-download-complete", nullptr);
  return platform::ok();
}

Result<ModelDownload> model_download() {
  TRY_ASSIGN(std::filesystem::path target, model_path());
  return ModelDownload{std::string(HALVIX_MODEL_URL) + "?download=true", std::move(target)};
}

Result<void> download_model(platform::EventSink& events) {
  TRY_ASSIGN(const ModelDownload d, model_download());
  return download_model_file(d, events);
}

}  // namespace audio
