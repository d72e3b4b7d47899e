// Google calls and the reading of Google's two error shapes: the OAuth form
// {"error": "invalid_grant", "error_description": "..."} and the API form
// {"error": {"code": 403, "message": "...", "status": "...", "errors": [{"reason": "..."}]}}.
#include "integrations/google/google_http.hpp"

#include <nlohmann/json.hpp>

#include "http/guard.hpp"
#include "http/url.hpp"
#include "utils/outside_json.hpp"

namespace zoral::integrations::google {
namespace {

using http::TransportError;

// Tokens and the client secret cross this connection: plain http only where traffic stays local.
void check_google_url(const std::string& url) {
  // Runs before anything is sent. An address that does not parse and one with an empty host are
  // refused alike, and the refusal is a TransportError, so callers handle it in the same catch as
  // a call that got no reply.
  const auto parts = http::split_url(url);
  if (!parts || parts->host.empty())
    throw TransportError(TransportError::Kind::kRefusedScheme, "the Google address is not a valid URL");
  if (parts->scheme == "https") return;
  if (parts->scheme == "http" && http::is_loopback_host(parts->host)) return;
  throw TransportError(TransportError::Kind::kRefusedScheme, "Google addresses must use https unless on loopback");
}

// Each request built in this file goes out through here, which is what makes the address rule hold
// for all of them. The connect timeout is cut to the whole request's timeout, so a call given 10 s
// cannot spend longer than that on connecting alone.
http::ClientResponse send_checked(http::ClientRequest request) {
  check_google_url(request.url);
  request.connect_timeout = std::min(request.connect_timeout, request.timeout);
  return http::send(request);
}

// A missing key and a value of another type both give an empty string, so callers need only one
// test for "not there".
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

struct ReplyError {
  std::string code;     // the OAuth error, else the API's first reason, else its status
  std::string message;  // the description or message
};

// Empty fields mean the body held nothing usable; google_reply_error then falls back to the status
// alone.
ReplyError read_reply_error(const std::string& body) {
  nlohmann::json parsed;
  try {
    parsed = utils::parse_outside_json<nlohmann::json>(body);
  } catch (const utils::JsonTooDeep& error) {
    // The depth error takes the place of Google's message, so the caller still gets an error text
    // with the HTTP status instead of a second exception.
    return {{}, error.what()};
  }
  if (!parsed.is_object()) return {};
  const auto error = parsed.find("error");
  if (error == parsed.end()) return {};
  if (error->is_string()) return {error->get<std::string>(), text_member(parsed, "error_description")};
  if (!error->is_object()) return {};
  // The status is only a provisional code; the first entry of "errors" replaces it below when it
  // names a reason. A 403 whose reason is "rateLimitExceeded" must end up with that code, because
  // plain_meaning recognises rate limits by it.
  ReplyError result{text_member(*error, "status"), text_member(*error, "message")};
  const auto reasons = error->find("errors");
  // The order of these tests matters: front() may be called only on an array known to have an
  // element.
  if (reasons != error->end() && reasons->is_array() && !reasons->empty() && reasons->front().is_object()) {
    const auto reason = text_member(reasons->front(), "reason");
    if (!reason.empty()) result.code = reason;
  }
  return result;
}

// The plain words of replies whose meaning the classifier must not miss.
std::string plain_meaning(long status, const std::string& code) {
  if (status == 401) return "access token invalid or expired";
  // Must come before the 403 test, since Google also reports rate limits as 403. Status 403 with
  // "userRateLimitExceeded" gives "rate limit exceeded"; 403 with another code gives "permission
  // denied".
  if (status == 429 || code == "rateLimitExceeded" || code == "userRateLimitExceeded" || code == "quotaExceeded")
    return "rate limit exceeded";
  if (status == 403) return "permission denied";
  return {};
}

}  // namespace

std::string form_encode(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // The separator goes in front of each pair but the first, so an empty field list gives an
    // empty body.
    if (!body.empty()) body += '&';
    body += http::percent_encode(name) + "=" + http::percent_encode(value);
  }
  return body;
}

http::ClientResponse post_form(const std::string& url, const FormFields& fields, std::chrono::milliseconds timeout) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(fields);
  request.timeout = timeout;
  return send_checked(std::move(request));
}

http::ClientResponse get_json(const std::string& url, std::chrono::milliseconds timeout) {
  http::ClientRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = timeout;
  return send_checked(std::move(request));
}

http::ClientResponse get_with_token(const std::string& url, const std::string& access_token,
                                    std::chrono::milliseconds timeout) {
  // The empty body keeps send_with_token from adding a Content-Type header.
  return send_with_token("GET", url, access_token, {}, timeout);
}

http::ClientResponse send_with_token(const std::string& method, const std::string& url,
                                     const std::string& access_token, std::string json_body,
                                     std::chrono::milliseconds timeout) {
  http::ClientRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  // Has to be decided before the next statement moves the body away.
  if (!json_body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body);
  request.timeout = timeout;
  return send_checked(std::move(request));
}

// Each part is added only when present: a 502 with an HTML body gives just "Google replied 502",
// and a 401 without JSON gives "Google replied 401 (access token invalid or expired)".
std::string google_reply_error(const http::ClientResponse& reply) {
  const auto error = read_reply_error(reply.body);
  std::string text = "Google replied " + std::to_string(reply.status);
  if (!error.code.empty()) text += " " + error.code;
  const auto meaning = plain_meaning(reply.status, error.code);
  if (!meaning.empty()) text += " (" + meaning + ")";
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

std::string transport_error_text(const http::TransportError& error) {
  // Other kinds keep the client's own words, including the refusals of check_google_url, which
  // also read as "Could not reach Google: ...".
  if (error.kind() == TransportError::Kind::kTimeout) return "Google request timed out";
  return std::string("Could not reach Google: ") + error.what();
}

}  // namespace zoral::integrations::google
