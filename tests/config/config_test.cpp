#include "config/config.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "config/config_file.h"
#include "temp_settings.h"

namespace config {
namespace {

// Root reads a file whatever its mode. Without these two capabilities (for
// this thread only: the save runs on it) a mode of 000 refuses root as it
// refuses any user, so the test sees a real "Permission denied".
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, lowered);
  }
  ~WithoutReadOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class ConfigTest : public ::testing::Test {
 protected:
  testenv::TempSettings t_;
  platform::App& app() { return t_.app(); }

  // The damaged copies kept beside config.json, oldest name first.
  std::vector<std::filesystem::path> kept_bad() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(t_.file().parent_path())) {
      if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ConfigTest, NoFileReadsAsDefaultsAndFirstSaveWritesAllKeys) {
  EXPECT_FALSE(std::filesystem::exists(t_.file()));
  EXPECT_TRUE(load_config(app()) == default_config());
  ASSERT_TRUE(save_crm_provider(app(), "HUBSPOT").ok());
  Config want = default_config();
  want.crm_provider = "HUBSPOT";
  EXPECT_EQ(t_.read(), file::serialize(want));
}

TEST_F(ConfigTest, EmptyObjectKeepsEveryFieldAbsent) {
  t_.write("{}");
  EXPECT_TRUE(load_config(app()) == Config{});
  ASSERT_TRUE(save_text_size(app(), "1.2").ok());
  Config want;
  want.text_size = "1.2";
  EXPECT_EQ(t_.read(), file::serialize(want));
}

TEST_F(ConfigTest, DamagedFileIsKeptAsBadBeforeReplacement) {
  const std::string damaged = "{\"groq_model\": \"mine\", oops";
  t_.write(damaged);
  EXPECT_TRUE(load_config(app()) == default_config());
  ASSERT_TRUE(save_groq_model(app(), "other").ok());
  auto bad = kept_bad();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(testenv::TempSettings::slurp(bad[0]), damaged);
  EXPECT_EQ(load_groq_model(app()), "other");
  EXPECT_EQ(load_crm_mode(app()), "create");
}

