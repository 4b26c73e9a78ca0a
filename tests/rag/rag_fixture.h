// A knowledge base in a temporary XDG_DATA_HOME, with raw SQLite access for
// checking what the manager wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_events.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "rag/install.h"
#include "rag/rag.h"

namespace rag {

// A clock that advances one second per reading, so documents added one after
// another get distinct times.
class SteppingClock final : public platform::Clock {
 public:
  // Readings run 1'700'000'000, 1'700'000'001 and so on; next_ is mutable because now() is const.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(next_++));
  }
  mutable int64_t next_ = 1'700'000'000;
};

class RagFixture : public ::testing::Test {
 protected:
  // Points XDG_DATA_HOME at a fresh folder before a test can call init(), so the store lands
  // there. store_ is only a path at this stage; the folder is not created here.
  RagFixture() : app_("com.halvix.test", events_) {
    char pattern[] = "/tmp/halvix-rag-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence a writable array rather than a
    // literal.
    root_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    store_ = root_ / "halvix" / "rag_store";
  }
  ~RagFixture() override {
    uninstall_rag_manager_for_tests();
    std::filesystem::remove_all(root_);
  }

  // A failed ASSERT returns from this helper only, and the calling test carries on with manager_
  // unchanged.
  void init() {
    auto r = RagManager::init(app_, clock_);
    ASSERT_TRUE(r.ok()) << r.error();
    manager_ = *rag_manager();
    manager_->wait_for_index_check();
  }

  void write_store_file(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(store_);
    // The temporary stream closes at the end of the statement, so the bytes can be read back
    // straight away.
    std::ofstream(store_ / name, std::ios::binary) << bytes;
  }
  // A file that can't be opened reads as an empty string.
  std::string read_store_file(const std::string& name) const {
    std::ifstream in(store_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs SQL on a second connection to kb.sqlite; each row's columns as text
  // ("NULL" for null), rows joined into one vector per row.
  std::vector<std::vector<std::string>> query(const std::string& sql, bool foreign_keys = true) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &db), SQLITE_OK);
    int on = 0;
    // SQLite enforces foreign keys per connection, so this says nothing about the manager's own
    // connection.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, foreign_keys ? 1 : 0, &on);
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    last_error_.clear();
    // Only the first statement in sql is compiled; a CREATE TRIGGER with its body counts as one.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* t = sqlite3_column_text(stmt, i);
          // Taking the byte count keeps text after an embedded NUL.
          row.push_back(t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                                   sqlite3_column_bytes(stmt, i))
                                     : "NULL");
        }
        rows.push_back(std::move(row));
      }
      // Rows read before the failure are still returned.
      if (rc != SQLITE_DONE) last_error_ = sqlite3_errmsg(db);
    } else {
      last_error_ = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  void exec(const std::string& sql) {
    query(sql);
    ASSERT_EQ(last_error_, "") << sql;
  }

  std::filesystem::path root_;
  std::filesystem::path store_;
  fakes::FakeEvents events_;
  // Built from events_, so it must stay declared after it.
  platform::App app_;
  SteppingClock clock_;
  std::shared_ptr<RagManager> manager_;
  std::string last_error_;
};

}  // namespace rag
