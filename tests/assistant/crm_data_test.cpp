/*
 * Checks how a chat question becomes the block of CRM text handed on with it, for Salesforce and
 * for HubSpot. The first two tests feed JSON straight to the functions that turn one record into a
 * line; the others go through a fixture that joins temporary settings, a fake CRM on loopback and
 * sign-in options. Such a test typically saves a config with tokens, scripts the fake's replies,
 * asks a question, and then compares the returned text, the requests the fake recorded and the
 * diagnostics on stderr. Settings and replies must be in place before the question, because the
 * question picks a token (stored, refreshed or from a new sign-in) and then queries at once.
 */
#include "assistant/crm_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "assistant/fake_crm.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "crm/crm.h"
#include "crm/environment.h"
#include "crm/provider_settings.h"
#include "crm/crm_test_support.h"
#include "fakes/loopback_server.h"

namespace assistant {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Whole seconds since the epoch, the scale on which token expiries are stored. Tests add an offset
// to it: now() + 600 is a live token and now() - 1 an expired one.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Plain, case-sensitive substring search. An empty part is found in any text, so callers must pass
// something specific for the check to mean anything.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A record line has two passes: the named fields in a fixed order, then the remaining string
// fields under their own keys. In the first case Title shows in both passes, while the empty
// Alpha, the number Count and the object attributes are left out of the second.
TEST(SalesforceRecordLine, PartsInOrderThenRemainingKeys) {
  struct Case {
    std::string name;
    Json record;
    std::string line;
    std::string printed;  // one line of the diagnostics
  };
  // The cases pin the fallbacks for a phone. A lower-case phone serves as Phone and is then
  // repeated under its own key. A null Phone ends the search, so MobilePhone appears only under
  // its own name and not as Phone. An empty Name still prints its label, whereas an empty Title is
  // dropped and an empty Email counts as having an unexpected type.
  const std::vector<Case> cases = {
      {"every named field",
       Json::parse(R"({"Name":"Ann Lee","Title":"VP","Email":"ann@example.org","Phone":"555",
           "Company":"Acme","Account":{"Name":"Acme Ltd"},"attributes":{"type":"Lead"},
           "Zeta":"z","Alpha":"","Count":5})"),
       "Name: Ann Lee, Title: VP, Email: ann@example.org, Phone: 555, Company: Acme, "
       "Account: Acme Ltd, Title: VP, Zeta: z",
       "DEBUG: Found Phone: 555"},
      {"lower-case phone shows twice", Json::parse(R"({"Name":"B","phone":"777"})"),
       "Name: B, Phone: 777, phone: 777", "DEBUG: Email field missing"},
      {"null Phone stops the search", Json::parse(R"({"Phone":null,"MobilePhone":"888"})"),
       "MobilePhone: 888", "DEBUG: Phone is null"},
      {"empty email and name", Json::parse(R"({"Name":"","Email":"","Title":""})"), "Name: ",
       "DEBUG: Email field has unexpected type"},
      {"phone of another type", Json::parse(R"({"Email":null,"Phone":5})"), "",
       "DEBUG: Phone field has unexpected type: 5"},
      {"not an object", Json(3), "", "DEBUG: Phone field missing - checking raw record keys: []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(salesforce_record_line(c.record), c.line);
    // The capture has to be ended on each pass, since gtest allows one stderr capture at a time.
    // The newline added to the expected text pins the end of the diagnostic line, so "Found Phone:
    // 555" would not match a longer number.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, c.printed + "\n")) << err;
  }
}

// The output order is that of the function, not of the JSON: jobtitle comes first in the input and
// last in the line. An empty lastname, a null phone and the unknown key x leave no trace, and a
// result without properties, or one that is no object, gives an empty line.
TEST(HubspotResultLine, KnownPropertiesOnly) {
  EXPECT_EQ(hubspot_result_line(Json::parse(
                R"({"id":"1","properties":{"jobtitle":"CTO","email":"a@example.org",
                    "firstname":"Ann","lastname":"","phone":null,"company":"Acme","x":"y"}})")),
            "First Name: Ann, Email: a@example.org, Company: Acme, Job Title: CTO");
  EXPECT_EQ(hubspot_result_line(Json::parse(R"({"id":"2"})")), "");
  EXPECT_EQ(hubspot_result_line(Json("x")), "");
}

// Common ground for the questions: the settings, the fake CRM and the sign-in options are built
// anew for each test, so tokens, replies and recorded requests do not pass from one test to the
// next. Within one test they do accumulate, which is why tests that loop over cases note the
// number of requests beforehand or look only at the last one.
class CrmDataTest : public ::testing::Test {
 protected:
  CrmDataTest() {
    // With these variables unset, a sign-in has no client id or addresses to work with and fails
    // quickly unless a test supplies them. Tests of failed sign-ins depend on this, and the client
    // id and secret used in a refresh then come from the saved config.
    for (const char* name :
         {"SF_SCOPES", "SF_AUTH_URL", "SF_TOKEN_URL", "SF_CLIENT_ID", "HS_SCOPES", "HS_AUTH_URL",
          "HS_CLIENT_ID", "HS_CLIENT_SECRET", "REDIRECT_URI"}) {
      settings_.env().set(name, std::nullopt);
    }
    settings_.env().set("HS_API_BASE_URL", crm_.base_url());
    settings_.env().set("HS_TOKEN_URL", crm_.token_url());
    // The port is chosen once and kept, because the sign-in listens on LOOPBACK_PORT and the fake
    // browser must call back on the same one.
    loopback_port_ = crm::testing::free_port();
    settings_.env().set("LOOPBACK_PORT", std::to_string(loopback_port_));
    // A sign-in that nobody completes ends at once.
    sign_in_.open_browser = [](const std::string&) { return platform::ok(); };
    sign_in_.callback_wait = 50ms;
  }

