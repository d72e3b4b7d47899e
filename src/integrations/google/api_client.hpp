// Google's REST APIs as the sync and the calendar edits use them: their base addresses (the
// environment's, or a test's fake), authenticated JSON calls with the connection's credentials, and one error type
// whose text carries Google's status and message, which the sync-issue classifier reads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "integrations/google/oauth.hpp"
#include "integrations/google/token_storage.hpp"

namespace zoral::integrations::google {

struct ApiAddresses {
  std::string calendar;  // Calendar v3, e.g. https://www.googleapis.com/calendar/v3
  std::string people;    // People v1, e.g. https://people.googleapis.com/v1
};

// The environment's addresses unless a test replaced them.
ApiAddresses api_addresses();
// Tests: replaces the addresses (nothing: back to the environment's).
void set_api_addresses(std::optional<ApiAddresses> addresses);

// A Google API call that failed: "Google replied 410 ...: message", or no reply at all.
class GoogleApiError : public std::runtime_error {
 public:
  GoogleApiError(long status, const std::string& text) : std::runtime_error(text), status_(status) {}
  long status() const { return status_; }  // 0 when no reply came

 private:
  long status_;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Calls of one account. Credentials are taken (and refreshed when due) on the first call.
class ApiClient {
 public:
  ApiClient(std::string connection_id, std::optional<std::string> email, TokenStorage* token_storage = nullptr);

  // GET base + path with the query; the parsed JSON object of a 2xx reply. Throws
  // GoogleApiError, or the sign-in errors of get_credentials.
  nlohmann::json get_json(const std::string& url, const QueryParams& query);
  // `method` (POST, PATCH, DELETE, ...) with `body` as JSON unless it is null; the parsed reply
  // object, or an empty object for a reply without body (204). Throws as get_json.
  nlohmann::json send_json(const std::string& method, const std::string& url, const QueryParams& query,
                           const nlohmann::json& body = nullptr);

 private:
  const std::string& access_token();
  // The reply's body when it is an object; an empty body counts as an empty object when allowed.
  // One authenticated call; a reply outside 2xx or no reply at all throws GoogleApiError.
  http::ClientResponse call(const std::string& method, const std::string& target, std::string body);
  static nlohmann::json object_body(const http::ClientResponse& reply, bool empty_allowed);

  std::string connection_id_;
  std::optional<std::string> email_;
  TokenStorage* token_storage_;
  std::optional<std::string> access_token_;
};

// A text member of a Google object, or nothing.
std::optional<std::string> text_of(const nlohmann::json& object, const char* key);

// One path segment: every character but unreserved ones escaped, so "#", "@" and "/" of a
// calendar id stay inside the segment.
std::string path_segment(const std::string& text);

}  // namespace zoral::integrations::google
