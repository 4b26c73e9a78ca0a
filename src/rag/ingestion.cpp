// Document ingestion: rows in `documents` and `chunks`, and the chunks'
// search index rows, in the same transaction.

#include <chrono>
#include <optional>
#include <span>
#include <system_error>

#include "platform/md5.h"
#include "platform/regular_file.h"
#include "rag/chunking.h"
#include "rag/database.h"
#include "rag/diagnostics.h"
#include "rag/rag.h"
#include "rag/search.h"
#include "rag/search_index.h"
#include "rag/unicode_text.h"

namespace rag {
namespace {

struct MimeRow {
  const char* extension;
  const char* mime;
};
constexpr MimeRow kMimeTypes[] = {
    {"md", "text/markdown"},
    {"txt", "text/plain"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"html", "text/html"},
    {"json", "application/json"},
};

// The last path component, ignoring trailing slashes; empty for "", "/", "..".
std::string file_name(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t begin = path.find_last_of('/', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string name = path.substr(begin, end + 1 - begin);
  return name == ".." ? "" : name;
}

// Exact (case-sensitive) match of the text after the name's last dot; a name
// that only starts with a dot has no extension.
std::string mime_for(const std::string& name) {
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0 && text::is_valid_utf8(name)) {
    std::string_view ext = std::string_view(name).substr(dot + 1);
    for (const auto& row : kMimeTypes) {
      if (ext == row.extension) return row.mime;
    }
  }
  return "application/octet-stream";
}

struct FileText {
  uint64_t size = 0;  // from the file's metadata
  std::string text;   // empty when the bytes are not UTF-8
};

Result<FileText> read_document(const std::string& path) {
  // The system would read only up to the NUL: a different file.
  if (path.find('\0') != std::string::npos) {
    return platform::err(path + ": file name contains a NUL byte");
  }
  auto system_error = [&](int code) {
    return platform::err(path + ": " + std::generic_category().message(code));
  };
  using Status = platform::RegularFile::Status;
  platform::RegularFile read = platform::read_regular_file(path, kMaxFileBytes);
  switch (read.status) {
    case Status::kOpenFailed:
      return system_error(read.error);
    case Status::kNotRegular:
      return platform::err(path + ": not a regular file");
    case Status::kTooLarge:
      return platform::err(path + ": file is larger than the limit of 256 MiB");
    case Status::kRead:
    case Status::kReadFailed:  // unreadable content stores as empty text
      break;
  }
  FileText file;
  file.size = read.size;
  std::string& bytes = read.bytes;
  if (text::is_valid_utf8(bytes)) file.text = std::move(bytes);
  return file;
}

}  // namespace

Result<size_t> RagManager::insert_document(const DocumentRecord& doc,
                                           const std::vector<std::string_view>& chunks,
                                           const std::function<void(const std::string&)>& on_chunk) {
  TRY_ASSIGN(auto insert_doc, Statement::prepare(*db_, "INSERT INTO documents (path, title, mime, "
                                                       "size, added_at) VALUES (?, ?, ?, ?, ?)"));
  for (auto bound : {insert_doc.bind(1, doc.path), insert_doc.bind(2, doc.title),
                     insert_doc.bind(3, doc.mime), insert_doc.bind(4, static_cast<int64_t>(doc.size)),
                     insert_doc.bind(5, clock_.unix_seconds())}) {
    if (!bound.ok()) return std::move(bound).take_error();
  }
  if (insert_doc.step() != Step::kDone) return platform::err(insert_doc.error_text());
  const int64_t doc_id = db_->last_insert_rowid();

  TRY_ASSIGN(auto insert_chunk, Statement::prepare(*db_, "INSERT INTO chunks (doc_id, ord, text, "
                                                         "sha256, digits) VALUES (?, ?, ?, ?, ?)"));
  // Without index tables (a rebuild failed) the chunks go in alone; the
  // next check finds them missing from the indexes and rebuilds.
  auto index = search_index::Inserter::prepare(*db_);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string digits = keep_digits(chunks[i]);
    insert_chunk.reset();
    for (auto bound : {insert_chunk.bind(1, doc_id),
                       insert_chunk.bind(2, static_cast<int64_t>(static_cast<int32_t>(i))),
                       insert_chunk.bind(3, chunks[i]),
                       insert_chunk.bind(4, platform::md5_hex(chunks[i])),
                       insert_chunk.bind(5, digits)}) {
      if (!bound.ok()) return std::move(bound).take_error();
    }
    if (insert_chunk.step() != Step::kDone) return platform::err(insert_chunk.error_text());
    if (index.ok()) {
      if (auto r = index->add(db_->last_insert_rowid(), chunks[i], digits); !r.ok()) {
        return std::move(r).take_error();
      }
    }
    if (on_chunk) on_chunk(doc.title);
  }
  return chunks.size();
}

