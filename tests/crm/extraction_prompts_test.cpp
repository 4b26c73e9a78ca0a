/*
 * Pins the text that extraction_prompt_template returns for a provider and an object type. Known
 * pairs are compared byte for byte with golden files on a clock fixed in 2031, which makes the
 * year in the text predictable. Pairs outside that table must give one shared generic text. The
 * last test walks both kinds and checks the layout of the braces, reading kKnown again, so a row
 * added there is covered twice.
 */
#include "crm/extraction_prompts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fakes/fake_clock.h"

namespace crm {
namespace {

// Mid-year, so the local year is the same in every time zone.
// 2031-06-15T12:00:00Z
const fakes::FixedClock k2031{std::chrono::system_clock::time_point(std::chrono::seconds(1939291200))};

// Binary mode keeps line endings as stored, which the byte comparison needs. A file that cannot be
// opened gives an empty string, not an error, so the size checks are what exposes a wrong path.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(HALVIX_CRM_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Case {
  std::string name;
  std::string provider;
  std::string object_type;
  std::string golden_file;
  size_t size;
};

const std::vector<Case> kKnown = {
    {"hubspot contact", "HUBSPOT", "Contact", "hubspot_contact.txt", 744},
    {"salesforce lead", "SALESFORCE", "Lead", "salesforce_lead.txt", 630},
    {"salesforce contact", "SALESFORCE", "Contact", "salesforce_contact.txt", 601},
    {"salesforce opportunity", "SALESFORCE", "Opportunity", "salesforce_opportunity.txt", 617},
    {"salesforce case", "SALESFORCE", "Case", "salesforce_case.txt", 572},
    {"salesforce task", "SALESFORCE", "Task", "salesforce_task.txt", 582},
    {"salesforce event", "SALESFORCE", "Event", "salesforce_event.txt", 1302},
};

// The golden texts are built on a clock in 2031: every year they name is the clock's.
TEST(ExtractionPromptTemplate, KnownPairsAreByteExactAndNameTheClocksYear) {
  for (const Case& c : kKnown) {
    SCOPED_TRACE(c.name);
    std::string t = extraction_prompt_template(c.provider, c.object_type, k2031);
    EXPECT_EQ(t, golden(c.golden_file));
    EXPECT_EQ(t.size(), c.size);
    EXPECT_NE(t.find("use 2031 as the current year"), std::string::npos);
  }
}

TEST(ExtractionPromptTemplate, OtherPairsGetTheGenericTemplate) {
  const std::string generic = golden("generic.txt");
  ASSERT_EQ(generic.size(), 259u);
  // Matching is exact: a different case or a trailing blank is enough to fall through to the
  // generic text.
  const std::vector<Case> cases = {
      {"hubspot lead", "HUBSPOT", "Lead", "", 0},
      {"hubspot deal", "HUBSPOT", "Deal", "", 0},
      {"zoho contact", "ZOHO", "Contact", "", 0},
      {"dynamics lead", "DYNAMICS", "Lead", "", 0},
      {"lower-case provider", "salesforce", "Lead", "", 0},
      {"lower-case type", "SALESFORCE", "lead", "", 0},
      {"trailing blank", "SALESFORCE", "Lead ", "", 0},
      {"empty provider", "", "Lead", "", 0},
      {"empty type", "SALESFORCE", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extraction_prompt_template(c.provider, c.object_type), generic);
  }
}

// The callers rely on this shape: the question flow replaces "{}", the text
// chat copies from the first "{" to the last "}".
TEST(ExtractionPromptTemplate, EveryTemplateHasOneTranscriptSlotAndItsSkeleton) {
  std::vector<Case> all = kKnown;
  all.push_back({"generic", "ZOHO", "Contact", "generic.txt", 259});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    std::string t = extraction_prompt_template(c.provider, c.object_type);
    size_t slot = t.find("{}");
    ASSERT_NE(slot, std::string::npos);
    EXPECT_EQ(t.find("{}", slot + 1), std::string::npos);
    EXPECT_EQ(t.find('{'), slot);
    EXPECT_EQ(t.substr(0, t.find('\n')), "Analyze this audio transcript: \"{}\"");
    EXPECT_NE(t.find("Be extremely careful"), std::string::npos);
    EXPECT_EQ(t.find('\r'), std::string::npos);
    EXPECT_NE(t.back(), '\n');
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and pass.
    for (unsigned char ch : t) EXPECT_LT(ch, 0x80);
    if (c.golden_file == "generic.txt") {
      // The generic text has no skeleton, so its last "}" is the slot's own.
      EXPECT_EQ(t.rfind('}'), slot + 1);
    } else {
      size_t close = t.rfind('}');
      // The closing brace stands alone on its line, and since the text does not end in a newline,
      // more words follow it.
      EXPECT_EQ(t.substr(close - 1, 3), "\n}\n");
    }
  }
}

}  // namespace
}  // namespace crm
