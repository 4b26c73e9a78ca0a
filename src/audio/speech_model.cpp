/*
 * Decides where the speech model file belongs and downloads it there. download_model takes the
 * target from model_path and hands it to download_model_file, which claims the process's slot and
 * streams the body into a locked ".part" file beside the target. The headers callback accepts the
 * response and creates that file; the body callback checks, writes and reports progress for each
 * piece. Only a body that passes the length, magic and whole-model checks is renamed to the
 * target, and other endings remove the partial file this download created. Clean-up of leftovers
 * relies on the same file lock.
 */
#include "audio/speech_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <ggml.h>

#include "audio/speech_model_file.h"
#include "platform/folders.h"
#include "platform/http_client.h"

namespace audio {
namespace {

// Covers this process only; the lock on the partial file keeps other processes out.
std::atomic<bool> g_downloading{false};

// Holds the process's one download slot for its lifetime.
class DownloadSlot {
 public:
  // The exchange returns the old value, so of several callers at once just one sees false and
  // holds the slot.
  DownloadSlot() : held_(!g_downloading.exchange(true)) {}
  ~DownloadSlot() {
    // A refused slot must leave the flag alone, or it would free the one another download holds.
    if (held_) g_downloading = false;
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

std::filesystem::path part_path_of(const std::filesystem::path& target) {
  std::filesystem::path part = target;
  part += ".part";
  return part;
}

// The partial file: removed unless committed. It is locked while open, so a
// start-up's clean-up or another process's download leaves it alone.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() {
    // Removed while the lock is still held in the usual case, so no other process can lock the
    // file just before it is unlinked.
    if (created_ && !committed_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> create() {
    // Opened without O_TRUNC: truncating before the lock is held would wipe a download that
    // another process is writing.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return platform::err(std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return platform::err("A model download is already running");
      return platform::err(std::strerror(errno));
    }
    // Set only once the lock is held, so the destructor never unlinks a file that belongs to
    // someone else; set before the truncation, so a failure there still cleans up.
    created_ = true;
    // A leftover may be longer than the new body, and its tail would otherwise stay at the end.
    if (::ftruncate(fd_, 0) != 0) return platform::err(std::strerror(errno));
    return platform::ok();
  }

  Result<void> write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::err(std::strerror(errno));
      }
      // A short write leaves the remainder in `piece` for the next round.
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return platform::ok();
  }

