#include "rag/store.h"

#include "rag/four_grams.h"
#include "rag/search_index.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "rag_fixture.h"
#include "reference_search.h"

namespace rag {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Texts = std::vector<std::string>;

class StoreTest : public RagFixture {
 protected:
  // The store's files other than config.json, by name.
  std::vector<std::string> store_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store_)) {
      const std::string name = e.path().filename().string();
      // The open store's own WAL files come and go with its connections.
      if (name == "config.json" || name == "config.json.lock" || name == "kb.sqlite-wal" ||
          name == "kb.sqlite-shm") {
        continue;
      }
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  Texts search(const std::string& q) {
    ::testing::internal::CaptureStdout();
    auto r = manager_->search(q);
    ::testing::internal::GetCapturedStdout();
    return r.ok() ? *r : Texts{"<error>"};
  }
  Texts reference(const std::string& q) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &db), SQLITE_OK);
    Texts found = reference_search(db, q, 20);
    sqlite3_close(db);
    return found;
  }
  void reopen() {
    manager_.reset();
    uninstall_rag_manager_for_tests();
    init();
  }
  // The b-trees a lookup in the index reads, one per segment.
  uint64_t segments(const char* table) {
    return std::stoull(query(std::string("SELECT count(DISTINCT segid) FROM ") + table + "_idx")[0][0]);
  }
  // A document of its own for each `i`: words shared with others, one of its
  // own and a phone number.
  static std::string document(int i) {
    return "Budget meeting " + std::to_string(i) + " with word" + std::to_string(i * 7919 % 1000) +
           " and the team, call 555 010 " + std::to_string(1000 + i) + ". " +
           std::string(static_cast<size_t>(50 + i % 40), "abcdefghij"[i % 10]);
  }
  const Texts queries_ = {"budget", "word917 team", "who has 555 010 1007", "andthe", "jjjjjj",
                          "Meeting 19"};
  // Each query's answer, as the plain scan gives it and as the search does.
  std::pair<Texts, Texts> answers() {
    Texts expected, found;
    for (const auto& q : queries_) {
      for (const auto& t : reference(q)) expected.push_back(q + " -> " + t);
      for (const auto& t : search(q)) found.push_back(q + " -> " + t);
    }
    return {expected, found};
  }
  uint64_t index_rows(const char* table) {
    return std::stoull(query(std::string("SELECT count(*) FROM ") + table + "_docsize")[0][0]);
  }
};

