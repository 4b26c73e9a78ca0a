#include "rag/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/damaged_file.h"
#include "rag/database.h"
#include "rag/search_index.h"

namespace rag {

const char kStoreInUse[] =
    "The knowledge base is in use by another program; it opens here once that program has "
    "closed it";

namespace {

constexpr const char* kCreateDocuments =
    "CREATE TABLE IF NOT EXISTS documents (\n"
    "                id INTEGER PRIMARY KEY,\n"
    "                path TEXT,\n"
    "                title TEXT,\n"
    "                mime TEXT,\n"
    "                size INTEGER,\n"
    "                added_at INTEGER\n"
    "            )";
constexpr const char* kCreateChunks =
    "CREATE TABLE IF NOT EXISTS chunks (\n"
    "                id INTEGER PRIMARY KEY,\n"
    "                doc_id INTEGER,\n"
    "                ord INTEGER,\n"
    "                text TEXT,\n"
    "                sha256 TEXT,\n"
    "                embedding_generated INTEGER DEFAULT 0,\n"
    "                FOREIGN KEY(doc_id) REFERENCES documents(id)\n"
    "            )";

// Schema steps whose failure does not stop start-up: the embeddings table is
// never read, the two columns exist on every store this program created, and
// the index only speeds up deletion.
constexpr const char* kOptionalSchema[] = {
    "CREATE TABLE IF NOT EXISTS embeddings (id INTEGER PRIMARY KEY, chunk_id INTEGER, vector "
    "BLOB, FOREIGN KEY(chunk_id) REFERENCES chunks(id))",
    "CREATE INDEX IF NOT EXISTS idx_embeddings_chunk ON embeddings(chunk_id)",
    "ALTER TABLE chunks ADD COLUMN sha256 TEXT",
    "ALTER TABLE chunks ADD COLUMN ord INTEGER",
    // Written with every chunk; an index rebuild fills it in for old rows.
    "ALTER TABLE chunks ADD COLUMN digits TEXT",
    // Without it deleting one document scans every chunk.
    "CREATE INDEX IF NOT EXISTS idx_chunks_doc ON chunks(doc_id, ord)",
    // The longest chunk in one b-tree step: a keyword longer than it is not
    // searched. Without it every keyword is.
    "CREATE INDEX IF NOT EXISTS idx_chunks_text_length ON chunks(length(text))",
};

// The file's contents are the user's documents.
Result<void> make_private(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::err(std::generic_category().message(errno));
  int rc = ::fchmod(fd, 0600);
  int code = errno;
  ::close(fd);
  if (rc != 0) return platform::err(std::generic_category().message(code));
  return platform::ok();
}

// SQLite's quick check reads every page: about 5 s for a 740 MB store on a
// busy machine, and the time grows with the store. Larger stores check their
// schema and documents only; damage elsewhere then shows as SQLite's error
// text where it is met.
constexpr uintmax_t kFullCheckBytes = 32ull << 20;

// A reader beside the writer needs WAL; without it (some network file
// systems) reads share the writer.
bool use_wal(Database& db) {
  auto mode = Statement::prepare(db, "PRAGMA journal_mode=WAL");
  return mode.ok() && mode->step() == Step::kRow && mode->text(0).value_or("") == "wal";
}

bool is_damage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Outcome of one attempt: the connection, or an error and whether it says the
// file itself is damaged.
struct Attempt {
  std::unique_ptr<Database> db;
  std::string error;
  bool damaged = false;
  bool no_shared_memory = false;  // the WAL index could not be made (a full disk)
  bool in_use = false;            // another program holds the file locked
};

// How a store opens: with the WAL index in shared memory beside the file,
// or (where that file cannot be made) holding the file alone, the index in
// this process's memory.
enum class Locking { kShared, kExclusive };

bool is_shared_memory_failure(int code) {
  return code == SQLITE_IOERR_SHMOPEN || code == SQLITE_IOERR_SHMSIZE ||
         code == SQLITE_IOERR_SHMMAP;
}

Attempt attempt_open(const std::filesystem::path& file, Locking locking) {
  Attempt a;
  if (auto r = make_private(file); !r.ok()) {
    a.error = r.error();
    return a;
  }
  auto db = Database::open(file);
  if (!db.ok()) {
    a.error = db.error();
    return a;
  }
  auto fail = [&](const std::string& error) {
    a.error = error;
    const int code = sqlite3_extended_errcode((*db)->handle());
    a.damaged = is_damage(code);
    a.no_shared_memory = is_shared_memory_failure(code);
    a.in_use = (code & 0xff) == SQLITE_BUSY;
    return std::move(a);
  };
  // A program that holds the store keeps it (on a full disk, for its whole
  // run): waiting for it would only hold up start-up, or the lookup that
  // tries again.
  (*db)->set_busy_timeout(0);
  // Set before the first read, so SQLite never asks for shared memory.
  if (locking == Locking::kExclusive) (void)(*db)->exec("PRAGMA locking_mode=EXCLUSIVE");
  {
    std::error_code ec;
    const bool full = std::filesystem::file_size(file, ec) <= kFullCheckBytes || ec;
    auto check = Statement::prepare(**db, full ? "PRAGMA quick_check" : "PRAGMA quick_check(documents)");
    if (!check.ok()) return fail(check.error());
    Step step = check->step();
    if (step == Step::kError) return fail(check->error_text());
    std::string verdict = step == Step::kRow ? check->text(0).value_or("") : "";
    if (verdict != "ok") {
      a.error = verdict.empty() ? "quick check gave no answer" : verdict;
      a.damaged = true;
      return a;
    }
  }
  // A chunk row of a 2,000-byte window and its digest is a little over half
  // of a 4 KiB page, so such pages hold one row each and half of them stays
  // empty: twice the writes of the text itself. 16 KiB pages hold seven.
  // SQLite takes this only while the file is new; older stores keep theirs.
  (void)(*db)->exec("PRAGMA page_size=16384");
  for (const char* sql : {kCreateDocuments, kCreateChunks}) {
    if (auto r = (*db)->exec(sql); !r.ok()) return fail(r.error());
  }
  (*db)->set_busy_timeout(Database::kBusyTimeoutMs);
  a.db = std::move(*db);
  return a;
}

// Keeps the damaged file (and any journal, which belongs to it and must not
// be played into the fresh store) under a name no earlier copy holds.
Result<std::string> set_aside(const std::filesystem::path& file, const platform::Clock& clock) {
  TRY_ASSIGN(std::filesystem::path kept, platform::keep_damaged_file(file, clock));
  std::error_code ec;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path side = file.string() + suffix;
    if (std::filesystem::exists(side, ec)) std::filesystem::rename(side, kept.string() + suffix, ec);
  }
  return kept.filename().string();
}

}  // namespace

