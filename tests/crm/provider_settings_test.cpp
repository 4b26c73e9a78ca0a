/*
 * Checks how the CRM code finds its settings and how `.env` files feed them. Tests that need
 * stored config, variables or files run in the CrmTest fixture; those for the provider table and
 * the `.env` parser are pure and use plain TEST. A typical test sets a variable, stores a setting
 * or writes a `.env`, runs a load where one is needed, and then asks the settings function which
 * source won. Values set earlier in a test stay in force for its later lines, so the order of the
 * steps is part of what is checked.
 */
#include "crm/provider_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "crm/deployment.h"
#include "crm/dotenv.h"
#include "crm/environment.h"
#include "crm_test_support.h"

namespace crm {
namespace {

namespace fs = std::filesystem;
using testing::CrmTest;

// Makes the parent folders first, so a test can name a path such as `resources/.env` straight
// away. An existing file is replaced, not appended to, which the reload tests count on. Binary
// mode keeps line ends as written on every platform, and the temporary stream closes at the end of
// the statement, so the file is complete before a load reads it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// As the CRM code sees the variable.
std::string env_or(const char* name, const char* fallback) {
  // The fallback stands in only for an unset variable; one set to an empty text comes back empty.
  // Tests pass "-" so that the two can be told apart.
  return env::get(name).value_or(fallback);
}

TEST(ProviderTableTest, HoldsTheFourProvidersByExactName) {
  auto table = crm_provider_table();
  ASSERT_EQ(table.size(), 4u);
  // Salesforce's base address is looked up in a token field, while HubSpot's entry below names a
  // variable, so the kind must be checked along with the name.
  EXPECT_EQ(table.at("SALESFORCE").base_url_source.kind, BaseUrlSource::Kind::kTokenField);
  EXPECT_EQ(table.at("SALESFORCE").base_url_source.name, "instance_url");
  EXPECT_EQ(table.at("HUBSPOT").base_url_source.name, "HS_API_BASE_URL");
  EXPECT_EQ(table.at("ZOHO").token_url_var, "ZOHO_TOKEN_URL");
  EXPECT_EQ(table.at("DYNAMICS").contact_path, "/api/data/v9.2/contacts");
  EXPECT_EQ(table.at("DYNAMICS").scopes_var, "DYN_SCOPES");
  // Lookup is by exact bytes: another letter case, a trailing blank or an empty name finds no
  // entry.
  for (const char* name : {"salesforce", "Salesforce", "HUBSPOT ", ""}) {
    EXPECT_EQ(table.count(name), 0u) << name;
  }
}

TEST_F(CrmTest, LoopbackPortParsesDecimalOrFallsBackTo5000) {
  struct Case {
    const char* name;
    // No value means the variable is unset, which is a different case from one set to an empty
    // text.
    std::optional<std::string> value;
    uint16_t port;
  };
  // One leading plus and leading zeros are accepted, and "00080" is read as decimal 80. Blanks,
  // signs beyond that plus and values over 65535 give the default. 70000 must not wrap to 4464 as
  // a 16-bit cast would make it, and the twenty-digit value is too large even for 64 bits. Zero is
  // a valid result, not a sign of failure.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, 5000}, {"plain", "8080", 8080},   {"plus", "+8080", 8080},
      {"trailing blank", "8080 ", 5000}, {"negative", "-1", 5000}, {"too big", "70000", 5000},
      {"empty", "", 5000},           {"lone plus", "+", 5000},  {"zero", "0", 0},
      {"leading zeros", "00080", 80}, {"max", "65535", 65535},  {"double plus", "++1", 5000},
      {"huge", "99999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting is needed for the case without a value, since a value set by an earlier case would
    // otherwise still be read.
    if (c.value) env_.set("LOOPBACK_PORT", *c.value);
    else env_.unset("LOOPBACK_PORT");
    EXPECT_EQ(crm_loopback_port(), c.port);
  }
}

TEST_F(CrmTest, RedirectUriAndHubspotBaseUseSetValuesExactly) {
  env_.set("LOOPBACK_PORT", "5050");
  EXPECT_EQ(crm_redirect_uri(crm_loopback_port()), "http://localhost:5050/oauth/callback");
  // A set REDIRECT_URI replaces the whole address: the port argument 5050 no longer shows, and the
  // blanks at both ends are kept.
  env_.set("REDIRECT_URI", " http://127.0.0.1:9/x ");
  EXPECT_EQ(crm_redirect_uri(5050), " http://127.0.0.1:9/x ");

  EXPECT_EQ(default_hubspot_base_url(), "https://api.hubapi.com");
  // An empty value is still a set value, so it is returned as it is and the default address does
  // not step in.
  env_.set("HS_API_BASE_URL", "");
  EXPECT_EQ(default_hubspot_base_url(), "");
  // Not valid UTF-8 counts as unset.
  env_.set("HS_API_BASE_URL", "http://\xff");
  EXPECT_EQ(default_hubspot_base_url(), "https://api.hubapi.com");
}

TEST_F(CrmTest, ClientIdsComeFromSettingsAndRequiredOnesFailWithTheirText) {
  // These run before anything is saved, because a stored id would turn the error into a value. The
  // lower-case name fails as an unknown provider, not as a missing id.
  EXPECT_EQ(crm_client_id(app_, "ZOHO").error(), "Zoho client ID not set in config");
  EXPECT_EQ(crm_client_id(app_, "DYNAMICS").error(), "Dynamics client ID not set in config");
  EXPECT_EQ(crm_client_id(app_, "salesforce").error(), "Unknown provider");

  ASSERT_TRUE(config::save_zoho_client_id(app_, "").ok());
  ASSERT_TRUE(config::save_salesforce_client_id(app_, "sf-id").ok());
  ASSERT_TRUE(config::save_dynamics_client_id(app_, "dyn-id").ok());
  EXPECT_EQ(*crm_client_id(app_, "ZOHO"), "");  // stored empty is present
  EXPECT_EQ(*crm_client_id(app_, "SALESFORCE"), "sf-id");
  EXPECT_EQ(*crm_client_id(app_, "DYNAMICS"), "dyn-id");
}

TEST_F(CrmTest, WithoutABuiltInClientIdTheErrorNamesTheVariableThatSetsIt) {
  // A build with its own client ids would never reach the error checked below, so the test stops
  // here with a reason.
  ASSERT_TRUE(kDefaultSalesforceClientId.empty() && kDefaultHubspotClientId.empty())
      << "this test runs on a build without deployment client ids";
  // The error text quotes this path, so the expected message is built from it and holds wherever
  // the tests run.
  auto path = crm_env_path();
  ASSERT_TRUE(path.ok());
  struct Case {
    const char* provider;
    const char* display;
    const char* var;
  };
  for (const Case& c : {Case{"SALESFORCE", "Salesforce", "SF_CLIENT_ID"},
                        Case{"HUBSPOT", "HubSpot", "HS_CLIENT_ID"}}) {
    SCOPED_TRACE(c.provider);
    // The error has to be checked before the file is written and loaded, since the load makes the
    // same call succeed.
    EXPECT_EQ(crm_client_id(app_, c.provider).error(),
              std::string(c.display) + " client ID not set: add " + c.var +
                  "=<your app's client id> to .env (" + path->string() + ") or to the environment");
    write_file(root_ / "work" / ".env", std::string(c.var) + "=id-from-env\n");
    ::testing::internal::CaptureStderr();
    // The file lies in the `work` folder, so this load reaches it through its fallback to the
    // working folder.
    ASSERT_TRUE(load_crm_env().ok());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*crm_client_id(app_, c.provider), "id-from-env");
    // Drops the value this round loaded, so that it cannot reach the next provider or the check
    // after the loop.
    env::clear_table();
  }
  // The stored setting still comes first.
  env_.set("SF_CLIENT_ID", "from-env");
  ASSERT_TRUE(config::save_salesforce_client_id(app_, "stored").ok());
  EXPECT_EQ(*crm_client_id(app_, "SALESFORCE"), "stored");
}

// A secret rotated at the provider is given again in `.env` or the
// environment; the stored one stands in only when none is given.
TEST_F(CrmTest, HubspotSecretGivenInTheEnvironmentWinsOverTheStoredOne) {
  EXPECT_FALSE(crm_client_secret(app_, "HUBSPOT").has_value());
  env_.set("HS_CLIENT_SECRET", "from-env");
  // Comparing the optional with a text fails when it is empty, so this checks both that a secret
  // is there and what it is.
  EXPECT_EQ(crm_client_secret(app_, "HUBSPOT"), "from-env");
  // HS_CLIENT_SECRET is set at this point, yet the other providers still report no secret.
  EXPECT_FALSE(crm_client_secret(app_, "SALESFORCE").has_value());
  EXPECT_FALSE(crm_client_secret(app_, "DYNAMICS").has_value());
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "stored").ok());
  // The variable still holds "from-env" after the save, so both sources are present and the result
  // shows which one wins.
  EXPECT_EQ(crm_client_secret(app_, "HUBSPOT"), "from-env");
  env_.set("HS_CLIENT_SECRET", "");  // an empty template line gives none
  EXPECT_EQ(crm_client_secret(app_, "HUBSPOT"), "stored");
  env_.unset("HS_CLIENT_SECRET");
  EXPECT_EQ(crm_client_secret(app_, "HUBSPOT"), "stored");
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "").ok());
  // Empty is treated differently by source: an empty variable is passed over, but an empty stored
  // secret is returned as a present, empty value.
  EXPECT_EQ(crm_client_secret(app_, "HUBSPOT"), "");
}