TEST_F(StoreTest, ADamagedStoreIsKeptAsideAndAFreshOneStarted) {
  // A real store with enough rows to span many pages, to damage below.
  init();
  for (int i = 0; i < 40; ++i) {
    manager_->add_files_with_content({{{"name", "d"}, {"content", std::string(3000, 'a' + i % 26)}}});
  }
  manager_.reset();
  uninstall_rag_manager_for_tests();
  const std::string good = read_store_file("kb.sqlite");
  ASSERT_GT(good.size(), 100'000u);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string zeroed_header = good;
  std::fill(zeroed_header.begin(), zeroed_header.begin() + 100, '\0');
  std::string inner = good;  // damaged inner pages behind a sound header
  for (size_t at = 8192; at < inner.size(); at += 4096) inner.replace(at + 8, 64, 64, '\x5a');
  const std::vector<Case> cases = {
      {"garbage bytes", std::string(10'000, '\x7f')},
      {"zeroed header", zeroed_header},
      {"truncated file", good.substr(0, good.size() / 2)},
      {"damaged inner pages", inner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_);
    write_store_file("kb.sqlite", c.bytes);
    write_store_file("kb.sqlite-journal", "");  // must not be played into the fresh store
    clock_.next_ = 1'700'000'000;
    ::testing::internal::CaptureStderr();
    init();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store_files(), (std::vector<std::string>{"kb.sqlite", "kb.sqlite.bad-20231114T221320Z",
                                                       "kb.sqlite.bad-20231114T221320Z-journal"}));
    EXPECT_EQ(read_store_file("kb.sqlite.bad-20231114T221320Z"), c.bytes);
    const std::string note = manager_->recovery_note();
    EXPECT_NE(note.find("kept as kb.sqlite.bad-20231114T221320Z"), std::string::npos) << note;
    EXPECT_EQ(err, "RAG: " + note + "\n");
    EXPECT_EQ(rag_status(app_)["last_indexed"], note);
    EXPECT_EQ(manager_->add_files_with_content({{{"name", "new"}, {"content", "fresh"}}}), 1u);
    EXPECT_EQ(search("fresh"), Texts{"fresh"});
    manager_.reset();
    uninstall_rag_manager_for_tests();
  }

  // A second damaged file in the same second keeps the first copy too.
  write_store_file("kb.sqlite", "not a database at all, long enough to have a header........");
  clock_.next_ = 1'700'000'000;
  ::testing::internal::CaptureStderr();
  init();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(store_ / "kb.sqlite.bad-20231114T221320Z-2"));
  EXPECT_TRUE(std::filesystem::exists(store_ / "kb.sqlite.bad-20231114T221320Z"));
}

TEST_F(StoreTest, TheStoreFileIsPrivateToTheUser) {
  write_store_file("kb.sqlite", "");
  std::filesystem::permissions(store_ / "kb.sqlite", std::filesystem::perms(0644));
  init();
  struct stat st {};
  ASSERT_EQ(::stat((store_ / "kb.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(manager_->recovery_note(), "");
  EXPECT_EQ(rag_status(app_)["last_indexed"], "Not implemented yet");
}

TEST_F(StoreTest, AnOldStoreGainsTheIndexesAndSearchesTheSame) {
  // Today's schema and rows, written with today's statements.
  std::filesystem::create_directories(store_);
  exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, path TEXT, title TEXT, mime TEXT, "
       "size INTEGER, added_at INTEGER)");
  exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, doc_id INTEGER, ord INTEGER, text TEXT, "
       "sha256 TEXT, embedding_generated INTEGER DEFAULT 0, FOREIGN KEY(doc_id) REFERENCES "
       "documents(id))");
  exec("INSERT INTO documents (path, title, mime, size, added_at) VALUES ('a', 'a', 'text/plain', "
       "1, 1), ('b', 'b', 'text/plain', 1, 2)");
  exec("INSERT INTO chunks (doc_id, ord, text, sha256) VALUES "
       "(1, 0, 'Call Alice at (555) 123-4567', ''), (1, 1, 'ΩMEGA project', ''), "
       "(2, 0, 'ωmega budget meeting', ''), (2, 1, 'Bob 555.123.4567 MEETING', ''), "
       "(2, 2, x'6d656574696e67', ''), (2, 3, NULL, '')");
  const Texts queries = {"meeting", "ωmega", "ΩMEGA", "who has 555 123 4567", "Alice budget",
                         "proj_ct", "zzz"};
  Texts before;
  for (const auto& q : queries) {
    for (const auto& t : reference(q)) before.push_back(q + " -> " + t);
  }

  ::testing::internal::CaptureStdout();
  init();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "RAG: building the search indexes over 6 chunks (idx_chunks_digits_missing is "
                 "missing)\n");
  EXPECT_EQ(query("SELECT id, digits FROM chunks ORDER BY id"),
            (Rows{{"1", "5551234567"}, {"2", ""}, {"3", ""}, {"4", "5551234567"}, {"5", ""},
                  {"6", ""}}));
  EXPECT_EQ(index_rows("chunks_text_index"), 6u);
  Texts after;
  for (const auto& q : queries) {
    for (const auto& t : search(q)) after.push_back(q + " -> " + t);
  }
  EXPECT_EQ(after, before);
  EXPECT_NE(after, Texts{});

  // The next start finds them in step and says nothing.
  ::testing::internal::CaptureStdout();
  reopen();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(StoreTest, AStoreWithTheEarlierIndexesIsMigratedAndSearchesTheSame) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "a"}, {"content", "Call Bob on 555 123 4567"}},
                                              {{"name", "b"}, {"content", "budget meeting notes"}}}),
            2u);
  manager_.reset();
  uninstall_rag_manager_for_tests();
  // The earlier definitions: positions kept, and an insert trigger.
  for (const char* sql : {
           "DROP TABLE chunks_text_index",
           "CREATE VIRTUAL TABLE chunks_text_index USING fts5(text, content='', "
           "tokenize='trigram case_sensitive 1')",
           "INSERT INTO chunks_text_index(rowid, text) SELECT id, lower(text) FROM chunks",
           "CREATE TRIGGER chunks_index_insert AFTER INSERT ON chunks BEGIN\n"
           "  INSERT INTO chunks_text_index(rowid, text) VALUES (new.id, lower(new.text));\n"
           "  INSERT INTO chunks_digits_index(rowid, digits) VALUES (new.id, new.digits);\n"
           "END"}) {
    exec(sql);
  }
  ::testing::internal::CaptureStdout();
  init();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "RAG: building the search indexes over 2 chunks (chunks_text_index is from another "
            "version)\n");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'chunks_index_insert'")[0][0],
            "0");
  // Added after the migration: indexed once, found once.
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "c"}, {"content", "budget review"}}}), 1u);
  EXPECT_EQ(index_rows("chunks_text_index"), 3u);
  EXPECT_EQ(index_rows("chunks_digits_index"), 3u);
  for (const std::string q : {"budget", "who has 555 123 4567", "meeting notes"}) {
    EXPECT_EQ(search(q), reference(q)) << q;
  }
  EXPECT_EQ(search("budget"), (Texts{"budget meeting notes", "budget review"}));
}

