/*
 * Checks the exact SOQL text made from questions in plain English, mostly through tables of
 * question and expected query. One table covers queries for records, the other covers COUNT()
 * queries, where a question that asks for no count must give no query. Both builders also write
 * their final query to stderr, so the loops capture that stream around each call and compare the
 * logged text with the returned one. The last tests cover the logged word lists and the quoting of
 * literals.
 */
#include "crm/soql_builder.h"

#include <gtest/gtest.h>

#include "crm/crm.h"

namespace crm {
namespace {

using nlohmann::json;

// Each query joins three choices: the record type, its fields with the requested one moved
// forward, and at most one name condition. "What is Jane Doe's title?" names no type, so it asks
// Contact, puts Title right after Name and filters on LastName = 'Doe'. A record query ends in
// LIMIT 10 with or without a condition.
TEST(BuildSoqlQueryTest, PicksTypeFieldsAndSurname) {
  struct Case {
    const char* name;
    std::string question;
    // Earlier messages, oldest first, as raw JSON because entries may have any shape. With "Old"
    // in the first entry and "Doe" in the last, "what is his phone" gives Doe.
    std::vector<json> history;
    // The whole expected text, so field order and spacing count. Escapes are doubled once more by
    // C++: O\\'Brien here is O\'Brien in the query, and Do\\\\e is two backslashes made from the
    // single one in the question.
    std::string query;
  };
  // Several rows fix which rule wins. "lead contact case" gives Case and "lead or contact" gives
  // Contact, so the order of words does not decide. "Find Jane Doe with last name Roe" filters on
  // Roe, because the phrase beats the capitalised name. "Dick Van Dyke" keeps "Van Dyke" but "Van
  // Morrison" gives "Morrison", since a particle counts only after a first name. A type also
  // limits the fields: "company of Jane Doe" adds none, while "company of the lead Doe" adds
  // Company.
  const std::vector<Case> cases = {
      {"a full name's surname is its last word", "what is the phone number of Jane Doe", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"the word after named, in lower case", "show the leads named smith", {},
       "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'smith' LIMIT 10"},
      {"the name after named before a capitalised word", "Acme leads named smith", {},
       "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'smith' LIMIT 10"},
      {"a capitalised name after called keeps its surname", "the contact called Jane Doe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"called as a verb names no one", "Jane Doe called, what is her phone?", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"called then a question word", "who called what about", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact LIMIT 10"},
      {"three capitalised words", "email of Mary Ann O'Brien?", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'O\\'Brien' LIMIT 10"},
      {"a sentence's first word starts the name", "Find Ada Quillfeather", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Quillfeather' LIMIT 10"},
      {"an initial inside the name", "phone of Jane A. Doe", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"a possessive is not part of the name", "What is Jane Doe's title?", {},
       "SELECT Id, Name, Title, Email, Phone FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"a capitalised particle starts the surname", "phone of Dick Van Dyke", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Van Dyke' LIMIT 10"},
      {"a first name like a particle is no particle", "phone of Van Morrison", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Morrison' LIMIT 10"},
      {"a particle with no name after it", "phone of Carl Van", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Van' LIMIT 10"},
      {"punctuation ends the name", "Is Jane Doe? Ask Smith", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"the provider ends the name", "Find Jane Doe Salesforce", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"provider and record type are no names", "Show the Contacts in Salesforce", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact LIMIT 10"},
      {"a singular record type neither", "Lead Doe", {},
       "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'Doe' LIMIT 10"},
      {"the last-name phrase comes first", "Find Jane Doe with last name Roe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Roe' LIMIT 10"},
      {"lead with a last-name phrase", "Find the lead with last name Doe", {},
       "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'Doe' LIMIT 10"},
      {"fields after a comma", "Doe, phone number", {},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"lead and contact", "find the lead or contact", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact LIMIT 10"},
      {"lead, contact and case", "lead contact case", {},
       "SELECT Id, Subject FROM Case LIMIT 10"},
      {"showcase is a case", "the showcase", {}, "SELECT Id, Subject FROM Case LIMIT 10"},
      {"tell asks for the phone", "tell me", {}, "SELECT Id, Name, Phone, Email, Title FROM Contact LIMIT 10"},
      {"last name: is no phrase", "last name: Doe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"phrase with nothing after trimming", "last name - Doe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = '' LIMIT 10"},
      {"quote escaped", "last name O'Brien", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'O\\'Brien' LIMIT 10"},
      {"injection stays inside the literal", "last name x'OR'1'='1", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'x\\'OR\\'1\\'=\\'1' LIMIT 10"},
      {"backslash doubled", "last name Do\\e", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Do\\\\e' LIMIT 10"},
      {"no condition", "show everything", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact LIMIT 10"},
      {"history newest first", "what is his phone",
       {json{{"role", "user"}, {"content", "Find the last name Old"}}, json("not an object"),
        json{{"content", 5}}, json{{"content", "Find the last name Doe"}}},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"history needs the blank", "what is his phone", {json{{"content", "lastname Doe"}}},
       "SELECT Id, Name, Phone, Email, Title FROM Contact LIMIT 10"},
      {"history skips an empty surname", "what is his phone",
       {json{{"content", "last name - x last name Roe"}}},
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Roe' LIMIT 10"},
      {"two places on", "my last name is Doe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'is' LIMIT 10"},
      {"lastname is", "lastname is Doe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      // Salesforce refuses a field its object lacks: each asks only for its own.
      {"opportunity fields", "opportunity email number company account", {},
       "SELECT Id, Name, AccountId, Account.Name FROM Opportunity LIMIT 10"},
      {"case fields", "case email phone title account", {},
       "SELECT Id, Subject, AccountId, Account.Name FROM Case LIMIT 10"},
      {"a contact has no company", "company of Jane Doe", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10"},
      {"a lead has one", "company of the lead Doe", {},
       "SELECT Id, Name, Company, Email, Phone FROM Lead WHERE LastName = 'Doe' LIMIT 10"},
      // Each compares the name given with its own name field.
      {"an opportunity by its name", "What is the total amount of the Acme opportunity?", {},
       "SELECT Id, Name FROM Opportunity WHERE Name = 'Acme' LIMIT 10"},
      {"a case by its subject", "Show the case Outage", {},
       "SELECT Id, Subject FROM Case WHERE Subject = 'Outage' LIMIT 10"},
      {"contact account", "contact account", {},
       "SELECT Id, Name, Email, Phone, Title, AccountId, Account.Name FROM Contact LIMIT 10"},
      {"stop words skipped", "What Could Email Smith", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Smith' LIMIT 10"},
      {"non-ASCII capital", "who is Émile", {},
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Émile' LIMIT 10"},
      {"opportunities are opportunities", "show my opportunities", {},
       "SELECT Id, Name FROM Opportunity LIMIT 10"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; the checks below are not fatal, so the remaining
    // rows still run.
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The provider is the same for every row; just the question and the history vary.
    std::string q = build_soql_query(c.question, "SALESFORCE", c.history);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, c.query);
    // The line break right after the query makes sure that the logged text ends where the returned
    // one does, with nothing added.
    EXPECT_NE(err.find("DEBUG: Final SOQL query: " + c.query + "\n"), std::string::npos);
  }
}

// A count question ("how many", "number of", "count of") counts every record
// of its type unless it names one.
TEST(BuildSoqlCountQueryTest, CountsTheTypeNarrowedOnlyByAName) {
  struct Case {
    const char* name;
    std::string question;
    // Empty when the question is no count question; the type is then an empty string that is not
    // compared.
    std::optional<std::string> query;
    std::string type;
  };
  // The wording around "number of" matters: "the number of cases" counts, but "What is the phone
  // number of Jane Doe?" asks for a field and gives nothing, and "total" alone does not count
  // either. A name is compared with the type's own field: LastName for contacts and leads, Name
  // for opportunities, Subject for cases. So "How many cases named printer?" filters on Subject =
  // 'printer'. None of these queries has a LIMIT.
  const std::vector<Case> cases = {
      {"contacts", "how many contacts do we have", "SELECT COUNT() FROM Contact", "Contact"},
      {"the provider is no surname", "How many contacts do I have in Salesforce?",
       "SELECT COUNT() FROM Contact", "Contact"},
      {"the record type is no surname", "How many Leads are there?", "SELECT COUNT() FROM Lead",
       "Lead"},
      {"the count word is no surname", "Count of my Opportunities",
       "SELECT COUNT() FROM Opportunity", "Opportunity"},
      {"number of", "the number of cases", "SELECT COUNT() FROM Case", "Case"},
      {"a named person", "How many contacts named Smith",
       "SELECT COUNT() FROM Contact WHERE LastName = 'Smith'", "Contact"},
      {"a named person in lower case", "How many leads are named smith?",
       "SELECT COUNT() FROM Lead WHERE LastName = 'smith'", "Lead"},
      {"a case's subject in lower case", "How many cases named printer?",
       "SELECT COUNT() FROM Case WHERE Subject = 'printer'", "Case"},
      {"the surname condition", "number of leads with last name O'Hara",
       "SELECT COUNT() FROM Lead WHERE LastName = 'O\\'Hara'", "Lead"},
      {"an opportunity's name", "How many opportunities named Acme?",
       "SELECT COUNT() FROM Opportunity WHERE Name = 'Acme'", "Opportunity"},
      {"a case's subject", "count of cases about Outage",
       "SELECT COUNT() FROM Case WHERE Subject = 'Outage'", "Case"},
      {"not a count", "find my contacts", std::nullopt, ""},
      {"a number a record holds", "What is the phone number of Jane Doe?", std::nullopt, ""},
      {"a total a record holds", "What is the total amount of the Acme opportunity?", std::nullopt,
       ""},
      {"a total without a count phrase", "total cases this year", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::optional<SoqlCount> count = build_soql_count_query(c.question);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Fatal on purpose: after it both optionals are set or both are empty, which the dereferences
    // below depend on.
    ASSERT_EQ(count.has_value(), c.query.has_value());
    // Rows without a count are finished here; they have no query to compare.
    if (!count) continue;
    EXPECT_EQ(count->query, *c.query);
    EXPECT_EQ(count->object_type, c.type);
    EXPECT_NE(err.find("DEBUG: Final SOQL query: " + *c.query + "\n"), std::string::npos);
  }
}

// Covers the debug lines that show which words were searched. For "Doe ,x" the list holds just
// "Doe", without the text from the comma on. The question "what" names nobody, so the words of the
// history entry with "last name" are listed instead.
TEST(BuildSoqlQueryTest, WritesTheWordsItExamines) {
  ::testing::internal::CaptureStderr();
  (void)build_soql_query("Doe ,x", "SALESFORCE", {json{{"content", "the last name Roe"}}});
  // Searched with find and not compared as a whole, because the builder writes other lines too,
  // such as the final query.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DEBUG: Extracting names from question words: [\"Doe\"]\n"), std::string::npos);
  ::testing::internal::CaptureStderr();
  (void)build_soql_query("what", "SALESFORCE", {json{{"content", "the last name Roe"}}});
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DEBUG: Found 'last name' in history, checking parts: [\"the\", \"last\", \"name\", \"Roe\"]\n"),
            std::string::npos);
}

// The function adds the enclosing single quotes itself, so a caller must not add its own. A double
// quote can't end a literal in single quotes and passes through unchanged.
TEST(SoqlLiteralTest, EscapesBackslashAndQuoteOnly) {
  // Without C++ escapes the seven characters a'b\c"d become the eleven of 'a\'b\\c"d': two
  // enclosing quotes, and one backslash each before the inner quote and the backslash.
  EXPECT_EQ(soql_literal("a'b\\c\"d"), "'a\\'b\\\\c\"d'");
}

}  // namespace
}  // namespace crm
