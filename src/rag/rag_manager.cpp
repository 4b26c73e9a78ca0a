#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/folders.h"
#include "rag/database.h"
#include "rag/install.h"
#include "rag/rag.h"
#include "rag/search_index.h"
#include "rag/store.h"

namespace rag {
namespace {

constexpr char kNotInitialized[] = "RAG manager not initialized";

// What a store that another program held at init is opened with, by the
// next lookup. The app and clock outlive it, as they outlive a manager.
struct Reopen {
  platform::App* app;
  const platform::Clock* clock;
};

// Lock order: g_reopen_mutex, then g_install_mutex.
std::mutex g_reopen_mutex;  // held by the one lookup that opens the store again
std::mutex g_install_mutex;
std::shared_ptr<RagManager> g_manager;  // guarded by g_install_mutex
std::optional<Reopen> g_reopen;         // guarded by g_install_mutex
int g_openings = 0;                     // guarded by g_install_mutex
std::condition_variable g_opened;

void set_reopen(std::optional<Reopen> reopen) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_reopen = reopen;
}

}  // namespace

void install_rag_manager(std::shared_ptr<RagManager> manager) {
  std::shared_ptr<RagManager> previous;
  {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    previous = std::exchange(g_manager, std::move(manager));
    g_reopen.reset();
  }
  // `previous` is released here, outside the lock; holders keep it alive.
}

void uninstall_rag_manager_for_tests() { install_rag_manager(nullptr); }

void begin_opening() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  ++g_openings;
}

void end_opening() {
  {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    --g_openings;
  }
  g_opened.notify_all();
}

Result<std::shared_ptr<RagManager>> rag_manager() {
  {
    std::unique_lock<std::mutex> lock(g_install_mutex);
    g_opened.wait(lock, [] { return g_openings == 0; });
    if (g_manager) return g_manager;
    if (!g_reopen) return platform::err(kNotInitialized);
  }
  // Another program held the store at init: it is tried again, cheaply
  // while it stays held (no lock is waited for); lookups meanwhile wait for
  // the one that tries.
  std::lock_guard<std::mutex> reopening(g_reopen_mutex);
  Reopen reopen{};
  {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (g_manager) return g_manager;
    if (!g_reopen) return platform::err(kNotInitialized);
    reopen = *g_reopen;
  }
  auto opened = RagManager::open(*reopen.app, *reopen.clock);
  if (!opened.ok()) {
    if (opened.error() != kStoreInUse) {
      set_reopen(std::nullopt);
      std::fprintf(stderr, "Failed to initialize RAG manager: %s\n", opened.error().c_str());
    }
    return std::move(opened).take_error();
  }
  std::fprintf(stderr, "RAG: the knowledge base is no longer in use by another program; it is open\n");
  install_rag_manager(*opened);
  return opened;
}

RagManager::RagManager(platform::App& app, const platform::Clock& clock, RagConfig config,
                       std::filesystem::path store_dir, std::unique_ptr<Database> db,
                       std::unique_ptr<Database> reader, std::string recovery_note)
    : app_(app),
      clock_(clock),
      config_(std::move(config)),
      store_dir_(std::move(store_dir)),
      recovery_note_(std::move(recovery_note)),
      db_(std::move(db)),
      merge_(std::make_unique<search_index::Merge>()),
      reader_(std::move(reader)),
      idle_merge_(std::make_unique<IdleWork>(kMergeQuiet, [this] { return merge_piece(); })) {}

RagManager::~RagManager() {
  stopping_ = true;
  if (index_checker_.joinable()) index_checker_.join();
}

Result<void> RagManager::init(platform::App& app, const platform::Clock& clock) {
  auto opened = open(app, clock);
  if (!opened.ok()) {
    // An earlier manager stays; without one, a store in use is tried again.
    set_reopen(opened.error() == kStoreInUse ? std::optional<Reopen>(Reopen{&app, &clock})
                                             : std::nullopt);
    return std::move(opened).take_error();
  }
  install_rag_manager(std::move(opened).value());
  return platform::ok();
}