  // Closes before renaming, because close can still report a failed write. Until the rename has
  // succeeded, the file counts as uncommitted and the destructor removes it.
  Result<void> commit(const std::filesystem::path& target) {
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again after it may
    // have been reused.
    fd_ = -1;
    if (::close(fd) != 0) return platform::err(std::strerror(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return platform::err(std::strerror(errno));
    committed_ = true;
    return platform::ok();
  }

  bool created() const { return created_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

// whisper.cpp's loader reads the first four bytes as a host-order integer
// and refuses the file unless they are ggml's magic.
constexpr size_t kMagicSize = sizeof(uint32_t);

// `head` must hold at least kMagicSize bytes; the callback checks that first. The copy avoids
// reading an integer from an unaligned address.
bool has_model_magic(std::string_view head) {
  uint32_t magic = 0;
  std::memcpy(&magic, head.data(), kMagicSize);
  return magic == GGML_FILE_MAGIC;
}

// The content type goes into the message because it often explains the mistake, as text/html does
// for a web page.
platform::Error not_a_model(const std::optional<std::string>& content_type) {
  std::string text = "The server sent something that is not a speech model";
  if (content_type && !content_type->empty()) text += " (" + *content_type + ")";
  return platform::err(std::move(text));
}

platform::Error ended_early(uint64_t received, uint64_t expected, const std::string& cause) {
  std::string text = "The download ended early after " + std::to_string(received) + " of " +
                     std::to_string(expected) + " bytes";
  if (!cause.empty()) text += ": " + cause;
  return platform::err(std::move(text));
}

// "2 GiB", "1 MiB", "1.5 MiB", "1000 bytes".
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Exact multiples come first and print without a fraction; 2.5 GiB is no whole GiB, so it prints
  // as 2560 MiB.
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kMiB) {
    // Adding half a MiB rounds to the nearest tenth: 1.96 MiB gives 20 tenths, printed as "2.0
    // MiB".
    const uint64_t tenths = (bytes * 10 + kMiB / 2) / kMiB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

platform::Error no_space(const std::filesystem::path& folder, const std::string& what) {
  return platform::err("Not enough free space for the speech model in " + folder.string() + ": " + what);
}

Result<uint64_t> free_bytes(const ModelDownload& d, const std::filesystem::path& folder) {
  // A free_space function set in the download replaces the file system's own answer.
  return d.free_space ? d.free_space(folder) : free_space_of(folder);
}

// Before the body: an announced length past the cap or the free space ends
// the download before a byte is written.
Result<void> room_for_announced(const ModelDownload& d, const std::filesystem::path& folder,
                               uint64_t length) {
  if (length > d.max_bytes) {
    return platform::err("The server announced " + std::to_string(length) + " bytes, more than the " +
                         size_text(d.max_bytes) + " a speech model can be");
  }
  TRY_ASSIGN(const uint64_t free, free_bytes(d, folder));
  if (length > free) {
    return no_space(folder, "it needs " + size_text(length) + ", " + size_text(free) + " are free");
  }
  return platform::ok();
}

// Before each piece, whatever was announced: an endless body must end, and
// filling the disk would break more than this download.
Result<void> room_for_piece(const ModelDownload& d, const std::filesystem::path& folder,
                            uint64_t received, uint64_t piece) {
  // Subtracting cannot wrap, since earlier pieces passed this same test and `received` is at most
  // the cap; adding the two could overflow.
  if (piece > d.max_bytes - received) {
    return platform::err("The download passed " + size_text(d.max_bytes) +
                         ", more than a speech model can be, and was stopped");
  }
  TRY_ASSIGN(const uint64_t free, free_bytes(d, folder));
  if (piece > free) {
    return no_space(folder, "the download was stopped after " + size_text(received) + ", " +
                                size_text(free) + " are free");
  }
  return platform::ok();
}

// The whole value must be a number that fits: "12 bytes", an empty value or one too large gives
// nothing, and the length then counts as not announced.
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
    // The root is its own parent, so without this the walk would not end.
    if (dir == dir.parent_path()) return false;
    dir = dir.parent_path();
  }
  // Making an entry in a folder takes both write and search permission. A relative path with no
  // existing folder ends up empty and gives false.
  return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path beside_program(const std::filesystem::path& exe_dir) {
  return exe_dir / "resources" / "models" / kModelFileName;
}

std::filesystem::path in_data_home(const std::filesystem::path& data) {
  return data / "halvix" / "models" / kModelFileName;
}

}  // namespace

// An existing file wins, first beside the program and then in the user's data folder. With neither
// there, the result is where a download should go, so the answer can change once a file appears.
Result<std::filesystem::path> model_path() {
  auto dir = platform::folders::executable_dir();
  if (!dir.ok()) return dir;
  const auto beside = beside_program(*dir);
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  auto data = platform::folders::data_home();
  // Without a data folder, the place beside the program is the only candidate, writable or not.
  if (!data.ok()) return beside;
  const auto user = in_data_home(*data);
  if (std::filesystem::exists(user, ec)) return user;
  // An installed program's folder is not the user's to write.
  return can_create_in(beside.parent_path()) ? beside : user;
}

// An unknown path and a failed kind check both read as no model, without telling which.
bool check_model_status() {
  auto path = model_path();
  if (!path.ok()) return false;
  return check_model_file_kind(*path).ok();
}

Result<uint64_t> free_space_of(const std::filesystem::path& folder) {
  struct statvfs fs{};
  if (::statvfs(folder.c_str(), &fs) != 0) return platform::err(std::strerror(errno));
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; both are widened
  // before multiplying so large disks do not overflow.
  return uint64_t{fs.f_bavail} * uint64_t{fs.f_frsize};
}

// Blocks until the download has ended. Errors from the callbacks are kept in `failure`, because
// returning false only tells the client to stop and not why.
Result<void> download_model_file(const ModelDownload& d, platform::EventSink& events) {
  DownloadSlot slot;
  if (!slot.held()) return platform::err("A model download is already running");

  if (d.target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(d.target.parent_path(), ec);
    if (ec) return platform::err(ec.message());
  }

  // A bare file name has no parent, and the free-space query needs a folder that exists.
  const std::filesystem::path folder = d.target.has_parent_path() ? d.target.parent_path() : ".";
  // Creates nothing yet: the file is made only once the headers are accepted, so a refused
  // response leaves no trace.
  PartFile part(part_path_of(d.target));
  std::optional<platform::Error> failure;  // ours, which outranks the client's abort text
  uint64_t expected = 0;
  bool check_length = false;
  uint64_t received = 0;
  std::optional<std::string> content_type;
  std::string head_bytes;  // the body's first bytes, until the magic can be checked

  platform::http::Request request;
  request.url = d.url;
  request.stall_timeout = d.stall_timeout;
  request.on_headers = [&](const platform::http::Response& head) {
    if (!head.success()) {
      failure = platform::err("HTTP " + head.status_text());
      return false;
    }
    content_type = head.header("Content-Type");
    auto length = parse_length(head.header("Content-Length"));
    // 0 stands for unknown and also turns the progress events off.
    expected = length.value_or(0);
    // A length of an encoded body says nothing about the decoded bytes.
    auto encoding = head.header("Content-Encoding");
    check_length = length.has_value() && (!encoding || *encoding == "identity");
    if (check_length) {
      if (auto room = room_for_announced(d, folder, expected); !room.ok()) {
        failure = std::move(room).take_error();
        return false;
      }
    }
    if (auto created = part.create(); !created.ok()) {
      failure = std::move(created).take_error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    // An error page can come with status 200: end it at its first bytes.
    if (head_bytes.size() < kMagicSize) {
      // Pieces can be shorter than the magic: after one of 1 byte, the next gives 3. This is only
      // a copy; the piece itself is still written whole below.
      head_bytes.append(piece.substr(0, kMagicSize - head_bytes.size()));
      if (head_bytes.size() == kMagicSize && !has_model_magic(head_bytes)) {
        failure = not_a_model(content_type);
        return false;
      }
    }
    // Asked anew for each piece, since other programs may fill the disk meanwhile.
    if (auto room = room_for_piece(d, folder, received, piece.size()); !room.ok()) {
      failure = std::move(room).take_error();
      return false;
    }
    if (auto written = part.write(piece); !written.ok()) {
      failure = std::move(written).take_error();
      return false;
    }
    // Counts only bytes already written, which the cap check and the final length check rely on.
    received += piece.size();
    if (expected != 0) {
      // 512 of 2048 bytes give 25. The limit of 100 matters for an encoded body, which can decode
      // to more bytes than its announced length.
      const uint64_t percent = std::min<uint64_t>(received * 100 / expected, 100);
      events.emit("model-download-progress", percent);
    }
    return true;
  };

  auto response = platform::http::send(request);
  if (failure) return *failure;
  if (!response.ok()) {
    // A broken connection is reported with how far it got, and the client's error becomes the
    // cause.
    if (check_length && received < expected) return ended_early(received, expected, response.error());
    return std::move(response).take_error();
  }
  if (!response->success()) return platform::err("HTTP " + response->status_text());
  if (!part.created()) {
    // No body callback ran the headers step (an empty body still does).
    if (auto created = part.create(); !created.ok()) return created;
  }
  // Even a transfer the client calls successful must match the announced length.
  if (check_length && received < expected) return ended_early(received, expected, "");
  if (check_length && received > expected) {
    return platform::err("The server sent " + std::to_string(received) + " bytes where it announced " +
                         std::to_string(expected));
  }
  // A body of under four bytes never reached the magic test in the callback.
  if (head_bytes.size() < kMagicSize) return not_a_model(content_type);
  // Without a length (chunked, or ended by closing) only the model's own
  // header tells a whole file from a cut one.
  if (auto whole = check_whole_model(part.path()); !whole.ok()) {
    return platform::err("The download is not a whole speech model: " + whole.error());
  }
  // The event follows the rename, so a listener that looks for the model at once finds it in
  // place.
  if (auto committed = part.commit(d.target); !committed.ok()) return committed;
  events.emit("model-download-complete", nullptr);
  return platform::ok();
}

// Removes a leftover only if its lock can be taken; a held lock means a download is still writing
// it. The file is opened without O_CREAT, so a missing one stays missing.
void remove_partial_download(const std::filesystem::path& target) {
  const auto part = part_path_of(target);
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(part.c_str());
  ::close(fd);
}

void remove_partial_downloads() {
  // Either place may hold one, whichever model_path() picks today.
  if (auto dir = platform::folders::executable_dir(); dir.ok()) {
    remove_partial_download(beside_program(*dir));
  }
  if (auto data = platform::folders::data_home(); data.ok()) {
    remove_partial_download(in_data_home(*data));
  }
}

// The target is fixed here once, so the whole download keeps to one path even if model_path would
// later answer differently.
Result<ModelDownload> model_download() {
  TRY_ASSIGN(std::filesystem::path target, model_path());
  return ModelDownload{std::string(HALVIX_MODEL_URL) + "?download=true", std::move(target)};
}

// A target that cannot be determined ends the call before the download slot is taken.
Result<void> download_model(platform::EventSink& events) {
  TRY_ASSIGN(const ModelDownload d, model_download());
  return download_model_file(d, events);
}

}  // namespace audio