TEST_F(CrmTest, EnvPathPrefersResourcesThenBesideTheExecutable) {
  fs::path exe = root_ / "bin";
  fs::create_directories(exe);
  // With neither file there, the path beside the executable is still returned, so a caller gets a
  // path that may not exist.
  EXPECT_EQ(env_path_in(exe), exe / ".env");  // unchecked when missing
  write_file(exe / ".env", "A=1\n");
  EXPECT_EQ(env_path_in(exe), exe / ".env");
  write_file(exe / "resources" / ".env", "A=2\n");
  // The file beside the executable still exists here, so this shows a preference and not just a
  // fallback.
  EXPECT_EQ(env_path_in(exe), exe / "resources" / ".env");
}

TEST_F(CrmTest, EnvVarsContainingGivesNamesOnly) {
  env_.set("DYN_SCOPES", "secret-scope-value");
  env_.set("DYN_AUTH_URL", "https://x");
  auto names = env_vars_containing("DYN");
  // Searches for each name instead of comparing the whole list, as the process may hold other
  // variables with DYN in their names.
  EXPECT_NE(std::find(names.begin(), names.end(), "DYN_SCOPES"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "DYN_AUTH_URL"), names.end());
  // The value set above begins with "secret", so an entry in the form NAME=value would be caught
  // here.
  for (const auto& n : names) EXPECT_EQ(n.find("secret"), std::string::npos);
}

