// Where the speech model goes when the program's own folder is read-only
// (an installed program): a copy of a small probe executable is run from a
// writable and from a read-only folder, as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/loopback_server.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/whisper_model_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs `exe` with the given data home (as nobody when the test runs as root,
// so that folder permissions apply) and returns what it printed.
std::string run_probe(const fs::path& exe, const fs::path& data, const std::string& url) {
  std::string cmd = (::getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
  cmd += "env HOME=" + data.string() + " XDG_DATA_HOME=" + data.string() + " " + exe.string();
  if (!url.empty()) cmd += " " + url;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return "";
  std::string text;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), out) != nullptr) text += buf.data();
  ::pclose(out);
  return text;
}

using testsupport::read_file;

TEST(ModelFolder, ReadOnlyProgramFolderUsesTheDataFolder) {
  testsupport::TempDir served("model-served");
  ASSERT_TRUE(testmodels::write_whisper_model(served.path() / "tiny.bin", testmodels::tiny_shape()).ok());
  const std::string model = read_file(served.path() / "tiny.bin");
  fakes::LoopbackServer host;
  host.server().Get("/model.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  host.start();

  struct Case {
    std::string name;
    bool read_only;
  };
  for (const Case& c : {Case{"writable program folder", false}, Case{"read-only program folder", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root("model-folder");
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path bin = root.path() / "bin";
    const fs::path data = root.path() / "data";
    fs::create_directories(bin);
    fs::create_directories(data);
    const fs::path exe = bin / "probe";
    fs::copy_file(HALVIX_MODEL_FOLDER_PROBE, exe);
    if (::getuid() == 0) {
      ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(bin.c_str(), kNobody, kNobody), 0);
    }
    const fs::perms rx = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(bin, c.read_only ? rx : rx | fs::perms::owner_write);

    const fs::path want = c.read_only ? data / "halvix" / "models" / "ggml-base.en.bin"
                                      : bin / "resources" / "models" / "ggml-base.en.bin";
    EXPECT_EQ(run_probe(exe, data, host.url("/model.bin")),
              "download=ok\npath=" + want.string() + "\nfound=1\n");
    EXPECT_EQ(read_file(want), model);
    // The next start finds it where it went.
    EXPECT_EQ(run_probe(exe, data, ""), "path=" + want.string() + "\nfound=1\n");
  }
}

TEST(ModelFolder, AFifoAtTheModelPathIsNoModel) {
  testsupport::TempDir root("model-fifo");
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path exe = root.path() / "probe";
  fs::copy_file(HALVIX_MODEL_FOLDER_PROBE, exe);
  const fs::path model = root.path() / "resources" / "models" / "ggml-base.en.bin";
  fs::create_directories(model.parent_path());
  ASSERT_EQ(::mkfifo(model.c_str(), 0644), 0);
  // Neither opened (the probe would hang) nor counted as the model.
  EXPECT_EQ(run_probe(exe, root.path() / "data", ""), "path=" + model.string() + "\nfound=0\n");
}

}  // namespace
