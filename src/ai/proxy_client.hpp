// The back end's client of the cloud service: base URL, signed requests, lazy registration, the
// error family and the three ways an operation treats a failure. Endpoint operations build on
// call / call_or_default / call_or_nothing. Touches the network and, through registration, the
// identity file; holds no state of its own besides the registration in flight.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/instance.hpp"
#include "config/config.hpp"
#include "http/client.hpp"

namespace zoral::ai {

// Used when ZORAL_PROXY_URL is unset.
inline constexpr std::string_view kDefaultProxyUrl = "https://cloud.zoral.app";

// Every failure of the cloud service; catch this to catch them all.
class ProxyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No reply arrived: no connection, a time-out, a transport error, or a base URL refused before sending.
class ProxyConnectionError : public ProxyError {
 public:
  using ProxyError::ProxyError;
};
// 401: the identity or the signature was refused.
class ProxyAuthError : public ProxyError {
 public:
  using ProxyError::ProxyError;
};
// 403: the feature is refused to this installation.
class ProxyAccessError : public ProxyError {
 public:
  using ProxyError::ProxyError;
};
// 429 that speaks of a rate limit; callers treat it as a general cloud failure.
class ProxyRateLimitError : public ProxyError {
 public:
  using ProxyError::ProxyError;
};
// Any other 429: the installation's usage quota is used up.
class ProxyUsageLimitError : public ProxyError {
 public:
  using ProxyError::ProxyError;
};

using CloudJson = nlohmann::ordered_json;

// What one endpoint operation needs besides its body.
struct CloudOperation {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string path;    // from "/api/" on, query string included; this is what is signed
  std::chrono::seconds timeout;
  std::string failure_text;     // raising kind: "{failure_text}: {detail} (HTTP {status})"
  std::string connection_text;  // raising kind: "{connection_text}: {transport error}"
  std::vector<long> success_statuses = {200};
  bool registers_first = true;  // false only for the search health check
};

class ProxyClient {
 public:
  // `env` answers ZORAL_PROXY_URL at every request (tests point it at a fake service).
  explicit ProxyClient(InstanceManager& instance, config::EnvLookup env = config::process_env);

  InstanceManager& instance() const { return instance_; }
  // ZORAL_PROXY_URL as set, or the built-in default.
  std::string get_proxy_url() const;
  // get_proxy_url() without trailing slashes.
  std::string base_url() const;

  // Registers the installation unless a signing key is stored; returns true or throws a
  // ProxyError. Single flight: concurrent callers wait for one request and share its outcome.
  bool register_instance();
  void ensure_registered();

  // Raising kind: the reply's JSON, or the ProxyError its failure maps to.
  CloudJson call(const CloudOperation& operation, const std::optional<CloudJson>& body = std::nullopt);
  // Soft-default kind: on failure a warning and `fallback`, whose "error" member (when it has
  // one) receives the transport error's text.
  CloudJson call_or_default(const CloudOperation& operation, const std::optional<CloudJson>& body,
                            CloudJson fallback);
  // Nothing-on-failure kind: on failure a warning and nothing.
  std::optional<CloudJson> call_or_nothing(const CloudOperation& operation,
                                           const std::optional<CloudJson>& body = std::nullopt);

  // A request for base URL + `path` with Content-Type, X-Instance-ID and, once registered,
  // X-Timestamp and X-Signature over `path`. Throws http::TransportError without sending anything
  // when the base URL is not https and not a loopback address.
  http::ClientRequest signed_request(std::string_view method, std::string_view path,
                                     const std::optional<CloudJson>& body, std::chrono::milliseconds timeout) const;

 private:
  struct SoftOutcome {
    std::optional<CloudJson> reply;
    std::optional<std::string> transport_error;
  };

  http::ClientRequest plain_request(std::string_view method, std::string_view path,
                                    const std::optional<CloudJson>& body, std::chrono::milliseconds timeout) const;
  void register_now();
  // Registers first when the operation asks for it; throws http::TransportError when no reply arrives.
  http::ClientResponse send_operation(const CloudOperation& operation, const std::optional<CloudJson>& body);
  SoftOutcome call_softly(const CloudOperation& operation, const std::optional<CloudJson>& body);
  // `text` with the installation's secret and key blanked out, for error messages built from replies.
  std::string without_secrets(std::string text) const;

  InstanceManager& instance_;
  config::EnvLookup env_;
  std::mutex registration_mutex_;
  std::shared_future<void> registration_;  // valid while a registration request runs
};

// The process-wide client over get_instance_manager(), created on first use (thread-safe).
ProxyClient& get_proxy_client();

}  // namespace zoral::ai