TEST(DotenvTest, ParsesTheLoaderSyntax) {
  struct Case {
    const char* name;
    const char* text;
    dotenv::Pairs pairs;
  };
  // A `#` after a blank starts a comment. Bare values lose their outer blanks but keep the inner
  // ones, so `a  b # c` gives `a  b` with both blanks. Escapes are decoded in double quotes and
  // left alone in single quotes.
  const std::vector<Case> cases = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"comments and blanks", "# c\n\n  \nA=1 # note\n", {{"A", "1"}}},
      {"export and CRLF", "export A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"double quotes keep blanks", "S=\"a b\tc\"\n", {{"S", "a b\tc"}}},
      {"escapes", "S=\"x\\\"y\\\\z\\n\"\n", {{"S", "x\"y\\z\n"}}},
      {"single quotes literal", "S='a \\n b'\n", {{"S", "a \\n b"}}},
      {"blanks around equals", "A = 1\n", {{"A", "1"}}},
      {"url with query", "U=https://h/p?a=1&b=2\n", {{"U", "https://h/p?a=1&b=2"}}},
      {"bare value with blanks", "SF_SCOPES=  api refresh_token  \n", {{"SF_SCOPES", "api refresh_token"}}},
      {"bare value with blanks and a comment", "S=a  b # c\n", {{"S", "a  b"}}},
      {"apostrophe inside a bare value", "A=it's\n", {{"A", "it's"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dotenv::ParsedEnv r = dotenv::parse_env_text(c.text);
    EXPECT_EQ(r.pairs, c.pairs);
    // Blank lines and comments yield no pair, but they must not be reported as bad either.
    EXPECT_TRUE(r.bad_lines.empty());
  }
}

TEST(DotenvTest, UnreadableLinesAreSkippedByNumber) {
  struct Case {
    const char* name;
    std::string text;
    dotenv::Pairs pairs;
    std::vector<int> bad;
  };
  const std::vector<Case> cases = {
      {"no equals", "A=1\nJUSTNAME\nB=2\n", {{"A", "1"}, {"B", "2"}}, {2}},
      {"unterminated double quote", "A=\"open\nB=2\n", {{"B", "2"}}, {1}},
      {"unterminated single quote", "A='open\n", {}, {1}},
      {"no name", "=1\nB=2\n", {{"B", "2"}}, {1}},
      {"text after a closing quote", "A=\"x\" y\n", {}, {1}},
      {"bytes that are not UTF-8", "A=1\nB=b\xff\nC=3\n", {{"A", "1"}, {"C", "3"}}, {2}},
      {"unknown escape", "# c\n\nA=\"\\q\"\n", {}, {3}},
      {"several", "x\ny\nA=1\n", {{"A", "1"}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dotenv::ParsedEnv r = dotenv::parse_env_text(c.text);
    EXPECT_EQ(r.pairs, c.pairs);
    EXPECT_EQ(r.bad_lines, c.bad);
  }
}

TEST_F(CrmTest, AFileWithBlanksInAValueAndOneBadLineLoadsItsGoodLines) {
  write_file(root_ / "a.env",
             "SF_SCOPES=api refresh_token\n"
             "SF_AUTH_URL=https://login.example.test/authorize\n"
             "SF_TOKEN_URL https://no-equals.example.test\n"
             "HS_SCOPES=crm.objects.contacts.read crm.objects.contacts.write\n");
  ::testing::internal::CaptureStderr();
  // The third line has a blank where the equals sign belongs, yet the load as a whole still
  // succeeds.
  ASSERT_TRUE(dotenv::load_file(root_ / "a.env").ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_or("SF_SCOPES", "-"), "api refresh_token");
  EXPECT_EQ(env_or("SF_AUTH_URL", "-"), "https://login.example.test/authorize");
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "crm.objects.contacts.read crm.objects.contacts.write");
  EXPECT_EQ(env_or("SF_TOKEN_URL", "-"), "-");
  // The warning gives the line number and the file, which is enough to find the line without
  // printing what it holds.
  EXPECT_NE(err.find("line 3 of " + (root_ / "a.env").string()), std::string::npos) << err;
  EXPECT_EQ(err.find("no-equals"), std::string::npos) << "the line's text is never printed";
}

TEST_F(CrmTest, LoadedValuesStayOutOfTheProcessEnvironment) {
  // Other threads read the process environment freely; writing it after
  // start-up is unsafe beside them, so loads fill the program's own table.
  write_file(root_ / "a.env", "HS_SCOPES=loaded\nCRM_TEST_ONLY_IN_TABLE=x\n");
  ASSERT_TRUE(dotenv::load_file(root_ / "a.env").ok());
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "loaded");
  // getenv reads the process environment directly, while env_or goes through env::get, which also
  // sees the loaded table. The pair of checks tells the two apart.
  EXPECT_EQ(std::getenv("HS_SCOPES"), nullptr);
  EXPECT_EQ(std::getenv("CRM_TEST_ONLY_IN_TABLE"), nullptr);
  auto names = env_vars_containing("CRM_TEST_ONLY");
  // The name listing covers the table as well as the process environment, and the unusual name
  // allows an exact comparison.
  EXPECT_EQ(names, std::vector<std::string>{"CRM_TEST_ONLY_IN_TABLE"});
}

TEST_F(CrmTest, ALoadReplacesWhatTheLastOneSuppliedButNeverAProcessVariable) {
  // Sets up both situations: one name the process already holds, and two that only a file can
  // supply.
  env_.set("HS_AUTH_URL", "from-start");
  env_.unset("HS_TOKEN_URL");
  env_.unset("HS_SCOPES");
  write_file(root_ / "a.env", "HS_AUTH_URL=from-file\nHS_TOKEN_URL=tok\n");
  ASSERT_TRUE(dotenv::load_file(root_ / "a.env").ok());
  EXPECT_EQ(env_or("HS_AUTH_URL", "-"), "from-start");
  EXPECT_EQ(env_or("HS_TOKEN_URL", "-"), "tok");

  // An edited file counts at the next load: a changed value is taken, a
  // removed one is gone, the process's own still wins.
  write_file(root_ / "a.env", "HS_SCOPES=new\nHS_AUTH_URL=from-file\n");
  ASSERT_TRUE(dotenv::load_file(root_ / "a.env").ok());
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "new");
  // The second file no longer names HS_TOKEN_URL, so its old value must go. A load that merged
  // into the table would still give "tok" here.
  EXPECT_EQ(env_or("HS_TOKEN_URL", "-"), "-");
  EXPECT_EQ(env_or("HS_AUTH_URL", "-"), "from-start");
  // Of a name given twice, the first line counts.
  write_file(root_ / "a.env", "HS_SCOPES=first\nHS_SCOPES=second\n");
  ASSERT_TRUE(dotenv::load_file(root_ / "a.env").ok());
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "first");

  // A bad line costs only itself; a file that cannot be read changes nothing.
  write_file(root_ / "bad.env", "HS_SCOPES=one\nbroken line\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(dotenv::load_file(root_ / "bad.env").ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "one");
  EXPECT_FALSE(dotenv::load_file(root_ / "missing.env").ok());
  // The value comes from `bad.env`, the last file that loaded, so the failed load must not clear
  // the table before it knows the file can be read.
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "one");
}

