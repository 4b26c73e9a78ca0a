/*
 * Checks CRM record creation at two levels: the functions that turn a CrmRecordInput into a URL,
 * headers, JSON fields, summary, date or id, and create_crm_record run end to end against HTTP
 * servers on the loopback address. Nearly every case starts from filled() and changes a few
 * fields, so an expected text shows where each input value lands. Bodies are compared as dumped
 * JSON text, in which nlohmann::json sorts object keys, so the expected strings list their keys
 * alphabetically whatever order the code sets them in. The end-to-end fixture records what its
 * servers receive under one mutex and waits for the notifier to go idle before reading
 * notifications or ending a test.
 */
#include "crm/record_creation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "config/config.h"
#include "crm_test_support.h"
#include "fakes/loopback_server.h"
#include "fakes/stalled_receiver.h"
#include "platform/app.h"
#include "webhook/notifier.h"

namespace crm {
namespace {

using nlohmann::json;

// Gives each text field its own value so that reused fields can be traced in the output. The
// subject becomes Phone on a lead or contact and Name on an opportunity; end_date_time becomes
// Company, Department, NextStep or EndDateTime; start_date_time becomes Title, CloseDate,
// ActivityDate or StartDateTime.
CrmRecordInput filled(const char* provider, const char* type) {
  CrmRecordInput in;
  in.provider_name = provider;
  in.access_token = "tok";
  in.base_url = "https://crm.example.test";
  in.object_type = type;
  in.first_name = "Ann";
  in.last_name = "Lee";
  in.email = "ann@example.test";
  in.subject = "555-1";
  in.description = "desc";
  // Unpadded on purpose of contrast: a date field sends it as 2024-01-05, while Title and
  // StartDateTime carry 2024-1-5 as it stands.
  in.start_date_time = "2024-1-5";
  in.end_date_time = "Acme";
  in.location = "Room 1";
  // A negative duration is not clamped or rejected; the Event bodies below expect -30.
  in.duration_in_minutes = -30;
  // Reaches no expected body, so the word "ignored" turning up in one would fail its comparison.
  in.event_type = "ignored";
  in.is_all_day_event = true;
  return in;
}

TEST(RecordRequestTest, PathAndBodyPerProviderAndObjectType) {
  struct Case {
    const char* name;
    CrmRecordInput input;
    std::string path;
    std::string body;
  };
  // Takes the input by value and empties the listed members through pointers to member, so one
  // call can derive a case from filled() inside the table.
  auto blank = [](CrmRecordInput in, std::initializer_list<std::string CrmRecordInput::*> fields) {
    for (auto f : fields) in.*f = "";
    return in;
  };
  using I = CrmRecordInput;
  const std::string sf = "/services/data/v61.0/sobjects/";
  // Empty inputs are treated field by field. On a lead, Phone and Title disappear, FirstName and
  // LastName stay as empty strings, and Company and Description get default texts. On an event, an
  // empty end or location becomes null while an empty start stays an empty string. Salesforce
  // types without a branch of their own, "lead" in lower case among them, go to the Contact path
  // with only name and email.
  const std::vector<Case> cases = {
      {"lead", filled("SALESFORCE", "Lead"), sf + "Lead",
       R"({"Company":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","LeadSource":"Web","Phone":"555-1","Status":"Open - Not Contacted","Title":"2024-1-5"})"},
      {"lead with empty fields",
       blank(filled("SALESFORCE", "Lead"), {&I::first_name, &I::last_name, &I::subject, &I::description,
                                            &I::start_date_time, &I::end_date_time}),
       sf + "Lead",
       R"({"Company":"Unknown Company","Description":"Lead created from CRM integration","Email":"ann@example.test","FirstName":"","LastName":"","LeadSource":"Web","Status":"Open - Not Contacted"})"},
      {"lead with a first name only", blank(filled("SALESFORCE", "Lead"), {&I::last_name}), sf + "Lead",
       R"({"Company":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"","LeadSource":"Web","Phone":"555-1","Status":"Open - Not Contacted","Title":"2024-1-5"})"},
      {"opportunity", blank(filled("SALESFORCE", "Opportunity"), {&I::subject, &I::description}),
       sf + "Opportunity",
       R"({"CloseDate":"2024-01-05","Description":"Opportunity created from CRM integration","Name":"New Opportunity","NextStep":"Acme","StageName":"Prospecting","Type":"New Business"})"},
      {"case", filled("SALESFORCE", "Case"), sf + "Case",
       R"({"Description":"desc","Origin":"Email","Priority":"Medium","Status":"New","Subject":"555-1"})"},
      {"task", filled("SALESFORCE", "Task"), sf + "Task",
       R"({"ActivityDate":"2024-01-05","Description":"desc","Priority":"Normal","Status":"In Progress","Subject":"555-1"})"},
      {"event with empty end and location",
       blank(filled("SALESFORCE", "Event"), {&I::end_date_time, &I::location, &I::start_date_time}),
       sf + "Event",
       R"({"Description":"desc","DurationInMinutes":-30,"EndDateTime":null,"IsAllDayEvent":true,"Location":null,"StartDateTime":"","Subject":"555-1"})"},
      {"contact without phone", blank(filled("SALESFORCE", "Contact"), {&I::subject}), sf + "Contact",
       R"({"Department":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","Title":"2024-1-5"})"},
      {"lower-case lead is a plain contact", filled("SALESFORCE", "lead"), sf + "Contact",
       R"({"Email":"ann@example.test","FirstName":"Ann","LastName":"Lee"})"},
      {"account", filled("SALESFORCE", "Account"), sf + "Contact",
       R"({"Email":"ann@example.test","FirstName":"Ann","LastName":"Lee"})"},
      {"hubspot contact", filled("HUBSPOT", "Contact"), "/crm/v3/objects/contacts",
       R"({"properties":{"company":"Acme","email":"ann@example.test","firstname":"Ann","jobtitle":"2024-1-5","lastname":"Lee","phone":"555-1"}})"},
      {"hubspot contact with empty extras",
       blank(filled("HUBSPOT", "Contact"), {&I::subject, &I::start_date_time, &I::end_date_time}),
       "/crm/v3/objects/contacts",
       R"({"properties":{"email":"ann@example.test","firstname":"Ann","lastname":"Lee"}})"},
      {"zoho", filled("ZOHO", "Lead"), "/crm/v2/Contacts",
       R"({"data":[{"Email":"ann@example.test","First_Name":"Ann","Last_Name":"Lee"}]})"},
      {"dynamics", filled("DYNAMICS", "Contact"), "/api/data/v9.2/contacts",
       R"({"emailaddress1":"ann@example.test","firstname":"Ann","lastname":"Lee"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // The second argument stands for today and is the fallback for unusable dates. No row here
    // needs it: 2024-1-5 parses, and the one empty start date belongs to an event, which sends it
    // as it is.
    auto r = build_record_request(c.input, "2030-02-03");
    ::testing::internal::GetCapturedStdout();
    // Fatal rather than EXPECT, because the lines after it dereference the result.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->url, "https://crm.example.test" + c.path);
    EXPECT_EQ(r->body.dump(), c.body);
    // The fields the confirmation shows are those inside the body's envelope.
    auto fields = record_fields(c.input, "2030-02-03");
    ASSERT_TRUE(fields.ok()) << fields.error();
    // HubSpot wraps the fields in "properties" and Zoho in the first element of a "data" array;
    // the other providers send them bare. Unwrapping lets one comparison serve them all.
    json inner = r->body.contains("properties") ? r->body["properties"]
                 : r->body.contains("data")     ? r->body["data"][0]
                                                : r->body;
    EXPECT_EQ(*fields, inner);
  }
}

// An Amount or Probability goes out as the number given, zero included; one
// that is not finite has no JSON form and is left out, as one not given is.
TEST(RecordRequestTest, NumbersGoOutAsGiven) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Put into both amount and probability, so the two fields are held to the same rule.
    std::optional<double> value;
    // The exact JSON text expected, or nullopt when the key must be absent.
    std::optional<std::string> sent;
  };
  // Text is compared because the form matters: a double of 12000 would normally dump as 12000.0,
  // yet 12000 is expected, so whole numbers go out in integer form. 1e16 already keeps its
  // floating form, and 1e19 and -1e300 lie outside the range of a signed 64-bit integer (about
  // 9.22e18), where a conversion would be undefined behaviour.
  const std::vector<Case> cases = {
      {"not given", std::nullopt, std::nullopt},
      {"zero", 0.0, "0"},
      {"whole", 12000, "12000"},
      {"fraction", 70.5, "70.5"},
      {"large but held", 1e16, "1e+16"},
      {"past a 64-bit integer", 1e19, "1e+19"},
      {"-1e300", -1e300, "-1e+300"},
      {"infinity", inf, std::nullopt},
      {"minus infinity", -inf, std::nullopt},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = filled("SALESFORCE", "Opportunity");
    in.amount = c.value;
    in.probability = c.value;
    auto fields = record_fields(in, "2030-02-03");
    ASSERT_TRUE(fields.ok()) << fields.error();
    for (const char* key : {"Amount", "Probability"}) {
      SCOPED_TRACE(key);
      // Must come before the lookup below: operator[] on a non-const json object inserts a null
      // for a missing key instead of failing.
      ASSERT_EQ(fields->contains(key), c.sent.has_value());
      if (c.sent) {
        EXPECT_EQ((*fields)[key].dump(), *c.sent);
      }
    }
  }
}

