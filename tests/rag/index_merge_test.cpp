// The search indexes merged once writes are quiet, and the merge giving way
// to the writes and reads that share its connection.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "rag/search_index.h"
#include "store_fixture.h"

namespace rag {
namespace {

class IndexMergeTest : public StoreTest {
 protected:
  static constexpr const char* kIndexes[] = {"chunks_text_index", "chunks_digits_index",
                                             "chunks_quad_index"};
  // Each segment's id and leaf pages, the largest first.
  std::vector<std::vector<std::string>> layout(const char* t) {
    return query(std::string("SELECT segid, max(pgno) FROM ") + t +
                 "_idx GROUP BY segid ORDER BY max(pgno) DESC");
  }
  // A store of 150 documents whose indexes are merged whole, as earlier
  // versions left every store once writes were quiet; each index's segment.
  std::vector<std::vector<std::string>> merged_store() {
    init();
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 150; ++i) {
      EXPECT_EQ(manager_->add_files_with_content({{{"name", "d"}, {"content", document(i)}}}), 1u);
    }
    manager_->wait_for_index_merge();
    ::testing::internal::GetCapturedStdout();
    std::vector<std::vector<std::string>> large;
    for (const char* t : kIndexes) {
      exec(std::string("INSERT INTO ") + t + "(" + t + ", rank) VALUES ('merge', -100000)");
      EXPECT_EQ(segments(t), 1u) << t;
      large.push_back(layout(t)[0]);
    }
    return large;
  }
  // Each index still holds its large segment as it was, in at most `most`
  // segments, and searches answer as the scan does.
  void expect_large_kept(const std::vector<std::vector<std::string>>& large, size_t most) {
    for (size_t k = 0; k < std::size(kIndexes); ++k) {
      const auto now = layout(kIndexes[k]);
      EXPECT_EQ(now[0], large[k]) << kIndexes[k];
      EXPECT_LE(now.size(), most) << kIndexes[k];
    }
    auto [expected, found] = answers();
    EXPECT_EQ(found, expected);
    EXPECT_GT(expected.size(), 10u);
  }
};

TEST_F(IndexMergeTest, AdditionsLeaveTheIndexesInFewSegmentsOnceWritesAreQuiet) {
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
  // Merged level by level: a segment on each of a few levels at most.
  EXPECT_LE(segments("chunks_text_index"), 3u);
  EXPECT_LE(segments("chunks_digits_index"), 3u);
  std::tie(expected, found) = answers();
  EXPECT_EQ(found, expected);
  EXPECT_GT(expected.size(), 10u);
}

// A small addition to a large merged store rewrites only what it added: each
// index's large segment stays as it was, and the addition's own segments are
// merged with each other, by the merge once writes are quiet when the
// documents came one call each, and in their own transaction when they came
// in one call.
TEST_F(IndexMergeTest, ASmallAdditionLeavesTheLargeSegmentsAsTheyWere) {
  const auto large = merged_store();
  ::testing::internal::CaptureStdout();
  for (int i = 150; i < 170; ++i) {
    ASSERT_EQ(manager_->add_files_with_content({{{"name", "d"}, {"content", document(i)}}}), 1u);
  }
  manager_->wait_for_index_merge();
  ::testing::internal::GetCapturedStdout();
  // The twenty additions' segments merged into few.
  expect_large_kept(large, 3);
}

TEST_F(IndexMergeTest, DocumentsAddedInOneCallAreMergedWithEachOtherAsTheyGoIn) {
  const auto large = merged_store();
  std::vector<nlohmann::json> items;
  for (int i = 150; i < 170; ++i) items.push_back({{"name", "d"}, {"content", document(i)}});
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(manager_->add_files_with_content(items), 20u);
  ::testing::internal::GetCapturedStdout();
  // At once, not after the quiet merge: one segment beside the large one.
  expect_large_kept(large, 2);
}

TEST_F(IndexMergeTest, AStoreLeftInPiecesByEarlierVersionsIsMergedOnce) {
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
        text + ")); INSERT INTO chunks_digits_index(rowid, pieces) SELECT id, "
        "kb_four_grams(digits) FROM chunks WHERE id = (SELECT max(id) FROM chunks); "
        "INSERT INTO chunks_quad_index(rowid, pieces) "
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

class MergeGivingWayTest : public IndexMergeTest {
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