TEST_F(CrmTest, SearchFindsTheNearestEnvUpward) {
  fs::path deep = root_ / "work" / "a" / "b";
  fs::create_directories(deep);
  // There is no file at any level yet, so the search fails. This must come before the two writes
  // below.
  EXPECT_FALSE(dotenv::load_from_search(deep).ok());
  // Both a near and a far file exist, so a search that went on to the topmost one would give
  // "upper".
  write_file(root_ / "work" / ".env", "SF_SCOPES=upper\n");
  write_file(root_ / "work" / "a" / ".env", "SF_SCOPES=nearest\n");
  auto found = dotenv::load_from_search(deep);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, root_ / "work" / "a" / ".env");
  EXPECT_EQ(env_or("SF_SCOPES", "-"), "nearest");
}

TEST_F(CrmTest, LoadCrmEnvFallsBackToTheWorkingFolderAndListsNamesOnly) {
  // The test executable's folder holds no .env; the working folder does.
  write_file(root_ / "work" / ".env", "HS_SCOPES=value-never-printed\nMY_HS_KEY=v2\n");
  env_.unset("MY_HS_KEY");
  // Holds no upper-case HS, and the list printed by the load is expected to leave it out.
  env_.set("Hubspot_token", "lower-case-name");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load_crm_env().ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "value-never-printed");
  EXPECT_NE(err.find("Attempting to load .env file...\n"), std::string::npos);
  // The failed first attempt is still reported, although the load then succeeds from the working
  // folder.
  EXPECT_NE(err.find("❌ Failed to load .env from: "), std::string::npos);
  // The line breaks on both sides prove that the printed line holds the name alone, with no value
  // after it.
  EXPECT_NE(err.find("\n  HS_SCOPES\n"), std::string::npos);
  EXPECT_NE(err.find("\n  MY_HS_KEY\n"), std::string::npos);
  EXPECT_EQ(err.find("Hubspot_token"), std::string::npos);
  EXPECT_EQ(err.find("value-never-printed"), std::string::npos);
  env_.unset("HS_SCOPES");
}

TEST_F(CrmTest, ConcurrentLoadsAndReadsAreSafe) {
  // Two sign-ins may load .env while other tasks read the environment.
  write_file(root_ / "work" / ".env", "HS_SCOPES=a\nHS_AUTH_URL=b\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread's number is captured by value, because the loop changes it while threads are
    // running. Threads 0 and 2 load the file; threads 1 and 3 read variables and list names.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          (void)dotenv::load_from_search(fs::current_path());
        } else {
          (void)default_hubspot_base_url();
          (void)env_vars_containing("HS");
        }
      }
    });
  }
  // All threads must be done before the final read. Every load takes the same file, so the result
  // does not depend on which one finished last.
  for (auto& th : threads) th.join();
  EXPECT_EQ(env_or("HS_SCOPES", "-"), "a");
}

}  // namespace
}  // namespace crm