  // A gtest ASSERT may only stand in a function returning void. A failure here leaves this helper
  // and marks the test failed, but the calling test runs on.
  void save(const config::Config& c) { ASSERT_TRUE(config::save_config(app(), c).ok()); }
  // Salesforce's sign-in variables and a browser that completes the sign-in.
  crm::testing::FakeBrowser salesforce_sign_in() {
    settings_.env().set("SF_SCOPES", "api refresh_token");
    settings_.env().set("SF_AUTH_URL", "https://login.example.test/authorize");
    settings_.env().set("SF_TOKEN_URL", crm_.base_url() + "/services/oauth2/token");
    // The fixture's 50 ms suits a sign-in that is meant to lapse; here the callback really
    // arrives, so the wait is long enough for a slow machine. The caller still has to assign the
    // returned browser's opener to sign_in_.open_browser.
    sign_in_.callback_wait = 20s;
    // The callback repeats the state taken from the sign-in request, which is how OAuth ties a
    // callback to the sign-in that began it. The code "c" is then exchanged at the token address
    // set above.
    return crm::testing::FakeBrowser(loopback_port_, [](const std::string& state) {
      return "/oauth/callback?state=" + state + "&code=c";
    });
  }
  platform::App& app() { return settings_.app(); }

  // The config holds no refresh token and no client id, so a token that is past its expiry leads
  // to a sign-in. An empty expires stands for a token whose expiry was not recorded, which is
  // treated like an expired one. The base URL sends the queries to the fake.
  config::Config salesforce(std::optional<int64_t> expires) {
    config::Config c;
    c.salesforce_access_token = "sf-stored-token";
    c.salesforce_base_url = crm_.base_url();
    c.salesforce_token_expires = expires;
    return c;
  }
  // Runs one question and returns its data text. Stderr is captured even when err is null, which
  // keeps the test output quiet; when err is given it is overwritten, so it holds the diagnostics
  // of the latest question only.
  std::string ask_salesforce(const std::string& message, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    std::string text = salesforce_data_context(app(), message, {}, "SALESFORCE", sign_in_);
    std::string printed = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = printed;
    return text;
  }

