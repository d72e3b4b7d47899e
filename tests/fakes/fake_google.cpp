// The fake Google: one catch-all route that records the request, applies its faults and hands it
// to the consent, token, revocation or user-info endpoint under the fake's lock.
#include "fakes/fake_google.hpp"

#include <nlohmann/json.hpp>

#include "http/url.hpp"
#include "support/ports.hpp"
#include "utils/crypto.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

// Plays Google's OAuth server over HTTP: consent stores a one-use code, token trades it for a
// refresh grant and an access token, and bearer_grant follows an access token back to its grant on
// later calls. Access tokens hold only the refresh token's text, so a grant marked revoked shuts
// out all of them at once. The maps, settings and request record are shared between server threads
// and the test under mutex_, which is not recursive: the endpoint handlers and issuing helpers
// expect it held, while mounted_api takes it itself. Faults and mounted APIs run outside it.
http::Response json_reply(const Json& body, int status = 200) { return http::Response::json_ordered(body, status); }

http::Response oauth_error(int status, std::string_view error, std::string_view description) {
  return json_reply({{"error", error}, {"error_description", description}}, status);
}

http::Response unauthenticated() {
  return http::Response::text(
      google_api_error_body(401, "UNAUTHENTICATED",
                            "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                            "cookie or other valid authentication credential."),
      "application/json", 401);
}

}  // namespace

std::string google_api_error_body(int code, std::string_view status, std::string_view message,
                                  std::string_view reason) {
  Json error = {{"code", code}, {"message", message}};
  // Callers that give no reason get no errors list at all, as too_many_requests does; rate_limit
  // gives one, so that a client can tell its 403 from a refused permission.
  if (!reason.empty()) error["errors"] = Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}});
  error["status"] = status;
  return Json{{"error", error}}.dump();
}

// The query wins over the body, and the first of several equal names wins; the body is parsed as a
// form whatever its content type says.
std::optional<std::string> GoogleRequest::param(std::string_view name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  for (const auto& [key, value] : http::parse_query(body))
    if (key == name) return value;
  return std::nullopt;
}

FakeGoogle::FakeGoogle(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)), port_(free_loopback_port()) {
  clients_[client_id_] = client_secret_;
  router_ = std::make_shared<http::Router>();
  for (const char* method : {"GET", "POST", "PATCH", "PUT", "DELETE"})
    router_->add(method, "/{rest:path}", [this](http::Request& request) { return serve(request); });
  // Comes last because requests may call serve on other threads from here on and need the client
  // and the routes in place.
  start_server();
}

// server_ is declared before the mutex and the maps and would outlive them, so it is stopped here
// while the state its handlers use still exists.
FakeGoogle::~FakeGoogle() { stop_server(); }

void FakeGoogle::start_server() {
  http::ServerOptions options;
  // The same port at each start, so addresses from url stay valid after refuse_connections and
  // accept_connections.
  options.port = port_;
  options.threads = 8;
  server_ = std::make_unique<http::Server>(options, router_);
  server_->start();
}

void FakeGoogle::stop_server() {
  // Nothing to do when already stopped, as when the fake is destroyed after refuse_connections.
  if (!server_) return;
  faults_.release();
  server_->stop();
  server_.reset();
  faults_.resume();
}

std::string FakeGoogle::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::map<std::string, std::string> FakeGoogle::environment() const {
  return {{"GOOGLE_CLIENT_ID", client_id_},           {"GOOGLE_CLIENT_SECRET", client_secret_},
          {"GOOGLE_AUTH_URI", url(kAuthPath)},        {"GOOGLE_TOKEN_URI", url(kTokenPath)},
          {"GOOGLE_REVOKE_URI", url(kRevokePath)},    {"GOOGLE_USERINFO_URI", url(kUserInfoPath)}};
}

void FakeGoogle::add_client(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  clients_[id] = secret;
}

void FakeGoogle::set_consenting_account(FakeGoogleAccount account) {
  std::lock_guard lock(mutex_);
  // consent copies the account into the code, so a change here reaches later sign-ins only.
  consenting_ = std::move(account);
}

void FakeGoogle::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

// Needs mutex_ held for the counter, which all kinds share and which alone makes each value
// unique: a first sign-in on a new fake yields code-1-..., refresh-2-... and ya29-3-..., each
// ending in random hex.
std::string FakeGoogle::next_secret(std::string_view kind) {
  return std::string(kind) + "-" + std::to_string(++issued_) + "-" + utils::random_hex(8);
}

