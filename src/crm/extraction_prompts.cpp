/*
 * Picks a fixed prompt text by provider and record type and puts the current local year into it.
 * The texts are compile-time constants; a table ties the specific ones to their keys, and the
 * generic one serves any other pair. The chosen text is copied before it is changed, so calls
 * share the constants without a lock. The "{}" for the transcript is still in the result; only
 * "{year}" is filled in here.
 */
#include "crm/extraction_prompts.h"

#include <array>
#include <ctime>

namespace crm {
namespace {

// Plain ASCII, lines joined by "\n", no line feed after the last line. Some
// field lines end with a blank; the page's record confirmation reads these keys.
constexpr std::string_view kSalesforceLead =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Lead record. Return ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"FirstName\": \"string or null\",\n"
    "  \"LastName\": \"string or null\", \n"
    "  \"Company\": \"string or null\",\n"
    "  \"Email\": \"string or null\",\n"
    "  \"Phone\": \"string or null\",\n"
    "  \"LeadSource\": \"string or null\",\n"
    "  \"Status\": \"string or null\",\n"
    "  \"Description\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year.";

// Shares its frame with the Lead text but has its own keys: Title and Department stand in place of
// Company, LeadSource and Status. The texts are separate constants, so a change to the common
// sentences must be made in each.
constexpr std::string_view kSalesforceContact =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Contact record. Return ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"FirstName\": \"string or null\",\n"
    "  \"LastName\": \"string or null\",\n"
    "  \"Email\": \"string or null\", \n"
    "  \"Phone\": \"string or null\",\n"
    "  \"Title\": \"string or null\",\n"
    "  \"Department\": \"string or null\",\n"
    "  \"Description\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year.";

// Amount and Probability are asked for as numbers and CloseDate as YYYY-MM-DD. These forms and the
// 0-100 range are only requests to the model; nothing here checks the reply.
constexpr std::string_view kSalesforceOpportunity =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Opportunity record. Return ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"Name\": \"string or null\",\n"
    "  \"Amount\": \"number or null\",\n"
    "  \"StageName\": \"string or null\",\n"
    "  \"CloseDate\": \"YYYY-MM-DD or null\",\n"
    "  \"Type\": \"string or null\",\n"
    "  \"Description\": \"string or null\",\n"
    "  \"Probability\": \"number (0-100) or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year.";

// The middle priority is "Normal" here and "Medium" in the Case text, so the two lists are not
// interchangeable.
constexpr std::string_view kSalesforceTask =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Task record. Return ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"Subject\": \"string or null\",\n"
    "  \"Description\": \"string or null\",\n"
    "  \"Priority\": \"High/Normal/Low or null\", \n"
    "  \"Status\": \"string or null\",\n"
    "  \"ActivityDate\": \"YYYY-MM-DD or null\",\n"
    "  \"Type\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year.";

constexpr std::string_view kSalesforceCase =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Case record. Return ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"Subject\": \"string or null\",\n"
    "  \"Description\": \"string or null\", \n"
    "  \"Priority\": \"High/Medium/Low or null\",\n"
    "  \"Origin\": \"string or null\",\n"
    "  \"Status\": \"string or null\",\n"
    "  \"Type\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year.";

// The one text with keys that may not be null, Subject and DurationInMinutes. The opening
// therefore leaves out "use null for missing data", and the rules give each a fallback: a title
// made from the content, and 60 minutes. "{year}" stands twice, in the year rule and in the sample
// date, so a single replacement would not be enough.
constexpr std::string_view kSalesforceEvent =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Event record. Return ONLY a JSON object with these exact fields:\n"
    "\n"
    "{\n"
    "  \"Subject\": \"string (MANDATORY - create a descriptive title for the event)\",\n"
    "  \"Description\": \"string or null\",\n"
    "  \"StartDateTime\": \"YYYY-MM-DDTHH:MM:SS-08:00 or null (include timezone offset)\",\n"
    "  \"EndDateTime\": \"YYYY-MM-DDTHH:MM:SS-08:00 or null (include timezone offset)\", \n"
    "  \"Location\": \"string or null\",\n"
    "  \"DurationInMinutes\": \"number (MANDATORY - estimate duration in minutes, use 60 if uncertain)\",\n"
    "  \"IsAllDayEvent\": \"boolean or null\"\n"
    "}\n"
    "\n"
    "CRITICAL REQUIREMENTS:\n"
    "- Subject MUST be a meaningful string, never null\n"
    "- DurationInMinutes MUST be a positive number, never null\n"
    "- If you cannot determine duration, use 60 as default\n"
    "- If you cannot determine subject, create one based on the content\n"
    "- IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year\n"
    "- TIMEZONE: Always include timezone offset in StartDateTime/EndDateTime:\n"
    "  * Use -08:00 for Pacific Standard Time (PST) - November to March\n"
    "  * Use -07:00 for Pacific Daylight Time (PDT) - March to November\n"
    "  * Default to -08:00 if uncertain\n"
    "  * Example: \"{year}-10-10T13:00:00-08:00\" for 1 PM PST\n"
    "\n"
    "Be extremely careful with spelling and data accuracy.";

// The keys are lower case, unlike the Salesforce ones, so `firstname` here and `FirstName` there
// must not be swapped.
constexpr std::string_view kHubSpotContact =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a HubSpot Contact record. Return ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"firstname\": \"string or null\",\n"
    "  \"lastname\": \"string or null\",\n"
    "  \"email\": \"string or null\",\n"
    "  \"phone\": \"string or null\",\n"
    "  \"company\": \"string or null\",\n"
    "  \"jobtitle\": \"string or null\",\n"
    "  \"lifecyclestage\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use {year} as the current year.\n"
    "Note: Field names must be lowercase to match HubSpot's API. Do not include \"notes\" field - HubSpot contacts do not support notes as a property.";

// Names no fields and no year, so the replacement loop finds nothing and the text is returned as
// it stands.
constexpr std::string_view kGeneric =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information. Return ONLY a JSON object with appropriate fields (use null for missing data).\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.";

// Holds views, not copies: they must point at text that lives as long as the program, as the
// string literals here do.
struct Entry {
  std::string_view provider;
  std::string_view object_type;
  std::string_view text;
};

// Each pair of provider and type stands once, so the row order does not matter. The size is
// written out: an eighth row without a new size does not compile, while a removed row would leave
// an empty entry that matches an empty provider and type and yields an empty prompt.
constexpr std::array<Entry, 7> kTemplates = {{
    {"HUBSPOT", "Contact", kHubSpotContact},
    {"SALESFORCE", "Lead", kSalesforceLead},
    {"SALESFORCE", "Contact", kSalesforceContact},
    {"SALESFORCE", "Opportunity", kSalesforceOpportunity},
    {"SALESFORCE", "Case", kSalesforceCase},
    {"SALESFORCE", "Task", kSalesforceTask},
    {"SALESFORCE", "Event", kSalesforceEvent},
}};

// Where the current year goes: dates the user says without a year ("next
// Friday") must land in this year.
constexpr std::string_view kYear = "{year}";

std::string local_year(const platform::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  // `localtime_r` fills the caller's `tm`, so calls on several threads share no result buffer.
  localtime_r(&t, &tm);
  // `tm_year` counts from 1900: 126 gives "2026".
  return std::to_string(tm.tm_year + 1900);
}

}  // namespace

std::string extraction_prompt_template(std::string_view provider, std::string_view object_type,
                                       const platform::Clock& clock) {
  // Starts as the fallback and is replaced only by a row that matches both keys, so "HUBSPOT" with
  // "Lead" stays generic.
  std::string_view text = kGeneric;
  for (const Entry& e : kTemplates) {
    if (e.provider == provider && e.object_type == object_type) text = e.text;
  }
  std::string out(text);
  const std::string year = local_year(clock);
  // Each pass searches from the start and swaps the six characters of "{year}" for the digits. The
  // digits never contain the marker, so every pass leaves one fewer and the loop ends.
  for (size_t at; (at = out.find(kYear)) != std::string::npos;) out.replace(at, kYear.size(), year);
  return out;
}

}  // namespace crm
