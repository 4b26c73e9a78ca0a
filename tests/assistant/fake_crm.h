// A fake CRM on 127.0.0.1: the Salesforce query endpoint, HubSpot's search
// endpoints and its token endpoint. Replies are set per test, or made from
// records the test gives and the query's condition; every request is
// recorded. A stalled search holds its request until the fake goes. A
// Salesforce query that names a field its object lacks is refused with 400,
// as Salesforce refuses it.
// Thread-safe.
#pragma once

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace fakes {

class FakeCrm {
 public:
  struct Seen {
    std::string path;
    std::string authorization;
    std::string soql;  // the decoded q parameter of a Salesforce query
    std::string body;
  };

  FakeCrm() {
    server_.server().Get("/services/data/v61.0/query",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard<std::mutex> lock(mutex_);
                           seen_.push_back({req.path, req.get_header_value("Authorization"),
                                            req.get_param_value("q"), ""});
                           const std::string soql = req.get_param_value("q");
                           if (auto refused = unknown_field(soql)) {
                             res.status = 400;
                             res.set_content(*refused, "application/json");
                             return;
                           }
                           res.status = sf_status_;
                           res.set_content(sf_rows_.empty() && sf_names_.empty() ? sf_body_
                                                                                 : org_answer(soql),
                                           "application/json");
                         });
    server_.server().Post(R"(/crm/v3/objects/(\w+)/search)",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::unique_lock<std::mutex> lock(mutex_);
                            std::string auth = req.get_header_value("Authorization");
                            seen_.push_back({req.path, auth, "", req.body});
                            if (stalled_.count(req.matches[1]) != 0) {
                              gone_.wait(lock, [this] { return going_; });
                              return;
                            }
                            std::string token = auth.substr(std::string("Bearer ").size());
                            if (expired_.count(token) != 0) {
                              res.status = 401;
                              res.set_content(R"({"category":"EXPIRED_AUTHENTICATION"})",
                                              "application/json");
                              return;
                            }
                            if (auto held = hs_records_.find(req.matches[1]);
                                held != hs_records_.end()) {
                              res.set_content(portal_answer(held->second, req.body),
                                              "application/json");
                              return;
                            }
                            auto it = hs_replies_.find(req.matches[1]);
                            res.status = it == hs_replies_.end() ? 200 : it->second.first;
                            res.set_content(it == hs_replies_.end() ? R"({"results":[]})"
                                                                    : it->second.second,
                                            "application/json");
                          });
    server_.server().Post("/oauth/v1/token",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            seen_.push_back({req.path, "", "", req.body});
                            if (!refresh_ok_) {
                              res.status = 400;
                              res.set_content(R"({"status":"BAD_REFRESH_TOKEN"})",
                                              "application/json");
                              return;
                            }
                            ++refreshes_;
                            nlohmann::json reply = {
                                {"access_token", "fresh-token-" + std::to_string(refreshes_)},
                                {"refresh_token", "refresh-" + std::to_string(refreshes_)},
                                {"expires_in", 1800}};
                            res.set_content(reply.dump(), "application/json");
                          });
    server_.server().Post("/services/oauth2/token",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            seen_.push_back({req.path, "", "", req.body});
                            nlohmann::json reply = {{"access_token", "sf-new-token"},
                                                    {"refresh_token", "sf-new-refresh"},
                                                    {"instance_url", base_url()},
                                                    {"expires_in", 900}};
                            res.set_content(reply.dump(), "application/json");
                          });
    server_.start();
  }
  ~FakeCrm() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      going_ = true;
    }
    gone_.notify_all();
    server_.stop();
  }
  FakeCrm(const FakeCrm&) = delete;
  FakeCrm& operator=(const FakeCrm&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string token_url() const { return base_url() + "/oauth/v1/token"; }

  void salesforce_reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    sf_status_ = status;
    sf_body_ = std::move(body);
  }
  // The org's number of rows per object type ("Contact" -> 25). Queries are
  // then answered from them: a COUNT() with the whole number in totalSize,
  // any other query with at most its LIMIT rows, as Salesforce pages them.
  void salesforce_rows(std::map<std::string, int> rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    sf_rows_ = std::move(rows);
  }
  // The org's records per object type, each by the value of the field that
  // names it (a Lead's or Contact's LastName, an Opportunity's Name, a Case's
  // Subject). A query of such a type is answered from them: a condition
  // "<field> = '<value>'" keeps the records of that value, case aside, as
  // Salesforce compares text; a COUNT() says how many are kept, any other
  // query lists at most its LIMIT, each as {"Name": value}.
  void salesforce_records(std::map<std::string, std::vector<std::string>> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    sf_names_ = std::move(names);
  }
  // The portal's records of one path segment, each its properties. Searches
  // of it are answered from them: a record matches a filter group when each
  // filter's value is one of its property's words, case aside (as
  // CONTAINS_TOKEN matches), and no group at all matches every record; the
  // answer's total is how many match, its results at most the body's limit.
  void hubspot_records(const std::string& segment, std::vector<nlohmann::json> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    hs_records_[segment] = std::move(records);
  }
  // The search answer for one path segment ("contacts", "companies", ...).
  void hubspot_reply(const std::string& segment, std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    hs_replies_[segment] = {status, std::move(body)};
  }
  // Searches of this segment are never answered.
  void hubspot_stall(const std::string& segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_.insert(segment);
  }
  // Searches with this token are refused with 401.
  void expire(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    expired_.insert(token);
  }
  void refresh_fails() {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_ok_ = false;
  }
  int refreshes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshes_;
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // The standard fields of the objects a question can name, as an org holds
  // them (no custom fields).
  static const std::map<std::string, std::set<std::string>>& salesforce_fields() {
    static const std::map<std::string, std::set<std::string>> kFields = {
        {"Contact", {"Id", "Name", "FirstName", "LastName", "Email", "Phone", "Title", "Department",
                     "AccountId", "Account.Name"}},
        {"Lead", {"Id", "Name", "FirstName", "LastName", "Email", "Phone", "Title", "Company",
                  "Status", "LeadSource"}},
        {"Account", {"Id", "Name", "Phone", "Industry", "Website"}},
        {"Opportunity", {"Id", "Name", "Amount", "StageName", "CloseDate", "Probability",
                         "AccountId", "Account.Name"}},
        {"Case", {"Id", "Subject", "CaseNumber", "Status", "Priority", "AccountId", "Account.Name"}},
        {"Task", {"Id", "Subject", "Status", "Priority", "ActivityDate"}},
        {"Event", {"Id", "Subject", "StartDateTime", "EndDateTime", "Location"}},
    };
    return kFields;
  }

  // Salesforce's refusal of a query that names a field its object lacks, in
  // its selected fields or its condition; nothing for a query it would run.
  static std::optional<std::string> unknown_field(const std::string& soql) {
    std::smatch m;
    if (!std::regex_search(soql, m, std::regex(R"(^SELECT (.+?) FROM (\w+)(?: WHERE ([\w.]+) = )?)"))) {
      return std::nullopt;
    }
    const std::string object = m[2];
    auto known = salesforce_fields().find(object);
    if (known == salesforce_fields().end()) return std::nullopt;
    std::vector<std::string> named;
    const std::string list = m[1];
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(", ", at);
      named.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? list.size() + 1 : comma + 2;
    }
    if (m[3].matched) named.push_back(m[3]);
    for (const std::string& field : named) {
      if (field == "COUNT()" || known->second.count(field) != 0) continue;
      return nlohmann::json::array(
                 {{{"message", "No such column '" + field + "' on entity '" + object + "'."},
                   {"errorCode", "INVALID_FIELD"}}})
          .dump();
    }
    return std::nullopt;
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // The records of the named object that the query's condition keeps.
  std::optional<std::vector<std::string>> kept_names(const std::string& soql) const {
    std::smatch from;
    if (!std::regex_search(soql, from, std::regex(R"(FROM (\w+))"))) return std::nullopt;
    auto it = sf_names_.find(from[1]);
    if (it == sf_names_.end()) return std::nullopt;
    std::smatch where;
    if (!std::regex_search(soql, where, std::regex(R"( WHERE [\w.]+ = '((?:[^'\\]|\\.)*)')"))) {
      return it->second;
    }
    const std::string value = std::regex_replace(where[1].str(), std::regex(R"(\\(.))"), "$1");
    std::vector<std::string> kept;
    for (const std::string& name : it->second) {
      if (lower(name) == lower(value)) kept.push_back(name);
    }
    return kept;
  }

  std::string portal_answer(const std::vector<nlohmann::json>& records, const std::string& body) const {
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json groups = request.value("filterGroups", nlohmann::json::array());
    auto words = [](const nlohmann::json& value) {
      std::set<std::string> out;
      std::istringstream in(lower(value.is_string() ? value.get<std::string>() : ""));
      for (std::string w; in >> w;) out.insert(w);
      return out;
    };
    auto matches = [&](const nlohmann::json& record, const nlohmann::json& group) {
      for (const nlohmann::json& f : group["filters"]) {
        const std::string property = f["propertyName"];
        const std::string value = lower(f["value"].get<std::string>());
        if (words(record.value(property, nlohmann::json())).count(value) == 0) return false;
      }
      return true;
    };
    nlohmann::json results = nlohmann::json::array();
    size_t total = 0;
    for (const nlohmann::json& record : records) {
      bool found = groups.empty();
      for (const nlohmann::json& g : groups) found = found || matches(record, g);
      if (!found) continue;
      if (results.size() < request.value("limit", size_t{10})) {
        results.push_back({{"id", std::to_string(total + 1)}, {"properties", record}});
      }
      ++total;
    }
    return nlohmann::json{{"results", results}, {"total", total}}.dump();
  }

  std::string org_answer(const std::string& soql) const {
    std::smatch from;
    std::smatch limit;
    const bool count = soql.rfind("SELECT COUNT() ", 0) == 0;
    if (std::optional<std::vector<std::string>> kept = kept_names(soql)) {
      nlohmann::json records = nlohmann::json::array();
      if (!count) {
        size_t most = kept->size();
        if (std::regex_search(soql, limit, std::regex(R"(LIMIT (\d+))"))) most = std::stoul(limit[1]);
        for (size_t i = 0; i < std::min(most, kept->size()); ++i) {
          records.push_back({{"Name", (*kept)[i]}});
        }
      }
      const size_t total = count ? kept->size() : records.size();
      return nlohmann::json{{"done", true}, {"records", records}, {"totalSize", total}}.dump();
    }
    int rows = 0;
    if (std::regex_search(soql, from, std::regex(R"(FROM (\w+))"))) {
      auto it = sf_rows_.find(from[1]);
      if (it != sf_rows_.end()) rows = it->second;
    }
    if (count) {
      return nlohmann::json{{"done", true}, {"records", nlohmann::json::array()}, {"totalSize", rows}}.dump();
    }
    if (std::regex_search(soql, limit, std::regex(R"(LIMIT (\d+))"))) rows = std::min(rows, std::stoi(limit[1]));
    nlohmann::json records = nlohmann::json::array();
    for (int i = 1; i <= rows; ++i) records.push_back({{"Name", from[1].str() + " " + std::to_string(i)}});
    return nlohmann::json{{"done", true}, {"records", records}, {"totalSize", rows}}.dump();
  }

  LoopbackServer server_;
  mutable std::mutex mutex_;
  int sf_status_ = 200;                           // guarded by mutex_
  std::string sf_body_ = R"({"records":[]})";     // guarded by mutex_
  std::map<std::string, int> sf_rows_;            // guarded by mutex_
  std::map<std::string, std::vector<std::string>> sf_names_;  // guarded by mutex_
  std::map<std::string, std::vector<nlohmann::json>> hs_records_;  // guarded by mutex_
  std::map<std::string, std::pair<int, std::string>> hs_replies_;  // guarded by mutex_
  std::set<std::string> stalled_;                 // guarded by mutex_
  bool going_ = false;                            // guarded by mutex_
  std::condition_variable gone_;
  std::set<std::string> expired_;                 // guarded by mutex_
  bool refresh_ok_ = true;                        // guarded by mutex_
  int refreshes_ = 0;                             // guarded by mutex_
  std::vector<Seen> seen_;                        // guarded by mutex_
};

}  // namespace fakes