// Follows the fallback chain for a lead's Company: the text in end_date_time, then first and last
// name joined by a space, then "Unknown Company". Whitespace counts as blank, so " \t " gives "Ann
// Lee". The request and the summary must agree at each step.
TEST(RecordRequestTest, LeadCompanyIsTheCompanySentElseThePersonsName) {
  struct Case {
    const char* name;
    std::string company;  // sent in endDateTime
    std::string first, last;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"company set", "Acme Ltd", "Ann", "Lee", "Acme Ltd"},
      {"company blank", "", "Ann", "Lee", "Ann Lee"},
      {"company whitespace only", " \t ", "Ann", "Lee", "Ann Lee"},
      {"nothing at all", "", "", "", "Unknown Company"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = filled("SALESFORCE", "Lead");
    in.end_date_time = c.company;
    in.first_name = c.first;
    in.last_name = c.last;
    ::testing::internal::CaptureStdout();
    auto r = build_record_request(in, "2030-02-03");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body["Company"], c.want);
    // On a contact the same end_date_time value is sent as Department; a lead must carry it as
    // Company alone.
    EXPECT_FALSE(r->body.contains("Department"));
    EXPECT_EQ(record_summary(in)["Company"], c.want);
  }
}

TEST(RecordRequestTest, HeadersPerProviderAndTrailingSlashes) {
  struct Case {
    const char* provider;
    std::string authorization;
    bool accept;
  };
  for (const auto& c : std::vector<Case>{{"SALESFORCE", "Bearer tok", false},
                                         {"HUBSPOT", "Bearer tok", false},
                                         {"ZOHO", "Zoho-oauthtoken tok", false},
                                         {"DYNAMICS", "Bearer tok", true}}) {
    SCOPED_TRACE(c.provider);
    auto in = filled(c.provider, "Contact");
    // Three slashes, so that removing just one would still leave a double slash in the joined URL.
    in.base_url = "https://crm.example.test///";
    auto r = build_record_request(in, "2030-02-03");
    ASSERT_TRUE(r.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r->url.rfind("https://crm.example.test/", 0), 0u);
    EXPECT_EQ(r->url.find("//", 8), std::string::npos);
    platform::http::Headers want = {{"Authorization", c.authorization},
                                    {"Content-Type", "application/json"}};
    // Appended last because the loop below compares headers by position, not as a set.
    if (c.accept) want.push_back({"Accept", "application/json"});
    ASSERT_EQ(r->headers.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r->headers[i].name, want[i].name);
      EXPECT_EQ(r->headers[i].value, want[i].value);
    }
  }
  // Provider names are matched with their case: "Salesforce" is refused where "SALESFORCE" is
  // accepted.
  EXPECT_EQ(build_record_request(filled("Salesforce", "Lead"), "x").error(), "Unknown provider");
}

