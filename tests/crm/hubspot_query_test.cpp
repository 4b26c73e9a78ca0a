/*
 * Checks how a plain question becomes a HubSpot search or count request and how the reply comes
 * back. The first tests call the parsing and body-building functions directly. The fixture tests
 * send real HTTP through crm_query_hubspot to a loopback server, which records the request and
 * answers with whatever status and body the test has set. A question with count words takes a
 * separate path, with its own request body, result document and error wording.
 */
#include "crm/hubspot_query.h"

#include <gtest/gtest.h>

#include "crm/crm.h"
#include "crm_test_support.h"
#include "fakes/loopback_server.h"

namespace crm {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

// Capitalised words are taken as the name: "Tell me about Bob" searches for "Tell Bob", while the
// lower-case "tell" is dropped. Without capitals up to three remaining words are used, as in
// "please list every". Property words are mapped to HubSpot names, so "title" asks for jobtitle,
// and office, street and city together give a single address.
TEST(ParseContactQuestionTest, SearchTextAndRequestedProperties) {
  struct Case {
    const char* question;
    std::string search;
    V properties;
  };
  const std::vector<Case> cases = {
      {"What is John Smith's email?", "John Smith", {"email"}},
      {"Find the contact with last name Smith", "Smith", {}},
      {"lastname: Smith", "Smith", {}},
      {"Phone number for acme?", "acme", {"phone"}},
      {"John Smith, phone and title", "John Smith", {"phone", "jobtitle"}},
      {"Where is the office of the Acme team, street and city?", "Acme", {"address"}},
      {"tell me about Bob", "Bob", {"phone"}},
      {"Tell me about Bob", "Tell Bob", {"phone"}},
      {"Who is O'Brien?", "O'Brien", {}},
      {"who is o\u2019brien?", "o'brien?", {}},
      {"who is in hubspot", "", {}},
      {"Get Jane Doe Smith", "Jane Doe Smith", {}},
      {"please list every single record", "please list every", {}},
      // The word after "named" or "called" is the name, whatever its case.
      {"show contacts named smith", "smith", {}},
      {"Show contacts named Smith", "Smith", {}},
      {"Show contacts called Jane Doe, with email", "Jane Doe", {"email"}},
      {"contacts called the Boss", "Boss", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    ContactQuestion q = parse_contact_question(c.question);
    EXPECT_EQ(q.search_text, c.search);
    EXPECT_EQ(q.properties, c.properties);
  }
}

TEST(HubspotSearchBodyTest, FilterGroupsAndPropertyOrder) {
  // Flattens a body to one list of "property=value" texts per filter group. HubSpot joins the
  // filters inside a group with AND and the groups with OR, so which group a filter sits in
  // changes what is found.
  auto groups = [](const json& body) {
    std::vector<V> out;
    for (const auto& g : body["filterGroups"]) {
      V filters;
      for (const auto& f : g["filters"]) {
        EXPECT_EQ(f["operator"], "CONTAINS_TOKEN");
        filters.push_back(f["propertyName"].get<std::string>() + "=" + f["value"].get<std::string>());
      }
      out.push_back(filters);
    }
    return out;
  };
  json b = hubspot_search_body("What is John Smith's email?");
  EXPECT_EQ(groups(b), (std::vector<V>{{"email=John Smith"},
                                       {"firstname=John", "lastname=Smith"},
                                       {"company=John Smith"}}));
  // Requested properties come first and the defaults follow without repeats, so asking for the
  // email moves it to the front.
  EXPECT_EQ(b["properties"], json(V{"email", "firstname", "lastname", "phone", "company", "jobtitle"}));
  EXPECT_EQ(b["limit"], 10);
  EXPECT_EQ(b.size(), 3u);

  // A single word may be either name, so firstname and lastname get a group each instead of
  // sharing one.
  b = hubspot_search_body("Find the contact with last name Smith");
  EXPECT_EQ(groups(b), (std::vector<V>{{"email=Smith"}, {"lastname=Smith"}, {"firstname=Smith"},
                                       {"company=Smith"}}));
  EXPECT_EQ(b["properties"], json(V{"firstname", "lastname", "email", "phone", "company", "jobtitle"}));

  EXPECT_EQ(hubspot_search_body("John Smith, phone and title")["properties"],
            json(V{"phone", "jobtitle", "firstname", "lastname", "email", "company"}));
  EXPECT_EQ(hubspot_search_body("Where is the office of the Acme team, street and city?")["properties"],
            json(V{"address", "firstname", "lastname", "email", "phone", "company", "jobtitle"}));
  // With no search text the groups stay in place with empty values.
  EXPECT_EQ(groups(hubspot_search_body("who is in hubspot")),
            (std::vector<V>{{"email="}, {"firstname="}, {"lastname="}, {"company="}}));
  // Of three words the first and the last fill the name group; "Doe" is left out of it.
  EXPECT_EQ(groups(hubspot_search_body("Get Jane Doe Smith"))[1], (V{"firstname=Jane", "lastname=Smith"}));
}

// Runs queries against a server that answers a POST to any path. Set status_ and reply_ before a
// query and read the recorded fields after it; the handler runs on a server thread.
class HubspotQueryTest : public testing::CrmTest {
 protected:
  void SetUp() override {
    fake_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      target_ = req.target;
      body_ = req.body;
      auth_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    fake_.start();
  }
  // GoogleTest allows one stderr capture at a time, so this must not be called inside another. The
  // slashes given to url() must not show up in the request: target_ is expected to start with a
  // single one.
  Result<std::string> query(const std::string& type, const std::string& question) {
    ::testing::internal::CaptureStderr();
    auto r = crm_query_hubspot("hs-token", fake_.url("//"), type, question);
    err_ = ::testing::internal::GetCapturedStderr();
    return r;
  }

  fakes::LoopbackServer fake_;
  std::mutex mutex_;
  std::string target_, body_, auth_, err_;
  int status_ = 200;
  std::string reply_ = R"({"results":[]})";
};

// A type outside the known names falls back to contacts, which is why the plural "Companies" does
// not reach the companies path.
TEST_F(HubspotQueryTest, ObjectTypeSelectsTheSearchPath) {
  for (const auto& [type, segment] : std::vector<std::pair<std::string, std::string>>{
           {"Contact", "contacts"}, {"Company", "companies"}, {"Deal", "deals"},
           {"Ticket", "tickets"}, {"contact", "contacts"}, {"Companies", "contacts"}, {"", "contacts"}}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(query(type, "Bob").ok());
    EXPECT_EQ(target_, "/crm/v3/objects/" + segment + "/search");
  }
  EXPECT_EQ(auth_, "Bearer hs-token");
}

// The reply's total wins over the number of results, so 42 is reported beside one record. Without
// a total the results are counted, and a negative or textual total gives 0.
TEST_F(HubspotQueryTest, CountQuestionsAnswerWithTheirOwnDocument) {
  struct Case {
    const char* question;
    std::string reply;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"How many deals are there?", R"({"total":42,"results":[{}]})",
       R"({"count":42,"is_count_query":true,"results":[]})"},
      {"count them", R"({"results":[1,2,3]})", R"({"count":3,"is_count_query":true,"results":[]})"},
      {"the number of deals", R"({"total":-1})", R"({"count":0,"is_count_query":true,"results":[]})"},
      {"Total deals?", R"({"total":"7"})", R"({"count":0,"is_count_query":true,"results":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    reply_ = c.reply;
    auto r = query("Deal", c.question);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(body_, R"({"filterGroups":[],"limit":1,"properties":["id"]})");
  }
  reply_ = "nope";
  EXPECT_EQ(query("Deal", "how many").error().rfind("Bad JSON in count response: ", 0), 0u);
  status_ = 401;
  reply_ = "expired";
  // An expired token on a count is the same signal as on a search.
  EXPECT_EQ(query("Deal", "how many").error(),
            "TOKEN_EXPIRED:HubSpot count error 401 Unauthorized: expired");
  status_ = 500;
  EXPECT_EQ(query("Deal", "how many").error(), "HubSpot count error 500 Internal Server Error: expired");
}

// "account", "discount" and "totally" contain count words but must not match. "how" and "many"
// have to be neighbours, and "number of" does not count after "phone".
TEST(IsCountQuestionTest, CountWordsAreWholeWords) {
  struct Case {
    const char* question;
    bool count;
  };
  const std::vector<Case> cases = {
      {"How many deals are there?", true},
      {"count them", true},
      {"What is the TOTAL?", true},
      {"the number of contacts", true},
      {"Number of leads", true},
      {"What is the account name of Jane Doe?", false},
      {"What country is Jane Doe in?", false},
      {"any discount for Acme?", false},
      {"my account totally", false},
      {"Show me many contacts", false},
      {"What is the phone number of Jane Doe?", false},
      {"how is the deal? many thanks", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(is_count_question(c.question), c.count);
  }
}

// A count question that names no type is about contacts; a question that is not a count gives no
// type.
TEST(HubspotCountTypeTest, TheTypeAQuestionNamesFirst) {
  struct Case {
    const char* question;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"How many deals do I have?", "Deal"},
      {"how many tickets are open", "Ticket"},
      {"HOW MANY COMPANIES", "Company"},
      {"total of my contacts", "Contact"},
      {"how many do I have", "Contact"},
      {"how many tickets does each deal have", "Ticket"},
      {"find the deal with Acme", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(hubspot_count_type(c.question), c.type);
  }
}

TEST_F(HubspotQueryTest, SearchAnswersAndTheTokenExpiredConvention) {
  reply_ = R"({"results":[{"properties":{"firstname":"Bob"}}]})";
  EXPECT_EQ(*query("Contact", "Bob"), reply_);
  EXPECT_EQ(body_, hubspot_search_body("Bob").dump());

  status_ = 401;
  reply_ = "whatever";
  EXPECT_EQ(query("Contact", "Bob").error(), "TOKEN_EXPIRED:HubSpot query error 401 Unauthorized: whatever");
  // The reply body is logged on a 401, but the access token must stay out of the log.
  EXPECT_NE(err_.find("❌ HubSpot 401 error detected: whatever\n"), std::string::npos);
  EXPECT_EQ(err_.find("hs-token"), std::string::npos);
  status_ = 403;
  EXPECT_EQ(query("Contact", "Bob").error(), "HubSpot query error 403 Forbidden: whatever");

  // Nothing is expected to listen on port 1, so these requests fail without a status, and the
  // wording tells search from count.
  auto r = crm_query_hubspot("t", "http://127.0.0.1:1", "Contact", "Bob");
  EXPECT_EQ(r.error().rfind("HubSpot search request failed: ", 0), 0u) << r.error();
  r = crm_query_hubspot("t", "http://127.0.0.1:1", "Contact", "how many");
  EXPECT_EQ(r.error().rfind("HubSpot count request failed: ", 0), 0u) << r.error();
  // A line break cannot go into a header, so the request fails, and the message must not repeat
  // the token.
  r = crm_query_hubspot("line\nbreak", fake_.url(""), "Contact", "Bob");
  EXPECT_EQ(r.error().rfind("HubSpot search request failed: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("line"), std::string::npos);
}

}  // namespace
}  // namespace crm