Result<OpenedStore> open_store(const std::filesystem::path& store_dir,
                               const platform::Clock& clock) {
  const auto file = store_dir / "kb.sqlite";
  OpenedStore store;
  Attempt a = attempt_open(file, Locking::kShared);
  Locking locking = Locking::kShared;
  if (!a.db && a.no_shared_memory) {
    // A WAL store needs a file beside it for its index; on a full disk that
    // file cannot be made, and the documents would stay out of reach.
    Attempt alone = attempt_open(file, Locking::kExclusive);
    if (alone.in_use) {
      a = std::move(alone);
    } else if (alone.db) {
      std::fprintf(stderr,
                   "RAG: the knowledge base's shared-memory file cannot be made (%s; is the disk "
                   "full?); it is open for this program alone until it ends\n",
                   a.error.c_str());
      a = std::move(alone);
      locking = Locking::kExclusive;
    }
  }
  if (!a.db && a.damaged) {
    TRY_ASSIGN(std::string kept, set_aside(file, clock));
    store.recovery_note = "The knowledge base was damaged (" + a.error + "); it was kept as " +
                          kept + " and a new, empty one was started";
    std::fprintf(stderr, "RAG: %s\n", store.recovery_note.c_str());
    a = attempt_open(file, Locking::kShared);
  }
  if (!a.db && a.in_use) return platform::err(kStoreInUse);
  if (!a.db) return platform::err(a.error);
  store.db = std::move(a.db);
  for (const char* sql : kOptionalSchema) (void)store.db->exec(sql);
  if (auto r = search_index::register_functions(*store.db); !r.ok()) {
    return std::move(r).take_error();
  }
  (void)search_index::drop_obsolete(*store.db);
  store.index_reason = search_index::stale_reason(*store.db, search_index::Check::kQuick);
  if (!store.index_reason.empty()) {
    // A new store gets its indexes at once: there is nothing to read.
    bool empty = false;
    {
      // Finished before the rebuild: a pending statement would lock its tables.
      auto stmt = Statement::prepare(*store.db, "SELECT EXISTS (SELECT 1 FROM chunks)");
      empty = stmt.ok() && stmt->step() == Step::kRow && stmt->integer(0) == 0;
    }
    if (empty && search_index::rebuild(*store.db, store.index_reason).ok()) {
      store.index_reason.clear();
    }
  }
  // Holding the file alone, a second connection could read nothing.
  if (use_wal(*store.db) && locking == Locking::kShared) {
    auto reader = Database::open(file);
    if (reader.ok()) store.reader = std::move(*reader);
  }
  for (const char* sql : writer_settings()) (void)store.db->exec(sql);
  return store;
}

std::span<const char* const> writer_settings() {
  static constexpr const char* kSettings[] = {
      // SQLite's default 2 MB cache spills a large addition to the file again
      // and again while the indexes merge; the pages are only held while used.
      "PRAGMA cache_size=-32768",
      // The WAL file is cut back after a large addition instead of keeping
      // its size on disk.
      "PRAGMA journal_size_limit=67108864",
      // Each item of an addition is a savepoint, whose journal SQLite
      // otherwise writes to a temporary file: 14 MB for 20 items of 170 KB.
      "PRAGMA temp_store=MEMORY",
  };
  return kSettings;
}

}  // namespace rag