  // Unlike the Salesforce config, this one can be refreshed: it carries refresh-0 together with a
  // client id and secret. Tests that need a dead end reset the field in question before saving.
  config::Config hubspot(const std::string& token, int64_t expires) {
    config::Config c;
    c.hubspot_access_token = token;
    c.hubspot_refresh_token = "refresh-0";
    c.hubspot_token_expires = expires;
    c.hubspot_client_id = "hs-client";
    c.hubspot_client_secret = "hs-secret";
    return c;
  }
  std::string ask_hubspot(const std::string& message, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    std::string text = hubspot_data_context(app(), message, sign_in_);
    std::string printed = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = printed;
    return text;
  }
  // Lists the searches as "path authorization" in the order the fake received them, leaving out
  // token requests. One string per search lets a test compare object type, token and order at
  // once. The list covers the whole test so far, not just the last question.
  std::vector<std::string> search_tokens() {
    std::vector<std::string> out;
    for (const auto& s : crm_.seen()) {
      if (has(s.path, "/search")) out.push_back(s.path + " " + s.authorization);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the settings exist before the
  // fake CRM and outlive it. The constructor body uses both, and runs after they are ready.
  testenv::TempSettings settings_;
  fakes::FakeCrm crm_;
  crm::SignInOptions sign_in_;
  int loopback_port_ = 0;
};

// The shape of the reply decides the wrapping. An array of records becomes lines separated by a
// blank line, and an empty array becomes a sentence. A 200 body without such an array, whether
// JSON or not, is passed on as it came under a different heading, and an error status becomes a
// note that includes the status and body.
TEST_F(CrmDataTest, SalesforceAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string text;
  };
  const std::string two = R"({"records":[{"Name":"Ann","Email":"ann@example.org"},{"Name":"Bo"}]})";
  const std::vector<Case> cases = {
      {"records", 200, two,
       "\n\n=== SALESFORCE DATA ===\nName: Ann, Email: ann@example.org\n\nName: Bo\n"
       "=== END SALESFORCE DATA ===\n"},
      {"empty records", 200, R"({"totalSize":0,"records":[]})",
       "\n\n=== SALESFORCE DATA ===\nNo records found matching the query.\n"
       "=== END SALESFORCE DATA ===\n"},
      {"no records array", 200, R"({"records":null,"x":1})",
       "\n\n=== SALESFORCE QUERY RESULTS ===\n{\"records\":null,\"x\":1}\n=== END RESULTS ===\n"},
      {"not JSON", 200, "plain", "\n\n=== SALESFORCE QUERY RESULTS ===\nplain\n=== END RESULTS ===\n"},
      {"query refused", 400, "[{\"errorCode\":\"MALFORMED_QUERY\"}]",
       "\n\nNote: Could not query Salesforce data. Error: Salesforce query error 400 Bad Request: "
       "[{\"errorCode\":\"MALFORMED_QUERY\"}]. Please ensure you are authenticated.\n"},
  };
  // An hour of validity keeps each case on the cached-token path, so the differences in text come
  // from the reply alone.
  save(salesforce(now() + 3600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crm_.salesforce_reply(c.status, c.body);
    std::string err;
    EXPECT_EQ(ask_salesforce("find Ann", &err), c.text);
    EXPECT_TRUE(has(err, "Using cached Salesforce token (expires in ")) << err;
    EXPECT_EQ(crm_.seen().back().authorization, "Bearer sf-stored-token");
  }
}

TEST_F(CrmDataTest, SalesforceQueryCarriesAnEscapedName) {
  save(salesforce(now() + 3600));
  const std::string message = "email of O'Brien\\x";
  std::string err;
  ask_salesforce(message, &err);
  ASSERT_EQ(crm_.seen().size(), 1u);
  const std::string soql = crm_.seen()[0].soql;
  // The request must carry exactly what the query builder returns for this message, so the checks
  // on escaping below hold for the query as sent and not just as built.
  EXPECT_EQ(soql, crm::build_soql_query(message, "SALESFORCE", {}));
  EXPECT_TRUE(has(err, "DEBUG: Generated SOQL query: " + soql + "\n"));
  // Every quote inside a literal is escaped, so the name cannot end the literal.
  EXPECT_FALSE(has(soql, "O'Brien"));
  // The message holds O'Brien\x once the C++ escapes are read. In the literal the quote becomes \'
  // and the backslash becomes \\, giving 'O\'Brien\\x'. Without the second step a backslash at the
  // end of a name would escape the closing quote.
  EXPECT_TRUE(has(soql, "'O\\'Brien\\\\x'")) << soql;
}

// Salesforce refuses a query that names a field its object lacks (the fake
// does as it does): a question about each object type reaches its records,
// a name compared with the object's own name field, and asks for a count
// only with "how many", "number of" or "count of".
TEST_F(CrmDataTest, SalesforceQuestionsNameOnlyFieldsTheirObjectHas) {
  save(salesforce(now() + 3600));
  // The row counts differ for each object, so a count taken from the wrong object shows up: 7 can
  // only be the opportunities and 2 the cases.
  crm_.salesforce_rows({{"Contact", 12}, {"Lead", 3}, {"Opportunity", 7}, {"Case", 2}});
  struct Case {
    const char* name;
    std::string question;
    std::string soql;
    std::string data;  // what the data text holds
  };
  // "Jane Doe" is reduced to the surname for LastName, while opportunities compare Name and cases
  // Subject. A field asked for moves to the front, as Phone does in the first case; one the object
  // lacks is left out, so asking a contact's company changes nothing in the field list. Count
  // queries have neither fields nor LIMIT. The word "total" alone does not make a count, either
  // for an amount or for "total cases".
  const std::vector<Case> cases = {
      {"contact", "What is the phone of Jane Doe?",
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10",
       "Name: Contact 1"},
      {"contact asked for a company", "company of Jane Doe",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10",
       "Name: Contact 1"},
      {"lead", "Find the lead with last name Doe",
       "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'Doe' LIMIT 10", "Name: Lead 1"},
      {"opportunity", "What is the total amount of the Acme opportunity?",
       "SELECT Id, Name FROM Opportunity WHERE Name = 'Acme' LIMIT 10", "Name: Opportunity 1"},
      {"opportunity asked for a contact's fields", "email and phone of the Acme opportunity account",
       "SELECT Id, Name, AccountId, Account.Name FROM Opportunity WHERE Name = 'Acme' LIMIT 10",
       "Name: Opportunity 1"},
      {"case", "Show the case Outage", "SELECT Id, Subject FROM Case WHERE Subject = 'Outage' LIMIT 10",
       "Name: Case 1"},
      {"how many", "How many opportunities named Acme?",
       "SELECT COUNT() FROM Opportunity WHERE Name = 'Acme'",
       "You have 7 Opportunity in Salesforce."},
      {"number of", "number of cases about Outage", "SELECT COUNT() FROM Case WHERE Subject = 'Outage'",
       "You have 2 Case in Salesforce."},
      {"count of", "What is the count of leads?", "SELECT COUNT() FROM Lead",
       "You have 3 Lead in Salesforce."},
      {"a total that is no count", "total cases this year", "SELECT Id, Subject FROM Case LIMIT 10",
       "Name: Case 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ask_salesforce(c.question);
    EXPECT_EQ(crm_.seen().back().soql, c.soql);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It proves that the answer is a data block and not a note, whatever rows follow.
    EXPECT_EQ(text.rfind("\n\n=== SALESFORCE DATA ===\n", 0), 0u) << text;
    EXPECT_TRUE(has(text, c.data)) << text;
  }
  // The fake refuses as Salesforce does.
  auto refused = crm::crm_query_salesforce(
      "sf-stored-token", crm_.base_url(),
      "SELECT Id, Name FROM Opportunity WHERE LastName = 'Acme' LIMIT 10");
  ASSERT_FALSE(refused.ok());
  // This guards the cases above: they show that the field lists fit their objects only as long as
  // the fake rejects a wrong field with the same kind of 400 reply.
  EXPECT_TRUE(has(refused.error(), "400 Bad Request: [{\"errorCode\":\"INVALID_FIELD\","
                                   "\"message\":\"No such column 'LastName' on entity "
                                   "'Opportunity'.\"}]"))
      << refused.error();
}

// When the sign-in fails, a stored token is still tried even though it looks expired. If that
// query brings records they replace the sign-in note; a reply without records leaves the note
// standing. With no stored token there is nothing to try, and a different note is returned.
TEST_F(CrmDataTest, SalesforceSignInFailure) {
  crm_.salesforce_reply(200, R"({"records":[{"Name":"Ann"}]})");
  // The message names the .env path of the machine running the test, so the expected text is built
  // from the same function and not written out.
  const std::string no_id = "Salesforce client ID not set: add SF_CLIENT_ID=<your app's client id> to .env (" +
                            crm::crm_env_path()->string() + ") or to the environment";
  const std::string note = "\n\nNote: Could not authenticate with Salesforce. Error: " + no_id +
                           ". Please authenticate via CRM settings.\n";
  struct Case {
    std::string name;
    config::Config stored;
    std::string body;
    std::string text;
  };
  // An expiry equal to the current second is already too late, which the first case pins as the
  // boundary. The time is taken while this list is built, so by the time of the question it is now
  // or in the past.
  const std::vector<Case> cases = {
      {"expiry now counts as expired; the query replaces the note", salesforce(now()),
       R"({"records":[{"Name":"Ann"}]})",
       "\n\n=== SALESFORCE DATA ===\nName: Ann\n=== END SALESFORCE DATA ===\n"},
      {"no expiry; a body without records keeps the note", salesforce(std::nullopt), "plain",
       note},
      {"nothing stored", config::Config{}, "plain",
       "\n\nNote: No valid Salesforce access token available. Please authenticate via CRM "
       "settings.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.stored);
    crm_.salesforce_reply(200, c.body);
    std::string err;
    EXPECT_EQ(ask_salesforce("find Ann", &err), c.text);
    EXPECT_TRUE(has(err, "No valid cached token, authenticating with Salesforce...\n"));
    EXPECT_TRUE(has(err, "Salesforce auth error: " + no_id + "\n"));
  }
  // The first two cases each send one query with the stored token, and the third sends none.
  EXPECT_EQ(crm_.seen().size(), 2u);  // nothing stored: no query
}

// The stored token lapsed five seconds ago and a client id is present, so the question runs a full
// sign-in through the fake browser. The query that follows must use the new token, and the tokens
// must be saved for later questions.
TEST_F(CrmDataTest, SalesforceSignInTokensAreSavedAndUsed) {
  config::Config c = salesforce(now() - 5);
  c.salesforce_client_id = "sf-client";
  save(c);
  crm::testing::FakeBrowser browser = salesforce_sign_in();
  sign_in_.open_browser = browser.opener();
  crm_.salesforce_reply(200, R"({"records":[{"Name":"Ann"}]})");
  // Taken before the question, so the saved expiry, which is counted from a later moment, cannot
  // fall below this bound however long the sign-in takes.
  int64_t before = now();
  std::string err;
  EXPECT_EQ(ask_salesforce("find Ann", &err),
            "\n\n=== SALESFORCE DATA ===\nName: Ann\n=== END SALESFORCE DATA ===\n");
  EXPECT_EQ(crm_.seen().back().authorization, "Bearer sf-new-token");
  config::SalesforceTokens saved = config::load_salesforce_tokens(app());
  EXPECT_EQ(saved.access_token, "sf-new-token");
  EXPECT_EQ(saved.refresh_token, "sf-new-refresh");
  EXPECT_EQ(saved.base_url, crm_.base_url());
  ASSERT_TRUE(saved.expires.has_value());
  EXPECT_GE(*saved.expires, before + 900);
  // The diagnostics may speak about the sign-in but must not print the token itself.
  EXPECT_FALSE(has(err, "sf-new-token"));
}

// A question that is no count searches contacts, companies, deals and tickets and joins what they
// return in that order. The unreadable companies reply adds nothing and does not stop the later
// types, so the ticket's line still arrives and four searches are recorded.
TEST_F(CrmDataTest, HubspotCollectsResultsOfEveryObjectType) {
  save(hubspot("hs-live-token", now() + 600));
  crm_.hubspot_reply("contacts", R"({"results":[{"properties":{"firstname":"Ann","email":
      "ann@example.org"}},{"properties":{"lastname":"Roe"}}]})");
  crm_.hubspot_reply("companies", "not json");
  crm_.hubspot_reply("tickets", R"({"results":[{"properties":{"company":"Acme"}}]})");
  std::string err;
  EXPECT_EQ(ask_hubspot("find Ann", &err),
            "\n\n=== HUBSPOT DATA ===\nFirst Name: Ann, Email: ann@example.org\n\nLast Name: Roe"
            "\n\nCompany: Acme\n=== END HUBSPOT DATA ===\n");
  EXPECT_TRUE(has(err, "Using cached HubSpot token (expires in "));
  EXPECT_TRUE(has(err, "DEBUG: Found 2 results in Contact\n"));
  EXPECT_TRUE(has(err, "DEBUG: Querying HubSpot Ticket for: find Ann\n"));
  EXPECT_EQ(search_tokens().size(), 4u);
}