Result<std::shared_ptr<RagManager>> RagManager::open(platform::App& app,
                                                     const platform::Clock& clock) {
  auto data_home = platform::folders::data_home();
  if (!data_home.ok()) return platform::err("Failed to get data directory");
  const auto store_dir = *data_home / "halvix" / "rag_store";
  std::error_code ec;
  std::filesystem::create_directories(store_dir, ec);
  if (ec) return platform::err(ec.message());

  TRY_ASSIGN(OpenedStore store, open_store(store_dir, clock));
  TRY_ASSIGN(RagConfig config, load_rag_config(store_dir));
  std::shared_ptr<RagManager> manager(new RagManager(app, clock, std::move(config), store_dir,
                                                     std::move(store.db), std::move(store.reader),
                                                     std::move(store.recovery_note)));
  // The thread uses only the manager, whose destructor joins it.
  manager->index_checker_ =
      std::thread([m = manager.get(), reason = std::move(store.index_reason)]() mutable {
        m->check_indexes(std::move(reason));
      });
  return manager;
}

RagManager::ReadAccess RagManager::read_access() const {
  if (reader_) return {std::nullopt, std::unique_lock<std::mutex>(reader_mutex_), reader_.get()};
  // On the writer's connection the merge's pieces follow one another at
  // once, and a search whose thread woke a moment late waited for the next,
  // often to the merge's end: the merge gives way to it as to a write.
  return {std::optional<IdleWork::Hold>(std::in_place, *idle_merge_, IdleWork::Hold::For::kRead),
          std::unique_lock<std::mutex>(connection_mutex_), db_.get()};
}

void RagManager::set_index_state(IndexState state) {
  std::lock_guard<std::mutex> lock(index_mutex_);
  index_state_ = state;
  index_changed_.notify_all();
}

bool RagManager::indexes_usable() const {
  std::unique_lock<std::mutex> lock(index_mutex_);
  index_changed_.wait(lock, [&] { return index_state_ != IndexState::kChecking; });
  return index_state_ == IndexState::kReady;
}

void RagManager::wait_for_index_check() const {
  std::unique_lock<std::mutex> lock(index_mutex_);
  index_changed_.wait(lock, [&] { return index_check_done_; });
}

// Off the start-up path: counting the index rows reads every page of three
// tables. Searches wait for the count (well under a second on a million
// chunks), so stale indexes are never served; during a rebuild they scan.
void RagManager::check_indexes(std::string reason) {
  if (reason.empty()) {
    ReadAccess access = read_access();
    reason = search_index::stale_reason(*access.db, search_index::Check::kFull);
  }
  if (!reason.empty()) {
    set_index_state(IndexState::kScanning);
    std::lock_guard<std::mutex> lock(connection_mutex_);
    auto built = rebuild_indexes_locked(reason);
    if (!built.ok() && !stopping_) {
      std::fprintf(stderr, "RAG: search indexes unavailable, searching without them: %s\n",
                   built.error().c_str());
    }
  } else {
    set_index_state(IndexState::kReady);
    // A store that earlier versions filled, which never merged, is merged
    // once; a merged one costs one look at its layout.
    idle_merge_->touch();
  }
  std::lock_guard<std::mutex> lock(index_mutex_);
  index_check_done_ = true;
  index_changed_.notify_all();
}

void RagManager::wait_for_index_merge() const { idle_merge_->finish_now(); }

std::unique_ptr<IdleWork::Hold> RagManager::hold_index_merge() const {
  return std::make_unique<IdleWork::Hold>(*idle_merge_, IdleWork::Hold::For::kRead);
}

bool RagManager::merge_piece() {
  if (stopping_) return false;
  {
    // A rebuild leaves the indexes merged; without them there is nothing to do.
    std::lock_guard<std::mutex> lock(index_mutex_);
    if (index_state_ != IndexState::kReady) return false;
  }
  std::lock_guard<std::mutex> lock(connection_mutex_);
  auto more = merge_->step(*db_);
  if (more.ok() && *more && !stopping_) return true;
  if (!more.ok()) {
    std::fprintf(stderr, "RAG: merging the search indexes failed: %s\n", more.error().c_str());
  }
  *merge_ = {};
  return false;
}