// Pins the console lines printed while Lead and Opportunity requests are built, which is why the
// other tests capture stdout around such calls. With the subject emptied, the Lead line shows 'New
// Lead' as the name and an empty phone; the person's name plays no part in it.
TEST(RecordRequestTest, LeadAndOpportunityLinesNameTheirFields) {
  ::testing::internal::CaptureStdout();
  auto in = filled("SALESFORCE", "Lead");
  in.subject = "";
  (void)build_record_request(in, "2030-02-03");
  (void)build_record_request(filled("SALESFORCE", "Opportunity"), "2030-02-03");
  // A preview creates nothing and says nothing.
  (void)record_fields(filled("SALESFORCE", "Opportunity"), "2030-02-03");
  // Three calls, two lines expected. The Opportunity line prints the date after conversion,
  // 2024-01-05, not the text passed in.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Creating Lead with Name: 'New Lead', Description: 'desc', Email: 'ann@example.test', Phone: ''\n"
            "Creating Opportunity with Name: '555-1', Description: 'desc', CloseDate: '2024-01-05'\n");
}

// Ten bytes with dashes pass without a calendar check, which is why 2024-13-45, 05-01-2024 and
// even "2024-01-5 " with its trailing space come back unchanged. Other lengths are parsed as year,
// month and day and padded: 2024-2-29 becomes 2024-02-29, but 2023-2-29 is no real day and gives
// today. A date with a time after it is not cut short; it also gives today.
TEST(RecordDateTest, KeepsTenByteDashedTextsAndParsesTheRest) {
  const std::string today = "2030-02-03";
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"2024-01-05", "2024-01-05"}, {"2024-1-5", "2024-01-05"}, {"2024-13-45", "2024-13-45"},
           {"05-01-2024", "05-01-2024"}, {"2024-01-05T10:00:00", today}, {"05/01/2024", today},
           {"", today}, {"2024-2-30", today}, {"2024-2-29", "2024-02-29"}, {"2023-2-29", today},
           {"2024-01-5 ", "2024-01-5 "}, {"2024-01-05 ", today}, {"x", today}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(crm_record_date(in, today), out);
  }
  // 86399 is 24 * 3600 - 1, the last second of the first day in UTC. A conversion to local time
  // east of Greenwich would already say 1970-01-02.
  EXPECT_EQ(utc_date_text(std::chrono::system_clock::time_point(std::chrono::seconds(86399))),
            "1970-01-01");
}

