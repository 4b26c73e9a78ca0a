/*
 * Calls the CRM commands through the dispatcher as the page would, with a loopback server in place
 * of the provider. `call` hands an invocation to `invoke_handler` and blocks until its `respond`
 * callback delivers the outcome. The server answers any POST with one fixed JSON body and keeps
 * the request count and the last body, so tests can check both what was answered and what was
 * sent. Most payloads start from the valid `record()` with a few keys changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/dispatcher.h"
#include "config/config.h"
#include "audio/app_state.h"
#include "crm_test_support.h"
#include "fakes/loopback_server.h"

namespace app {
namespace {

// `resolved` tells which field counts: `value` on success, `error` on failure. The other one keeps
// its default.
struct Reply {
  bool resolved = false;
  Json value;
  std::string error;
};

class CrmCommandsTest : public crm::testing::CrmTest {
 protected:
  void SetUp() override {
    app_.manage(std::make_unique<audio::AppState>());
    // Runs on a server thread, hence the lock around the count and the body that tests look at
    // later.
    crm_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
      body_ = req.body;
      res.set_content(R"({"id":"r1"})", "application/json");
    });
    crm_.start();
  }
  // `app_` belongs to the base class and outlives this class's members. Background tasks are
  // waited for here, while the server and the mutex its handler uses still exist.
  void TearDown() override { app_.tasks().wait_idle(); }

  Reply call(const std::string& name, Json payload) {
    // A promise cannot be copied, so it is shared: the callback stays copyable and can fulfil it
    // from whichever thread answers. It can be fulfilled once; a second answer would throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    platform::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    inv.respond = [promise](Result<Json> r) {
      Reply reply;
      reply.resolved = r.ok();
      if (r.ok()) {
        reply.value = *r;
      } else {
        reply.error = r.error();
      }
      promise->set_value(reply);
    };
    EXPECT_TRUE(invoke_handler(app_, std::move(inv))) << name;
    return future.get();
  }

  // Complete and valid as it stands, so a test that alters one key knows that key caused the
  // outcome. `baseUrl` leads the command to the loopback server.
  Json record() {
    return Json{{"providerName", "HUBSPOT"}, {"accessToken", "t"},   {"baseUrl", crm_.url("")},
                {"objectType", "Contact"},   {"firstName", "A"},     {"lastName", "B"},
                {"email", "a@b"},            {"subject", ""},        {"description", ""},
                {"startDateTime", ""},       {"endDateTime", ""},    {"location", ""},
                {"durationInMinutes", 60},   {"eventType", "Call"},  {"isAllDayEvent", false}};
  }

  fakes::LoopbackServer crm_;
  std::mutex mutex_;
  int requests_ = 0;
  std::string body_;
};

TEST_F(CrmCommandsTest, CreateContactDecodesEveryArgumentBeforeSending) {
  Reply ok = call("crm_create_contact", record());
  ASSERT_TRUE(ok.resolved) << ok.error;
  // `Json` built from a string literal is a JSON string, not a parsed object, so the command
  // passes the reply body on as text.
  EXPECT_EQ(ok.value, Json(R"({"id":"r1"})"));
  EXPECT_EQ(requests_, 1);

  struct Case {
    const char* name;
    const char* key;
    Json value;  // null: the key is removed
    std::string error_start;
  };
  // The duration must be a whole number in the signed 32-bit range: 3000000000 would fit an
  // unsigned one but exceeds 2147483647. `amount` and `stageName` are absent from `record()`, yet
  // their types are checked once they are given.
  const std::vector<Case> cases = {
      {"fractional duration", "durationInMinutes", 90.5,
       "invalid args `durationInMinutes` for command `crm_create_contact`: "},
      {"duration as text", "durationInMinutes", "60",
       "invalid args `durationInMinutes` for command `crm_create_contact`: "},
      {"duration beyond 32 bits", "durationInMinutes", 3000000000LL,
       "invalid args `durationInMinutes` for command `crm_create_contact`: "},
      {"flag as text", "isAllDayEvent", "false",
       "invalid args `isAllDayEvent` for command `crm_create_contact`: "},
      {"missing text", "location", nullptr,
       "invalid args `location` for command `crm_create_contact`: command crm_create_contact "
       "missing required key location"},
      {"amount as text", "amount", "12000", "invalid args `amount` for command `crm_create_contact`: "},
      {"stage as a number", "stageName", 3, "invalid args `stageName` for command `crm_create_contact`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = record();
    if (c.value.is_null()) {
      payload.erase(c.key);
    } else {
      payload[c.key] = c.value;
    }
    Reply r = call("crm_create_contact", payload);
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
  }
  // Still the one request from the valid call: every bad payload was refused before anything was
  // sent.
  EXPECT_EQ(requests_, 1);
  Json negative = record();
  // The sign is not checked while decoding, so a negative duration goes through.
  negative["durationInMinutes"] = -15;
  EXPECT_TRUE(call("crm_create_contact", negative).resolved);
}

TEST_F(CrmCommandsTest, CreateContactCarriesTheConfirmedFields) {
  Json payload = record();
  payload["providerName"] = "SALESFORCE";
  payload["objectType"] = "Opportunity";
  payload["name"] = "Analytical Ltd renewal";
  payload["amount"] = 12000;
  payload["stageName"] = "Negotiation";
  payload["probability"] = 70;
  payload["type"] = nullptr;  // null is as good as absent
  // Captures what the command prints and discards it, keeping it out of the test output.
  testing::internal::CaptureStdout();
  Reply r = call("crm_create_contact", payload);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.resolved) << r.error;
  std::lock_guard<std::mutex> lock(mutex_);
  Json body = Json::parse(body_);
  EXPECT_EQ(body["Name"], "Analytical Ltd renewal");
  // Numbers compare by value, so 12000 and 12000.0 would both pass.
  EXPECT_EQ(body["Amount"], 12000);
  EXPECT_EQ(body["StageName"], "Negotiation");
  EXPECT_EQ(body["Probability"], 70);
  // The payload's null `type` was replaced by this default.
  EXPECT_EQ(body["Type"], "New Business");
}

// The preview takes the creation's arguments and answers the fields that
// creation would send, without sending anything.
TEST_F(CrmCommandsTest, RecordPreviewAnswersTheFieldsCreationSends) {
  Json payload = record();
  payload["providerName"] = "SALESFORCE";
  payload["objectType"] = "Opportunity";
  payload["subject"] = "Renewal";
  payload["nextStep"] = "Send the quote tomorrow";
  // Too large for a signed 64-bit integer, whose maximum is about 9.22e18. The check on `1e+19`
  // below shows that the amount is kept as a floating-point number.
  payload["amount"] = 1e19;
  Reply preview = call("crm_record_preview", payload);
  ASSERT_TRUE(preview.resolved) << preview.error;
  EXPECT_EQ(requests_, 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(call("crm_create_contact", payload).resolved);
  testing::internal::GetCapturedStdout();
  // Held to the end of the test, so the calls below must not reach the server: its handler takes
  // the same mutex and would block.
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(preview.value, Json::parse(body_));
  EXPECT_EQ(preview.value["NextStep"], "Send the quote tomorrow");
  EXPECT_EQ(preview.value["Type"], "New Business");
  EXPECT_EQ(preview.value["Amount"].dump(), "1e+19");
  EXPECT_FALSE(preview.value.contains("Probability"));  // none given, none made up

  payload["providerName"] = "HUBSPOT";
  EXPECT_EQ(call("crm_record_preview", payload).error,
            "HubSpot records can only be created as contacts; Opportunity is not supported. "
            "Choose Contact as the object type.");
  // The provider and object type are still the refused pair, yet the error names `subject`:
  // arguments are decoded before that pair is checked.
  payload["subject"] = 5550100;
  EXPECT_EQ(call("crm_record_preview", payload).error.rfind("invalid args `subject` for command `crm_record_preview`", 0), 0u);
  EXPECT_EQ(requests_, 1);
}

TEST_F(CrmCommandsTest, AuthorizeAndQueriesAnswerThroughTheDispatcher) {
  // The key is `provider` instead of `providerName`, so the required argument counts as missing.
  Reply r = call("crm_authorize", Json{{"provider", "HUBSPOT"}});
  EXPECT_EQ(r.error,
            "invalid args `providerName` for command `crm_authorize`: command crm_authorize "
            "missing required key providerName");
  // Provider names are matched with their case: `SALESFORCE` is known, this spelling is not.
  r = call("crm_authorize", Json{{"providerName", "Salesforce"}});
  EXPECT_EQ(r.error, "Unknown provider");

  r = call("crm_query_hubspot", Json{{"accessToken", "t"}, {"baseUrl", crm_.url("")},
                                    {"objectType", "Deal"}, {"searchQuery", "how many deals"}});
  ASSERT_TRUE(r.resolved) << r.error;
  // The server's fixed reply holds no results, which gives a count of 0 and an empty list. The
  // answer is compared as text, so the key order matters too.
  EXPECT_EQ(r.value, Json(R"({"count":0,"is_count_query":true,"results":[]})"));
  // An empty base URL leaves no host to ask, so the request itself fails. With `soqlQuery` left
  // out as well, the next call fails earlier, in decoding.
  r = call("crm_query_salesforce", Json{{"accessToken", "t"}, {"baseUrl", ""}, {"soqlQuery", "x"}});
  EXPECT_EQ(r.error.rfind("Query request failed: ", 0), 0u) << r.error;
  r = call("crm_query_salesforce", Json{{"accessToken", "t"}, {"baseUrl", ""}});
  EXPECT_EQ(r.error.rfind("invalid args `soqlQuery` for command `crm_query_salesforce`", 0), 0u);
}

TEST_F(CrmCommandsTest, AuthorizeAnswersTheTokenRecordInItsFieldOrder) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(config::update_config(app_, [&](config::Config& cfg) -> Result<void> {
                cfg.hubspot_access_token = "hubspot-access";
                // The stored token has ten minutes left, so it can be answered without a new
                // sign-in.
                cfg.hubspot_token_expires = now + 600;
                return platform::ok();
              }).ok());
  // Does not use `call`, which converts the answer to `Json` and would lose the field order. Here
  // the `Answer` is dumped to text directly.
  auto promise = std::make_shared<std::promise<std::string>>();
  platform::Invocation inv;
  inv.name = "crm_authorize";
  inv.payload = Json{{"providerName", "HUBSPOT"}};
  inv.respond = [promise](Result<Answer> r) {
    promise->set_value(r.ok() ? r->dump() : "error: " + r.error());
  };
  ASSERT_TRUE(invoke_handler(app_, std::move(inv)));
  std::string text = promise->get_future().get();
  // The page receives the four keys in the record's order, not sorted.
  EXPECT_EQ(text.rfind(R"({"access_token":"hubspot-access","refresh_token":"","base_url":")", 0), 0u)
      << text;
  // The value of `base_url` lies between the two checks and is left open.
  EXPECT_NE(text.find(R"(","expires_in":null})"), std::string::npos) << text;
}

}  // namespace
}  // namespace app
