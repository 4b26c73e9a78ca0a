/*
 * Checks how the store opens, upgrades and repairs its SQLite file, and that its search indexes
 * stay in step with the chunks table. The tests change the store behind the manager's back, as raw
 * file bytes or as SQL, then let init() or a rebuild find the change and look at the messages, the
 * rows and the search results. Searches are compared with reference(), a scan that serves as the
 * yardstick for the indexes. To open a store again, a test must first release manager_ and call
 * uninstall_rag_manager_for_tests(), then call init(). Files live in the fixture's store_
 * directory, and clock_ decides the time stamp in the names of files set aside.
 */
#include "rag/store.h"

#include "rag/four_grams.h"
#include "rag/search_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace rag {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Texts = std::vector<std::string>;

TEST_F(StoreTest, ADamagedStoreIsKeptAsideAndAFreshOneStarted) {
  // A real store with enough rows to span many pages, to damage below.
  init();
  // The texts alone come to 40 * 3000 = 120,000 bytes, which is why the file must exceed the
  // 100,000 bytes asserted below.
  for (int i = 0; i < 40; ++i) {
    manager_->add_files_with_content({{{"name", "d"}, {"content", std::string(3000, 'a' + i % 26)}}});
  }
  // The store is closed before its bytes are read: with write-ahead logging, recent pages can stay
  // in kb.sqlite-wal until the last connection closes, and the copy would lack them.
  manager_.reset();
  uninstall_rag_manager_for_tests();
  const std::string good = read_store_file("kb.sqlite");
  ASSERT_GT(good.size(), 100'000u);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string zeroed_header = good;
  // The first 100 bytes of an SQLite file are its database header, so this case loses the header
  // and keeps all the content behind it.
  std::fill(zeroed_header.begin(), zeroed_header.begin() + 100, '\0');
  std::string inner = good;  // damaged inner pages behind a sound header
  // 4096 is SQLite's default page size. Starting at 8192 leaves the first two pages whole, so the
  // header still reads well and the damage shows only when later pages are read. In the third page
  // bytes 8200 to 8263 are overwritten; 64 bytes replace 64, so the file keeps its length.
  for (size_t at = 8192; at < inner.size(); at += 4096) inner.replace(at + 8, 64, 64, '\x5a');
  const std::vector<Case> cases = {
      {"garbage bytes", std::string(10'000, '\x7f')},
      {"zeroed header", zeroed_header},
      {"truncated file", good.substr(0, good.size() / 2)},
      {"damaged inner pages", inner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, since copies set aside by the case before would
    // break the exact file list checked below.
    std::filesystem::remove_all(store_);
    write_store_file("kb.sqlite", c.bytes);
    write_store_file("kb.sqlite-journal", "");  // must not be played into the fresh store
    // 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC, the 20231114T221320Z in the expected
    // names. It is set again for each case so that they all get the same stamp.
    clock_.next_ = 1'700'000'000;
    ::testing::internal::CaptureStderr();
    init();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The journal moves along with its database, under the same new stem. Left under its old name,
    // SQLite could take it for the journal of the fresh kb.sqlite.
    EXPECT_EQ(store_files(), (std::vector<std::string>{"kb.sqlite", "kb.sqlite.bad-20231114T221320Z",
                                                       "kb.sqlite.bad-20231114T221320Z-journal"}));
    // The copy must be byte for byte what was found, so the attempt to open it may not write to it
    // first.
    EXPECT_EQ(read_store_file("kb.sqlite.bad-20231114T221320Z"), c.bytes);
    const std::string note = manager_->recovery_note();
    EXPECT_NE(note.find("kept as kb.sqlite.bad-20231114T221320Z"), std::string::npos) << note;
    // One note reaches the user by three ways: recovery_note(), a line on stderr and the status
    // field last_indexed.
    EXPECT_EQ(err, "RAG: " + note + "\n");
    EXPECT_EQ(rag_status(app_)["last_indexed"], note);
    // The fresh store has to be usable at once, for writing as well as for searching.
    EXPECT_EQ(manager_->add_files_with_content({{{"name", "new"}, {"content", "fresh"}}}), 1u);
    EXPECT_EQ(search("fresh"), Texts{"fresh"});
    manager_.reset();
    uninstall_rag_manager_for_tests();
  }

  // A second damaged file in the same second keeps the first copy too.
  write_store_file("kb.sqlite", "not a database at all, long enough to have a header........");
  // The directory was not emptied after the last case, so its copy with this stamp is still there.
  // The same time asks for the same name again, and the new copy gets the suffix -2 instead of
  // replacing the old one.
  clock_.next_ = 1'700'000'000;
  ::testing::internal::CaptureStderr();
  init();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(store_ / "kb.sqlite.bad-20231114T221320Z-2"));
  EXPECT_TRUE(std::filesystem::exists(store_ / "kb.sqlite.bad-20231114T221320Z"));
}

TEST_F(StoreTest, TheStoreFileIsPrivateToTheUser) {
  // An empty file is a valid, empty SQLite database, so it is opened in place and recovery_note()
  // stays empty. It exists before init() with wider permissions, which shows that opening narrows
  // an existing file and not just a newly created one.
  write_store_file("kb.sqlite", "");
  std::filesystem::permissions(store_ / "kb.sqlite", std::filesystem::perms(0644));
  init();
  struct stat st {};
  ASSERT_EQ(::stat((store_ / "kb.sqlite").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(manager_->recovery_note(), "");
  EXPECT_EQ(rag_status(app_)["last_indexed"], "Not implemented yet");
}

TEST_F(StoreTest, AnOldStoreGainsTheIndexesAndSearchesTheSame) {
  // Today's schema and rows, written with today's statements.
  std::filesystem::create_directories(store_);
  // These tables have no digits column and no index, so init() must add both to a store that
  // already holds rows.
  exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, path TEXT, title TEXT, mime TEXT, "
       "size INTEGER, added_at INTEGER)");
  exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, doc_id INTEGER, ord INTEGER, text TEXT, "
       "sha256 TEXT, embedding_generated INTEGER DEFAULT 0, FOREIGN KEY(doc_id) REFERENCES "
       "documents(id))");
  exec("INSERT INTO documents (path, title, mime, size, added_at) VALUES ('a', 'a', 'text/plain', "
       "1, 1), ('b', 'b', 'text/plain', 1, 2)");
  // The last two rows hold a BLOB and a NULL where text is expected. They must survive the upgrade
  // and still get an index row each.
  exec("INSERT INTO chunks (doc_id, ord, text, sha256) VALUES "
       "(1, 0, 'Call Alice at (555) 123-4567', ''), (1, 1, 'ΩMEGA project', ''), "
       "(2, 0, 'ωmega budget meeting', ''), (2, 1, 'Bob 555.123.4567 MEETING', ''), "
       "(2, 2, x'6d656574696e67', ''), (2, 3, NULL, '')");
  // The queries cover non-ASCII letters in both cases, a phone number, two keywords at once, a
  // LIKE wildcard and a string that no chunk holds.
  const Texts queries = {"meeting", "ωmega", "ΩMEGA", "who has 555 123 4567", "Alice budget",
                         "proj_ct", "zzz"};
  // The expected answers are taken before init() touches the file, so they describe the old store
  // and not the upgraded one.
  Texts before;
  for (const auto& q : queries) {
    for (const auto& t : reference(q)) before.push_back(q + " -> " + t);
  }

  ::testing::internal::CaptureStdout();
  init();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "RAG: building the search indexes over 6 chunks (idx_chunks_digits_missing is "
                 "missing)\n");
  // Digits are joined across their separators: "(555) 123-4567" and "555.123.4567" both become
  // 5551234567, so one lookup finds either spelling.
  EXPECT_EQ(query("SELECT id, digits FROM chunks ORDER BY id"),
            (Rows{{"1", "5551234567"}, {"2", ""}, {"3", ""}, {"4", "5551234567"}, {"5", ""},
                  {"6", ""}}));
  // FTS5 keeps one docsize row per indexed row, which index_rows() counts. Six means that the BLOB
  // and NULL chunks were indexed too.
  EXPECT_EQ(index_rows("chunks_text_index"), 6u);
  Texts after;
  for (const auto& q : queries) {
    for (const auto& t : search(q)) after.push_back(q + " -> " + t);
  }
  EXPECT_EQ(after, before);
  // Two empty lists would also be equal, so this makes sure that the comparison above compared
  // something.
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
  // The earlier definitions: positions kept, the digits' trigrams, and
  // triggers that keep both.
  for (const char* sql : {
           "DROP TABLE chunks_text_index", "DROP TABLE chunks_digits_index",
           "DROP TRIGGER chunks_index_delete",
           "CREATE VIRTUAL TABLE chunks_text_index USING fts5(text, content='', "
           "tokenize='trigram case_sensitive 1')",
           "CREATE VIRTUAL TABLE chunks_digits_index USING fts5(digits, content='', "
           "tokenize='trigram case_sensitive 1')",
           "INSERT INTO chunks_text_index(rowid, text) SELECT id, lower(text) FROM chunks",
           "INSERT INTO chunks_digits_index(rowid, digits) SELECT id, digits FROM chunks",
           "CREATE TRIGGER chunks_index_insert AFTER INSERT ON chunks BEGIN\n"
           "  INSERT INTO chunks_text_index(rowid, text) VALUES (new.id, lower(new.text));\n"
           "  INSERT INTO chunks_digits_index(rowid, digits) VALUES (new.id, new.digits);\n"
           "END",
           "CREATE TRIGGER chunks_index_delete AFTER DELETE ON chunks BEGIN\n"
           "  INSERT INTO chunks_text_index(chunks_text_index, rowid, text) "
           "VALUES ('delete', old.id, lower(old.text));\n"
           "  INSERT INTO chunks_digits_index(chunks_digits_index, rowid, digits) "
           "VALUES ('delete', old.id, old.digits);\n"
           "END"}) {
    // The order of the list matters: a table or trigger must be dropped before another of the same
    // name is created. The tables are contentless (content=''), so FTS5 cannot look up a deleted
    // row's text, and the delete trigger has to hand it the old values.
    exec(sql);
  }
  ::testing::internal::CaptureStdout();
  init();
  // The table exists under the right name, so the reason is its differing definition and not its
  // absence.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "RAG: building the search indexes over 2 chunks (chunks_text_index is from another "
            "version)\n");
  // The old insert trigger has to go: it writes a digits column, while the present
  // chunks_digits_index has a pieces column, and it would index new text a second time.
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'chunks_index_insert'")[0][0],
            "0");
  // Added after the migration: indexed once, found once.
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "c"}, {"content", "budget review"}}}), 1u);
  // Two migrated chunks and one new one. The digits index counts three as well, though two of the
  // texts hold no digits: a chunk gets its row there regardless.
  EXPECT_EQ(index_rows("chunks_text_index"), 3u);
  EXPECT_EQ(index_rows("chunks_digits_index"), 3u);
  for (const std::string q : {"budget", "who has 555 123 4567", "meeting notes"}) {
    EXPECT_EQ(search(q), reference(q)) << q;
  }
  EXPECT_EQ(search("budget"), (Texts{"budget meeting notes", "budget review"}));
  // Once: the next start finds everything as this version keeps it.
  ASSERT_TRUE(manager_->delete_document(1).ok());
  manager_.reset();
  uninstall_rag_manager_for_tests();
  ::testing::internal::CaptureStdout();
  init();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Three rows less the deleted document's one. The delete ran after the migration, so it also
  // shows that the replaced delete trigger works.
  EXPECT_EQ(index_rows("chunks_digits_index"), 2u);
  EXPECT_TRUE(search("who has 555 123 4567").empty());
}