Result<void> RagManager::rebuild_indexes_locked(const std::string& reason) {
  auto built = search_index::rebuild(*db_, reason, [&](uint64_t done, uint64_t total) {
    app_.emit("rag-indexing-progress",
              nlohmann::json{{"current", done}, {"total", total}, {"file", ""}});
    return !stopping_;
  });
  // A failed rebuild left the old indexes, which may be what was wrong.
  set_index_state(built.ok() ? IndexState::kReady : IndexState::kScanning);
  return built;
}

Result<std::vector<DocumentRecord>> RagManager::list_documents() const {
  ReadAccess access = read_access();
  TRY_ASSIGN(auto stmt, Statement::prepare(*access.db, "SELECT id, path, title, mime, size, "
                                                       "added_at FROM documents ORDER BY "
                                                       "added_at DESC"));
  // A damaged row is listed with what reads of it (a field that is not of
  // its type is left empty or 0) rather than hiding every other document.
  std::vector<DocumentRecord> docs;
  for (;;) {
    Step step = stmt.step();
    if (step == Step::kDone) break;
    if (step == Step::kError) return platform::err(stmt.error_text());
    DocumentRecord doc;
    doc.id = stmt.integer(0).value_or(0);
    doc.path = stmt.text(1).value_or("");
    doc.title = stmt.text(2).value_or("");
    doc.mime = stmt.text(3).value_or("");
    doc.size = static_cast<uint64_t>(std::max<int64_t>(stmt.integer(4).value_or(0), 0));
    doc.added_at = stmt.integer(5).value_or(0);
    docs.push_back(std::move(doc));
  }
  return docs;
}

Result<uint64_t> RagManager::chunk_count() const {
  ReadAccess access = read_access();
  TRY_ASSIGN(auto stmt, Statement::prepare(*access.db, "SELECT COUNT(*) FROM chunks"));
  if (stmt.step() != Step::kRow) return platform::err(stmt.error_text());
  return static_cast<uint64_t>(stmt.integer(0).value_or(0));
}

Result<void> RagManager::build_index() {
  // As for the other writes, the merge gives way after its piece under way:
  // its pieces follow one another at once, and a rebuild whose thread woke
  // a moment late found the next one begun, often to the merge's end.
  IdleWork::Hold merge_waits(*idle_merge_);
  std::lock_guard<std::mutex> lock(connection_mutex_);
  // Always from the chunks: index rows that no longer match their texts
  // keep the counts the full check compares, and only a rebuild finds them.
  std::string reason = search_index::stale_reason(*db_, search_index::Check::kFull);
  return rebuild_indexes_locked(reason.empty() ? "asked by Build Index" : reason);
}

Result<void> RagManager::delete_document(int64_t id) {
  IdleWork::Hold merge_later(*idle_merge_);
  std::lock_guard<std::mutex> lock(connection_mutex_);
  // One transaction: a failing delete leaves the document, its chunks and
  // their index rows.
  if (auto r = db_->exec("BEGIN DEFERRED"); !r.ok()) return r;
  auto run = [&](const char* sql) -> Result<void> {
    TRY_ASSIGN(auto stmt, Statement::prepare(*db_, sql));
    if (auto b = stmt.bind(1, id); !b.ok()) return b;
    if (stmt.step() == Step::kError) return platform::err(stmt.error_text());
    return platform::ok();
  };
  // The embeddings table is never written; its delete may fail harmlessly.
  (void)run("DELETE FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE doc_id = ?)");
  // Rows they leave (without an index, after a failed rebuild) only name
  // chunks that are gone.
  for (const auto& sql : search_index::delete_statements()) (void)run(sql.c_str());
  Result<void> outcome = run("DELETE FROM chunks WHERE doc_id = ?");
  if (outcome.ok()) outcome = run("DELETE FROM documents WHERE id = ?");
  if (outcome.ok()) outcome = db_->exec("COMMIT");
  if (!outcome.ok()) {
    (void)db_->exec("ROLLBACK");
    return outcome;
  }
  return platform::ok();
}

}  // namespace rag
