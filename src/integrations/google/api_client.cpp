// Authenticated calls to Google's APIs. No token or query value reaches an error text: failures
// are told in Google's own words or the transport's.
#include "integrations/google/api_client.hpp"

#include "config/config.hpp"
#include "http/url.hpp"
#include "integrations/google/google_http.hpp"
#include "runtime/thread_annotations.hpp"
#include "utils/outside_json.hpp"

namespace zoral::integrations::google {
namespace {

// Sends authenticated JSON requests to Google's APIs and turns transport failures, replies outside
// 2xx and bodies that are no object into one error type that carries the status. Both public calls
// append the query to the URL, go through one sending step that supplies the access token, and
// then check the reply's body. The base addresses are shared by the whole process: an override
// under this mutex comes first, then the environment's values.
runtime::Mutex addresses_mutex;
std::optional<ApiAddresses> addresses_override ZORAL_GUARDED_BY(addresses_mutex);

std::string with_query(const std::string& url, const QueryParams& query) {
  std::string target = url;
  // A URL that already has a query is continued with '&', so "x?a=1" plus b=2 becomes "x?a=1&b=2".
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    target += separator + http::percent_encode(name) + "=" + http::percent_encode(value);
    separator = '&';
  }
  return target;
}

// Google's own addresses unless the environment names others (a test's fake), read once.
const ApiAddresses& environment_addresses() {
  // The static is filled on the first call, so later changes to the environment are not seen.
  static const ApiAddresses addresses{
      config::process_env("GOOGLE_CALENDAR_API_URL").value_or("https://www.googleapis.com/calendar/v3"),
      config::process_env("GOOGLE_PEOPLE_API_URL").value_or("https://people.googleapis.com/v1")};
  return addresses;
}

}  // namespace

ApiAddresses api_addresses() {
  runtime::MutexLock lock(addresses_mutex);
  // A copy is returned, so the caller can use it after the lock is released while another thread
  // replaces the override.
  return addresses_override.value_or(environment_addresses());
}

void set_api_addresses(std::optional<ApiAddresses> addresses) {
  runtime::MutexLock lock(addresses_mutex);
  addresses_override = std::move(addresses);
}

ApiClient::ApiClient(std::string connection_id, std::optional<std::string> email, TokenStorage* token_storage)
    : connection_id_(std::move(connection_id)), email_(std::move(email)), token_storage_(token_storage) {}

const std::string& ApiClient::access_token() {
  // The token is fetched once and kept for the life of this client; later calls do not go back to
  // get_credentials.
  if (!access_token_) access_token_ = get_credentials(connection_id_, token_storage_, email_).access_token;
  return *access_token_;
}

nlohmann::json ApiClient::get_json(const std::string& url, const QueryParams& query) {
  return object_body(call("GET", with_query(url, query), {}), false);
}

nlohmann::json ApiClient::send_json(const std::string& method, const std::string& url, const QueryParams& query,
                                    const nlohmann::json& body) {
  // A null body is sent as empty text, since dump() would give the word "null". An empty reply is
  // accepted here because a successful delete has nothing to return.
  return object_body(call(method, with_query(url, query), body.is_null() ? std::string() : body.dump()), true);
}

http::ClientResponse ApiClient::call(const std::string& method, const std::string& target, std::string body) {
  http::ClientResponse reply;
  try {
    // The token is taken inside the try, so a TransportError from either step becomes status 0,
    // while errors of other types pass through unchanged.
    reply = send_with_token(method, target, access_token(), std::move(body));
  } catch (const http::TransportError& error) {
    throw GoogleApiError(0, transport_error_text(error));
  }
  if (reply.status < 200 || reply.status >= 300) throw GoogleApiError(reply.status, google_reply_error(reply));
  return reply;
}

nlohmann::json ApiClient::object_body(const http::ClientResponse& reply, bool empty_allowed) {
  if (empty_allowed && reply.body.empty()) return nlohmann::json::object();
  nlohmann::json body;
  try {
    body = utils::parse_outside_json<nlohmann::json>(reply.body);
  } catch (const utils::JsonTooDeep& error) {
    // The status here is that of a successful reply, so a GoogleApiError can carry a 2xx value;
    // callers must not read such a status as success.
    throw GoogleApiError(reply.status, "Google replied " + std::to_string(reply.status) + ": " + error.what());
  }
  if (!body.is_object())
    throw GoogleApiError(reply.status,
                         "Google replied " + std::to_string(reply.status) + " with a body that is not a JSON object");
  return body;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string path_segment(const std::string& text) { return http::percent_encode(text); }

}  // namespace zoral::integrations::google
