/*
 * Checks the two ways documents enter the knowledge base: add_files(), which reads paths and
 * stores all of them or nothing, and the content calls, which take name and text pairs and settle
 * each item by itself. A test hands input to manager_ and reads the outcome back with plain SQL,
 * from the progress events in events_ and from captured standard output. Failures are caused
 * inside SQLite, by a trigger that aborts certain chunk inserts or by a commit hook that refuses a
 * set number of commits. The hook must be registered before the store opens, so its test closes
 * and reopens the store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>

#include "platform/md5.h"
#include "rag/chunking.h"
#include "rag_fixture.h"

namespace rag {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using nlohmann::json;

class IngestionTest : public RagFixture {
 protected:
  void SetUp() override {
    init();
    docs_ = root_ / "docs";
    std::filesystem::create_directories(docs_);
  }
  // Binary mode keeps bytes such as 0xff and line ends as given. The stream is a temporary,
  // flushed and closed at the end of its statement, so the file is complete before its path is
  // returned.
  std::string file(const std::string& name, const std::string& bytes) {
    std::ofstream(docs_ / name, std::ios::binary) << bytes;
    return (docs_ / name).string();
  }
  std::filesystem::path docs_;
};

TEST_F(IngestionTest, AddsFilesInOrderWithDigestsAndProgress) {
  const std::string long_text(5000, 'x');
  auto one = file("notes.txt", "hello world");
  auto three = file("long.md", long_text);
  auto added = manager_->add_files({one, three});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, 2u);

  // Ids follow the order of the argument list, and the two documents carry timestamps one second
  // apart. The size is in bytes.
  EXPECT_EQ(query("SELECT id, path, title, mime, size, added_at FROM documents ORDER BY id"),
            (Rows{{"1", one, "notes.txt", "text/plain", "11", "1700000000"},
                  {"2", three, "long.md", "text/markdown", "5000", "1700000001"}}));
  auto pieces = chunk_text(long_text, 2000, 300);
  ASSERT_EQ(pieces.size(), 3u);
  Rows chunks = {{"1", "0", "hello world", "5eb63bbbe01eeed093cb22bb8f5acdc3", "0"}};
  // The ordinal starts again at 0 for the second document, while the chunk ids run on across both.
  // Each digest is taken over the chunk's own text, not over the whole file.
  for (size_t i = 0; i < pieces.size(); ++i) {
    chunks.push_back({"2", std::to_string(i), pieces[i], platform::md5_hex(pieces[i]), "0"});
  }
  EXPECT_EQ(query("SELECT doc_id, ord, text, sha256, embedding_generated FROM chunks ORDER BY id"),
            chunks);

  std::vector<json> expected;
  // Progress counts chunks over the whole call, not files: 1 from notes.txt plus 3 from long.md
  // makes a total of 4, so only step 1 names notes.txt.
  for (int i = 1; i <= 4; ++i) {
    expected.push_back({{"current", i}, {"total", 4}, {"file", i == 1 ? "notes.txt" : "long.md"}});
  }
  EXPECT_EQ(events_.payloads("rag-indexing-progress"), expected);
  // Four events in all means that nothing was sent under another name beside the progress.
  EXPECT_EQ(events_.events().size(), 4u);
}

TEST_F(IngestionTest, MediaTypeTitleAndContentFollowTheFile) {
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::string title, mime, chunk;
  };
  // The extension match is case-sensitive, so .TXT gets the generic type, and a leading dot does
  // not start an extension. The type does not decide whether text is kept: Makefile has its chunk.
  // The PDF bytes are not valid UTF-8, so its size of 6 is stored but no text.
  const std::vector<Case> cases = {
      {"upper-case extension", "README.TXT", "caps", "README.TXT", "application/octet-stream", "caps"},
      {"non-UTF-8 pdf", "scan.pdf", "%PDF\xff\xfe", "scan.pdf", "application/pdf", ""},
      {"json", "data.json", "{}", "data.json", "application/json", "{}"},
      {"csv", "t.csv", "a,b", "t.csv", "text/csv", "a,b"},
      {"no extension", "Makefile", "all:", "Makefile", "application/octet-stream", "all:"},
      {"leading dot only", ".md", "dot", ".md", "application/octet-stream", "dot"},
      {"name not UTF-8", "bad\xff.txt", "x", "Unknown", "application/octet-stream", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file(c.file_name, c.bytes);
    ASSERT_TRUE(manager_->add_files({path}).ok());
    // Documents pile up over the loop, so the highest id picks the one just added. With
    // group_concat, an unexpected second chunk would show up as text joined by a bar.
    auto row = query("SELECT title, mime, size, (SELECT group_concat(text, '|') FROM chunks "
                     "WHERE doc_id = documents.id) FROM documents ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{c.title, c.mime, std::to_string(c.bytes.size()),
                                                c.chunk}));
  }
}

TEST_F(IngestionTest, MissingPathFailsNamingItAndStoresNothing) {
  auto ok = file("notes.txt", "hello");
  const std::string missing = (docs_ / "gone.txt").string();
  // The good file stands first, so the empty tables below show that it was not kept when the
  // second path failed.
  auto added = manager_->add_files({ok, missing});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), missing + ": No such file or directory");
  EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks")[0][0], "0");
  EXPECT_TRUE(events_.events().empty());

  // A NUL would make the system open the shorter path, an existing file.
  const std::string with_nul = ok + std::string(1, '\0') + ".md";
  auto rejected = manager_->add_files({with_nul});
  ASSERT_FALSE(rejected.ok());
  // Both sides are std::string and compare by length, so the bytes after the NUL are checked too.
  EXPECT_EQ(rejected.error(), with_nul + ": file name contains a NUL byte");
  EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "0");

  // An empty list counts as success with 0 added, and it sends no progress event.
  auto none = manager_->add_files({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(IngestionTest, ReadsOnlyRegularFilesWithinTheLimit) {
  const auto fifo = docs_ / "pipe";
  // A plain blocking open of a FIFO for reading waits until a writer comes. None ever does here,
  // so a reader that did not check the file type first would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = docs_ / "big.txt";
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(big).close();
  std::filesystem::resize_file(big, kMaxFileBytes + 1);  // sparse: no disk used
  const auto link = docs_ / "link.txt";
  std::filesystem::create_symlink(file("target.txt", "linked words"), link);
  const auto fifo_link = docs_ / "fifo-link";
  std::filesystem::create_symlink(fifo, fifo_link);

  struct Case {
    const char* name;
    std::string path;
    std::string error;  // "" when the file is stored
  };
  // The case that stores a file must stay last: the failing ones expect an empty documents table,
  // and the store is shared by the whole loop.
  const std::vector<Case> cases = {
      {"FIFO without a writer", fifo.string(), fifo.string() + ": not a regular file"},
      {"character device", "/dev/zero", "/dev/zero: not a regular file"},
      {"directory", docs_.string(), docs_.string() + ": not a regular file"},
      {"file over the limit", big.string(),
       big.string() + ": file is larger than the limit of 256 MiB"},
      {"symlink to a FIFO", fifo_link.string(), fifo_link.string() + ": not a regular file"},
      {"symlink to a regular file", link.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = manager_->add_files({c.path});
    if (c.error.empty()) {
      ASSERT_TRUE(added.ok()) << added.error();
      // The title comes from the link's name, while the size and text come from its target:
      // "linked words" is 12 bytes.
      EXPECT_EQ(query("SELECT title, size, (SELECT text FROM chunks WHERE doc_id = documents.id) "
                      "FROM documents"),
                (Rows{{"link.txt", "12", "linked words"}}));
    } else {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error(), c.error);
      EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "0");
    }
  }
}

TEST_F(IngestionTest, AFailingInsertRollsBackTheWholeCall) {
  // RAISE(ABORT) makes the insert fail with the text 'boom', which is expected back unchanged as
  // the error. LIKE ignores ASCII case, so a chunk holding "boom" would fail as well.
  exec("CREATE TRIGGER boom BEFORE INSERT ON chunks WHEN NEW.text LIKE '%BOOM%' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The first file is acceptable by itself; it has to vanish with the second because one call is
  // one unit.
  auto added = manager_->add_files({file("a.txt", "fine"), file("b.txt", "BOOM")});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "boom");
  EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks")[0][0], "0");

  // Each item of the content path stands alone.
  ::testing::internal::CaptureStdout();
  uint64_t n = manager_->add_files_with_content(
      {{{"name", "good"}, {"content", "kept"}}, {{"name", "bad"}, {"content", "BOOM"}}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 1u);
  // An item without a file behind it uses its name as both path and title, and its type is
  // text/plain.
  EXPECT_EQ(query("SELECT path, title, mime, size FROM documents"),
            (Rows{{"good", "good", "text/plain", "4"}}));
  EXPECT_EQ(query("SELECT text FROM chunks"), (Rows{{"kept"}}));
  // The two go in together; success is said once they are committed.
  EXPECT_EQ(out,
            "RAG Add Files With Content: adding file 'good' with content length 4\n"
            "RAG Add Files With Content: adding file 'bad' with content length 4\n"
            "RAG Add Files With Content: successfully added file 'good'\n"
            "RAG Add Files With Content: error adding file 'bad': boom\n");
}

// The next `g_failing_commits` commits of any connection opened while
// installed fail, as on a full disk.
std::atomic<int> g_failing_commits{0};
// SQLite turns a commit into a rollback when this returns nonzero. The count drops only while it
// is positive: with 1 set, the first commit takes it to 0 and fails, and later ones pass.
int fail_commit(void*) {
  for (int left = g_failing_commits.load(); left > 0;) {
    // A failed exchange reloads left with the current value, so the loop tests again for a
    // positive count before it retries.
    if (g_failing_commits.compare_exchange_weak(left, left - 1)) return 1;
  }
  return 0;
}
// Has the signature of an extension entry point, which SQLite calls for each connection opened
// after registration.
int install_commit_hook(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, fail_commit, nullptr);
  return SQLITE_OK;
}

TEST_F(IngestionTest, ContentItemsWhoseCommitTogetherFailsAreAddedOneByOne) {
  exec("CREATE TRIGGER boom BEFORE INSERT ON chunks WHEN NEW.text LIKE '%BOOM%' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The old connections were opened without the hook, so the store is closed here and opened again
  // after registration. The trigger is part of the database file and survives this.
  manager_.reset();
  uninstall_rag_manager_for_tests();
  auto hook = reinterpret_cast<void (*)()>(install_commit_hook);
  ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
  init();
  // Set only after init(), so that a commit made while opening cannot use up the one failure meant
  // for the joint commit.
  g_failing_commits = 1;
  ::testing::internal::CaptureStdout();
  const ContentAddition result = manager_->add_contents({{{"name", "a"}, {"content", "first"}},
                                                        {{"name", "bad"}, {"content", "BOOM"}},
                                                        {{"name", "c"}, {"content", "third"}}});
  const std::string out = testing::internal::GetCapturedStdout();
  // Done before the first ASSERT that follows, since an early return would leave the hook
  // registered for later tests in this process.
  sqlite3_cancel_auto_extension(hook);
  // Each item's outcome is its own, as if it had been added alone.
  EXPECT_EQ(result.added, 2u);
  ASSERT_EQ(result.failed.size(), 1u);
  // The index is the item's place in the list passed in, counted from 0, so "bad" is 1 although
  // only one item failed.
  EXPECT_EQ(result.failed[0].index, 1u);
  EXPECT_EQ(result.failed[0].error, "boom");
  EXPECT_EQ(query("SELECT path FROM documents ORDER BY id"), (Rows{{"a"}, {"c"}}));
  EXPECT_NE(out.find("adding 3 files together failed"), std::string::npos) << out;
  // Text stored by the one-by-one retry must also be searchable, not just present in the tables.
  auto found = manager_->search("third");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::vector<std::string>{"third"});
}

TEST_F(IngestionTest, ContentItemsThatAreNotNameAndTextAreSkippedSilently) {
  ::testing::internal::CaptureStdout();
  // Only the last item has strings under both keys; its additional key does no harm. The others
  // lack content, hold a number or null, or are not an object.
  uint64_t n = manager_->add_files_with_content({
      json{{"name", "no content"}},
      json{{"name", 5}, {"content", "x"}},
      json{{"name", "n"}, {"content", nullptr}},
      json("just text"),
      json{{"name", "caf\xc3\xa9"}, {"content", "\xc3\xa9t\xc3\xa9"}, {"extra", 1}},
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 1u);
  // The size counts bytes, not characters: two accented letters of 2 bytes each and one t make 5.
  EXPECT_EQ(query("SELECT title, size FROM documents"), (Rows{{"caf\xc3\xa9", "5"}}));
  EXPECT_EQ(out,
            "RAG Add Files With Content: adding file 'caf\xc3\xa9' with content length 5\n"
            "RAG Add Files With Content: successfully added file 'caf\xc3\xa9'\n");
  // Progress counts the usable item only.
  EXPECT_EQ(events_.payloads("rag-indexing-progress"),
            (std::vector<json>{{{"current", 1}, {"file", "caf\xc3\xa9"}, {"total", 1}}}));
}

TEST_F(IngestionTest, ContentItemsShowTheirProgressUpToTheLastChunk) {
  // Two items, the second large: about 2,300 chunks in all.
  const std::string large(4'000'000, 'w');
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "small"}, {"content", "one chunk"}},
                                              {{"name", "large"}, {"content", large}}}),
            2u);
  ::testing::internal::GetCapturedStdout();
  // The total is read from the table rather than written as a number, so the test does not depend
  // on the exact chunk size.
  const uint64_t chunks = std::stoull(query("SELECT count(*) FROM chunks")[0][0]);
  auto progress = events_.payloads("rag-indexing-progress");
  ASSERT_FALSE(progress.empty());
  // Paced, not one per chunk, each counting up, the last at the total.
  EXPECT_LT(progress.size(), chunks / 2);
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1]["current"], progress[i]["current"]);
  }
  EXPECT_EQ(progress.back(), (json{{"current", chunks}, {"file", "large"}, {"total", chunks}}));
}

}  // namespace
}  // namespace rag