TEST_F(StoreTest, IndexesOutOfStepAreRebuiltNeverServedWrong) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "a"}, {"content", "first findable"}}}), 1u);
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // done behind the program's back
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"index table dropped", {"DROP TABLE chunks_text_index"}, "chunks_text_index is missing"},
      {"rows added without index rows",
       {"INSERT INTO chunks (doc_id, ord, text, sha256, digits) VALUES (1, 9, 'late findable', "
        "'', '')"},
       "chunks_text_index_docsize differs from chunks"},
      {"a trigger dropped", {"DROP TRIGGER chunks_index_delete"}, "chunks_index_delete is missing"},
      {"rows added by a program without digits",
       {"INSERT INTO chunks (doc_id, ord, text, sha256) VALUES (1, 10, 'old findable 5551234567', "
        "'')"},
       "chunks without digits"},
      {"index rows lost",
       {"INSERT INTO chunks_text_index(chunks_text_index, rowid, text) VALUES ('delete', 1, "
        "'first findable')"},
       "chunks_text_index_docsize differs from chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    uninstall_rag_manager_for_tests();
    for (const auto& sql : c.sql) exec(sql);
    ::testing::internal::CaptureStdout();
    init();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RAG: building the search indexes over"), std::string::npos);
    EXPECT_NE(out.find("(" + c.reason + ")"), std::string::npos) << out;
    EXPECT_EQ(search("findable"), reference("findable"));
    EXPECT_EQ(search("call 555 123 4567"), reference("call 555 123 4567"));
  }
  EXPECT_EQ(search("findable"),
            (Texts{"first findable", "late findable", "old findable 5551234567"}));

  // The same check answers the rebuild command while the program runs.
  exec("DROP TABLE chunks_digits_index");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(rag_build_index().ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "RAG Build Index: called\nRAG: building the search indexes over 3 chunks "
                 "(chunks_digits_index is missing)\nRAG Build Index: completed successfully\n");
  EXPECT_EQ(search("555 123 4567 x"), Texts{"old findable 5551234567"});
}

