// The knowledge base: the user's documents cut into text chunks in one SQLite
// database (`halvix/rag_store/kb.sqlite` under $XDG_DATA_HOME), a keyword
// search over them for the question flows, and the knowledge-base commands.
//
// What other subsystems may use:
//   - rag_manager() and RagManager::search: the question flows (assistant);
//   - RagManager::init, begin_opening, end_opening: the start-up, once, on
//     a worker beside the window;
//   - the command bodies at the end of this file: src/app/rag_commands.cpp.
// Everything else under src/rag is internal.
//
// Usage from a question flow:
//   auto manager = rag::rag_manager();          // "RAG manager not initialized"
//   if (manager.ok()) {
//     auto passages = (*manager)->search(question);  // ordered, de-duplicated
//   }
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "rag/idle_work.h"
#include "rag/rag_config.h"

namespace rag {

using platform::Result;

class Database;
namespace search_index {
class Merge;
}

// One row of `documents`.
struct DocumentRecord {
  int64_t id = 0;
  std::string path;   // what the caller gave: a file path, or a name
  std::string title;  // the shown name
  std::string mime;
  uint64_t size = 0;     // bytes
  int64_t added_at = 0;  // Unix seconds, UTC

  bool operator==(const DocumentRecord&) const = default;
};

// What an addition of {name, content} items stored. The items not stored
// are in `failed`, in the order given, each with its position in the list,
// its name and the store's error text ("database or disk is full").
struct ContentAddition {
  struct Failure {
    size_t index = 0;
    std::string name;
    std::string error;
  };
  uint64_t added = 0;
  std::vector<Failure> failed;
};

// The process-wide knowledge-base manager. Thread-safe. Writes (ingestion,
// deletion, index rebuilds, and the pieces of index merging that follow
// writes once they have been quiet) take turns on one connection under the
// connection lock. Reads (listing, counting, searching) use a second
// connection that sees the last commit, so they answer while a long write
// runs; only where the file system gives no WAL do they wait for it.
class RagManager {
 public:
  // Creates the store folder, opens kb.sqlite with its schema (a damaged
  // file is set aside for a fresh one), reads and rewrites the store's
  // config.json, and installs the new manager as the one rag_manager()
  // returns (replacing an earlier one, which stays valid for whoever still
  // holds it). Nothing here reads in proportion to the store: the search
  // indexes are checked in full, and rebuilt when stale (with
  // "rag-indexing-progress"), on a thread of the manager's own. Failure: the
  // error text; nothing is installed. A store that another program holds
  // locked fails at once, with "The knowledge base is in use by another
  // program; ..."; with no manager installed, each rag_manager() then tries
  // to open it again. `app` and `clock` must outlive the manager.
  static Result<void> init(platform::App& app,
                           const platform::Clock& clock = platform::SystemClock::instance());

  ~RagManager();
  RagManager(const RagManager&) = delete;
  RagManager& operator=(const RagManager&) = delete;

  const RagConfig& config() const { return config_; }
  const std::filesystem::path& store_dir() const { return store_dir_; }
  // What start-up did about a damaged store ("" when nothing).
  const std::string& recovery_note() const { return recovery_note_; }

  // Keyword search for the question flows: the texts of matching chunks in
  // the order found (phone-number matches first, then up to 5 rows for each
  // of the first 5 keywords, each in row order), each text at most once, at
  // most `top_k` of them; bytes that are not UTF-8 come out as U+FFFD. The
  // search indexes find the rows; where they can't narrow a keyword, fail,
  // or are being rebuilt, the chunks are scanned, with the same answer (a
  // search waits while the indexes are being checked after start-up). An
  // empty list when nothing matches; a failing statement only contributes
  // nothing, so this never fails today (callers still check). Prints one line.
  Result<std::vector<std::string>> search(std::string_view query) const;

  // Every document, newest first; a row whose fields do not read as their
  // types is listed with those fields empty or 0. Failure: SQLite's error
  // text.
  Result<std::vector<DocumentRecord>> list_documents() const;

  // The number of stored chunks. Failure: SQLite's error text.
  Result<uint64_t> chunk_count() const;

  // Ingests files by path, all in one transaction, sending
  // "rag-indexing-progress" per chunk; a path that does not exist, is not a
  // regular file or is larger than kMaxFileBytes fails the whole call with an
  // error naming it and stores nothing. Answers the number of documents added.
  Result<uint64_t> add_files(const std::vector<std::string>& paths);

  // Ingests {name, content} items, each with an outcome of its own, committed
  // together up to 16 MiB of content at a time, sending
  // "rag-indexing-progress" as chunks go in (at most one per 50 ms, and the
  // last); items that are not such objects are skipped, a failing item is
  // rolled back alone, reported on standard output and in the answer's
  // `failed`, and skipped.
  ContentAddition add_contents(const std::vector<nlohmann::json>& files);
  // add_contents' number of documents added.
  uint64_t add_files_with_content(const std::vector<nlohmann::json>& files) {
    return add_contents(files).added;
  }

  // Deletes one document with its chunks, embeddings and index rows in one
  // transaction (an unknown id deletes nothing). Failure: SQLite's error
  // text; a failed delete changes nothing.
  Result<void> delete_document(int64_t id);