TEST_F(StoreTest, IndexesOutOfStepAreRebuiltNeverServedWrong) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "a"}, {"content", "first findable"}}}), 1u);
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // done behind the program's back
    std::string reason;
  };
  // The cases run in order on one store, and the rows they add stay. In the second, chunks has two
  // rows against one in docsize. In the fourth, the new row lacks both digits and index rows, yet
  // the reason names the digits: the check reports a single reason, and that one comes first. In
  // the last, the 'delete' command is given the very text that was indexed, as a contentless table
  // requires.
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
    // The store is closed first, so the SQL runs while no manager is there to notice, and init()
    // has to find the difference by itself.
    manager_.reset();
    uninstall_rag_manager_for_tests();
    for (const auto& sql : c.sql) exec(sql);
    ::testing::internal::CaptureStdout();
    init();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RAG: building the search indexes over"), std::string::npos);
    // The parentheses are part of the search, so the reason must be the whole reason given and not
    // a piece of a longer one.
    EXPECT_NE(out.find("(" + c.reason + ")"), std::string::npos) << out;
    EXPECT_EQ(search("findable"), reference("findable"));
    EXPECT_EQ(search("call 555 123 4567"), reference("call 555 123 4567"));
  }
  EXPECT_EQ(search("findable"),
            (Texts{"first findable", "late findable", "old findable 5551234567"}));

  // The same check answers the rebuild command while the program runs.
  exec("DROP TABLE chunks_digits_index");
  ::testing::internal::CaptureStdout();
  // The damage found is given as the reason here, ahead of "asked by Build Index", which is used
  // when the check finds nothing.
  EXPECT_TRUE(rag_build_index().ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "RAG Build Index: called\nRAG: building the search indexes over 3 chunks "
                 "(chunks_digits_index is missing)\nRAG Build Index: completed successfully\n");
  EXPECT_EQ(search("555 123 4567 x"), Texts{"old findable 5551234567"});
}