TEST_F(StoreTest, BuildIndexRebuildsIndexRowsThatNoLongerMatchTheirTexts) {
  write_store_file("config.json", R"({"chunk_size": 300})");
  init();
  std::string plan;  // over a thousand chunks: more than one batch of progress
  for (int i = 0; i < 7000; ++i) plan += "budget line " + std::to_string(i) + " of the plan\n";
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "a"}, {"content", "findable first"}},
                                              {{"name", "b"}, {"content", "call (919) 876-5432"}},
                                              {{"name", "plan"}, {"content", plan}}}),
            3u);
  ::testing::internal::GetCapturedStdout();
  const std::string chunks = query("SELECT count(*) FROM chunks")[0][0];
  // Same row counts and last ids, other contents: the cheap check sees nothing.
  exec("INSERT INTO chunks_text_index(chunks_text_index, rowid, text) VALUES ('delete', 1, "
       "'findable first')");
  exec("INSERT INTO chunks_text_index(rowid, text) VALUES (1, 'something else')");
  exec("INSERT INTO chunks_quad_index(chunks_quad_index, rowid, pieces) VALUES ('delete', 1, '" +
       four_grams::symbols("findable first") + "')");
  exec("INSERT INTO chunks_quad_index(rowid, pieces) VALUES (1, '" +
       four_grams::symbols("something else") + "')");
  exec("INSERT INTO chunks_digits_index(chunks_digits_index, rowid, digits) VALUES ('delete', 2, "
       "'9198765432')");
  exec("INSERT INTO chunks_digits_index(rowid, digits) VALUES (2, '000')");
  const Texts queries = {"findable", "ring 9198765432"};
  for (const auto& q : queries) EXPECT_TRUE(search(q).empty()) << q;

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(rag_build_index().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "RAG Build Index: called\nRAG: building the search indexes over " + chunks +
                " chunks (asked by Build Index)\nRAG Build Index: completed successfully\n");
  for (const auto& q : queries) {
    EXPECT_EQ(search(q), reference(q)) << q;
    EXPECT_EQ(search(q).size(), 1u) << q;
  }
  std::vector<nlohmann::json> progress;  // the rebuild's, not the additions'
  for (const auto& p : events_.payloads("rag-indexing-progress")) {
    if (p["file"] == "") progress.push_back(p);
  }
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1]["current"], progress[i]["current"]);
  }
  EXPECT_EQ(progress.back().dump(),
            R"({"current":)" + chunks + R"(,"file":"","total":)" + chunks + "}");
}

TEST_F(StoreTest, IndexRowsChangeInTheSameTransactionAsTheChunks) {
  init();
  exec("CREATE TRIGGER boom BEFORE INSERT ON chunks WHEN NEW.text LIKE '%BOOM%' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  ::testing::internal::CaptureStdout();
  manager_->add_files_with_content({{{"name", "ok"}, {"content", "kept words"}},
                                    {{"name", "bad"}, {"content", "fine " + std::string(400, 'x') +
                                                                      " BOOM"}}});
  ::testing::internal::GetCapturedStdout();
  // The bad document's first chunk went in and was rolled back with its index rows.
  EXPECT_EQ(query("SELECT count(*) FROM chunks")[0][0], "1");
  for (const char* t : {"chunks_text_index", "chunks_digits_index", "chunks_quad_index"}) {
    EXPECT_EQ(index_rows(t), 1u) << t;
  }
  EXPECT_TRUE(search("fine").empty());

  // A failed delete keeps the index rows; a delete removes them.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(manager_->delete_document(1).ok());
  EXPECT_EQ(index_rows("chunks_text_index"), 1u);
  EXPECT_EQ(index_rows("chunks_quad_index"), 1u);
  EXPECT_EQ(search("kept"), Texts{"kept words"});
  exec("DROP TRIGGER refuse");
  EXPECT_TRUE(manager_->delete_document(1).ok());
  for (const char* t : {"chunks_text_index", "chunks_digits_index", "chunks_quad_index"}) {
    EXPECT_EQ(index_rows(t), 0u) << t;
  }
  EXPECT_TRUE(search("kept").empty());
}

TEST_F(StoreTest, AdditionsLeaveTheIndexesMergedOnceWritesAreQuiet) {
  init();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(manager_->add_files_with_content({{{"name", "d"}, {"content", document(i)}}}), 1u);
  }
  (void)manager_->delete_document(3);
  ::testing::internal::GetCapturedStdout();
  // Searches answer while the indexes are in pieces, as after the merge.
  auto [expected, found] = answers();
  EXPECT_EQ(found, expected);
  manager_->wait_for_index_merge();
  EXPECT_EQ(segments("chunks_text_index"), 1u);
  EXPECT_EQ(segments("chunks_digits_index"), 1u);
  std::tie(expected, found) = answers();
  EXPECT_EQ(found, expected);
  EXPECT_GT(expected.size(), 10u);
}