TEST_F(ConfigTest, SecondDamagedFileKeepsTheFirstCopy) {
  // Both within the same second, so a time stamp alone would collide.
  for (const char* damaged : {"{first", "{second"}) {
    t_.write(damaged);
    ASSERT_TRUE(save_groq_model(app(), "m").ok());
  }
  std::vector<std::string> kept;
  for (const auto& p : kept_bad()) kept.push_back(testenv::TempSettings::slurp(p));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{first", "{second"}));
}

// config.json as something other than a small regular file: never a hang;
// the entry is moved aside and the defaults apply, or a link to a good file
// is read.
TEST_F(ConfigTest, OnlyARegularFileOfBoundedSizeIsRead) {
  namespace fs = std::filesystem;
  const fs::path good = t_.root() / "good.json";
  std::ofstream(good) << R"({"groq_model":"linked"})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool read;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"over 16 MiB",
       [](const fs::path& p) {
         std::ofstream(p) << R"({"groq_model":")" << std::string(16u << 20, 'x') << R"("})";
       },
       false},
      {"symlink to a regular file", [&](const fs::path& p) { fs::create_symlink(good, p); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_.file().parent_path());
    fs::create_directories(t_.file().parent_path());
    c.make(t_.file());
    EXPECT_EQ(load_groq_model(app()), c.read ? "linked" : kDefaultGroqModel);
    EXPECT_EQ(kept_bad().size(), c.read ? 0u : 1u);
    ASSERT_TRUE(save_crm_mode(app(), "read").ok());
    EXPECT_EQ(load_crm_mode(app()), "read");
    EXPECT_EQ(load_groq_model(app()), c.read ? "linked" : kDefaultGroqModel);
  }
}

TEST_F(ConfigTest, LeftoversOfKilledSavesGoAtStartUp) {
  t_.write("{}");
  const auto dir = t_.file().parent_path();
  // A process id that cannot be running (above the kernel's limit).
  const auto dead = dir / "config.json.tmp-99999999-0";
  const auto live = dir / ("config.json.tmp-" + std::to_string(::getppid()) + "-3");
  const auto other = dir / "notes.tmp-1-1";
  for (const auto& p : {dead, live, other}) std::ofstream(p) << "x";
  remove_leftover_files(app());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(t_.read(), "{}");
}

TEST_F(ConfigTest, UnknownKeysDisappearAtNextSave) {
  t_.write(R"({"Groq_Model":"x","rag_enabled":true})");
  ASSERT_TRUE(save_crm_mode(app(), "read").ok());
  std::string text = t_.read();
  EXPECT_EQ(text.find("Groq_Model"), std::string::npos);
  EXPECT_NE(text.find("\"rag_enabled\": true"), std::string::npos);
}

TEST_F(ConfigTest, FolderFailureIsTheSystemsText) {
  std::ofstream(t_.root() / "file") << "x";
  t_.env().set("XDG_DATA_HOME", (t_.root() / "file").string());
  auto r = save_groq_model(app(), "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(load_groq_model(app()), kDefaultGroqModel);
}

TEST_F(ConfigTest, ConcurrentChangesOnDifferentKeysAreAllKept) {
  // Each thread counts up in its own key; a lost update shows as a short count.
  constexpr int kRounds = 150;
  t_.write("{}");
  auto count_up = [&](std::optional<std::string> Config::*member) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = update_config(app(), [&](Config& c) -> Result<void> {
        c.*member = std::to_string(std::stoi((c.*member).value_or("0")) + 1);
        return platform::ok();
      });
      ASSERT_TRUE(r.ok()) << r.error();
    }
  };
  std::thread a(count_up, &Config::groq_model);
  std::thread b(count_up, &Config::hubspot_access_token);  // a protected one
  std::thread c([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(save_crm_mode(app(), "m" + std::to_string(i)).ok());
  });
  a.join();
  b.join();
  c.join();
  Config record = load_config(app());
  EXPECT_EQ(record.groq_model, std::to_string(kRounds));
  EXPECT_EQ(record.hubspot_access_token, std::to_string(kRounds));
  EXPECT_EQ(record.crm_mode, "m" + std::to_string(kRounds - 1));
}

// Two copies of the program sharing the file: each process counts up its own
// keys, one load-change-save per step, so a save that lost the other's
// change shows as a short count.
TEST_F(ConfigTest, ChangesOfTwoProcessesAtOnceAreAllKept) {
  using Member = std::optional<std::string> Config::*;
  const std::vector<Member> keys = {
      &Config::custom_prompt,       &Config::groq_model,         &Config::salesforce_client_id,
      &Config::hubspot_client_id,   &Config::zoho_client_id,     &Config::dynamics_tenant_id,
      &Config::dynamics_client_id,  &Config::crm_provider,       &Config::crm_object_type,
      &Config::crm_mode,            &Config::salesforce_base_url, &Config::text_size,
      &Config::zapier_webhook_url};
  constexpr int kRounds = 100;
  t_.write("{}");
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] != 0) continue;
    // The child: plain system calls and the settings code only, then _exit.
    for (int round = 0; round < kRounds; ++round) {
      for (size_t k = static_cast<size_t>(p); k < keys.size(); k += 2) {
        auto r = update_config(app(), [&](Config& c) -> Result<void> {
          c.*keys[k] = std::to_string(std::stoi((c.*keys[k]).value_or("0")) + 1);
          return platform::ok();
        });
        if (!r.ok()) {
          std::fprintf(stderr, "process %d: %s\n", p, r.error().c_str());
          _exit(1);
        }
      }
    }
    _exit(0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Config record = load_config(app());
  int lost = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string count = (record.*keys[k]).value_or("0");
    if (count != std::to_string(kRounds)) ++lost;
    EXPECT_EQ(count, std::to_string(kRounds)) << "key " << k;
  }
  EXPECT_EQ(lost, 0);
}