TEST_F(StoreTest, BuildIndexRebuildsIndexRowsThatNoLongerMatchTheirTexts) {
  // A small chunk size splits the long plan text into many chunks, enough for the rebuild to
  // report progress more than once.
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
  // The count is read from the store, so the messages expected below do not depend on where the
  // splitter cuts.
  const std::string chunks = query("SELECT count(*) FROM chunks")[0][0];
  // Same row counts and last ids, other contents: the cheap check sees nothing.
  exec("INSERT INTO chunks_text_index(chunks_text_index, rowid, text) VALUES ('delete', 1, "
       "'findable first')");
  // Putting row 1 back with another text leaves the count and the highest rowid as they were.
  exec("INSERT INTO chunks_text_index(rowid, text) VALUES (1, 'something else')");
  // This index holds the output of four_grams::symbols() and not plain text, so both the row
  // removed and the row put in its place must go through it.
  exec("INSERT INTO chunks_quad_index(chunks_quad_index, rowid, pieces) VALUES ('delete', 1, '" +
       four_grams::symbols("findable first") + "')");
  exec("INSERT INTO chunks_quad_index(rowid, pieces) VALUES (1, '" +
       four_grams::symbols("something else") + "')");
  // Chunk 2 reads "(919) 876-5432", whose joined digits are 9198765432; the delete must name their
  // symbols exactly.
  exec("INSERT INTO chunks_digits_index(chunks_digits_index, rowid, pieces) VALUES ('delete', 2, "
       "'" + four_grams::symbols("9198765432") + "')");
  exec("INSERT INTO chunks_digits_index(rowid, pieces) VALUES (2, '" + four_grams::symbols("0000") +
       "')");
  const Texts queries = {"findable", "ring 9198765432"};
  // The empty results prove that the altered rows are really what searches use; otherwise the
  // rebuild below would have nothing to show.
  for (const auto& q : queries) EXPECT_TRUE(search(q).empty()) << q;

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(rag_build_index().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "RAG Build Index: called\nRAG: building the search indexes over " + chunks +
                " chunks (asked by Build Index)\nRAG Build Index: completed successfully\n");
  for (const auto& q : queries) {
    EXPECT_EQ(search(q), reference(q)) << q;
    // Equality with the scan would also hold if both found nothing, so the single hit is checked
    // as well.
    EXPECT_EQ(search(q).size(), 1u) << q;
  }
  std::vector<nlohmann::json> progress;  // the rebuild's, not the additions'
  for (const auto& p : events_.payloads("rag-indexing-progress")) {
    // Rebuild events carry an empty file name, which tells them from those sent while documents
    // were added.
    if (p["file"] == "") progress.push_back(p);
  }
  ASSERT_GE(progress.size(), 2u);
  // Progress must rise strictly: an event that repeats or lowers the count fails here.
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1]["current"], progress[i]["current"]);
  }
  // The last event must reach the total. dump() writes the keys in alphabetical order, hence
  // current, file, total.
  EXPECT_EQ(progress.back().dump(),
            R"({"current":)" + chunks + R"(,"file":"","total":)" + chunks + "}");
}

