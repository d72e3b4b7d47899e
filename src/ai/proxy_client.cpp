// Transport, registration and failure mapping of the cloud client; the endpoint operations are
// in cloud_content.cpp, cloud_voice_inbox.cpp and cloud_actions.cpp.
// Talks to the cloud service over http::send; saves the issued key through the identity.
#include "ai/proxy_client.hpp"

#include <algorithm>
#include <cctype>

#include "ai/anonymizer.hpp"
#include "ai/cloud_reply.hpp"
#include "http/guard.hpp"
#include "http/outbound_lane.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "utils/json.hpp"
#include "utils/outside_json.hpp"
#include "utils/text.hpp"

namespace zoral::ai {
namespace {

using Json = CloudJson;
using std::chrono::milliseconds;

// Takes a CloudOperation from request to parsed reply. send_operation registers the installation
// when needed, signs the request and sends it; call builds on that and raises typed errors, while
// call_softly logs a transport error, a failing status or an unusable reply and returns nothing.
// Registration is shared between threads: concurrent callers join one request through
// registration_, and after a failed connection unreachable_ turns further attempts away until its
// retry time, both under registration_mutex_. Transport error texts pass through without_secrets
// before they are raised or logged.
auto proxy_client_logger() { return log::get("zoral.ai.proxy"); }

constexpr std::string_view kRegisterPath = "/api/register";
constexpr std::chrono::seconds kRegisterTimeout{30};
constexpr long kPaymentRequired = 402;

// The body's JSON (discarded when it is not JSON); a body nested too deeply fails as an `Error`
// of the call named by `context`.
template <class Error = ProxyError>
Json parse_reply(const std::string& body, std::string_view context) {
  // Text that is not JSON does not throw here: it yields a value for which is_object() is false,
  // so callers test that before they look for members.
  try {
    return utils::parse_outside_json<Json>(body);
  } catch (const utils::JsonTooDeep& error) {
    throw Error(std::string(context) + ": " + error.what());
  }
}

// The 402 of the speech-credential operations: the quota is used up until detail.resets_at.
[[noreturn]] void raise_quota_exceeded(const std::string& quota_text, const std::string& body) {
  const Json parsed = parse_reply<ProxyUsageLimitError>(body, quota_text);
  // end() stands for not found in both branches, so one comparison covers a reply that is no
  // object and one without the member.
  const auto detail = parsed.is_object() ? parsed.find("detail") : parsed.end();
  if (detail == parsed.end() || !detail->is_object()) throw ProxyUsageLimitError(quota_text);
  const auto resets_at = detail->find("resets_at");
  std::string when = "unknown";
  if (resets_at != detail->end()) when = resets_at->is_string() ? resets_at->get<std::string>() : resets_at->dump();
  throw ProxyUsageLimitError(quota_text + ". Resets at: " + when);
}

// Never returns. 401, 403, 429 and 5xx carry no context, while the rest name the failed call:
// detail "no such device" with status 404 and context "Device unlink failed" reads "Device unlink
// failed: no such device (HTTP 404)".
[[noreturn]] void raise_for_status(long status, const std::string& detail, std::string_view context) {
  const std::string code = std::to_string(status);
  if (status == 401) throw ProxyAuthError("Authentication failed: " + detail);
  if (status == 403) throw ProxyAccessError(detail);
  if (status == 429) {
    // Both limits arrive as 429 and only the text separates them: "Rate limit exceeded" is a rate
    // limit, "Monthly quota reached" a usage limit.
    if (utils::lower_ascii(detail).find("rate limit") != std::string::npos) throw ProxyRateLimitError(detail);
    throw ProxyUsageLimitError(detail);
  }
  if (status >= 500) throw ProxyError("Server error (" + code + "): " + detail);
  const std::string message = std::string(context) + ": " + detail + " (HTTP " + code + ")";
  if (status == 404) throw ProxyNotFoundError(message);
  if (status == 422) throw ProxyValidationError(message);
  throw ProxyError(message);
}

// Plain http would expose the signed headers and the registration secret on the network, so it
// is allowed only where the traffic never leaves the machine (tests and local fakes).
void check_cloud_url(const std::string& base) {
  // A refusal is a TransportError, so it travels the same way as a failed connection; its kind is
  // not kConnect, so it does not start the registration hold-off.
  auto parts = http::split_url(base);
  if (!parts || parts->host.empty())
    throw http::TransportError(http::TransportError::Kind::kRefusedScheme, "the cloud address is not a valid URL");
  if (parts->scheme == "https") return;
  if (parts->scheme == "http" && http::is_loopback_host(parts->host)) return;
  throw http::TransportError(http::TransportError::Kind::kRefusedScheme,
                             "the cloud address must use https unless it is a loopback address");
}

bool is_success(const CloudOperation& operation, long status) {
  return std::find(operation.success_statuses.begin(), operation.success_statuses.end(), status) !=
         operation.success_statuses.end();
}

void replace_all(std::string& text, const std::string& secret) {
  // An empty secret would match at the same place for ever; without_secrets passes one while no
  // signing key is stored.
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[REDACTED]");
}

}  // namespace

ProxyClient::ProxyClient(InstanceManager& instance, config::EnvLookup env, double timeout_factor, Clock clock)
    : instance_(instance), env_(std::move(env)), timeout_factor_(timeout_factor), clock_(std::move(clock)) {}

std::string ProxyClient::get_proxy_url() const {
  return env_("ZORAL_PROXY_URL").value_or(std::string(kDefaultProxyUrl));
}

std::string ProxyClient::base_url() const {
  // Operation paths start with a slash, so trailing ones are cut here. holds_off_registration
  // compares this form too, so an added slash does not count as another service.
  std::string url = get_proxy_url();
  while (url.ends_with('/')) url.pop_back();
  return url;
}

http::ClientRequest ProxyClient::plain_request(std::string_view method, std::string_view path,
                                               const std::optional<Json>& body, milliseconds timeout) const {
  const std::string base = base_url();
  // Comes before the request is built, and signed_request starts from this method, so a refused
  // address gets neither secret nor signature.
  check_cloud_url(base);
  http::ClientRequest request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  if (body) request.body = utils::dump_spaced_ascii(*body);
  request.timeout = timeout;
  request.connect_timeout = timeout;
  // A followed redirect could carry the signed headers or the registration secret to an address
  // that check_cloud_url has not seen.
  request.follow_redirects = false;
  return request;
}

http::ClientRequest ProxyClient::signed_request(std::string_view method, std::string_view path,
                                                const std::optional<Json>& body, milliseconds timeout) const {
  http::ClientRequest request = plain_request(method, path, body, timeout);
  request.headers.emplace_back("X-Instance-ID", instance_.instance_id());
  if (instance_.is_registered()) {
    auto [timestamp, signature] = instance_.sign_request(path);
    request.headers.emplace_back("X-Timestamp", std::to_string(timestamp));
    request.headers.emplace_back("X-Signature", std::move(signature));
  }
  return request;
}

std::string ProxyClient::without_secrets(std::string text) const {
  replace_all(text, instance_.instance_secret());
  replace_all(text, instance_.signing_key().value_or(""));
  return text;
}

// Many threads may call this at once, yet one request goes out: the first to find registration_
// empty becomes the leader and sends it, the others wait on the same future and get its result or
// its exception.
bool ProxyClient::register_instance() {
  if (instance_.is_registered()) return true;
  std::promise<void> outcome;
  std::shared_future<void> flight;
  bool leader = false;
  {
    runtime::MutexLock lock(registration_mutex_);
    if (instance_.is_registered()) return true;
    if (holds_off_registration()) throw ProxyUnreachableError(unreachable_->reason);
    if (!registration_.valid()) {
      registration_ = outcome.get_future().share();
      leader = true;
    }
    // Copied under the lock because the leader empties registration_ when it is done.
    flight = registration_;
  }
  if (!leader) {
    // Waiting on the leader's request is waiting on the cloud: it takes a place in the lane too.
    const http::OutboundLane::Place place;
    // Rethrows the leader's exception, so one failure reaches each waiting caller.
    flight.get();
    return true;
  }
  std::optional<std::string> unreachable_reason;
  try {
    // Runs without the lock, so that others can join the flight or ask waits_to_reach_cloud during
    // a request that may take 30 seconds.
    register_now();
    outcome.set_value();
  } catch (const ProxyUnreachableError& error) {
    unreachable_reason = error.what();
    outcome.set_exception(std::current_exception());
  } catch (...) {
    // Failures other than an unreachable service leave the reason empty: remember_reach then
    // clears the hold-off and the next call tries again at once.
    outcome.set_exception(std::current_exception());
  }
  {
    runtime::MutexLock lock(registration_mutex_);
    registration_ = {};  // a failed registration is tried again by the next call
    remember_reach(unreachable_reason);
  }
  // The leader raises its own failure only after the shared state is cleaned up; thrown earlier,
  // it would leave a failed flight for later callers.
  flight.get();
  return true;
}

void ProxyClient::ensure_registered() { register_instance(); }

bool ProxyClient::waits_to_reach_cloud() const {
  if (instance_.is_registered()) return false;
  runtime::MutexLock lock(registration_mutex_);
  return holds_off_registration();
}

bool ProxyClient::holds_off_registration() const {
  // Reads unreachable_, so the caller holds registration_mutex_. A changed cloud address ends the
  // hold-off early, since the old failure says nothing about the new address.
  return unreachable_ && clock_() < unreachable_->retry_at && unreachable_->base_url == base_url();
}

void ProxyClient::remember_reach(const std::optional<std::string>& unreachable_reason) {
  if (!unreachable_reason) {
    unreachable_.reset();
    return;
  }
  // Warns once per run of failures: later ones find unreachable_ set and only move the retry time.
  // Nothing here retries in the background; the first call after that time does.
  if (!unreachable_)
    proxy_client_logger()->warn("The cloud service cannot be reached to register this installation ({}); cloud features are "
                   "skipped, and registration is tried again every {} s",
                   *unreachable_reason, kUnreachableRetry.count());
  unreachable_ = Unreachable{base_url(), *unreachable_reason, clock_() + kUnreachableRetry};
}

void ProxyClient::register_now() {
  const Json body = {{"instance_id", instance_.instance_id()}, {"instance_secret", instance_.instance_secret()}};
  http::ClientResponse reply;
  try {
    reply = http::send(plain_request("POST", kRegisterPath, body, kRegisterTimeout));
  } catch (const http::TransportError& error) {
    const std::string message = "Could not connect to proxy: " + without_secrets(error.what());
    // Only a failed connection starts the hold-off. A timeout becomes the plain connection error,
    // after which the next call tries again.
    if (error.kind() == http::TransportError::Kind::kConnect) throw ProxyUnreachableError(message);
    throw ProxyConnectionError(message);
  }
  if (reply.status != 200)
    raise_for_status(reply.status, without_secrets(reply_detail(reply.body, ObjectWithoutDetail::unknown_error)),
                     "Registration failed");
  const Json answer = parse_reply(reply.body, "Registration failed");
  auto key = answer.is_object() ? answer.find("signing_key") : answer.end();
  if (key == answer.end() || !key->is_string()) throw std::runtime_error("Registration reply carries no signing key");
  instance_.set_signing_key(key->get<std::string>());
  proxy_client_logger()->info("Instance registered successfully");
}

milliseconds ProxyClient::scaled(std::chrono::seconds timeout) const {
  // A timeout of 15 s with a factor of 0.1 gives 1500 ms; fractions of a millisecond are cut. The
  // registration timeout is not scaled.
  return std::chrono::duration_cast<milliseconds>(timeout * timeout_factor_);
}

http::ClientResponse ProxyClient::send_operation(const CloudOperation& operation, const std::optional<Json>& body) {
  http::ClientRequest request;
  if (operation.identified) {
    ensure_registered();
    request = signed_request(operation.method, operation.path, body, scaled(operation.timeout));
  } else {
    request = plain_request(operation.method, operation.path, body, scaled(operation.timeout));
    request.headers.clear();
  }
  try {
    return http::send(request);
  } catch (const http::TransportError& error) {
    if (error.kind() == http::TransportError::Kind::kTimeout) time_outs_.fetch_add(1);
    throw;
  }
}

http::ClientResponse ProxyClient::send_raising(const CloudOperation& operation, const std::optional<Json>& body) {
  try {
    return send_operation(operation, body);
  } catch (const http::TransportError& error) {
    throw ProxyConnectionError(operation.connection_text + ": " + without_secrets(error.what()));
  }
}

void ProxyClient::raise_failure(const CloudOperation& operation, const http::ClientResponse& reply) const {
  // Status 402 on an operation without quota_text goes on to the general mapping and ends as a
  // ProxyError naming HTTP 402.
  if (reply.status == kPaymentRequired && !operation.quota_text.empty())
    raise_quota_exceeded(operation.quota_text, reply.body);
  raise_for_status(reply.status, without_secrets(reply_detail(reply.body, ObjectWithoutDetail::unknown_error)),
                   operation.failure_text);
}

Json ProxyClient::reply_object(const CloudOperation& operation, const http::ClientResponse& reply) const {
  Json parsed = parse_reply(reply.body, operation.failure_text);
  if (!parsed.is_object())
    throw ProxyError(operation.failure_text + ": the reply is not a JSON object (HTTP " + std::to_string(reply.status) +
                     ")");
  return parsed;
}

Json ProxyClient::call(const CloudOperation& operation, const std::optional<Json>& body) {
  const http::ClientResponse reply = send_raising(operation, body);
  if (!is_success(operation, reply.status)) raise_failure(operation, reply);
  return reply_object(operation, reply);
}

Json ProxyClient::call_anonymised(const CloudOperation& operation, const Json& payload) {
  // The same anonymizer must serve both ways, because restoring the reply depends on this payload.
  // Errors raised by call skip the restoring.
  auto [anonymised, anonymizer] = anonymize_payload(payload);
  return deanonymize_response(call(operation, anonymised), anonymizer);
}

// Warnings name the operation, the status and the error's text, never a body: bodies carry the
// user's text and addresses.
ProxyClient::SoftOutcome ProxyClient::call_softly(const CloudOperation& operation, const std::optional<Json>& body) {
  http::ClientResponse reply;
  try {
    reply = send_operation(operation, body);
  } catch (const http::TransportError& error) {
    const std::string text = without_secrets(error.what());
    proxy_client_logger()->warn("{}: {}", operation.failure_text, text);
    // The one outcome with a text: call_or_default shows it in a fallback that has an error
    // member.
    return {std::nullopt, text};
  }
  if (!is_success(operation, reply.status)) {
    proxy_client_logger()->warn("{}: {}", operation.failure_text, reply.status);
    return {};
  }
  Json parsed;
  try {
    parsed = parse_reply(reply.body, operation.failure_text);
  } catch (const ProxyError& error) {
    proxy_client_logger()->warn("{}", error.what());
    return {};
  }
  if (!parsed.is_object()) {
    proxy_client_logger()->warn("{}: the reply is not a JSON object (HTTP {})", operation.failure_text, reply.status);
    return {};
  }
  return {std::move(parsed), std::nullopt};
}

Json ProxyClient::call_or_default(const CloudOperation& operation, const std::optional<Json>& body, Json fallback) {
  SoftOutcome outcome = call_softly(operation, body);
  if (outcome.reply) return std::move(*outcome.reply);
  if (outcome.transport_error && fallback.is_object() && fallback.contains("error"))
    fallback["error"] = *outcome.transport_error;
  return fallback;
}

std::optional<Json> ProxyClient::call_or_nothing(const CloudOperation& operation, const std::optional<Json>& body) {
  return call_softly(operation, body).reply;
}

namespace {

// constinit makes the slot ready before any constructor of a static object runs, so installing a
// client cannot come too early.
constinit runtime::Slot<ProxyClient> installed_client;

ProxyClient& process_client() {
  // Never destroyed: telemetry's daemon threads may still use it while the process exits.
  static ProxyClient* const client = new ProxyClient(get_instance_manager());
  return *client;
}

}  // namespace

ProxyClient& get_proxy_client() {
  // With a client installed, process_client is not reached, so this call neither reads nor creates
  // the real identity file. The slot does not own the client: whoever installed it must keep it
  // alive while the reference is used.
  if (const auto installed = installed_client.get()) return *installed;
  return process_client();
}

void install_proxy_client(ProxyClient* client) { installed_client.install_unowned(client); }

}  // namespace zoral::ai