Result<uint64_t> RagManager::add_files(const std::vector<std::string>& paths) {
  IdleWork::Hold merge_later(*idle_merge_);
  std::lock_guard<std::mutex> lock(connection_mutex_);
  if (auto r = db_->exec("BEGIN DEFERRED"); !r.ok()) return std::move(r).take_error();
  auto fail = [&](platform::Error e) -> Result<uint64_t> {
    (void)db_->exec("ROLLBACK");
    return e;
  };

  // First pass: every path must be a readable regular file within the
  // limit, and `total` counts the chunks the second pass will insert. The
  // files read are kept for it, with their chunks, up to one file's limit in
  // all, so that adding one large file reads and cuts it once; the rest are
  // read and cut again.
  uint64_t total = 0;
  uint64_t kept_bytes = 0;
  std::vector<std::optional<FileText>> kept(paths.size());
  std::vector<std::vector<std::string_view>> kept_chunks(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto file = read_document(paths[i]);
    if (!file.ok()) return fail(std::move(file).take_error());
    if (kept_bytes + file->text.size() <= kMaxFileBytes) {
      kept_bytes += file->text.size();
      // Cut once in place: a move may copy a short text to a new buffer.
      kept[i] = std::move(*file);
      kept_chunks[i] = chunk_views(kept[i]->text, config_.chunk_size, config_.chunk_overlap);
      total += kept_chunks[i].size();
    } else {
      total += chunk_views(file->text, config_.chunk_size, config_.chunk_overlap).size();
    }
  }

  uint64_t current = 0;
  auto progress = [&](const std::string& title) {
    ++current;
    app_.emit("rag-indexing-progress",
              nlohmann::json{{"current", current}, {"total", total}, {"file", title}});
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    DocumentRecord doc;
    std::optional<FileText> reread;
    std::vector<std::string_view> reread_chunks;
    if (!kept[i]) {
      auto file = read_document(path);
      if (!file.ok()) return fail(std::move(file).take_error());
      reread = std::move(*file);
      reread_chunks = chunk_views(reread->text, config_.chunk_size, config_.chunk_overlap);
    }
    const FileText& file = kept[i] ? *kept[i] : *reread;
    const auto& chunks = kept[i] ? kept_chunks[i] : reread_chunks;
    doc.path = path;
    doc.size = file.size;
    std::string name = file_name(path);
    doc.title = name.empty() || !text::is_valid_utf8(name) ? "Unknown" : name;
    doc.mime = mime_for(name);
    auto inserted = insert_document(doc, chunks, progress);
    if (!inserted.ok()) return fail(std::move(inserted).take_error());
    kept_chunks[i].clear();
    kept[i].reset();
  }
  if (auto r = db_->exec("COMMIT"); !r.ok()) return fail(std::move(r).take_error());
  return static_cast<uint64_t>(paths.size());
}