// A save that changes nothing leaves the file alone, secrets included: on a
// full disk it would otherwise fail for nothing.
TEST_F(ConfigTest, UnchangedRecordIsNotWrittenAgain) {
  auto save_key = [](const platform::App& app, const std::string& key) {
    return update_config(app, [&](Config& c) -> Result<void> {
      c.groq_api_key = key;
      return platform::ok();
    });
  };
  ASSERT_TRUE(save_key(app(), "gsk_kept").ok());
  ASSERT_TRUE(save_text_size(app(), "1.2").ok());
  struct stat before {};
  ASSERT_EQ(::stat(t_.file().c_str(), &before), 0);
  const std::string text = t_.read();
  ASSERT_TRUE(save_text_size(app(), "1.2").ok());
  ASSERT_TRUE(save_config(app(), load_config(app())).ok());
  struct stat after {};
  ASSERT_EQ(::stat(t_.file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(t_.read(), text);
  // A changed secret is sealed afresh.
  ASSERT_TRUE(save_key(app(), "gsk_new").ok());
  EXPECT_NE(t_.read(), text);
  EXPECT_EQ(load_config(app()).groq_api_key, "gsk_new");
}

TEST_F(ConfigTest, SecretsAreProtectedInTheFileAndReadBack) {
  Config c = default_config();
  c.groq_api_key = "gsk_clear_key_123";
  c.hubspot_client_secret = "hs-secret-456";
  c.salesforce_access_token = "sf-access-789";
  c.salesforce_refresh_token = "sf-refresh-abc";
  c.hubspot_access_token = "hs-access-def";
  c.hubspot_refresh_token = "hs-refresh-ghi";
  c.salesforce_client_id = "visible-client-id";
  ASSERT_TRUE(save_config(app(), c).ok());

  std::string text = t_.read();
  for (const char* secret : {"gsk_clear_key_123", "hs-secret-456", "sf-access-789", "sf-refresh-abc",
                             "hs-access-def", "hs-refresh-ghi"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("visible-client-id"), std::string::npos);
  EXPECT_NE(text.find("\"groq_api_key\": \"halvix-protected:v1:"), std::string::npos);
  EXPECT_TRUE(load_config(app()) == c);

  struct stat st {};
  ASSERT_EQ(::stat(t_.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, ClearSecretFromAnOlderFileIsProtectedAtNextSave) {
  t_.write(R"({"groq_api_key":"gsk_old_clear","hubspot_refresh_token":"old-refresh"})");
  EXPECT_EQ(load_config(app()).groq_api_key, "gsk_old_clear");
  ASSERT_TRUE(save_text_size(app(), "1.1").ok());
  std::string text = t_.read();
  EXPECT_EQ(text.find("gsk_old_clear"), std::string::npos);
  EXPECT_EQ(text.find("old-refresh"), std::string::npos);
  EXPECT_EQ(load_config(app()).groq_api_key, "gsk_old_clear");
  EXPECT_EQ(load_hubspot_tokens(app()).refresh_token, "old-refresh");
}

TEST_F(ConfigTest, UnreadableProtectedValueSurvivesAnUnrelatedSave) {
  ASSERT_TRUE(save_hubspot_client_secret(app(), "the-secret").ok());
  ASSERT_TRUE(update_config(app(), [](Config& c) -> Result<void> {
                c.groq_api_key = "key";
                return platform::ok();
              }).ok());
  std::string before = t_.read();
  auto at = before.find("\"hubspot_client_secret\": \"");
  ASSERT_NE(at, std::string::npos);
  std::string stored = before.substr(at + 26, before.find('"', at + 26) - at - 26);

  // A different user key (another machine's file, a lost keyring entry).
  t_.env().set("XDG_CONFIG_HOME", (t_.root() / "other-config").string());
  EXPECT_FALSE(load_hubspot_client_secret(app()).has_value());
  ASSERT_TRUE(save_groq_model(app(), "changed").ok());
  std::string after = t_.read();
  EXPECT_NE(after.find(stored), std::string::npos);
  EXPECT_NE(after.find("\"groq_model\": \"changed\""), std::string::npos);

  // Back with the right key, the value is there again.
  t_.env().set("XDG_CONFIG_HOME", (t_.root() / "config").string());
  EXPECT_EQ(load_hubspot_client_secret(app()), "the-secret");
  EXPECT_EQ(load_groq_model(app()), "changed");
}

// What a save writes is what the next load reads: a text that would make the
// file larger than the reader accepts is refused, and the stored file stays.
TEST_F(ConfigTest, SaveLargerThanTheReaderAcceptsIsRefused) {
  constexpr size_t kLimit = 16u << 20;
  Config base = default_config();
  base.groq_api_key = "gsk_kept";
  base.selected_microphone_name = "USB mic";
  base.custom_prompt = "";
  ASSERT_TRUE(save_config(app(), base).ok());
  const size_t base_size = t_.read().size();
  struct Case {
    std::string name;
    std::string prompt;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"file exactly at the limit", std::string(kLimit - base_size, 'p'), true},
      {"one byte over", std::string(kLimit - base_size + 1, 'p'), false},
      // Each control character is written as six bytes: the file's size counts.
      {"escapes count", std::string(3u << 20, '\x01'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_config(app(), base).ok());
    const std::string before = t_.read();
    auto r = save_custom_prompt(app(), c.prompt);
    ASSERT_EQ(r.ok(), c.stored) << (r.ok() ? "" : r.error());
    Config read = load_config(app());
    if (c.stored) {
      EXPECT_EQ(t_.read().size(), kLimit);
      EXPECT_EQ(read.custom_prompt, c.prompt);
    } else {
      EXPECT_EQ(r.error().rfind("Settings too large to store: the file would take ", 0), 0u)
          << r.error();
      EXPECT_NE(r.error().find("over its limit of 16 MiB"), std::string::npos) << r.error();
      EXPECT_EQ(t_.read(), before);
      EXPECT_EQ(read.custom_prompt, "");
    }
    EXPECT_EQ(read.groq_api_key, "gsk_kept");
    EXPECT_EQ(read.selected_microphone_name, "USB mic");
    EXPECT_TRUE(kept_bad().empty());
  }
}

// config.json that exists but cannot be read now, or that is a symbolic
// link: a save never loses what the file holds. Unreadable ones refuse the
// save with the reason; links are written through and stay links.
TEST_F(ConfigTest, UnreadableOrLinkedFileLosesNothing) {
  namespace fs = std::filesystem;
  Config stored = default_config();
  stored.groq_api_key = "gsk_kept";
  stored.custom_prompt = "my prompt";
  const fs::path elsewhere = t_.root() / "elsewhere";
  struct Case {
    std::string name;
    // Makes config.json at `p`; answers the file that holds the settings, if any.
    std::function<fs::path(const fs::path& p, const fs::path& settings)> make;
    std::string error;  // empty: the save goes through
  };
  const std::vector<Case> cases = {
      {"no permission to read",
       [](const fs::path& p, const fs::path& settings) {
         fs::rename(settings, p);
         fs::permissions(p, fs::perms::none);
         return p;
       },
       "Permission denied (os error 13)"},
      {"input/output error",
       [](const fs::path& p, const fs::path&) {
         // Reading this process's memory at address 0 fails with EIO.
         fs::create_symlink("/proc/self/mem", p);
         return fs::path();
       },
       "Input/output error (os error 5)"},
      {"link loop",
       [](const fs::path& p, const fs::path&) {
         fs::create_symlink(p.filename(), p);
         return fs::path();
       },
       "Too many levels of symbolic links (os error 40)"},
      {"link to a file",
       [&](const fs::path& p, const fs::path& settings) {
         fs::rename(settings, elsewhere / "real.json");
         fs::create_symlink(elsewhere / "real.json", p);
         return elsewhere / "real.json";
       },
       ""},
      {"chain of relative links",
       [&](const fs::path& p, const fs::path& settings) {
         fs::rename(settings, elsewhere / "real.json");
         fs::create_symlink("../elsewhere/real.json", t_.root() / "data" / "hop");
         fs::create_symlink("../hop", p);
         return elsewhere / "real.json";
       },
       ""},
      {"dangling link",
       [&](const fs::path& p, const fs::path& settings) {
         fs::remove(settings);
         fs::create_symlink(elsewhere / "new.json", p);
         return fs::path();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_.root() / "data");
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    ASSERT_TRUE(save_config(app(), stored).ok());
    const fs::path settings = elsewhere / "made.json";
    fs::rename(t_.file(), settings);
    const std::string before = testenv::TempSettings::slurp(settings);
    const fs::path holder = c.make(t_.file(), settings);
    const bool was_link = fs::is_symlink(t_.file());
    const auto link_to = was_link ? fs::read_symlink(t_.file()) : fs::path();

    Result<void> r = platform::ok();
    {
      WithoutReadOverride guard;
      r = save_groq_model(app(), "changed");
    }
    if (!fs::is_symlink(t_.file())) {
      fs::permissions(t_.file(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(kept_bad().empty());
    EXPECT_EQ(fs::is_symlink(t_.file()), was_link);
    if (was_link) {
      EXPECT_EQ(fs::read_symlink(t_.file()), link_to);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Cannot read " + t_.file().string() + ": " + c.error +
                               "; it was left as it is and nothing was saved");
      if (!holder.empty()) {
        EXPECT_EQ(testenv::TempSettings::slurp(holder), before);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(load_groq_model(app()), "changed");
    if (!holder.empty()) {
      Config want = stored;
      want.groq_model = "changed";
      EXPECT_TRUE(load_config(app()) == want);
      EXPECT_NE(testenv::TempSettings::slurp(holder).find("\"groq_model\": \"changed\""),
                std::string::npos);
    }
    // Nothing left beside the file the links lead to.
    for (const auto& e : fs::directory_iterator(elsewhere)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// config.json as links to a damaged or oversized file: that file is set
// aside in its own folder, the links stay, and this save and the next reach
// the file they lead to. A link to a FIFO is itself set aside; the FIFO stays.
TEST_F(ConfigTest, DamagedFileBehindLinksIsSetAsideWhereItLives) {
  namespace fs = std::filesystem;
  const fs::path data = t_.file().parent_path();
  const fs::path elsewhere = t_.root() / "elsewhere";
  const fs::path real = elsewhere / "real.json";
  const std::string damaged = "{\"groq_model\": \"mine\", oops";
  const auto write_damaged = [&] { std::ofstream(real) << damaged; };
  struct Case {
    std::string name;
    std::function<void()> make;  // makes config.json (and what it leads to)
    bool target_kept;            // false: the link itself is set aside
  };
  const std::vector<Case> cases = {
      {"link to a damaged file",
       [&] {
         write_damaged();
         fs::create_symlink(real, t_.file());
       },
       true},
      {"link to a file over 16 MiB",
       [&] {
         write_damaged();
         fs::resize_file(real, 17u << 20);  // sparse: small on disk
         fs::create_symlink(real, t_.file());
       },
       true},
      {"chain of relative links",
       [&] {
         write_damaged();
         fs::create_symlink("../elsewhere/real.json", t_.root() / "data" / "hop");
         fs::create_symlink("../hop", t_.file());
       },
       true},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(real.c_str(), 0600), 0);
         fs::create_symlink(real, t_.file());
       },
       false},
  };
  // The names starting `prefix` in `dir`.
  const auto named = [](const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_.root() / "data");
    fs::remove_all(elsewhere);
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    c.make();
    const uintmax_t damaged_size = c.target_kept ? fs::file_size(real) : 0;
    const auto link_to = fs::read_symlink(t_.file());

    EXPECT_EQ(load_groq_model(app()), kDefaultGroqModel);
    ASSERT_TRUE(save_groq_model(app(), "changed").ok());
    ASSERT_TRUE(save_crm_mode(app(), "read").ok());
    EXPECT_EQ(load_groq_model(app()), "changed");
    EXPECT_EQ(load_crm_mode(app()), "read");

    if (!c.target_kept) {
      EXPECT_EQ(kept_bad().size(), 1u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t_.file())));
      EXPECT_EQ(fs::symlink_status(real).type(), fs::file_type::fifo);
      continue;
    }
    // The links as they were; nothing set aside beside them.
    if (!fs::is_symlink(t_.file())) {
      ADD_FAILURE() << "config.json is no longer a link";
      continue;
    }
    EXPECT_EQ(fs::read_symlink(t_.file()), link_to);
    for (const auto& e : fs::recursive_directory_iterator(t_.root() / "data")) {
      EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
    }
    // The damaged file beside where it lived, once; the saves in its place.
    const auto bad = named(elsewhere, "real.json.bad-");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(fs::file_size(bad[0]), damaged_size);
    EXPECT_EQ(testenv::TempSettings::slurp(bad[0]).substr(0, damaged.size()), damaged);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    const std::string now = testenv::TempSettings::slurp(real);
    EXPECT_NE(now.find("\"groq_model\": \"changed\""), std::string::npos) << now;
    EXPECT_NE(now.find("\"crm_mode\": \"read\""), std::string::npos) << now;
  }
}

// A start stores clear-text secrets protected; a file without any is not
// rewritten.
TEST_F(ConfigTest, StartProtectsClearSecrets) {
  t_.write(R"({"groq_api_key":"gsk_hand_edit","custom_prompt":"mine",)"
           R"("hubspot_refresh_token":"old-refresh","hubspot_client_secret":null})");
  protect_clear_secrets(app());
  const std::string text = t_.read();
  EXPECT_EQ(text.find("gsk_hand_edit"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-refresh"), std::string::npos) << text;
  EXPECT_NE(text.find("\"groq_api_key\": \"halvix-protected:v1:"), std::string::npos) << text;
  Config record = load_config(app());
  EXPECT_EQ(record.groq_api_key, "gsk_hand_edit");
  EXPECT_EQ(record.hubspot_refresh_token, "old-refresh");
  EXPECT_EQ(record.custom_prompt, "mine");
  EXPECT_FALSE(record.hubspot_client_secret.has_value());

  protect_clear_secrets(app());
  EXPECT_EQ(t_.read(), text);
  const std::string hand_made = R"({ "custom_prompt" : "no secrets here" })";
  t_.write(hand_made);
  protect_clear_secrets(app());
  EXPECT_EQ(t_.read(), hand_made);
}

TEST_F(ConfigTest, ProtectedValueIsBoundToItsKeyName) {
  ASSERT_TRUE(save_hubspot_client_secret(app(), "the-secret").ok());
  std::string text = t_.read();
  auto at = text.find("\"hubspot_client_secret\": \"");
  std::string stored = text.substr(at + 26, text.find('"', at + 26) - at - 26);
  t_.write("{\"groq_api_key\": \"" + stored + "\"}");
  EXPECT_FALSE(load_config(app()).groq_api_key.has_value());
}

TEST_F(ConfigTest, FailureToProtectFailsTheSave) {
  // The key folder cannot be created: no clear-text fallback.
  std::ofstream(t_.root() / "blocker") << "x";
  t_.env().set("XDG_CONFIG_HOME", (t_.root() / "blocker").string());
  auto r = save_hubspot_client_secret(app(), "the-secret");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(t_.file()) && t_.read().find("the-secret") != std::string::npos);
}

}  // namespace
}  // namespace config