TEST_F(StoreTest, AStoreLeftInPiecesByEarlierVersionsIsMergedOnce) {
  init();
  manager_.reset();
  uninstall_rag_manager_for_tests();
  // What earlier versions left: the index rows of each addition committed on
  // their own, never merged.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(search_index::register_functions(db));
  for (int i = 0; i < 120; ++i) {
    const std::string text = "'" + document(i) + "'";
    const std::string sql =
        "BEGIN; INSERT INTO documents (path, title, mime, size, added_at) VALUES ('d', 'd', "
        "'text/plain', 1, 1); INSERT INTO chunks (doc_id, ord, text, sha256, digits) VALUES "
        "(last_insert_rowid(), 0, " + text + ", '', '555010" + std::to_string(1000 + i) +
        "'); INSERT INTO chunks_text_index(rowid, text) VALUES (last_insert_rowid(), lower(" +
        text + ")); INSERT INTO chunks_digits_index(rowid, digits) SELECT id, digits FROM chunks "
        "WHERE id = (SELECT max(id) FROM chunks); INSERT INTO chunks_quad_index(rowid, pieces) "
        "SELECT id, kb_four_grams(lower(text)) FROM chunks WHERE id = (SELECT max(id) FROM "
        "chunks); COMMIT";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  ASSERT_GT(segments("chunks_text_index"), 2u);
  ::testing::internal::CaptureStdout();
  init();
  manager_->wait_for_index_merge();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(segments("chunks_text_index"), 1u);
  EXPECT_EQ(segments("chunks_digits_index"), 1u);
  auto [expected, found] = answers();
  EXPECT_EQ(found, expected);
  EXPECT_GT(expected.size(), 10u);
}

// Once armed, calls `first` at the next "rag-indexing-progress", on the
// thread sending it.
class FirstProgress final : public platform::EventSink {
 public:
  explicit FirstProgress(std::function<void()> first) : first_(std::move(first)) {}
  void emit(const std::string& event, const nlohmann::json&) override {
    if (event == "rag-indexing-progress" && armed_ && !seen_.exchange(true)) first_();
  }
  void arm() { armed_ = true; }

 private:
  std::function<void()> first_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> seen_{false};
};

// A thread given SIGUSR1 is held up half a second, as a thread woken from a
// long wait often is.
void wake_late(int) {
  timespec half{0, 500'000'000};
  nanosleep(&half, nullptr);
}

// The default file system without shared memory, as some network file
// systems are, while alive: a store there keeps no WAL, and reads share the
// writer's connection.
class NoSharedMemory {
 public:
  NoSharedMemory() : unix_(sqlite3_vfs_find(nullptr)), vfs_(*unix_) {
    vfs_.zName = "halvix-test-no-shm";
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~NoSharedMemory() {
    sqlite3_vfs_register(unix_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }

 private:
  // The file as the default opens it, its methods without the shared-memory
  // ones (those of version 1).
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<NoSharedMemory*>(vfs->pAppData);
    const int rc = self->unix_->xOpen(self->unix_, name, file, flags, out);
    if (rc == SQLITE_OK && file->pMethods != nullptr) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto& methods = self->methods_[file->pMethods];
      if (!methods) {
        methods = std::make_unique<sqlite3_io_methods>(*file->pMethods);
        methods->iVersion = 1;
      }
      file->pMethods = methods.get();
    }
    return rc;
  }

  sqlite3_vfs* unix_;
  sqlite3_vfs vfs_;
  std::mutex mutex_;
  std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> methods_;
};

class MergeGivingWayTest : public StoreTest {
 protected:
  // 200 additions leave the indexes in pieces. Another writer holds the
  // file: the merge's first piece waits for it (each index takes a piece at
  // least), and `waiter` is started meanwhile, waiting on the manager's
  // connection. The piece ends while the waiter is slow to wake: a merge
  // that did not give way went on with its next pieces meanwhile, to its
  // end. `merged` runs once the merge has ended.
  void merge_racing(const std::function<void()>& waiter, const std::function<void()>& merged) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(manager_->add_files_with_content({{{"name", "d"}, {"content", document(i)}}}), 1u);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread merge([&] {
      manager_->wait_for_index_merge();
      merged();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread waiting(waiter);
    // Time enough for the waiter to be waiting on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    struct sigaction late {}, before {};
    late.sa_handler = wake_late;
    sigaction(SIGUSR1, &late, &before);
    pthread_kill(waiting.native_handle(), SIGUSR1);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    waiting.join();
    merge.join();
    sigaction(SIGUSR1, &before, nullptr);
    ::testing::internal::GetCapturedStdout();
    for (const char* t : {"chunks_text_index", "chunks_digits_index", "chunks_quad_index"}) {
      EXPECT_EQ(segments(t), 1u) << t;
    }
    auto [expected, found] = answers();
    EXPECT_EQ(found, expected);
  }
};

TEST_F(MergeGivingWayTest, BuildIndexWaitsOnlyForThePieceUnderWay) {
  // The index segments as committed when the rebuild began.
  uint64_t segments_before_rebuild = 0;
  FirstProgress progress([&] {
    for (const char* t : {"chunks_text_index", "chunks_digits_index", "chunks_quad_index"}) {
      segments_before_rebuild += segments(t);
    }
  });
  platform::App app("com.halvix.test", progress);
  ASSERT_TRUE(RagManager::init(app, clock_).ok());
  manager_ = *rag_manager();
  manager_->wait_for_index_check();
  merge_racing(
      [&] {
        progress.arm();
        EXPECT_TRUE(manager_->build_index().ok());
      },
      [] {});
  // It went in after that piece; after the whole merge each index is one
  // segment.
  EXPECT_GT(segments_before_rebuild, 3u);
  manager_.reset();
  uninstall_rag_manager_for_tests();
}

TEST_F(MergeGivingWayTest, WithoutWalASearchWaitsOnlyForThePieceUnderWay) {
  NoSharedMemory no_shared_memory;
  init();
  ASSERT_EQ(query("PRAGMA journal_mode")[0][0], "delete");
  std::atomic<int> ended{0};
  int merge_ended = 0, search_ended = 0;
  merge_racing(
      [&] {
        auto found = manager_->search("word917 team");
        EXPECT_TRUE(found.ok() && !found->empty());
        search_ended = ++ended;
      },
      [&] { merge_ended = ++ended; });
  // The search answered first; the merge went on after it.
  EXPECT_EQ(search_ended, 1);
  EXPECT_EQ(merge_ended, 2);
  manager_.reset();
  uninstall_rag_manager_for_tests();
}

}  // namespace
}  // namespace rag