// The summary's keys depend on the object type alone: a HUBSPOT input of type Task still gets the
// Task keys. Values stay raw where the request would convert them, so ActivityDate keeps 2024-1-5,
// an empty EndDateTime is "" and not null, and an empty Description gets no default text. Only
// Company and Name have fallbacks here.
TEST(RecordSummaryTest, ChosenByObjectTypeWithArgumentsUnchanged) {
  auto in = filled("HUBSPOT", "Task");
  EXPECT_EQ(record_summary(in).dump(),
            R"({"ActivityDate":"2024-1-5","Description":"desc","Subject":"555-1"})");
  in.object_type = "Event";
  // The same input is changed step by step, so this blank carries over to the Lead below and makes
  // its Company "Ann Lee".
  in.end_date_time = "";
  EXPECT_EQ(record_summary(in).dump(),
            R"({"Description":"desc","DurationInMinutes":-30,"EndDateTime":"","Location":"Room 1","StartDateTime":"2024-1-5","Subject":"555-1"})");
  in.object_type = "Lead";
  // Still empty when the type becomes Opportunity, whose Name then falls back to "New
  // Opportunity".
  in.subject = "";
  in.description = "";
  EXPECT_EQ(record_summary(in).dump(),
            R"({"Company":"Ann Lee","Description":"","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","Phone":"","Title":"2024-1-5"})");
  in.object_type = "Opportunity";
  EXPECT_EQ(record_summary(in).dump(),
            R"({"CloseDate":"2024-1-5","Description":"","Name":"New Opportunity"})");
  in.object_type = "other";
  EXPECT_EQ(record_summary(in).dump(),
            R"({"Email":"ann@example.test","FirstName":"Ann","LastName":"Lee"})");
}

// "id" wins over "Id" when both are texts. An "id" that is present but not text gives an empty
// result even beside a usable "Id", as {"id":7,"Id":"b2"} shows. Empty, non-object and unparsable
// bodies also give an empty id instead of throwing.
TEST(RecordIdTest, TakesATextIdThenATextIdFallback) {
  for (const auto& [body, id] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":"a1"})", "a1"}, {R"({"Id":"b2"})", "b2"}, {R"({"id":"a1","Id":"b2"})", "a1"},
           {R"({"id":7,"Id":"b2"})", ""}, {"", ""}, {"[]", ""}, {"not json", ""},
           {R"({"id":null})", ""}}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(record_id_of(body), id);
  }
}