  // Rebuilds the search indexes from the chunks, sending
  // "rag-indexing-progress" (`file` empty) after each batch of rows.
  // Failure: SQLite's error text; searches then scan.
  Result<void> build_index();

  // Waits until the check of the search indexes after start-up, and any
  // rebuild it started, has ended (tests and benchmarks).
  void wait_for_index_check() const;
  // Merges the search indexes at once, where additions or deletions left
  // them in pieces, and returns when they are merged (tests and
  // benchmarks); otherwise that happens once writes have been quiet for
  // kMergeQuiet, a piece at a time, while searches go on.
  void wait_for_index_merge() const;
  // While the answer is alive the index merge does not begin, nor a next
  // piece (benchmarks: searching the indexes as the writes left them).
  std::unique_ptr<IdleWork::Hold> hold_index_merge() const;
  static constexpr std::chrono::milliseconds kMergeQuiet{2000};

 private:
  enum class IndexState { kChecking, kReady, kScanning };
  // A connection to read through, with its lock held.
  struct ReadAccess {
    // Set when reads share the writer's connection: the index merge gives
    // way after its piece under way, as to a write.
    std::optional<IdleWork::Hold> merge_waits;
    std::unique_lock<std::mutex> lock;
    Database* db;
  };

  // init's work without the install: the new manager.
  static Result<std::shared_ptr<RagManager>> open(platform::App& app,
                                                  const platform::Clock& clock);
  friend Result<std::shared_ptr<RagManager>> rag_manager();

  RagManager(platform::App& app, const platform::Clock& clock, RagConfig config,
             std::filesystem::path store_dir, std::unique_ptr<Database> db,
             std::unique_ptr<Database> reader, std::string recovery_note);

  void check_indexes(std::string quick_reason);
  Result<void> rebuild_indexes_locked(const std::string& reason);
  // One piece of merging the indexes; whether more is left.
  bool merge_piece();
  void set_index_state(IndexState state);
  // Whether searches may use the indexes; waits while they are being checked.
  bool indexes_usable() const;
  ReadAccess read_access() const;

  // These read through `db`, a connection whose lock the caller holds.
  void search_phone(const Database& db, bool indexed, const std::string& digits,
                    const std::function<bool(std::string)>& add) const;
  void search_keyword(const Database& db, bool indexed, std::string_view keyword,
                      const std::function<bool(std::string)>& add) const;
  // Requires connection_mutex_ held. `chunks` are the document's content
  // cut by chunk_views with config_'s sizes.
  Result<size_t> insert_document(const DocumentRecord& doc,
                                 const std::vector<std::string_view>& chunks,
                                 const std::function<void(const std::string&)>& on_chunk);

  // Constant after construction.
  platform::App& app_;
  const platform::Clock& clock_;
  const RagConfig config_;
  const std::filesystem::path store_dir_;
  const std::string recovery_note_;

  // Lock order: connection_mutex_, then reader_mutex_, then index_mutex_.
  mutable std::mutex connection_mutex_;
  std::unique_ptr<Database> db_;  // used only under connection_mutex_
  std::unique_ptr<search_index::Merge> merge_;  // used only under connection_mutex_
  mutable std::mutex reader_mutex_;
  std::unique_ptr<Database> reader_;  // used only under reader_mutex_; may be null

  mutable std::mutex index_mutex_;
  mutable std::condition_variable index_changed_;
  IndexState index_state_ = IndexState::kChecking;  // guarded by index_mutex_
  bool index_check_done_ = false;                   // guarded by index_mutex_

  std::atomic<bool> stopping_{false};
  std::thread index_checker_;  // joined by the destructor
  // Last: its thread runs merge_piece until it is destroyed, first.
  std::unique_ptr<IdleWork> idle_merge_;
};

// The largest file rag_add_files reads.
constexpr uint64_t kMaxFileBytes = 256ull << 20;

// The installed manager, or "RAG manager not initialized". Where init found
// the store in use by another program, it is opened here once it is free
// (until then: init's error). Safe from any thread but the UI thread: while
// start-up's opening runs it waits for that to end. The pointer keeps the
// manager alive while the caller uses it.
Result<std::shared_ptr<RagManager>> rag_manager();

// An opening of the store under way (start-up's RagManager::init, which may
// wait seconds on a store another program holds): from begin_opening() to
// its end_opening(), rag_manager() waits rather than answer that none is
// installed.
void begin_opening();
void end_opening();

// Command bodies. Each prints its diagnostic lines on standard output and
// answers what the page receives; those that need the manager answer
// "RAG manager not initialized" without one.
bool get_rag_enabled(const platform::App& app);
Result<void> save_rag_enabled(const platform::App& app, bool enabled);
nlohmann::json rag_status(const platform::App& app);  // never fails
Result<nlohmann::json> rag_list_files();
Result<uint64_t> rag_add_files(const std::vector<std::string>& paths);
Result<ContentAddition> rag_add_files_with_content(const std::vector<nlohmann::json>& files);
Result<void> rag_delete_file(int64_t id);
Result<void> rag_build_index();
Result<std::vector<std::string>> test_rag_search(const std::string& query);

}  // namespace rag
