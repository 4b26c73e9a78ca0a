// The store's fixture: its files, searches beside the plain scan and the
// indexes' layout, for the store's tests and the index merge's.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "rag_fixture.h"
#include "reference_search.h"

namespace rag {

class StoreTest : public RagFixture {
 protected:
  using Texts = std::vector<std::string>;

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

}  // namespace rag