// The real path: a fake CRM and a fake webhook on 127.0.0.1.
class CreateRecordTest : public testing::CrmTest {
 protected:
  void SetUp() override {
    // Accepts a POST to any path and records the target, so a wrong path fails in a test's
    // comparison and not as a 404 from the server. Handlers run on the server's threads, hence the
    // lock.
    crm_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
      crm_target_ = req.target;
      crm_request_body_ = req.body;
      crm_auth_ = req.get_header_value("Authorization");
      res.status = crm_status_;
      res.set_content(crm_body_, "application/json");
      // Stamped just before the handler returns, so a delay measured from here includes the time
      // the response takes to travel back.
      crm_answered_ = std::chrono::steady_clock::now();
    });
    hook_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      hooks_.push_back(json::parse(req.body));
      res.set_content("ok", "text/plain");
    });
    crm_.start();
    hook_.start();
    // create_crm_record takes no webhook argument; the address comes from the app's saved
    // configuration. Tests that want another receiver, or none, save over this value.
    ASSERT_TRUE(config::save_zapier_webhook_url(app_, hook_.url("/hook")).ok());
  }
  // A post still on its way would reach the receiver after the members it records into.
  void TearDown() override { app_.state<webhook::Notifier>().wait_idle(); }
  // The notifications received once the App's notifier has nothing left to send.
  std::vector<json> hooks() {
    // Wait first, lock second: the /hook handler needs mutex_ to record a notification, so waiting
    // while holding it would block both sides.
    app_.state<webhook::Notifier>().wait_idle();
    std::lock_guard<std::mutex> lock(mutex_);
    return hooks_;
  }
  CrmRecordInput input(const char* provider, const char* type) {
    auto in = filled(provider, type);
    // Ends in a slash, so the end-to-end tests also depend on trailing slashes being trimmed from
    // the base URL.
    in.base_url = crm_.url("/");
    return in;
  }

  fakes::LoopbackServer crm_;
  fakes::LoopbackServer hook_;
  // Guards the members below, which the server threads write. They are declared after the servers
  // and so destroyed before them, which is why TearDown must let pending posts finish first.
  std::mutex mutex_;
  int requests_ = 0;
  std::string crm_target_;
  std::string crm_request_body_;
  std::string crm_auth_;
  // This status and crm_body_ are the CRM's scripted answer; a test changes them before it calls
  // create_crm_record.
  int crm_status_ = 201;
  std::string crm_body_ = R"({"id":"new-1","success":true})";
  std::chrono::steady_clock::time_point crm_answered_;
  std::vector<json> hooks_;
};

// The caller gets the CRM's response body unchanged. The notification carries the record in
// summary form, with keys such as Department and Phone, and not under the HubSpot property names
// that were posted; its record_id is taken from the response's "id".
TEST_F(CreateRecordTest, PostsOnceAndNotifiesTheWebhook) {
  auto r = create_crm_record(app_, input("HUBSPOT", "Contact"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, crm_body_);
  EXPECT_EQ(crm_target_, "/crm/v3/objects/contacts");
  EXPECT_EQ(crm_auth_, "Bearer tok");
  EXPECT_EQ(requests_, 1);
  std::vector<json> posts = hooks();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["event"], "crm_record_created");
  EXPECT_EQ(posts[0]["data"].dump(),
            R"({"object_type":"Contact","provider":"HUBSPOT","record":{"Department":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","Phone":"555-1","Title":"2024-1-5"},"record_id":"new-1"})");
}

TEST_F(CreateRecordTest, HubspotCreatesContactsOnly) {
  // The match is exact, so "contact" in lower case and an empty type are refused along with the
  // other object types.
  for (const char* type : {"Deal", "Company", "Ticket", "Task", "contact", ""}) {
    SCOPED_TRACE(type);
    auto r = create_crm_record(app_, input("HUBSPOT", type));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "HubSpot records can only be created as contacts; " + std::string(type) +
                             " is not supported. Choose Contact as the object type.");
  }
  // The refusal comes before any network traffic: the CRM sees no request, and nothing is
  // announced to the webhook.
  EXPECT_EQ(requests_, 0);
  EXPECT_TRUE(hooks().empty());
}

