// crm_query_salesforce: one SOQL query through the REST query endpoint.
#include "crm/crm.h"
#include "crm/crm_http.h"

namespace crm {

Result<std::string> crm_query_salesforce(const std::string& access_token,
                                         const std::string& base_url,
                                         const std::string& soql_query,
                                         const RequestLimits& limits) {
  // A base URL ending in one or more slashes still joins the path below with a single slash.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::http::Request req;
  req.method = "GET";
  // SOQL holds blanks, quotes and equals signs, so it is percent-encoded to stay one value of the
  // q parameter.
  req.url = base + "/services/data/v61.0/query?q=" + platform::http::url_encode(soql_query);
  req.headers = {{"Authorization", "Bearer " + access_token},
                 {"Content-Type", "application/json"}};
  Exchange ex = exchange(std::move(req), limits);
  // A request that got no answer and an answer that broke off are reported apart; an error status
  // is judged only once the whole answer is in.
  if (ex.outcome == Exchange::Outcome::kNoResponse) {
    return platform::err("Query request failed: " + no_answer_text(ex, "Salesforce"));
  }
  if (ex.outcome != Exchange::Outcome::kComplete) {
    return platform::err("Failed to read response: " + ex.error);
  }
  const bool success = ex.response.success();
  // Success and status are read first because text() is called on the moved response, which is not
  // used afterwards.
  const std::string status = ex.response.status_text();
  std::string body = std::move(ex.response).text();
  if (!success) return platform::err("Salesforce query error " + status + ": " + body);
  return body;
}

}  // namespace crm
