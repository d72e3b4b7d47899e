// Granola API calls over the project's HTTP client. Tokens travel only in the Authorization
// header and the refresh body, so plain http is allowed only where traffic stays on this machine.
#include "integrations/granola/api.hpp"

#include "config/config.hpp"
#include "http/client.hpp"
#include "http/guard.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "utils/outside_json.hpp"

namespace zoral::integrations::granola {
namespace {

using nlohmann::json;

auto api_logger() { return log::get("zoral.integrations.granola"); }

constexpr std::chrono::seconds kTimeout{30};

// The value is joined as it stands with paths that already begin with a slash, so an address
// ending in one would give a double slash in the request's URL.
std::string base_url() { return config::process_env("GRANOLA_API_URL").value_or("https://api.granola.ai"); }

// Returns quietly for an acceptable address and throws for the others. An address that cannot be
// split, or whose host is empty, is refused with the same message as a plain http address to
// another machine.
void check_url(const std::string& url) {
  const auto parts = http::split_url(url);
  if (parts && !parts->host.empty() &&
      (parts->scheme == "https" || (parts->scheme == "http" && http::is_loopback_host(parts->host))))
    return;
  throw http::TransportError(http::TransportError::Kind::kRefusedScheme,
                             "Granola addresses must use https unless on loopback");
}

// The shared path of the three calls below. Trouble comes out as an exception, which is why each
// caller keeps this call inside its try block; a reply with an unwelcome status is returned as it
// is, for the caller to judge.
http::ClientResponse post(const std::string& path, const json& body, const std::optional<std::string>& token) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_url() + path;
  // This must come before the send, and it checks the joined URL rather than the base alone, since
  // that is the address the token or the refresh body goes to.
  check_url(request.url);
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", kGranolaUserAgent}};
  // The refresh passes no token, as its credential is in the body; both headers are then left out.
  if (token) {
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.emplace_back("X-Client-Version", kGranolaClientVersion);
  }
  // dump() throws for text that is not valid UTF-8; the callers' catch blocks turn that into an
  // empty answer.
  request.body = body.dump();
  request.timeout = kTimeout;
  // Connecting may not outlast the whole request: a longer preset is cut to 30 s, a shorter one
  // stays.
  request.connect_timeout = std::min<std::chrono::milliseconds>(request.connect_timeout, kTimeout);
  return http::send(request);
}

// The reply's JSON; throws for a body that is not JSON or nests too deeply.
json reply_json(const http::ClientResponse& reply) {
  json parsed = utils::parse_outside_json<json>(reply.body);
  if (parsed.is_discarded()) throw std::runtime_error("the reply is not JSON");
  return parsed;
}

}  // namespace

std::optional<json> refresh_granola_token(const std::string& refresh_token) {
  try {
    const auto reply = post("/v1/refresh-token", {{"refresh_token", refresh_token}}, std::nullopt);
    if (reply.status != 200) {
      api_logger()->warn("Failed to refresh Granola token: {}", reply.status);
      return std::nullopt;
    }
    json tokens = reply_json(reply);
    if (!tokens.is_object()) throw std::runtime_error("the reply is not a JSON object");
    return tokens;
  } catch (const std::exception& error) {
    api_logger()->error("Error refreshing Granola token: {}", error.what());
    return std::nullopt;
  }
}

std::optional<json> fetch_documents_from_api(const std::string& token, int limit, int offset) {
  try {
    const auto reply = post("/v2/get-documents", {{"limit", limit}, {"offset", offset}, {"include_last_viewed_panel", true}},
                            token);
    // Tested ahead of the general check so that an expired token is logged as a warning; any other
    // status but 200 is thrown and logged as an error.
    if (reply.status == 401) {
      api_logger()->warn("Granola API token expired or invalid");
      return std::nullopt;
    }
    if (reply.status != 200) throw std::runtime_error("Granola replied " + std::to_string(reply.status));
    const json page = reply_json(reply);
    const auto docs = page.is_object() ? page.find("docs") : page.end();
    // A reply without `docs`, or one that is not an object, counts as an empty page and not as a
    // failure. A `docs` that is present but null or of another type does fail, on the next line.
    if (!page.is_object() || docs == page.end()) return json::array();
    if (!docs->is_array()) throw std::runtime_error("docs is not a list");
    return *docs;
  } catch (const std::exception& error) {
    api_logger()->error("Failed to fetch documents from Granola API: {}", error.what());
    return std::nullopt;
  }
}

std::optional<json> fetch_transcript_from_api(const std::string& token, const std::string& document_id) {
  try {
    const auto reply = post("/v1/get-document-transcript", {{"document_id", document_id}}, token);
    // A missing transcript is a valid answer, so this has to stand before the check that throws
    // for every status but 200.
    if (reply.status == 404) return json::array();
    if (reply.status == 401) {
      api_logger()->warn("Granola API token expired");
      return std::nullopt;
    }
    if (reply.status != 200) throw std::runtime_error("Granola replied " + std::to_string(reply.status));
    json segments = reply_json(reply);
    if (!segments.is_array()) throw std::runtime_error("the transcript is not a list");
    return segments;
  } catch (const std::exception& error) {
    api_logger()->error("Failed to fetch transcript from Granola API: {}", error.what());
    return std::nullopt;
  }
}

}  // namespace zoral::integrations::granola