// Every field the extraction template asks for, as the user confirmed it,
// reaches the created record; the same record without them gets the defaults.
TEST_F(CreateRecordTest, TheConfirmedRecordIsWhatIsCreated) {
  struct Case {
    const char* name;
    const char* type;
    // Applies what the user confirmed on top of the filled() values; the bare run skips it.
    std::function<void(CrmRecordInput&)> confirm;
    std::string full;      // body with every template field confirmed
    std::string defaults;  // body of the bare fixed arguments
  };
  // A confirmed field replaces both fixed defaults and values borrowed from reused fields:
  // close_date wins over start_date_time, name over subject, department over end_date_time. Type
  // has a default only on an opportunity; a task or case without one omits the key. An event has
  // no extra fields to confirm, so its two bodies are identical.
  const std::vector<Case> cases = {
      {"opportunity", "Opportunity",
       [](CrmRecordInput& in) {
         in.name = "Analytical Ltd renewal";
         in.amount = 12000;
         in.stage_name = "Negotiation";
         in.close_date = "2025-11-30";
         in.type = "Existing Customer - Upgrade";
         in.probability = 70;
         in.next_step = "Send the quote tomorrow";
       },
       R"({"Amount":12000,"CloseDate":"2025-11-30","Description":"desc","Name":"Analytical Ltd renewal","NextStep":"Send the quote tomorrow","Probability":70,"StageName":"Negotiation","Type":"Existing Customer - Upgrade"})",
       R"({"CloseDate":"2024-01-05","Description":"desc","Name":"555-1","NextStep":"Acme","StageName":"Prospecting","Type":"New Business"})"},
      {"lead", "Lead",
       [](CrmRecordInput& in) {
         in.lead_source = "Trade Show";
         in.status = "Working - Contacted";
       },
       R"({"Company":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","LeadSource":"Trade Show","Phone":"555-1","Status":"Working - Contacted","Title":"2024-1-5"})",
       R"({"Company":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","LeadSource":"Web","Phone":"555-1","Status":"Open - Not Contacted","Title":"2024-1-5"})"},
      {"contact", "Contact", [](CrmRecordInput& in) { in.department = "Research"; },
       R"({"Department":"Research","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","Phone":"555-1","Title":"2024-1-5"})",
       R"({"Department":"Acme","Description":"desc","Email":"ann@example.test","FirstName":"Ann","LastName":"Lee","Phone":"555-1","Title":"2024-1-5"})"},
      {"task", "Task",
       [](CrmRecordInput& in) {
         in.priority = "High";
         in.status = "Not Started";
         in.activity_date = "2025-12-01";
         in.type = "Call";
       },
       R"({"ActivityDate":"2025-12-01","Description":"desc","Priority":"High","Status":"Not Started","Subject":"555-1","Type":"Call"})",
       R"({"ActivityDate":"2024-01-05","Description":"desc","Priority":"Normal","Status":"In Progress","Subject":"555-1"})"},
      {"case", "Case",
       [](CrmRecordInput& in) {
         in.priority = "High";
         in.origin = "Phone";
         in.status = "Working";
         in.type = "Problem";
       },
       R"({"Description":"desc","Origin":"Phone","Priority":"High","Status":"Working","Subject":"555-1","Type":"Problem"})",
       R"({"Description":"desc","Origin":"Email","Priority":"Medium","Status":"New","Subject":"555-1"})"},
      {"event", "Event", [](CrmRecordInput&) {},
       R"({"Description":"desc","DurationInMinutes":-30,"EndDateTime":"Acme","IsAllDayEvent":true,"Location":"Room 1","StartDateTime":"2024-1-5","Subject":"555-1"})",
       R"({"Description":"desc","DurationInMinutes":-30,"EndDateTime":"Acme","IsAllDayEvent":true,"Location":"Room 1","StartDateTime":"2024-1-5","Subject":"555-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool confirmed : {true, false}) {
      auto in = input("SALESFORCE", c.type);
      if (confirmed) c.confirm(in);
      ::testing::internal::CaptureStdout();
      auto r = create_crm_record(app_, in);
      ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(r.ok()) << r.error();
      // Taken after the call returns and released at the end of each pass, since the next call's
      // handler needs the same mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      // Each type in this table has a Salesforce path of its own, so the type name can be appended
      // directly.
      EXPECT_EQ(crm_target_, std::string("/services/data/v61.0/sobjects/") + c.type);
      EXPECT_EQ(crm_request_body_, confirmed ? c.full : c.defaults) << (confirmed ? "confirmed" : "bare");
      // The confirmation showed exactly what was sent.
      auto preview = crm_record_preview(in);
      ASSERT_TRUE(preview.ok()) << preview.error();
      // Whole texts can be compared because Salesforce bodies have no envelope around the fields.
      EXPECT_EQ(preview->dump(), crm_request_body_);
    }
  }
  // Blank confirmed texts count as not given.
  auto in = input("SALESFORCE", "Opportunity");
  // Spaces alone count as blank, so the stage falls back to its default, while the emptied name
  // falls back to the subject, 555-1.
  in.stage_name = "  ";
  in.name = "";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(create_crm_record(app_, in).ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(json::parse(crm_request_body_)["StageName"], "Prospecting");
  EXPECT_EQ(json::parse(crm_request_body_)["Name"], "555-1");
}