std::string FakeGoogle::issue_access_token(const std::string& refresh_token, std::chrono::seconds lifetime) {
  auto token = next_secret("ya29");
  // The expiry is fixed at issue, so set_token_lifetime leaves older tokens alone; a lifetime of
  // zero gives a token that bearer_grant already refuses.
  access_tokens_[token] = {refresh_token, std::chrono::system_clock::now() + lifetime};
  return token;
}

FakeGrant FakeGoogle::issue_grant(const FakeGoogleAccount& account, std::chrono::seconds lifetime,
                                  std::optional<std::string> client_id) {
  std::lock_guard lock(mutex_);
  const auto refresh = next_secret("refresh");
  // The client id is not checked here; token refuses a later refresh if that client was never
  // added.
  refresh_grants_[refresh] = {account, client_id.value_or(client_id_), "openid", false};
  return {issue_access_token(refresh, lifetime), refresh};
}

bool FakeGoogle::is_revoked(const std::string& refresh_token) const {
  std::lock_guard lock(mutex_);
  const auto found = refresh_grants_.find(refresh_token);
  return found != refresh_grants_.end() && found->second.revoked;
}

std::vector<std::string> FakeGoogle::issued_secrets() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> secrets = {client_secret_};
  // Spent codes and revoked grants are still listed, since token and revoke only mark their
  // entries.
  for (const auto& [code, ignored] : codes_) secrets.push_back(code);
  for (const auto& [token, ignored] : refresh_grants_) secrets.push_back(token);
  for (const auto& [token, ignored] : access_tokens_) secrets.push_back(token);
  return secrets;
}

void FakeGoogle::fail(std::string_view path, int status, std::string body) {
  faults_.fail(std::string(path), status, std::move(body));
}

void FakeGoogle::rate_limit(std::string_view path) {
  fail(path, 403, google_api_error_body(403, "PERMISSION_DENIED", "Rate Limit Exceeded", "rateLimitExceeded"));
}