// The word after "named", "called" or "last name" is the name whatever its
// case: a count of one name counts that name, and a question that names no
// one counts every record.
TEST_F(CrmDataTest, SalesforceQuestionsNamingSomeoneInAnyCaseCountThatName) {
  save(salesforce(now() + 3600));
  // Names repeat on purpose: two Smiths among three leads tell a filtered count (2) from an
  // unfiltered one (3).
  crm_.salesforce_records({{"Lead", {"Smith", "Jones", "Smith"}},
                           {"Case", {"Printer", "Network", "Printer"}},
                           {"Contact", {"Doe", "Roe"}},
                           {"Opportunity", {"Acme", "Globex"}}});
  struct Case {
    std::string question;
    std::string soql;
    std::string data;  // the data text between its markers
  };
  // The query keeps the name in the case the user typed, without the question mark. The match
  // itself ignores case, as text comparison in Salesforce does, so 'smith' and 'Smith' both give
  // 2. Correcting the case in the query would break these expectations.
  const std::vector<Case> cases = {
      {"How many leads are named Smith?", "SELECT COUNT() FROM Lead WHERE LastName = 'Smith'",
       "You have 2 Lead in Salesforce."},
      {"How many leads are named smith?", "SELECT COUNT() FROM Lead WHERE LastName = 'smith'",
       "You have 2 Lead in Salesforce."},
      {"How many cases named Printer?", "SELECT COUNT() FROM Case WHERE Subject = 'Printer'",
       "You have 2 Case in Salesforce."},
      {"How many cases named printer?", "SELECT COUNT() FROM Case WHERE Subject = 'printer'",
       "You have 2 Case in Salesforce."},
      {"how many contacts called doe", "SELECT COUNT() FROM Contact WHERE LastName = 'doe'",
       "You have 1 Contact in Salesforce."},
      {"How many opportunities called globex?", "SELECT COUNT() FROM Opportunity WHERE Name = 'globex'",
       "You have 1 Opportunity in Salesforce."},
      {"number of leads with last name jones", "SELECT COUNT() FROM Lead WHERE LastName = 'jones'",
       "You have 1 Lead in Salesforce."},
      {"show the leads named smith", "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'smith' LIMIT 10",
       "Name: Smith\n\nName: Smith"},
      {"Show the leads named Smith", "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'Smith' LIMIT 10",
       "Name: Smith\n\nName: Smith"},
      // Naming no one: every record counts, as before.
      {"How many leads are there?", "SELECT COUNT() FROM Lead", "You have 3 Lead in Salesforce."},
      {"how many leads are there?", "SELECT COUNT() FROM Lead", "You have 3 Lead in Salesforce."},
      {"how many cases do we have", "SELECT COUNT() FROM Case", "You have 3 Case in Salesforce."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const std::string text = ask_salesforce(c.question);
    EXPECT_EQ(crm_.seen().back().soql, c.soql);
    EXPECT_EQ(text, "\n\n=== SALESFORCE DATA ===\n" + c.data + "\n=== END SALESFORCE DATA ===\n");
  }
}

TEST_F(CrmDataTest, HubspotQuestionsNamingSomeoneInAnyCaseCountThatName) {
  save(hubspot("hs-live-token", now() + 600));
  // Two contacts share the surname Smith and two tickets contain "printer" in different case, so a
  // count of 2 proves that the filter was applied and ignores case, while 3 means no filter at
  // all.
  crm_.hubspot_records("contacts", {{{"firstname", "John"}, {"lastname", "Smith"}},
                                    {{"firstname", "Ann"}, {"lastname", "Smith"}},
                                    {{"firstname", "Bo"}, {"lastname", "Jones"}}});
  crm_.hubspot_records("tickets", {{{"subject", "Printer jammed"}},
                                   {{"subject", "Network down"}},
                                   {{"subject", "printer offline"}}});
  // The filter groups of the first search since `from`, "a=x b=y | c=z".
  auto filters = [this](size_t from) {
    // In a HubSpot search the filters within a group must hold together, while one matching group
    // is enough. The output keeps that difference visible: a space joins filters and a bar
    // separates groups. "John Smith" gives the single group firstname=John lastname=Smith and
    // matches one contact; "Smith" alone gives two groups and matches two.
    std::string out;
    const Json body = Json::parse(crm_.seen().at(from).body);
    for (const Json& g : body["filterGroups"]) {
      if (!out.empty()) out += " | ";
      std::string group;
      for (const Json& f : g["filters"]) {
        group += (group.empty() ? "" : " ") + f["propertyName"].get<std::string>() + "=" +
                 f["value"].get<std::string>();
      }
      out += group;
    }
    return out;
  };
  const std::string smiths = "First Name: John, Last Name: Smith\n\nFirst Name: Ann, Last Name: Smith";
  struct Case {
    std::string question;
    std::string path;     // of the first search
    std::string filters;  // of the first search
    std::string data;     // the data text between its markers
  };
  // HubSpot questions about leads are answered from contacts, so the reply says Contact. "last
  // name" narrows the filter to lastname, while "named" with a single word tries both name fields.
  // A listing searches more widely, adding email and company as further groups.
  const std::vector<Case> cases = {
      {"How many contacts are named Smith?", "contacts", "lastname=Smith | firstname=Smith",
       "You have 2 Contact in HubSpot."},
      {"how many contacts are named smith?", "contacts", "lastname=smith | firstname=smith",
       "You have 2 Contact in HubSpot."},
      {"How many leads are named smith?", "contacts", "lastname=smith | firstname=smith",
       "You have 2 Contact in HubSpot."},
      {"How many tickets named Printer?", "tickets", "subject=Printer", "You have 2 Ticket in HubSpot."},
      {"How many tickets named printer?", "tickets", "subject=printer", "You have 2 Ticket in HubSpot."},
      {"how many contacts with last name jones", "contacts", "lastname=jones",
       "You have 1 Contact in HubSpot."},
      {"How many contacts called John Smith?", "contacts", "firstname=John lastname=Smith",
       "You have 1 Contact in HubSpot."},
      {"show contacts named smith", "contacts",
       "email=smith | firstname=smith | lastname=smith | company=smith", smiths},
      {"Show contacts named Smith", "contacts",
       "email=Smith | firstname=Smith | lastname=Smith | company=Smith", smiths},
      // Naming no one: every record counts, as before.
      {"How many contacts do I have?", "contacts", "", "You have 3 Contact in HubSpot."},
      {"how many tickets are open", "tickets", "", "You have 3 Ticket in HubSpot."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const size_t before = crm_.seen().size();
    const std::string text = ask_hubspot(c.question);
    // The next line indexes the record of requests, so a question that sent nothing must stop the
    // test here. The stored token is live, which means that the first new request is the search
    // and not a token refresh.
    ASSERT_GT(crm_.seen().size(), before);
    EXPECT_EQ(crm_.seen()[before].path, "/crm/v3/objects/" + c.path + "/search");
    EXPECT_EQ(filters(before), c.filters);
    EXPECT_EQ(text, "\n\n=== HUBSPOT DATA ===\n" + c.data + "\n=== END HUBSPOT DATA ===\n");
  }
}

// A count question sends a single search, for the type it names. When several are named the first
// one counts, and when none is named contacts are counted.
TEST_F(CrmDataTest, HubspotCountQuestionsCountTheTypeTheyName) {
  struct Case {
    const char* name;
    const char* question;
    const char* segment;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"deals", "How many deals do I have?", "deals", "Deal"},
      {"open tickets", "how many tickets are open", "tickets", "Ticket"},
      {"companies", "What is the total number of companies?", "companies", "Company"},
      {"contacts", "count my contacts", "contacts", "Contact"},
      {"no type named", "how many do I have", "contacts", "Contact"},
      {"first named wins", "how many deals per contact", "deals", "Deal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(hubspot("hs-live-token", now() + 600));
    for (const char* seg : {"contacts", "companies", "deals", "tickets"}) {
      // The type under test reports a total of 7 and the others 99, so a count of the wrong type
      // or a sum over types would show. The results are empty in both, which proves that the
      // number is read from total and not from the length of the list.
      crm_.hubspot_reply(seg, std::string(seg) == c.segment ? R"({"total":7,"results":[]})"
                                                            : R"({"total":99,"results":[]})");
    }
    size_t before = search_tokens().size();
    EXPECT_EQ(ask_hubspot(c.question), "\n\n=== HUBSPOT DATA ===\nYou have 7 " + std::string(c.type) +
                                           " in HubSpot.\n=== END HUBSPOT DATA ===\n");
    std::vector<std::string> searched = search_tokens();
    ASSERT_EQ(searched.size(), before + 1);
    EXPECT_EQ(searched.back(),
              "/crm/v3/objects/" + std::string(c.segment) + "/search Bearer hs-live-token");
  }
}

TEST_F(CrmDataTest, HubspotCountWithAnExpiredTokenRefreshesOnceAndCounts) {
  save(hubspot("hs-old-token", now() + 600));
  // The stored expiry still lies ten minutes ahead, but the fake now refuses the token. The code
  // can learn this only from the 401 reply, not from the clock.
  crm_.expire("hs-old-token");
  crm_.hubspot_reply("deals", R"({"total":3,"results":[]})");
  std::string err;
  EXPECT_EQ(ask_hubspot("How many deals do I have?", &err),
            "\n\n=== HUBSPOT DATA ===\nYou have 3 Deal in HubSpot.\n=== END HUBSPOT DATA ===\n");
  EXPECT_EQ(crm_.refreshes(), 1);
  EXPECT_EQ(search_tokens(), (std::vector<std::string>{
                                 "/crm/v3/objects/deals/search Bearer hs-old-token",
                                 "/crm/v3/objects/deals/search Bearer fresh-token-1"}));
  EXPECT_EQ(config::load_hubspot_tokens(app()).access_token, "fresh-token-1");
}

// A refreshed token serves the retry of the type that was refused and is saved, but the next type
// begins again with the token read at the start of the question. That makes four refreshes and
// eight searches for four types.
TEST_F(CrmDataTest, HubspotExpiredTokenIsRenewedOncePerObjectType) {
  save(hubspot("hs-old-token", now() + 600));
  crm_.expire("hs-old-token");
  crm_.hubspot_reply("deals", R"({"results":[{"properties":{"firstname":"Dee"}}]})");
  std::string err;
  EXPECT_EQ(ask_hubspot("find Dee", &err),
            "\n\n=== HUBSPOT DATA ===\nFirst Name: Dee\n=== END HUBSPOT DATA ===\n");
  EXPECT_EQ(crm_.refreshes(), 4);
  const std::string b = "Bearer ";
  EXPECT_EQ(search_tokens(),
            (std::vector<std::string>{
                "/crm/v3/objects/contacts/search " + b + "hs-old-token",
                "/crm/v3/objects/contacts/search " + b + "fresh-token-1",
                "/crm/v3/objects/companies/search " + b + "hs-old-token",
                "/crm/v3/objects/companies/search " + b + "fresh-token-2",
                "/crm/v3/objects/deals/search " + b + "hs-old-token",
                "/crm/v3/objects/deals/search " + b + "fresh-token-3",
                "/crm/v3/objects/tickets/search " + b + "hs-old-token",
                "/crm/v3/objects/tickets/search " + b + "fresh-token-4"}));
  // The three lines are checked as one string, so they must follow each other directly: the
  // refusal, the use of the client secret, then the retry.
  EXPECT_TRUE(has(err, "DEBUG: Token expired for Deal, attempting refresh...\n"
                       "✅ Using client_secret for HubSpot token refresh\n"
                       "✅ Successfully refreshed token, retrying query...\n"));
  EXPECT_TRUE(has(err, "DEBUG: Found 1 results in Deal after refresh\n"));
  // Each refresh was saved, and the next one used the refresh token saved before it.
  config::HubspotTokens saved = config::load_hubspot_tokens(app());
  EXPECT_EQ(saved.access_token, "fresh-token-4");
  EXPECT_EQ(saved.refresh_token, "refresh-4");
  std::string last_refresh;
  // Each pass overwrites the value, so what remains is the body of the last refresh. The chain
  // starts at refresh-0, and the fourth refresh therefore sends refresh-3 and receives refresh-4.
  for (const auto& s : crm_.seen()) {
    if (s.path == "/oauth/v1/token") last_refresh = s.body;
  }
  EXPECT_TRUE(has(last_refresh, "refresh_token=refresh-3")) << last_refresh;
}

// With no refresh token a refusal is final for that type, yet the search goes on to the next: the
// diagnostic for Ticket, the last type, proves it. As no type got an answer, the text is a note
// with the error, including its TOKEN_EXPIRED prefix.
TEST_F(CrmDataTest, HubspotExpiredTokenWithoutRefresh) {
  config::Config c = hubspot("hs-old-token", now() + 600);
  c.hubspot_refresh_token.reset();
  save(c);
  crm_.expire("hs-old-token");
  std::string err;
  EXPECT_EQ(ask_hubspot("find Dee", &err),
            "\n\nNote: Could not query HubSpot data. Error: TOKEN_EXPIRED:HubSpot query error 401 "
            "Unauthorized: {\"category\":\"EXPIRED_AUTHENTICATION\"}. Please ensure you are "
            "authenticated.\n");
  EXPECT_TRUE(has(err, "DEBUG: No refresh token available for Ticket\n"));
  EXPECT_EQ(crm_.refreshes(), 0);
}

// What each object type's query got decides the data text: only a reply
// with a 2xx status can say that nothing matches. When no query got one,
// the chat service is told that HubSpot could not be asked, with the first
// error, rather than that there are no records.
TEST_F(CrmDataTest, HubspotDataTextFollowsWhatTheQueriesGot) {
  const std::string refused = R"({"category":"EXPIRED_AUTHENTICATION"})";
  const std::string failed = R"({"status":"error"})";
  const std::string ann = R"({"results":[{"properties":{"firstname":"Ann"}}]})";
  const std::string note = "\n\nNote: Could not query HubSpot data. Error: ";
  const std::string note_end = ". Please ensure you are authenticated.\n";
  const std::string none =
      "\n\n=== HUBSPOT DATA ===\nNo records found matching the query.\n=== END HUBSPOT DATA ===\n";
  // Zero is no HTTP status, so it can mark a segment that gets no reply without clashing with a
  // real one.
  constexpr int kStalled = 0;
  struct Reply {
    const char* segment;
    int status;  // kStalled: never answered
    std::string body;
  };
  const std::vector<Reply> all_refused = {{"contacts", 401, refused}, {"companies", 401, refused},
                                          {"deals", 401, refused},    {"tickets", 401, refused}};
  const std::vector<Reply> all_failed = {{"contacts", 500, failed}, {"companies", 500, failed},
                                         {"deals", 500, failed},    {"tickets", 500, failed}};
  // Past the 4 KiB bound set below once inflated: the fake compresses it.
  const std::string too_large(5000, ' ');
  struct Case {
    const char* name;
    const char* question;
    std::vector<Reply> replies;  // a segment not named answers 200 with no results
    std::string text;            // the whole data text, or a note's start when `starts`
    bool starts = false;
  };
  // Two cases differ in a telling way. A stalled contacts search gives the note even though the
  // other segments would answer, while a 500 from contacts is outweighed by the empty 200 from
  // companies, which allows "No records found". A count asks one type only, so that type's reply
  // alone decides the text.
  const std::vector<Case> cases = {
      {"no answer", "find Ann", {{"contacts", kStalled, ""}},
       note + "HubSpot search request failed: HubSpot did not answer (", true},
      {"401 after a failed refresh", "find Ann", all_refused,
       note + "TOKEN_EXPIRED:HubSpot query error 401 Unauthorized: " + refused + note_end},
      {"500", "find Ann", all_failed,
       note + "HubSpot query error 500 Internal Server Error: " + failed + note_end},
      {"replies past the bound", "find Ann",
       {{"contacts", 200, too_large}, {"companies", 200, too_large}, {"deals", 200, too_large},
        {"tickets", 200, too_large}},
       note + "Failed to read response: the reply passed 4 KiB, more than a CRM reply may hold, "
              "and was stopped" + note_end},
      {"one answered with no results", "find Ann",
       {{"contacts", 500, failed}, {"deals", 500, failed}, {"tickets", 500, failed}}, none},
      {"one answered with results", "find Ann",
       {{"contacts", 500, failed}, {"companies", 401, refused}, {"deals", 200, ann}},
       "\n\n=== HUBSPOT DATA ===\nFirst Name: Ann\n=== END HUBSPOT DATA ===\n"},
      {"count, no answer", "How many deals do I have?", {{"deals", kStalled, ""}},
       note + "HubSpot count request failed: HubSpot did not answer (", true},
      {"count, 401 after a failed refresh", "How many deals do I have?", all_refused,
       note + "TOKEN_EXPIRED:HubSpot count error 401 Unauthorized: " + refused + note_end},
      {"count, 500", "How many deals do I have?", all_failed,
       note + "HubSpot count error 500 Internal Server Error: " + failed + note_end},
      {"count, answered", "How many deals do I have?", {{"deals", 200, R"({"total":0})"}},
       "\n\n=== HUBSPOT DATA ===\nYou have 0 Deal in HubSpot.\n=== END HUBSPOT DATA ===\n"},
  };
  // These limits shape the expected texts: the stalled cases end after about a second, and 4096
  // bytes is the "4 KiB" named in the error. The 5000 spaces exceed it, while the other replies
  // stay well below.
  sign_in_.requests.total = 1s;
  sign_in_.requests.reply_bytes = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps stalls and replies from reaching the next one. The two
    // addresses must be set again because the fixture pointed them at its own fake, which takes no
    // part here.
    fakes::FakeCrm crm;
    settings_.env().set("HS_API_BASE_URL", crm.base_url());
    settings_.env().set("HS_TOKEN_URL", crm.token_url());
    // Without this a 401 would be cured by a refresh and the refused cases would end in an answer.
    crm.refresh_fails();
    for (const Reply& r : c.replies) {
      if (r.status == kStalled) {
        crm.hubspot_stall(r.segment);
      } else {
        crm.hubspot_reply(r.segment, r.body, r.status);
      }
    }
    save(hubspot("hs-live-token", now() + 600));
    const std::string text = ask_hubspot(c.question);
    // For a request that timed out, the wording after the opening bracket is not pinned, so only
    // the start and the end of the note are compared.
    if (c.starts) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
      EXPECT_TRUE(text.ends_with(note_end)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// A token endpoint that accepts and never answers holds the message once:
// the object types refused after it do not try to refresh again, whether
// the refresh that failed came before the queries or after the first one.
TEST_F(CrmDataTest, AFailedRefreshIsNotTriedAgainInTheSameMessage) {
  struct Case {
    const char* name;
    int64_t expires_in;  // of the stored token, from now
  };
  // With 600 seconds left, the first search is refused and sets off the refresh. With -1 the
  // refresh comes before any search; when it fails, the stored token is tried anyway and refused.
  // Both ways must lead to one refresh attempt and four searches.
  const std::vector<Case> cases = {{"the stored token refused", 600},
                                   {"the stored token expired", -1}};
  sign_in_.requests.total = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so the count of waiting connections below belongs to one question
    // only.
    fakes::SilentListener token_endpoint;
    settings_.env().set("HS_TOKEN_URL", token_endpoint.url("/oauth/v1/token"));
    save(hubspot("hs-refused", now() + c.expires_in));
    crm_.expire("hs-refused");
    const size_t searched = search_tokens().size();
    std::string err;
    const std::string text = ask_hubspot("find Ann", &err);
    EXPECT_EQ(token_endpoint.take_waiting(), 1);
    EXPECT_EQ(search_tokens().size(), searched + 4);
    EXPECT_EQ(text.rfind("\n\nNote: Could not query HubSpot data. Error: TOKEN_EXPIRED:", 0), 0u)
        << text;
    EXPECT_TRUE(
        has(err, "DEBUG: A token refresh of this message already failed, skipping Ticket\n"))
        << err;
  }
}

// Three stages share one fake and its record of requests. The first therefore looks at the front
// of the search list and the second at the back, and each stage saves a config of its own,
// replacing the token that the stage before it may have stored.
TEST_F(CrmDataTest, HubspotStoredTokenExpiredAtStart) {
  // Refreshed: the new token serves the queries and is saved.
  save(hubspot("hs-old-token", now() - 1));
  crm_.hubspot_reply("contacts", R"({"results":[{"properties":{"firstname":"Ann"}}]})");
  std::string err;
  EXPECT_TRUE(has(ask_hubspot("find Ann", &err), "First Name: Ann"));
  EXPECT_TRUE(has(err, "Attempting to refresh HubSpot token...\n"));
  EXPECT_TRUE(has(err, "✅ Successfully refreshed HubSpot token\n"));
  EXPECT_EQ(search_tokens().front(), "/crm/v3/objects/contacts/search Bearer fresh-token-1");
  EXPECT_EQ(config::load_hubspot_tokens(app()).access_token, "fresh-token-1");

  // Refresh and sign-in fail: the stored token is still tried.
  save(hubspot("hs-old-token", now() - 1));
  crm_.refresh_fails();
  EXPECT_TRUE(has(ask_hubspot("find Ann", &err), "First Name: Ann"));
  EXPECT_TRUE(has(err, "⚠️ Token refresh failed: Token refresh error 400 Bad Request"));
  EXPECT_TRUE(has(err, "No valid cached token, authenticating with HubSpot...\n"));
  EXPECT_TRUE(has(err, "HubSpot auth error: "));
  // The last search still carries the old token: a failed refresh and a failed sign-in do not
  // throw away a stored token that the CRM may yet accept.
  EXPECT_EQ(search_tokens().back(), "/crm/v3/objects/tickets/search Bearer hs-old-token");

  // Nothing stored at all.
  save(config::Config{});
  EXPECT_EQ(ask_hubspot("find Ann", &err),
            "\n\nNote: No valid HubSpot access token available. Please authenticate via CRM "
            "settings.\n");
  EXPECT_TRUE(has(err, "HubSpot auth error: HubSpot client ID not set: add HS_CLIENT_ID="));
}

// The page's read-mode sign-in keeps its tokens: the question needs no browser.
TEST_F(CrmDataTest, ASalesforceSignInFromThePageServesTheNextQuestion) {
  config::Config c;
  c.salesforce_client_id = "sf-client";
  save(c);
  crm::testing::FakeBrowser browser = salesforce_sign_in();
  sign_in_.open_browser = browser.opener();
  // Captured only to keep the sign-in's messages out of the test output; the text is dropped.
  testing::internal::CaptureStderr();
  auto signed_in = crm::crm_authorize(app(), "SALESFORCE", sign_in_);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  crm_.salesforce_reply(200, R"({"records":[{"Name":"Ann"}]})");
  EXPECT_EQ(ask_salesforce("find Ann"),
            "\n\n=== SALESFORCE DATA ===\nName: Ann\n=== END SALESFORCE DATA ===\n");
  EXPECT_EQ(crm_.seen().back().authorization, "Bearer sf-new-token");
  // The question was given the same opener as the sign-in, so a second sign-in would have been
  // recorded here as well.
  EXPECT_EQ(browser.opened().size(), 1u);
}

// The program after a restart: tokens stored by an earlier run, and the
// HubSpot settings only in `.env`, which nothing in this run has read yet.
// The question reads it first: the expired token is refreshed with its
// client id at its token address, no browser opens, and the search goes to
// its API base.
TEST_F(CrmDataTest, AfterARestartTheQuestionReadsDotEnvFirst) {
  // The fixture has set two of these in the environment. They are removed so that the .env file is
  // the only place where the question can find them.
  for (const char* name : {"HS_API_BASE_URL", "HS_TOKEN_URL", "HS_CLIENT_ID"}) {
    settings_.env().set(name, std::nullopt);
  }
  const std::filesystem::path work = settings_.root() / "work";
  std::filesystem::create_directories(work);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(work / ".env") << "HS_CLIENT_ID=env-client\n"
                               << "HS_TOKEN_URL=" << crm_.token_url() << "\n"
                               << "HS_API_BASE_URL=" << crm_.base_url() << "\n"
                               << "HS_SCOPES=crm.objects.contacts.read\n"
                               << "HS_AUTH_URL=https://auth.example.test/authorize\n";
  struct Restart {
    // The program's own folder has no `.env`: the one in the working folder is read.
    explicit Restart(const std::filesystem::path& dir) : old(std::filesystem::current_path()) {
      std::filesystem::current_path(dir);
      crm::env::clear_table();  // a new process has read no `.env`
    }
    // Runs even when an ASSERT leaves the test early, so later tests find neither these .env
    // values nor a changed working folder.
    ~Restart() {
      crm::env::clear_table();
      std::filesystem::current_path(old);
    }
    std::filesystem::path old;
  } restart(work);
  config::Config c = hubspot("hs-old-token", now() - 60);
  // With the id gone from the config, the refresh can only take it from .env. The secret and the
  // refresh token stay in the config.
  c.hubspot_client_id.reset();
  save(c);
  int browsers = 0;
  // Reports success without completing anything, so an unwanted sign-in would be counted instead
  // of opening a real browser.
  sign_in_.open_browser = [&browsers](const std::string&) {
    ++browsers;
    return platform::ok();
  };
  crm_.hubspot_reply("contacts", R"({"results":[{"properties":{"firstname":"Ann"}}]})");

  EXPECT_EQ(ask_hubspot("find Ann"),
            "\n\n=== HUBSPOT DATA ===\nFirst Name: Ann\n=== END HUBSPOT DATA ===\n");
  EXPECT_EQ(browsers, 0);
  ASSERT_FALSE(crm_.seen().empty());
  // The refresh must be the very first request. Had a search gone out before it, the expired token
  // would have been sent to the CRM.
  EXPECT_EQ(crm_.seen().front().path, "/oauth/v1/token");
  EXPECT_TRUE(has(crm_.seen().front().body, "client_id=env-client")) << crm_.seen().front().body;
  EXPECT_EQ(search_tokens().front(), "/crm/v3/objects/contacts/search Bearer fresh-token-1");
  // One search per object type and no repeats, since the token was renewed before the first of
  // them.
  EXPECT_EQ(search_tokens().size(), 4u);
}

// The refresh is cut off after 300 ms and the question carries on with the stored token. The fake
// CRM still accepts that token and answers without results, so the text says that no records were
// found, and the failed refresh appears only in the diagnostics.
TEST_F(CrmDataTest, AHubspotRefreshThatNeverAnswersEndsTheQuestion) {
  fakes::SilentListener stalled;
  settings_.env().set("HS_TOKEN_URL", stalled.url("/oauth/v1/token"));
  sign_in_.requests.total = 300ms;
  save(hubspot("hs-old-token", now() - 1));
  std::string err;
  EXPECT_EQ(ask_hubspot("find Ann", &err),
            "\n\n=== HUBSPOT DATA ===\nNo records found matching the query.\n"
            "=== END HUBSPOT DATA ===\n");
  EXPECT_TRUE(has(err, "⚠️ Token refresh failed: Token refresh request failed: the provider did "
                       "not answer ("))
      << err;
}

}  // namespace
}  // namespace assistant