TEST_F(CreateRecordTest, HubspotContactCarriesItsLifecycleStage) {
  auto in = input("HUBSPOT", "Contact");
  // Sent as "lifecyclestage" inside the properties. When it is not set the key is left out, as the
  // other HubSpot bodies above show.
  in.lifecycle_stage = "lead";
  ASSERT_TRUE(create_crm_record(app_, in).ok());
  EXPECT_EQ(crm_request_body_,
            R"({"properties":{"company":"Acme","email":"ann@example.test","firstname":"Ann","jobtitle":"2024-1-5","lastname":"Lee","lifecyclestage":"lead","phone":"555-1"}})");
}

// A 204 has no body to take an id from, yet it still counts as a success: the caller gets an empty
// string and the webhook is still notified, with an empty record_id.
TEST_F(CreateRecordTest, AnEmptySuccessBodyGivesEmptyResultAndId) {
  crm_status_ = 204;
  crm_body_ = "";
  auto r = create_crm_record(app_, input("DYNAMICS", "Contact"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  std::vector<json> posts = hooks();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["data"]["record_id"], "");
}

// Covers three failures with one check at the end: an HTTP error from the CRM, an empty base URL
// and an unknown provider.
TEST_F(CreateRecordTest, FailuresSendNoNotification) {
  crm_status_ = 401;
  crm_body_ = R"([{"message":"Session expired"}])";
  auto in = input("SALESFORCE", "Lead");
  ::testing::internal::CaptureStdout();
  auto r = create_crm_record(app_, in);
  ::testing::internal::GetCapturedStdout();
  // The error text is built from the full request URL, the status with its reason phrase, and the
  // CRM's own body, so the CRM's explanation reaches the caller.
  EXPECT_EQ(r.error(), crm_.url("/services/data/v61.0/sobjects/Lead") +
                           " -> HTTP 401 Unauthorized: " + crm_body_);
  EXPECT_EQ(r.error().find("tok\""), std::string::npos);

  in.base_url = "";
  ::testing::internal::CaptureStdout();
  r = create_crm_record(app_, in);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(create_crm_record(app_, input("salesforce", "Lead")).error(), "Unknown provider");
  EXPECT_TRUE(hooks().empty());
}

// A receiver that takes the notification and never answers: the record's
// answer comes as soon as the CRM's, and the post still arrives.
TEST_F(CreateRecordTest, AnswersWithoutWaitingForAStalledWebhook) {
  // A local, so it is destroyed when the test body ends, before TearDown waits for the notifier to
  // go idle.
  fakes::StalledReceiver stalled;
  ASSERT_TRUE(config::save_zapier_webhook_url(app_, stalled.url("/hook")).ok());
  auto r = create_crm_record(app_, input("HUBSPOT", "Contact"));
  // Read right after the call, before any assertion or wait can add to the measured time.
  auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.ok()) << r.error();
  std::chrono::steady_clock::time_point crm_answered;
  {
    // The handler writes this time on a server thread, so it is copied out under the lock and
    // compared afterwards.
    std::lock_guard<std::mutex> lock(mutex_);
    crm_answered = crm_answered_;
  }
  // Well below the 5 s the post may take, with room for a busy machine.
  EXPECT_LT(answered - crm_answered, std::chrono::seconds(1));
  // Delivery happens in the background, so the post may arrive after the record's answer; this
  // allows it up to two more seconds.
  std::vector<std::string> posts = stalled.wait_for(1, std::chrono::seconds(2));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0])["event"], "crm_record_created");
  EXPECT_EQ(json::parse(posts[0])["data"]["record_id"], "new-1");
}

TEST_F(CreateRecordTest, WithoutAWebhookItAnswersAsSoonAsTheCrmHas) {
  // A URL of spaces is accepted by the save and turns notifications off. The fixture's hook server
  // is still running, so an empty list shows that the address saved in SetUp is no longer used.
  ASSERT_TRUE(config::save_zapier_webhook_url(app_, "  ").ok());
  auto r = create_crm_record(app_, input("ZOHO", "Contact"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(hooks().empty());
}

}  // namespace
}  // namespace crm