void FakeGoogle::too_many_requests(std::string_view path) {
  fail(path, 429, google_api_error_body(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."));
}

void FakeGoogle::stall(std::string_view path, std::chrono::milliseconds duration) {
  faults_.stall(std::string(path), duration);
}

void FakeGoogle::clear_faults() { faults_.clear(); }

void FakeGoogle::refuse_connections() { stop_server(); }

void FakeGoogle::accept_connections() {
  if (!server_) start_server();
}

std::vector<GoogleRequest> FakeGoogle::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<GoogleRequest> matching;
  for (const auto& request : received_)
    if (request.path == path) matching.push_back(request);
  return matching;
}

http::Response FakeGoogle::serve(http::Request& request) {
  GoogleRequest received{request.method, request.path, request.query, request.headers, request.body};
  {
    std::lock_guard lock(mutex_);
    // Recorded before the faults, so requests_to also returns requests that were answered with a
    // canned failure.
    received_.push_back(received);
  }
  if (auto canned = faults_.apply(received.path)) return std::move(*canned);
  if (const auto* api = mounted_api(received.path)) {
    std::optional<FakeGoogleAccount> account;
    {
      std::lock_guard lock(mutex_);
      // The grant pointer is only good under the lock, so the account is copied out and the API,
      // which keeps its own lock, runs without this one.
      if (const auto* grant = bearer_grant(received)) account = grant->account;
    }
    return account ? (*api)(received, *account) : unauthenticated();
  }
  // Held to the end of the request: the handlers below must not call methods that lock, such as
  // issue_grant, or the thread would block on itself.
  std::lock_guard lock(mutex_);
  if (received.path == kAuthPath && received.method == "GET") return consent(received);
  if (received.path == kTokenPath && received.method == "POST") return token(received);
  if (received.path == kRevokePath && received.method == "POST") return revoke(received);
  if (received.path == kUserInfoPath && received.method == "GET") return user_info(received);
  if (auto drive = serve_drive(received)) return std::move(*drive);
  return http::Response::text("Not Found", "text/plain", 404);
}

// The user consents at once: back to the redirect address with a fresh code and the state.
http::Response FakeGoogle::consent(const GoogleRequest& request) {
  const auto redirect = request.param("redirect_uri");
  const auto client = request.param("client_id");
  // A missing response_type is an empty optional and differs from "code" too, so it is refused as
  // well.
  if (!redirect || !client || !clients_.contains(*client) || request.param("response_type") != "code")
    return oauth_error(400, "invalid_request", "Missing required parameter");
  const auto code = next_secret("code");
  codes_[code] = {consenting_, *redirect, request.param("scope").value_or(""), false};
  // A redirect address that already has a query, such as /cb?x=1, is continued with & to give
  // /cb?x=1&state=...&code=...
  const char separator = redirect->find('?') == std::string::npos ? '?' : '&';
  return http::Response::redirect(*redirect + separator + "state=" + http::percent_encode(request.param("state").value_or("")) +
                                      "&code=" + http::percent_encode(code),
                                  302);
}

bool FakeGoogle::client_checks_out(const GoogleRequest& request) const {
  const auto client = clients_.find(request.param("client_id").value_or(""));
  // An absent secret is an empty optional and equals no stored text, not even an empty one.
  return client != clients_.end() && request.param("client_secret") == client->second;
}

http::Response FakeGoogle::token(const GoogleRequest& request) {
  if (!client_checks_out(request)) return oauth_error(401, "invalid_client", "Unauthorized");
  const auto grant_type = request.param("grant_type").value_or("");
  if (grant_type == "authorization_code") {
    const auto code = codes_.find(request.param("code").value_or(""));
    if (code == codes_.end() || code->second.used) return oauth_error(400, "invalid_grant", "Bad Request");
    // Compared before the code is marked used, so a wrong redirect address does not spend it.
    if (request.param("redirect_uri") != code->second.redirect_uri)
      return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
    code->second.used = true;
    const auto refresh = next_secret("refresh");
    refresh_grants_[refresh] = {code->second.account, *request.param("client_id"), code->second.scope, false};
    return json_reply({{"access_token", issue_access_token(refresh, lifetime_)},
                       {"expires_in", lifetime_.count()},
                       {"refresh_token", refresh},
                       {"scope", code->second.scope},
                       {"token_type", "Bearer"}});
  }
  if (grant_type == "refresh_token") {
    const auto grant = refresh_grants_.find(request.param("refresh_token").value_or(""));
    if (grant == refresh_grants_.end() || grant->second.revoked)
      return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
    if (grant->second.client_id != request.param("client_id"))
      return oauth_error(400, "unauthorized_client", "Unauthorized");
    // No refresh token is returned: the one sent stays valid, and access tokens issued earlier run
    // on to their own expiry.
    return json_reply({{"access_token", issue_access_token(grant->first, lifetime_)},
                       {"expires_in", lifetime_.count()},
                       {"scope", grant->second.scope},
                       {"token_type", "Bearer"}});
  }
  return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
}

// Revoking either token of a grant ends the whole grant.
http::Response FakeGoogle::revoke(const GoogleRequest& request) {
  const auto token = request.param("token").value_or("");
  // Taken as a refresh token unless it turns out to be an access token, whose grant is then looked
  // up. Expiry plays no part, so an expired access token still ends its grant.
  std::string refresh = token;
  if (const auto access = access_tokens_.find(token); access != access_tokens_.end()) refresh = access->second.refresh_token;
  const auto grant = refresh_grants_.find(refresh);
  if (grant == refresh_grants_.end() || grant->second.revoked)
    return oauth_error(400, "invalid_token", "Token expired or revoked");
  // The entry stays, so a second revocation finds the mark and gets 400, and bearer_grant refuses
  // the grant's access tokens.
  grant->second.revoked = true;
  return json_reply(Json::object());
}

void FakeGoogle::mount(std::string prefix, FakeGoogleApi api) {
  std::lock_guard lock(mutex_);
  apis_.emplace_back(std::move(prefix), std::move(api));
}

const FakeGoogleApi* FakeGoogle::mounted_api(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Tried in mount order, and the first prefix that fits wins, so a longer prefix has to be
  // mounted before a shorter one that it begins with.
  for (const auto& [prefix, api] : apis_)
    if (path.starts_with(prefix)) return &api;
  return nullptr;
}

const FakeGoogle::RefreshGrant* FakeGoogle::bearer_grant(const GoogleRequest& request) const {
  const auto authorization = http::find_header(request.headers, "Authorization").value_or("");
  if (!authorization.starts_with("Bearer ")) return nullptr;
  const auto access = access_tokens_.find(authorization.substr(7));
  if (access == access_tokens_.end() || access->second.expires_at <= std::chrono::system_clock::now()) return nullptr;
  const auto grant = refresh_grants_.find(access->second.refresh_token);
  if (grant == refresh_grants_.end() || grant->second.revoked) return nullptr;
  return &grant->second;
}

http::Response FakeGoogle::user_info(const GoogleRequest& request) {
  const RefreshGrant* grant = bearer_grant(request);
  if (!grant) return unauthenticated();
  const auto& account = grant->account;
  return json_reply({{"id", "1000" + std::to_string(account.email.size())},
                     {"email", account.email},
                     {"verified_email", true},
                     {"name", account.name},
                     {"given_name", account.name.substr(0, account.name.find(' '))},
                     {"picture", account.picture}});
}

}  // namespace zoral::test