ContentAddition RagManager::add_contents(const std::vector<nlohmann::json>& files) {
  auto usable = [](const nlohmann::json& item) {
    if (!item.is_object()) return false;
    auto name = item.find("name");
    auto content = item.find("content");
    return name != item.end() && content != item.end() && name->is_string() &&
           content->is_string();
  };
  // What the progress counts up to: every chunk of every usable item. The
  // chunks, views into the items' contents, are kept for the inserts.
  uint64_t total = 0;
  std::vector<std::vector<std::string_view>> item_chunks(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (usable(files[i])) {
      item_chunks[i] = chunk_views(files[i]["content"].get_ref<const std::string&>(),
                                   config_.chunk_size, config_.chunk_overlap);
      total += item_chunks[i].size();
    }
  }
  // The page shows progress while a large text goes in; one event per chunk
  // would cost more than the chunk, so they are at most 50 ms apart, and the
  // last one always goes.
  using Steady = std::chrono::steady_clock;
  uint64_t current = 0;
  Steady::time_point last_sent{};
  auto progress = [&](const std::string& title) {
    ++current;
    const auto now = Steady::now();
    if (current < total && now - last_sent < std::chrono::milliseconds(50)) return;
    last_sent = now;
    app_.emit("rag-indexing-progress",
              nlohmann::json{{"current", current}, {"total", total}, {"file", title}});
  };

  // The indexes are merged once the items are in, not between them.
  IdleWork::Hold merge_later(*idle_merge_);
  ContentAddition result;
  // One item, in the caller's transaction; a failure leaves what was there.
  auto insert_item = [&](size_t i) -> Result<void> {
    const auto& name = files[i]["name"].get_ref<const std::string&>();
    const auto& content = files[i]["content"].get_ref<const std::string&>();
    print_line("RAG Add Files With Content: adding file '" + name + "' with content length " +
               std::to_string(content.size()));
    DocumentRecord doc{0, name, name, "text/plain", content.size(), 0};
    auto inserted = insert_document(doc, item_chunks[i], progress);
    if (!inserted.ok()) return std::move(inserted).take_error();
    return platform::ok();
  };
  auto report = [&](size_t i, const Result<void>& outcome) {
    const auto& name = files[i]["name"].get_ref<const std::string&>();
    if (outcome.ok()) {
      ++result.added;
      print_line("RAG Add Files With Content: successfully added file '" + name + "'");
    } else {
      print_line("RAG Add Files With Content: error adding file '" + name + "': " +
                 outcome.error());
      result.failed.push_back({i, name, outcome.error()});
    }
  };
  auto add_alone = [&](size_t i) {
    Result<void> outcome;
    {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      outcome = db_->exec("BEGIN DEFERRED");
      if (outcome.ok()) outcome = insert_item(i);
      if (outcome.ok()) outcome = db_->exec("COMMIT");
      if (!outcome.ok()) (void)db_->exec("ROLLBACK");
    }
    report(i, outcome);
  };
  // Items go in together, each in a savepoint of one transaction, up to
  // kGroupBytes of content a commit. A commit writes every page it touched
  // (the last pages of each table and index and the b-tree paths above
  // them, 16 KB each), about 1 MB however small the item: 20 small items
  // committed one by one wrote 18 times their text. A failing item is rolled
  // back to its savepoint and skipped, as it was rolled back alone before;
  // if the commit itself fails (a full disk), the group's items are added
  // again one transaction each, so that each item's outcome is its own.
  // Where reads share the writer's connection (no WAL) each item commits
  // alone, so that a search waits for one item, not for the group.
  constexpr uint64_t kGroupBytes = 16ull << 20;
  std::vector<size_t> usable_items;
  for (size_t i = 0; i < files.size(); ++i) {
    if (usable(files[i])) usable_items.push_back(i);
  }
  for (size_t next = 0; next < usable_items.size();) {
    size_t end = next + 1;
    auto content_bytes = [&](size_t k) {
      return files[usable_items[k]]["content"].get_ref<const std::string&>().size();
    };
    uint64_t bytes = content_bytes(next);
    while (reader_ && end < usable_items.size() && bytes + content_bytes(end) <= kGroupBytes) {
      bytes += content_bytes(end++);
    }
    const std::span<const size_t> group(usable_items.data() + next, end - next);
    next = end;
    if (group.size() == 1) {
      add_alone(group[0]);
      continue;
    }
    std::vector<Result<void>> outcomes;
    Result<void> committed;
    uint64_t group_chunks = 0;
    {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      committed = db_->exec("BEGIN DEFERRED");
      for (size_t i : group) {
        if (!committed.ok()) break;
        group_chunks += item_chunks[i].size();
        Result<void> outcome = db_->exec("SAVEPOINT item");
        if (outcome.ok()) outcome = insert_item(i);
        if (outcome.ok()) {
          outcome = db_->exec("RELEASE item");
        } else {
          (void)db_->exec("ROLLBACK TO item");
          (void)db_->exec("RELEASE item");
        }
        outcomes.push_back(std::move(outcome));
      }
      // The group's segments are merged with each other before they reach
      // the file: a page of merging per KiB of content, several times what
      // they hold, and a bound where FTS5's levels bring in a large segment
      // (the merge when writes are quiet goes on with it in pieces).
      const int merge_pages = static_cast<int>(std::min<uint64_t>(bytes / 1024 + 64, 1 << 16));
      if (committed.ok()) committed = search_index::merge_added(*db_, merge_pages);
      if (committed.ok()) committed = db_->exec("COMMIT");
      if (!committed.ok()) (void)db_->exec("ROLLBACK");
    }
    if (committed.ok()) {
      for (size_t k = 0; k < group.size(); ++k) report(group[k], outcomes[k]);
      continue;
    }
    print_line("RAG Add Files With Content: adding " + std::to_string(group.size()) +
               " files together failed (" + committed.error() + "), adding them one by one");
    current -= std::min(current, group_chunks);  // counted again
    for (size_t i : group) add_alone(i);
  }
  return result;
}

}  // namespace rag
