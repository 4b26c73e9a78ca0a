/*
 * Checks how a version manifest becomes an update result or an error text, using loopback servers
 * in place of the real address. The fixture's single route answers with whatever serve() last set,
 * so a test sets a reply, calls check_for_updates and compares the outcome. Separate tests cover
 * replies far past the size bound, the built-in address and the argument check of
 * open_file_dialog.
 */
#include "app/update_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_helper.h"
#include "fakes/loopback_server.h"
#include "fakes/oversized_replies.h"
#include "support/resident_memory.h"
#include "temp_settings.h"

namespace app {
namespace {

// Holds one server for a whole test; status_ and body_ are the state shared between the test,
// which writes them in serve(), and the request handler, which reads them.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread, so status and body are read under one lock and always
      // come from the same serve() call.
      std::lock_guard<std::mutex> lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // The route is registered before the server starts, and the address is taken once it is
    // running.
    fake_.start();
    source_ = {fake_.url("/version.json")};
  }
  void serve(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  fakes::LoopbackServer fake_;
  UpdateSource source_;
  std::mutex mutex_;
  int status_ = 200;   // guarded by mutex_
  std::string body_;   // guarded by mutex_
};

// No address of the manifest's own: none is offered.
nlohmann::json result(bool has_update, const std::string& latest,
                      const nlohmann::json& url = nullptr,
                      const std::string& notes = "No release notes available") {
  // 0.1.5 is the running version that the manifests in the cases are measured against.
  return {{"current_version", "0.1.5"}, {"download_url", url}, {"has_update", has_update},
          {"latest_version", latest},   {"release_notes", notes}};
}

TEST_F(UpdateCheckTest, ManifestToResult) {
  struct Case {
    std::string name;
    std::string manifest;
    nlohmann::json want;
  };
  std::vector<Case> cases = {
      {"same version", R"({"version":"0.1.5"})", result(false, "0.1.5")},
      {"newer version with notes and url",
       R"({"version":"0.2.0","download_url":"https://d.test/new","release_notes":"Fixes","x":1})",
       result(true, "0.2.0", "https://d.test/new", "Fixes")},
      {"newer patch", R"({"version":"0.1.10"})", result(true, "0.1.10")},
      {"newer with fewer parts", R"({"version":"1"})", result(true, "1")},
      {"lower version", R"({"version":"0.1.4"})", result(false, "0.1.4")},
      {"same number written longer", R"({"version":"0.1.5.0"})", result(false, "0.1.5.0")},
      {"trailing space is malformed", R"({"version":"0.1.5 "})", result(false, "0.1.5 ")},
      {"text version is malformed", R"({"version":"v0.2.0"})", result(false, "v0.2.0")},
      {"empty part is malformed", R"({"version":"0..9"})", result(false, "0..9")},
      {"number version ignored", R"({"version":2})", result(false, "0.0.0")},
      {"non-string fields ignored", R"({"download_url":5,"release_notes":null})", result(false, "0.0.0")},
      {"empty array", "[]", result(false, "0.0.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(200, c.manifest);
    auto r = check_for_updates(source_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
    // Checks the serialized text as well, since comparing JSON values says nothing about key
    // order. The expected prefix is exactly 20 characters long.
    EXPECT_EQ(r->dump().substr(0, 20), R"({"current_version":")");
  }
}

TEST_F(UpdateCheckTest, ErrorTexts) {
  serve(404, "nope");
  auto missing = check_for_updates(source_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to fetch version info: HTTP 404 Not Found");

  serve(200, "{not json");
  auto garbled = check_for_updates(source_);
  ASSERT_FALSE(garbled.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the prefix is left open and printed on failure.
  EXPECT_EQ(garbled.error().rfind("Invalid version data: ", 0), 0u) << garbled.error();

  // No HTTP status exists when the connection itself fails, so this error has a prefix of its own.
  UpdateSource down{"http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/version.json"};
  auto unreachable = check_for_updates(down);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().rfind("Failed to check updates: ", 0), 0u) << unreachable.error();
}

// The 64 KiB bound is on a manifest being read: a page that comes with an
// error status is told by that status whatever its size.
TEST_F(UpdateCheckTest, AReplyIsToldByItsStatusWhateverItsSize) {
  constexpr size_t kBound = 64 * 1024;
  const std::string manifest = R"({"version":"0.2.0"})";
  // The manifest padded with blanks to `bytes`.
  auto padded = [&](size_t bytes) { return manifest + std::string(bytes - manifest.size(), ' '); };
  const std::string missing = "Failed to fetch version info: HTTP 404 Not Found";
  struct Case {
    int status;
    size_t bytes;
    std::string error;  // empty: the manifest is read
  };
  // The bound is inclusive: 65536 bytes are still read and 65537 are refused. With status 404 the
  // same sizes all give the one status error.
  const std::vector<Case> cases = {
      {200, kBound - 1, ""},      {200, kBound, ""},
      {200, kBound + 1, "Failed to check updates: the reply passed 64 KiB"},
      {404, 1000, missing},       {404, kBound - 1, missing},
      {404, kBound, missing},     {404, kBound + 1, missing},
      {404, 100 * 1024, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.bytes) + " bytes");
    serve(c.status, padded(c.bytes));
    auto r = check_for_updates(source_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["latest_version"], "0.2.0");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(UpdateCheckBuild, DefaultAddressIsHttps) {
  UpdateSource s = default_update_source();
  EXPECT_EQ(s.manifest_url.rfind("https://", 0), 0u);
  // 13 is the length of "/version.json", so this compares the end of the address.
  EXPECT_EQ(s.manifest_url.substr(s.manifest_url.size() - 13), "/version.json");
}

TEST(OpenFileDialog, AnswersAnEmptyListOrRejectsMissingArguments) {
  testenv::TempSettings t;
  auto full = testenv::call(t.app(), "open_file_dialog",
                            nlohmann::json{{"title", "Pick"}, {"multiple", true},
                                           {"filters", {{{"name", "Docs"}, {"extensions", {"pdf"}}}}}});
  ASSERT_TRUE(full.resolved) << full.error;
  EXPECT_EQ(full.value, nlohmann::json::array());
  // Leaves out only the filters key, and the expected text names both the key and the command.
  auto no_filters =
      testenv::call(t.app(), "open_file_dialog", nlohmann::json{{"title", "Pick"}, {"multiple", false}});
  EXPECT_FALSE(no_filters.resolved);
  EXPECT_EQ(no_filters.error,
            "invalid args `filters` for command `open_file_dialog`: command open_file_dialog missing "
            "required key filters");
  t.app().tasks().wait_idle();
}

// A manifest is read up to 64 KiB of decoded bytes: a compressed one that
// inflates to 1 GiB, or one that never ends, is stopped there; so is such a
// page with an error status, which is told by its status.
TEST(UpdateCheck, AManifestPastItsBoundIsStoppedThere) {
  for (const auto& [status, error] : std::vector<std::pair<int, std::string>>{
           {200, "Failed to check updates: the reply passed 64 KiB"},
           {404, "Failed to fetch version info: HTTP 404 Not Found"}}) {
    fakes::OversizedReplies replies(status);
    replies.for_each_body([&](const char* name) {
      SCOPED_TRACE(std::to_string(status) + ", " + name);
      // An optional lets the result be assigned inside the measured callback and examined after
      // it.
      std::optional<platform::Result<nlohmann::json>> r;
      const long peak = testsupport::peak_growth_mib(
          [&] { r = check_for_updates(UpdateSource{replies.url("/version.json")}); });
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), error);
      // The error text alone would also fit code that took in the whole body and refused it
      // afterwards; the memory bound rules that out.
      EXPECT_LT(peak, testsupport::peak_bound_mib(16, 64)) << "peak growth in MiB";
      std::printf("update check, %d %s: peak growth %ld MiB\n", status, name, peak);
    });
  }
}

}  // namespace
}  // namespace app