TEST_F(StoreTest, IndexRowsChangeInTheSameTransactionAsTheChunks) {
  init();
  // RAISE(ABORT) undoes just the failing INSERT. The chunk stored before it goes away only if the
  // program rolls back the whole transaction, and that is what this test is after.
  exec("CREATE TRIGGER boom BEFORE INSERT ON chunks WHEN NEW.text LIKE '%BOOM%' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  ::testing::internal::CaptureStdout();
  // The 400 filler characters push BOOM out of the first chunk, so the failure comes after one
  // chunk and its index rows were already written. The first document is stored on its own and
  // must stay.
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
  // Nor is anything of it left among the index's terms.
  exec("CREATE VIRTUAL TABLE text_terms USING fts5vocab(chunks_text_index, 'row')");
  // 'fin' is the first trigram of "fine" and does not occur in "kept words". The vocabulary table
  // shows terms left behind that a count of docsize rows would miss.
  EXPECT_EQ(query("SELECT count(*) FROM text_terms WHERE term = 'fin'")[0][0], "0");

  // A failed delete keeps the index rows; a delete removes them.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger refuses the documents row, so any chunk and index rows already removed by the same
  // delete must come back with the rollback.
  EXPECT_FALSE(manager_->delete_document(1).ok());
  EXPECT_EQ(index_rows("chunks_text_index"), 1u);
  EXPECT_EQ(index_rows("chunks_quad_index"), 1u);
  EXPECT_EQ(search("kept"), Texts{"kept words"});
  exec("DROP TRIGGER refuse");
  EXPECT_TRUE(manager_->delete_document(1).ok());
  // The document deleted was the last one, so all three indexes must end up empty.
  for (const char* t : {"chunks_text_index", "chunks_digits_index", "chunks_quad_index"}) {
    EXPECT_EQ(index_rows(t), 0u) << t;
  }
  EXPECT_TRUE(search("kept").empty());
}

}  // namespace
}  // namespace rag
