/*
 * Starts the manager on stores prepared in different states, then compares its answers with the
 * files and SQLite rows left on disk. Most cases follow one cycle: release the running manager,
 * put a settings file or database in place, start again, and check the loaded settings, the
 * rewritten file and the damaged copies set aside. Releasing takes two steps wherever manager_ is
 * set, since both the installed manager and the fixture's pointer own it. The full-disk test
 * stands apart from the fixture and runs its body in a second process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "rag/database.h"
#include "rag/rag.h"
#include "rag/store.h"
#include "rag_fixture.h"

namespace rag {
namespace {

// The damaged copies kept beside the store's settings file.
std::vector<std::filesystem::path> kept_bad(const std::filesystem::path& store) {
  std::vector<std::filesystem::path> out;
  // With the error code, a store folder that doesn't exist gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(store, ec)) {
    if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Compared byte for byte with the file on disk, so key order, indentation and the absent final
// newline all count.
constexpr const char* kDefaultConfig =
    "{\n"
    "  \"enabled\": true,\n"
    "  \"top_k\": 20,\n"
    "  \"chunk_size\": 2000,\n"
    "  \"chunk_overlap\": 300,\n"
    "  \"embedder_name\": \"none\",\n"
    "  \"embedder_version\": \"none\",\n"
    "  \"use_embeddings\": false\n"
    "}";

using RagManagerTest = RagFixture;

TEST_F(RagManagerTest, CleanProfileCreatesSchemaAndDefaultSettings) {
  init();
  // The second pattern hides tables named after an index with a further suffix, such as
  // chunks_text_index_data, while chunks_text_index itself stays listed.
  EXPECT_EQ(query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                  "name NOT LIKE 'chunks_%_index_%' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"table", "chunks"},
                                                   {"table", "chunks_digits_index"},
                                                   {"trigger", "chunks_index_delete"},
                                                   {"trigger", "chunks_index_update"},
                                                   {"table", "chunks_quad_index"},
                                                   {"table", "chunks_text_index"},
                                                   {"table", "documents"},
                                                   {"table", "embeddings"},
                                                   {"index", "idx_chunks_digits_missing"},
                                                   {"index", "idx_chunks_doc"},
                                                   {"index", "idx_chunks_text_length"},
                                                   {"index", "idx_embeddings_chunk"}}));
  auto sql = query("SELECT sql FROM sqlite_master WHERE name = 'documents'");
  ASSERT_EQ(sql.size(), 1u);
  // SQLite keeps the column list as it was written, so even a change of indentation in the
  // schema's statement fails here.
  EXPECT_EQ(sql[0][0],
            "CREATE TABLE documents (\n                id INTEGER PRIMARY KEY,\n                "
            "path TEXT,\n                title TEXT,\n                mime TEXT,\n                "
            "size INTEGER,\n                added_at INTEGER\n            )");
  // The order matters: with doc_id first, the index serves a lookup by document.
  EXPECT_EQ(query("SELECT name FROM pragma_index_info('idx_chunks_doc')"),
            (std::vector<std::vector<std::string>>{{"doc_id"}, {"ord"}}));
  EXPECT_EQ(read_store_file("config.json"), kDefaultConfig);
  EXPECT_TRUE(kept_bad(store_).empty());
  EXPECT_EQ(manager_->config(), RagConfig{});
  auto docs = manager_->list_documents();
  ASSERT_TRUE(docs.ok());
  EXPECT_TRUE(docs->empty());
}

// Dropping the index stands in for a store made without it; the second start has to put it back.
TEST_F(RagManagerTest, AnOlderStoreGainsTheChunkIndexAndDeletesUseIt) {
  init();
  uninstall_rag_manager_for_tests();
  // Uninstalling leaves the fixture's pointer as an owner, so it is released too before the schema
  // is changed.
  manager_.reset();
  exec("DROP INDEX idx_chunks_doc");
  init();
  std::string plan;
  for (const auto& row : query("EXPLAIN QUERY PLAN DELETE FROM chunks WHERE doc_id = 1")) {
    // The last column of EXPLAIN QUERY PLAN is the readable step, for example a SEARCH or a SCAN.
    plan += row.back() + "\n";
  }
  EXPECT_NE(plan.find("SEARCH chunks USING COVERING INDEX idx_chunks_doc (doc_id=?)"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("SCAN chunks"), std::string::npos) << plan;
}

// Absent keys fall back one at a time, but one bad value rejects the whole file: in the mistyped
// case the valid top_k of 5 is lost too, and every setting returns to its default.
TEST_F(RagManagerTest, StoreFileIsTakenKeyByKeyAndKeptWhenUnreadable) {
  RagConfig top5;
  top5.top_k = 5;
  RagConfig small;
  small.chunk_size = 500;
  // For "[false, 3]": the first value goes to enabled, the second to top_k, and the rest keep
  // their defaults.
  RagConfig arrayed;
  arrayed.enabled = false;
  arrayed.top_k = 3;
  struct Case {
    const char* name;
    std::string file;
    RagConfig expected;
    bool kept_as_bad;
  };
  // Left without its closing brace so that a case can either close it or add more keys first.
  const std::string all_but_last =
      R"({"enabled": true, "top_k": 20, "chunk_size": 500, "chunk_overlap": 300, )"
      R"("embedder_name": "none", "embedder_version": "none")";
  std::string top5_file = kDefaultConfig;
  // The first "20" in the text is the value of top_k, which stands ahead of the 2000 of
  // chunk_size.
  top5_file.replace(top5_file.find("20"), 2, "5");
  const std::vector<Case> cases = {
      {"all keys valid", top5_file, top5, false},
      {"a missing key takes its own default", all_but_last + "}", small, false},
      {"only one key", R"({"top_k": 5})", top5, false},
      {"an extra key is dropped", all_but_last + R"(, "use_embeddings": false, "x": 1})", small,
       false},
      {"array of values in declared order", "[false, 3]", arrayed, false},
      {"negative number", R"({"chunk_size": -1, "top_k": 5})", RagConfig{}, true},
      {"fractional number", R"({"top_k": 5.0})", RagConfig{}, true},
      {"mistyped key", R"({"enabled": "yes", "top_k": 5})", RagConfig{}, true},
      {"repeated key", R"({"top_k": 5, "top_k": 6})", RagConfig{}, true},
      {"trailing characters", R"({"top_k": 5} x)", RagConfig{}, true},
      {"empty file", "", RagConfig{}, true},
      {"invalid UTF-8", "{\"embedder_name\": \"\xff\"}", RagConfig{}, true},
      {"array too long", "[true, 1, 2, 3, \"a\", \"b\", false, 1]", RagConfig{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    uninstall_rag_manager_for_tests();  // closes the store before it goes
    std::filesystem::remove_all(store_);
    write_store_file("config.json", c.file);
    init();
    EXPECT_EQ(manager_->config(), c.expected);
    // Accepted files are rewritten as well: {"top_k": 5} comes back with all the keys spelled out.
    EXPECT_EQ(read_store_file("config.json"), serialize_rag_config(c.expected));
    auto bad = kept_bad(store_);
    ASSERT_EQ(bad.size(), c.kept_as_bad ? 1u : 0u);
    if (c.kept_as_bad) {
      // The copy holds the original bytes, so a user's damaged settings can still be recovered.
      EXPECT_EQ(read_store_file(bad[0].filename().string()), c.file);
    }
  }
}

// Opening a FIFO for reading blocks until a writer appears, /dev/zero never reaches an end, and a
// folder can't be read as a file. Each must be set aside like a damaged file and replaced by the
// defaults.
TEST_F(RagManagerTest, ASpecialFileAsTheStoreSettingsNeverHoldsStartUp) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No reset of manager_ is needed, because this test never calls the fixture's init() and so
    // never sets it.
    uninstall_rag_manager_for_tests();  // closes the store before it goes
    std::filesystem::remove_all(store_);
    std::filesystem::create_directories(store_);
    const auto file = store_ / "config.json";
    c.make(file);
    // Detached: a start-up that never ends must not hold the test too.
    auto outcome = std::make_shared<std::promise<Result<void>>>();
    auto started = outcome->get_future();
    std::thread([outcome, this] { outcome->set_value(RagManager::init(app_, clock_)); }).detach();
    // Twenty seconds is a ceiling for the failing case; a start that finishes sooner goes on at
    // once.
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing succeeds on a FIFO only if a reader has it open; closing
      // it again then gives that reader end of file.
      if (fd >= 0) ::close(fd);
      FAIL() << "start-up waited on " << c.name;
    }
    auto r = started.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*rag_manager())->config(), RagConfig{});
    EXPECT_EQ(read_store_file("config.json"), kDefaultConfig);
    // The special file itself was moved aside, leaving its name free for the regular file read
    // above.
    EXPECT_EQ(kept_bad(store_).size(), 1u);
  }
}

// The store's settings as a link to a file elsewhere: every start writes
// through the link, which stays; a damaged file there is set aside beside
// itself, not beside the link.
TEST_F(RagManagerTest, SettingsLinkStaysALink) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path real = elsewhere / "config.json";
  RagConfig top5;
  top5.top_k = 5;
  struct Case {
    const char* name;
    std::string file;
    RagConfig expected;
    bool kept_as_bad;
  };
  const std::vector<Case> cases = {
      {"sound file", R"({"top_k": 5})", top5, false},
      {"damaged file", R"({"top_k": 5)", RagConfig{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    uninstall_rag_manager_for_tests();  // closes the store before it goes
    fs::remove_all(store_);
    // Removing the store deletes the link but not what it points to, so the target folder needs
    // its own removal.
    fs::remove_all(elsewhere);
    fs::create_directories(store_);
    fs::create_directories(elsewhere);
    std::ofstream(real) << c.file;
    // A relative target is resolved from the folder holding the link: two levels up from
    // halvix/rag_store is root_, and so this reaches root_/elsewhere/config.json.
    fs::create_symlink("../../elsewhere/config.json", store_ / "config.json");
    init();
    EXPECT_EQ(manager_->config(), c.expected);
    ASSERT_TRUE(fs::is_symlink(store_ / "config.json"));
    // The link's text must be unchanged too; a link rewritten with an absolute path would fail.
    EXPECT_EQ(fs::read_symlink(store_ / "config.json"), "../../elsewhere/config.json");
    EXPECT_EQ(read_store_file("config.json"), serialize_rag_config(c.expected));
    EXPECT_TRUE(kept_bad(store_).empty());
    // Beside the file: its damaged copy, if any, and nothing else.
    const auto bad = kept_bad(elsewhere);
    ASSERT_EQ(bad.size(), c.kept_as_bad ? 1u : 0u);
    // Two entries are the rewritten settings and the damaged copy. A leftover temporary or lock
    // file would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()),
              c.kept_as_bad ? 2 : 1);
    if (c.kept_as_bad) {
      std::ifstream in(bad[0]);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    }
  }
}

// A file swapped in by rename brings another inode number, so equal numbers before and after a
// start show that the file was not replaced.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A start whose settings file already holds what it would write leaves the
// file alone: on a full disk that write would fail for nothing.
TEST_F(RagManagerTest, SettingsHoldingTheirOwnTextAreNotWrittenAgain) {
  init();
  const auto file = store_ / "config.json";
  const ino_t first = inode_of(file);
  manager_.reset();
  uninstall_rag_manager_for_tests();
  init();
  EXPECT_EQ(inode_of(file), first);
  EXPECT_EQ(read_store_file("config.json"), kDefaultConfig);

  // A file in another form of the same values is written in ours.
  write_store_file("config.json", R"({"top_k": 20})");
  manager_.reset();
  uninstall_rag_manager_for_tests();
  init();
  EXPECT_EQ(read_store_file("config.json"), kDefaultConfig);
}

// Another copy of the program holding the settings' lock: this start still
// opens with the settings read, and writes nothing.
TEST_F(RagManagerTest, SettingsLockedElsewhereAreReadAndLeftAlone) {
  // Also creates the store folder, which the child needs before it can create the lock file.
  write_store_file("config.json", R"({"top_k": 5})");
  const auto lock_path = store_ / "config.json.lock";
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    // The child leaves through _exit so that it never runs the fixture's destructor, which would
    // delete the folder the parent is using.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    ::pause();
    _exit(0);
  }
  // Until the child holds it.
  for (int i = 0; i < 500; ++i) {
    int fd = ::open(lock_path.c_str(), O_RDWR);
    // Being refused the lock shows that the child has it. Before the child creates the file, the
    // open fails and counts as not held; a lock won here is dropped by the close, leaving it free
    // for the child.
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto started = std::chrono::steady_clock::now();
  init();
  // Measured while the child still holds the lock, since killing it releases the lock.
  auto waited = std::chrono::steady_clock::now() - started;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(manager_->config().top_k, 5u);
  // Still the short form: a start that could take the lock would have written out every key.
  EXPECT_EQ(read_store_file("config.json"), R"({"top_k": 5})");
  // The start keeps trying for the lock before it gives up, so this test takes at least four
  // seconds.
  EXPECT_GE(waited, std::chrono::seconds(4));
}

// The whole start on a small filled tmpfs in a private mount namespace: the
// process runs this test again inside one (unshare -m, as root).
constexpr char kFullDiskEnv[] = "HALVIX_TEST_FULL_DISK";

// Plays two parts. Without the variable it mounts the small disk and runs its own binary again;
// with the variable, whose value is the mount point, it is that second run and does the real
// checks.
TEST(RagManagerFullDisk, StoredDocumentsOpenAndAnswerSearches) {
  namespace fs = std::filesystem;
  if (const char* mounted = std::getenv(kFullDiskEnv)) {
    fakes::FakeEvents events;
    platform::App app("com.halvix.test", events);
    SteppingClock clock;
    setenv("XDG_DATA_HOME", mounted, 1);
    const fs::path store = fs::path(mounted) / "halvix" / "rag_store";
    ASSERT_TRUE(RagManager::init(app, clock).ok());
    ASSERT_EQ((*rag_manager())->add_files_with_content(
                  {{{"name", "notes"}, {"content", "The supplier in Zanzibar ships cloves."}}}),
              1u);
    (*rag_manager())->wait_for_index_check();
    // Releases the store so that the next init is a full start from disk, not a second manager
    // beside the first.
    uninstall_rag_manager_for_tests();
    // Settings whose rewrite cannot be stored, then a full disk.
    std::ofstream(store / "config.json") << R"({"top_k": 5})";
    {
      std::ofstream filler(fs::path(mounted) / "filler", std::ios::binary);
      // The disk holds 1 MiB, so at most sixteen of these 64 KiB blocks fit and the loop soon
      // ends.
      const std::string block(64 * 1024, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    std::ofstream probe(fs::path(mounted) / "probe");
    // The filler stops at a whole block that didn't fit, which may leave a little room; this
    // smaller write confirms that 8 KiB can't be stored either.
    probe << std::string(8192, 'y') << std::flush;
    ASSERT_FALSE(probe.good()) << "the disk is not full";

    auto opened = RagManager::init(app, clock);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto manager = *rag_manager();
    manager->wait_for_index_check();
    // The value comes from the short file, showing it was read although its full form could not be
    // saved.
    EXPECT_EQ(manager->config().top_k, 5u);
    auto found = manager->search("Where is the supplier? Zanzibar");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, std::vector<std::string>{"The supplier in Zanzibar ships cloves."});
    EXPECT_EQ(manager->list_documents()->size(), 1u);
    // Open for this program alone: another one is told so, at once.
    const auto asked = std::chrono::steady_clock::now();
    // Goes to the store directly, as another program would, while the manager above still has it
    // open.
    auto second = open_store(store, clock);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kStoreInUse);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
    uninstall_rag_manager_for_tests();
    // Without this return the second run would go on to start a third.
    return;
  }
  // Being root is not enough where namespaces are restricted, as in some containers, so the
  // command itself is tried first.
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs unshare -m (root)";
  }
  char pattern[] = "/tmp/halvix-full-disk-XXXXXX";
  const fs::path mount_point = ::mkdtemp(pattern);
  // The path after the quoted script becomes its $0. Making the mounts private first keeps the
  // tmpfs from spreading to the rest of the system. The binary is named by this process's number
  // because /proc/self would mean the program doing the lookup inside the shell command.
  const std::string command =
      std::string("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs \"$0\" && exec env ") +
      kFullDiskEnv + "=\"$0\" /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=RagManagerFullDisk.StoredDocumentsOpenAndAnswerSearches' " +
      mount_point.string();
  const int status = std::system(command.c_str());
  // The tmpfs existed only in the other namespace, so just the empty mount folder is left here.
  fs::remove_all(mount_point);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run on the full disk failed; its output is above";
}

// Uses values that are easy to lose: zero, a quote that needs escaping, a two-byte character, and
// 18446744073709551615, which a parser going through double would round.
TEST_F(RagManagerTest, SerialisedSettingsParseBack) {
  RagConfig c;
  c.enabled = false;
  c.top_k = 0;
  c.chunk_size = UINT64_MAX;
  c.embedder_name = "quote \" and \xc3\xa9";
  c.use_embeddings = true;
  EXPECT_EQ(parse_rag_config(serialize_rag_config(c)), std::optional<RagConfig>(c));
}

TEST_F(RagManagerTest, NoManagerUntilAnInitSucceeds) {
  auto none = rag_manager();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "RAG manager not initialized");

  // The store folder can't be created below a regular file.
  std::ofstream(root_ / "file") << "x";
  // Replaces the fixture's setting, so the store path now runs through a regular file and creating
  // folders there fails with ENOTDIR, the source of the message below.
  setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
  auto failed = RagManager::init(app_, clock_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Not a directory");
  // The failed start must not leave a half-made manager installed.
  EXPECT_EQ(rag_manager().error(), "RAG manager not initialized");
}

TEST_F(RagManagerTest, SecondInitReplacesTheFirstWhichStaysUsable) {
  init();
  // This second owner keeps the first manager alive when init() overwrites manager_.
  auto first = manager_;
  init();
  EXPECT_NE(manager_.get(), first.get());
  EXPECT_EQ(rag_manager()->get(), manager_.get());
  EXPECT_EQ(first->add_files_with_content({{{"name", "a"}, {"content", "alpha"}}}), 1u);
  // The document was added through the first manager and is listed by the second, so both work on
  // the same database.
  EXPECT_EQ(manager_->list_documents()->size(), 1u);
}

TEST_F(RagManagerTest, ListsNewestFirstAndADamagedRowWithWhatReadsOfIt) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "old"}, {"content", "1"}},
                                              {{"name", "new"}, {"content", "2"}}}),
            2u);
  auto docs = manager_->list_documents();
  ASSERT_TRUE(docs.ok()) << docs.error();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].title, "new");
  // Size is the byte length of the content, 1 for "1". The exact times also require one clock
  // reading per document; an extra one would shift them.
  EXPECT_EQ((*docs)[1], (DocumentRecord{1, "old", "old", "text/plain", 1, 1'700'000'000}));
  EXPECT_EQ((*docs)[0].added_at, 1'700'000'001);

  // Damages each column differently: a null, a blob that is not UTF-8, a negative size and a text
  // for a time. Each falls back on its own to an empty string or 0, while the id and path still
  // read.
  exec("UPDATE documents SET title = NULL, mime = x'ff', size = -5, added_at = 'soon' "
       "WHERE id = 1");
  auto damaged = manager_->list_documents();
  ASSERT_TRUE(damaged.ok()) << damaged.error();
  // A text sorts above every integer in the descending order.
  EXPECT_EQ(*damaged, (std::vector<DocumentRecord>{{1, "old", "", "", 0, 0}, (*docs)[0]}));
}

TEST_F(RagManagerTest, ForeignKeysAreEnforcedOnTheManagersConnection) {
  init();
  ASSERT_EQ(manager_->add_files_with_content({{{"name", "doc"}, {"content", "keep"}}}), 1u);
  // Make the chunk delete a no-op, so deleting the document would orphan it.
  exec("CREATE TRIGGER keep_chunks BEFORE DELETE ON chunks BEGIN SELECT RAISE(IGNORE); END");
  // The trigger is part of the stored schema, so it acts on the manager's connection too. The
  // chunk survives and still refers to document 1, which makes SQLite refuse the document's
  // removal.
  auto deleted = manager_->delete_document(1);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "FOREIGN KEY constraint failed");
  // Neither row may be gone after the refusal.
  EXPECT_EQ(query("SELECT COUNT(*) FROM documents")[0][0], "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks")[0][0], "1");
}

}  // namespace
}  // namespace rag
