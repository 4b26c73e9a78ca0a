/*
 * Runs the knowledge base commands through the application's dispatcher, as the user interface
 * would, and checks the JSON answer, the error text and the exact lines printed. Most tests use
 * call(), which dispatches one command, waits until the task queue is idle and returns everything
 * as a Reply. No manager exists until a test calls init() or app::setup_app(), so the answers
 * given without one can be checked too. The later tests deal with timing: reads during a long
 * write, opening in the background, and a store file locked by another connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "audio/app_state.h"
#include "rag/diagnostics.h"
#include "rag_fixture.h"

namespace rag {
namespace {

using nlohmann::json;

struct Reply {
  bool resolved = false;
  json value;
  std::string error;
  std::string out;  // what the body printed on standard output
};

// The constructor only puts an AppState into app_; opening the store is left to each test.
class RagCommandsTest : public RagFixture {
 protected:
  RagCommandsTest() { app_.manage(std::make_unique<audio::AppState>()); }

  // Runs one command to its end. Standard output is captured for the whole process, so two calls
  // must not overlap, and a test that captures output itself cannot use this in between.
  Reply call(const std::string& name, json payload = json::object()) {
    Reply reply;
    platform::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    // Capturing reply by reference works because wait_idle() below returns before reply goes out
    // of scope.
    inv.respond = [&reply](platform::Result<json> r) {
      reply.resolved = r.ok();
      if (r.ok()) {
        reply.value = *r;
      } else {
        reply.error = r.error();
      }
    };
    ::testing::internal::CaptureStdout();
    bool handled = app::dispatch(app::command_table(), app_, std::move(inv));
    // The command may finish on a background task, so both the answer and the captured output are
    // complete only after this wait.
    app_.tasks().wait_idle();
    reply.out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(handled) << name;
    return reply;
  }
};

TEST_F(RagCommandsTest, WithoutAManagerTheCommandsSaySo) {
  const std::string missing = "RAG manager not initialized";
  struct Case {
    const char* name;
    std::string command;
    json payload;
    std::string out;
  };
  // Braces around a single string build a JSON array, which is why the path is printed inside
  // brackets. Quotes within a path are printed escaped. The list and delete commands print nothing
  // and only return the error.
  const std::vector<Case> cases = {
      {"list", "rag_list_files", json::object(), ""},
      {"add by path", "rag_add_files", {{"paths", {"a \"b\""}}},
       "rag_add_files called with paths: [\"a \\\"b\\\"\"]\n"
       "RAG manager not available: RAG manager not initialized\n"},
      {"add with content", "rag_add_files_with_content", {{"files", json::array()}},
       "RAG Add Files With Content: called with 0 files\n"
       "RAG Add Files With Content: manager error = RAG manager not initialized\n"},
      {"delete", "rag_delete_file", {{"id", 1}}, ""},
      {"build index", "rag_build_index", json::object(),
       "RAG Build Index: called\nRAG Build Index: manager error = RAG manager not initialized\n"},
      {"test search", "test_rag_search", {{"query", "x"}},
       "Test RAG Search: query = 'x'\n"
       "Test RAG Search: manager error = RAG manager not initialized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.command, c.payload);
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.error, missing);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(RagCommandsTest, TheSwitchLivesInTheUserSettings) {
  // No settings file yet: the default record has the switch off.
  Reply absent = call("get_rag_enabled");
  EXPECT_EQ(absent.value, false);
  EXPECT_EQ(absent.out,
            "Config: load_rag_enabled returning: false (from config.rag_enabled: Some(false))\n"
            "get_rag_enabled called, returning: false\n");

  // A successful save answers null, so success shows in resolved and not in the value.
  Reply saved = call("save_rag_enabled", {{"enabled", true}});
  ASSERT_TRUE(saved.resolved) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(saved.out.substr(0, saved.out.find('\n')), "save_rag_enabled called with enabled: true");
  // Takes the last line of the output: searching back from size - 2 skips the final newline. For
  // "a\nb\n" it finds the newline at 1 and returns "b\n"; with a single line, npos + 1 is 0 and
  // the whole text is returned.
  EXPECT_EQ(saved.out.substr(saved.out.rfind('\n', saved.out.size() - 2) + 1),
            "save_rag_enabled result: Ok(())\n");
  EXPECT_EQ(call("get_rag_enabled").value, true);

  // Without a manager the status still answers, with the stored switch.
  Reply status = call("rag_status");
  ASSERT_TRUE(status.resolved);
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(status.value.dump(),
            R"({"chunk_count":0,"doc_count":0,"last_indexed":"RAG not initialized",)"
            R"("rag_enabled":true})");
  EXPECT_EQ(status.out.substr(status.out.rfind('\n', status.out.size() - 2) + 1),
            "rag_status called, rag_enabled from main config: true\n");

  // A settings folder that can't be created fails the save with its error.
  std::ofstream(root_ / "com.halvix.test.blocker") << "x";
  std::filesystem::remove_all(root_ / "com.halvix.test");
  // A regular file now has the name of the settings folder, so no directory can be made there. The
  // blocker is written beside it first because the name is still taken by the folder.
  std::filesystem::rename(root_ / "com.halvix.test.blocker", root_ / "com.halvix.test");
  Reply failed = call("save_rag_enabled", {{"enabled", false}});
  ASSERT_FALSE(failed.resolved);
  // The wording of the error is left open here; the line printed below must contain that same
  // text, quoted.
  EXPECT_NE(failed.error, "");
  EXPECT_EQ(failed.out.substr(failed.out.rfind('\n', failed.out.size() - 2) + 1),
            "save_rag_enabled result: Err(" + debug_quoted(failed.error) + ")\n");
}

TEST_F(RagCommandsTest, StatusCountsDocumentsAndChunks) {
  init();
  // Expected chunks: 1 for "one", 2 for the 2,500 bytes and 1 for the empty text, so 4. An empty
  // document still counts and still has a chunk.
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "a"}, {"content", "one"}},
                                              {{"name", "b"}, {"content", std::string(2500, 'b')}},
                                              {{"name", "c"}, {"content", ""}}}),
            3u);
  Reply status = call("rag_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value.dump(),
            R"({"chunk_count":4,"doc_count":3,"last_indexed":"Not implemented yet",)"
            R"("rag_enabled":false})");
}

TEST_F(RagCommandsTest, ADamagedDocumentRowIsListedAndCountedBesideTheOthers) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "a"}, {"content", "one"}},
                                              {{"name", "b"}, {"content", "two"}},
                                              {{"name", "c"}, {"content", "three"}}}),
            3u);
  // Puts text where a number belongs. The row must stay in the list with size 0 and must not make
  // the whole listing fail.
  exec("UPDATE documents SET size = 'about 2 KB' WHERE id = 2");
  Reply listed = call("rag_list_files");
  ASSERT_TRUE(listed.resolved) << listed.error;
  // The newest document comes first, so the ids run 3, 2, 1.
  EXPECT_EQ(listed.value.dump(),
            R"([{"id":3,"path":"c","size":5,"title":"c"},{"id":2,"path":"b","size":0,"title":"b"},)"
            R"({"id":1,"path":"a","size":3,"title":"a"}])");
  Reply status = call("rag_status");
  EXPECT_EQ(status.value["doc_count"], 3);
}

TEST_F(RagCommandsTest, AddListSearchDeleteAndRebuild) {
  init();
  // The third entry has no content. It is counted in "called with 3 files" but not in the 2 added,
  // and it raises no error.
  Reply added = call("rag_add_files_with_content",
                     {{"files", {{{"name", "a.txt"}, {"content", "alpha one"}},
                                 {{"name", "b.txt"}, {"content", std::string(2500, 'b')}},
                                 {{"name", "skipped"}}}}});
  ASSERT_TRUE(added.resolved) << added.error;
  EXPECT_EQ(added.value, 2);
  EXPECT_EQ(added.out.substr(0, added.out.find('\n')),
            "RAG Add Files With Content: called with 3 files");
  EXPECT_EQ(added.out.substr(added.out.rfind('\n', added.out.size() - 2) + 1),
            "RAG Add Files With Content: added 2 files\n");

  Reply listed = call("rag_list_files");
  ASSERT_TRUE(listed.resolved);
  EXPECT_EQ(listed.value.dump(),
            R"([{"id":2,"path":"b.txt","size":2500,"title":"b.txt"},)"
            R"({"id":1,"path":"a.txt","size":9,"title":"a.txt"}])");
  EXPECT_EQ(listed.out, "");

  Reply found = call("test_rag_search", {{"query", "alpha"}});
  ASSERT_TRUE(found.resolved);
  EXPECT_EQ(found.value, json({"alpha one"}));
  EXPECT_EQ(found.out,
            "Test RAG Search: query = 'alpha'\nRAG: Using KEYWORD search fallback\n"
            "Test RAG Search: found 1 results\n");

  Reply deleted = call("rag_delete_file", {{"id", 2}});
  ASSERT_TRUE(deleted.resolved) << deleted.error;
  EXPECT_TRUE(deleted.value.is_null());
  // Deleting the document must take its two chunks with it, leaving only the chunk of document 1.
  EXPECT_EQ(query("SELECT doc_id, text FROM chunks"),
            (std::vector<std::vector<std::string>>{{"1", "alpha one"}}));

  // Deleting an id that does not exist is a success with a null answer, and the remaining document
  // is untouched.
  Reply unknown = call("rag_delete_file", {{"id", 99}});
  EXPECT_TRUE(unknown.resolved);
  EXPECT_TRUE(unknown.value.is_null());
  EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "1");

  Reply rebuilt = call("rag_build_index");
  ASSERT_TRUE(rebuilt.resolved);
  EXPECT_TRUE(rebuilt.value.is_null());
  EXPECT_EQ(rebuilt.out,
            "RAG Build Index: called\nRAG: building the search indexes over 1 chunks (asked by "
            "Build Index)\nRAG Build Index: completed successfully\n");

  // Both commands succeed with null and leave the stored chunk in place, as the count after the
  // loop confirms.
  for (const char* unchanged : {"rag_reindex_all", "regenerate_rag_embeddings"}) {
    SCOPED_TRACE(unchanged);
    Reply r = call(unchanged);
    EXPECT_TRUE(r.resolved);
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks")[0][0], "1");
  // The b text was deleted earlier, so only the chunk that matches "alpha" may come back; a stale
  // index entry would show here.
  EXPECT_EQ(call("test_rag_search", {{"query", "alpha bbbb"}}).value,
            json({"alpha one"}));
}

TEST_F(RagCommandsTest, AddFilesByPathPrintsItsOutcome) {
  init();
  std::ofstream(root_ / "n.txt") << "note";
  const std::string path = (root_ / "n.txt").string();
  Reply added = call("rag_add_files", {{"paths", {path}}});
  ASSERT_TRUE(added.resolved) << added.error;
  EXPECT_EQ(added.value, 1);
  EXPECT_EQ(added.out, "rag_add_files called with paths: [\"" + path +
                           "\"]\nrag_add_files result: Ok(1)\n");
  // The progress event carries the bare file name, while the printed lines and the error use the
  // full path.
  const std::vector<json> progress = {{{"current", 1}, {"file", "n.txt"}, {"total", 1}}};
  EXPECT_EQ(events_.payloads("rag-indexing-progress"), progress);

  const std::string gone = (root_ / "gone").string();
  // The same error text goes to the caller as it is and to the output in quotes, inside Err().
  Reply failed = call("rag_add_files", {{"paths", {gone}}});
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.error, gone + ": No such file or directory");
  EXPECT_EQ(failed.out, "rag_add_files called with paths: [\"" + gone +
                            "\"]\nrag_add_files result: Err(\"" + gone +
                            ": No such file or directory\")\n");
}

// The number of documents added stays the answer; asked for, the answer also
// names each file not stored, where it stood in the list, and why.
TEST_F(RagCommandsTest, AddingWithContentNamesTheFilesNotStoredWhenAsked) {
  init();
  // Imitates a full disk for two of the three files by their text. SQLite passes the RAISE message
  // on as the error.
  exec("CREATE TRIGGER full BEFORE INSERT ON chunks WHEN NEW.text LIKE '%large%' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const json files = {{{"name", "small.txt"}, {"content", "fits"}},
                      {{"name", "report.pdf"}, {"content", "a large text"}},
                      {{"name", "notes.txt"}, {"content", "large as well"}}};
  struct Case {
    const char* name;
    json args;
    json answer;
  };
  // The indexes are places in the submitted list, counted from 0: small.txt at 0 is stored, so the
  // failures are 1 and 2.
  const json reported = {{"added", 1},
                         {"failed",
                          {{{"error", "database or disk is full"}, {"index", 1}, {"name", "report.pdf"}},
                           {{"error", "database or disk is full"}, {"index", 2}, {"name", "notes.txt"}}}}};
  // Without the flag, or with it false, the answer is a plain number; with true it is an object.
  // Each round stores small.txt again, but the answer counts only its own call.
  for (const Case& c : {Case{"not asked", {{"files", files}}, 1},
                        Case{"not wanted", {{"files", files}, {"reportFailures", false}}, 1},
                        Case{"asked", {{"files", files}, {"reportFailures", true}}, reported}}) {
    SCOPED_TRACE(c.name);
    Reply added = call("rag_add_files_with_content", c.args);
    ASSERT_TRUE(added.resolved) << added.error;
    EXPECT_EQ(added.value, c.answer);
  }
  Reply all_stored = call("rag_add_files_with_content",
                          {{"files", {files[0]}}, {"reportFailures", true}});
  // With nothing to report, failed is an empty array and not left out, so a caller can read it
  // without checking for it.
  EXPECT_EQ(all_stored.value, json({{"added", 1}, {"failed", json::array()}}));
  // A flag that is not a boolean fails the command instead of being read as true or false.
  EXPECT_FALSE(call("rag_add_files_with_content", {{"files", files}, {"reportFailures", "yes"}}).resolved);
}

TEST_F(RagCommandsTest, AFailedDeleteLeavesTheDocumentWhole) {
  init();
  ASSERT_EQ(call("rag_add_files_with_content",
                 {{"files", {{{"name", "doc"}, {"content", std::string(2500, 'x')}}}}})
                .value,
            1);
  // The trigger refuses only the delete of the document row. Both chunks must still be there
  // afterwards, so removing them cannot stand as a separate, finished step.
  exec("CREATE TRIGGER no_doc_delete BEFORE DELETE ON documents "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Reply r = call("rag_delete_file", {{"id", 1}});
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.error, "refused");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks")[0][0], "2");
  EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "1");

  // The string "1" is not converted to the id 1, although a document with that id exists.
  Reply text_id = call("rag_delete_file", {{"id", "1"}});
  EXPECT_EQ(text_id.error,
            "invalid args `id` for command `rag_delete_file`: invalid type: string \"1\", "
            "expected i64");
}

TEST_F(RagCommandsTest, TheKnowledgeBaseTabAnswersAtOnceDuringALongAddition) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "notes"}, {"content", "budget meeting"}}}),
            1u);
  using Clock = std::chrono::steady_clock;
  // Dispatches from this thread, as the UI thread does; the time is until
  // the answer arrives.
  auto timed_call = [&](const std::string& name, json payload) {
    // The promise is shared with the callback, so it stays alive for as long as the callback does.
    // call() would not do here: it waits for the task queue to be idle, which means until the long
    // addition has ended.
    auto answer = std::make_shared<std::promise<platform::Result<json>>>();
    auto arrived = answer->get_future();
    platform::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    inv.respond = [answer](platform::Result<json> r) { answer->set_value(std::move(r)); };
    const auto start = Clock::now();
    EXPECT_TRUE(app::dispatch(app::command_table(), app_, std::move(inv)));
    EXPECT_EQ(arrived.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    // Braces evaluate from left to right, so the answer is taken before the clock is read.
    return std::pair{arrived.get(), Clock::now() - start};
  };

  // Some 24,000 chunks: seconds of writing in one transaction.
  std::string large;
  while (large.size() < 48'000'000) large += "quarterly customer report with figures ";
  std::promise<void> added;
  auto addition_done = added.get_future();
  platform::Invocation add;
  add.name = "rag_add_files_with_content";
  add.payload = json{{"files", json::array({json{{"name", "large.txt"}, {"content", large}}})}};
  // This callback refers to the local promise, so the test must not return while the addition is
  // running. For that reason the ASSERTs on the answers come after addition_done.wait().
  add.respond = [&added](platform::Result<json> r) {
    EXPECT_TRUE(r.ok()) << r.error();
    added.set_value();
  };
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(app::dispatch(app::command_table(), app_, std::move(add)));
  // Once progress shows, the addition holds the store's writer.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The small addition above already sent one progress event, so a second one comes from the large
  // text. The deadline and the check for an early end keep the loop from running forever.
  while (events_.payloads("rag-indexing-progress").size() < 2 && Clock::now() < deadline &&
         addition_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  struct Case {
    const char* name;
    std::string command;
    json payload;
  };
  const std::vector<Case> cases = {
      {"status", "rag_status", json::object()},
      {"file list", "rag_list_files", json::object()},
      {"test search", "test_rag_search", {{"query", "budget"}}},
  };
  std::vector<std::pair<platform::Result<json>, Clock::duration>> answers;
  // The answers are only collected here and judged later, when the addition is over and an early
  // return does no harm.
  for (const auto& c : cases) answers.push_back(timed_call(c.command, c.payload));
  // Read after the last answer and before waiting. If the addition had already ended, the times
  // measured would not show that reads go on beside it.
  const bool still_adding =
      addition_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  addition_done.wait();
  app_.tasks().wait_idle();
  ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(still_adding) << "the addition ended before the tab was read";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(answers[i].first.ok()) << answers[i].first.error();
    // The addition writes for seconds; a second tells an answer that did
    // not wait for it from one that did, with room for a loaded machine.
    EXPECT_LT(answers[i].second, std::chrono::seconds(1));
  }
  // What was committed before the addition began.
  EXPECT_EQ((*answers[0].first)["doc_count"], 1);
  // The file list also shows only the committed document; the large one is not visible while its
  // transaction is open.
  EXPECT_EQ(answers[1].first->size(), 1u);
  EXPECT_EQ(*answers[2].first, json::array({"budget meeting"}));
}

TEST_F(RagCommandsTest, SetupHookOpensTheStoreOrGoesOnWithoutIt) {
  ::testing::internal::CaptureStderr();
  app::setup_app(app_);
  // The store opens beside the window: the lookup waits for it.
  EXPECT_TRUE(rag_manager().ok());
  // The captured error output is read only once the background opening has ended; otherwise a late
  // message would be missed.
  app_.tasks().wait_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::exists(store_ / "kb.sqlite"));

  // The first manager has to be taken down, or the second setup would still find it installed.
  uninstall_rag_manager_for_tests();
  std::ofstream(root_ / "file") << "x";
  // The data folder now points at a regular file, so nothing can be created below it and opening
  // fails with "Not a directory".
  setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
  ::testing::internal::CaptureStderr();
  app::setup_app(app_);
  // Setup goes on without a store: the cause goes to standard error, and callers get the general
  // message.
  EXPECT_EQ(rag_manager().error(), "RAG manager not initialized");
  app_.tasks().wait_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to initialize RAG manager: Not a directory\n");
  EXPECT_EQ(call("rag_list_files").error, "RAG manager not initialized");
}

// Another program holding kb.sqlite for itself, as a program that opened it
// on a full disk does for its whole run (the lock goes with the connection).
class StoreHolder {
 public:
  explicit StoreHolder(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; COMMIT;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~StoreHolder() { release(); }
  // Can be called early and again by the destructor: db_ is reset to null, and sqlite3_close does
  // nothing with a null pointer.
  void release() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(RagCommandsTest, AStoreInUseByAnotherProgramOpensOnceItIsFree) {
  const std::string in_use =
      "The knowledge base is in use by another program; it opens here once that program has "
      "closed it";
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "notes"}, {"content", "Budget notes."}}}), 1u);
  // The test's own manager must be closed first, or its connections could keep the holder from
  // getting the lock.
  manager_.reset();
  uninstall_rag_manager_for_tests();

  StoreHolder holder(store_ / "kb.sqlite");
  ::testing::internal::CaptureStderr();
  // Started before setup, so the limit checked below covers both the setup and the wait for the
  // background opening.
  const auto started = std::chrono::steady_clock::now();
  app::setup_app(app_);
  // The store opens beside the window: the lookup waits for that opening.
  EXPECT_EQ(rag_manager().error(), in_use);
  // Its lock is kept, not a moment's: waiting for it would only hold up start-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  app_.tasks().wait_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to initialize RAG manager: " + in_use + "\n");
  // Each command reports that the store is in use, not the general "not initialized" text. Both
  // get the same payload, though only the search needs a query.
  for (const char* command : {"rag_list_files", "test_rag_search"}) {
    SCOPED_TRACE(command);
    Reply r = call(command, {{"query", "budget"}});
    EXPECT_EQ(r.error, in_use);
  }
  // The failed commands must not have replaced the reason: a direct lookup still gives it.
  ASSERT_FALSE(rag_manager().ok());
  EXPECT_EQ(rag_manager().error(), in_use);

  // The tab's next refresh finds it free: its first command opens it.
  holder.release();
  ::testing::internal::CaptureStderr();
  // No setup runs again here; the command itself opens the store, and the message about it is
  // expected once.
  Reply status = call("rag_status");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "RAG: the knowledge base is no longer in use by another program; it is open\n");
  // The document stored before the lock is there again, so the existing file was opened and not
  // replaced by an empty one.
  EXPECT_EQ(status.value["doc_count"], 1);
  // Commands after the first one simply use the manager that is now open.
  Reply listed = call("rag_list_files");
  ASSERT_TRUE(listed.resolved) << listed.error;
  EXPECT_EQ(listed.value.size(), 1u);
  (*rag_manager())->wait_for_index_check();
}

}  // namespace
}  // namespace rag
