// A stand-in for the cloud service: a real HTTP server on loopback that issues signing keys at
// registration, checks the signature of every other request (401 when it is wrong) and the body
// the real service would check (422), answers every endpoint the back end calls with content
// derived from the request, keeps the state tests seed and read (actions, digests, inbox, ...),
// records all it receives and can be told to fail, stall or refuse. Device sync (/sync/) is its
// FakeSyncService. Used in-process by tests;
// also runnable on its own (zoral-fake-cloud) for manual runs. Touches nothing but its own port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_sync_service.hpp"
#include "fakes/fault_plan.hpp"
#include "http/http.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"

namespace zoral::test {

struct ReceivedRequest {
  std::string method;
  std::string path;  // as the client signs it: after the fake's path prefix, query string included
  http::HeaderList headers;
  std::string body;
  bool signature_valid = false;  // as the endpoint is signed (device or installation); registration never is

  // The query string's values, percent-decoded.
  std::optional<std::string> query_value(std::string_view name) const;

  std::optional<std::string> header(std::string_view name) const;
  nlohmann::ordered_json json() const;  // the body parsed; throws when it is no JSON
};

// The state the fake keeps between requests. Tests seed it (FakeCloud::seed, or a seed file for
// zoral-fake-cloud in the form of to_json) and read it back (FakeCloud::state). Lists hold JSON
// records as the endpoints answer them.
struct FakeCloudState {
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();  // each with id, active, status, next_run_at
  nlohmann::ordered_json action_contexts = nlohmann::ordered_json::object();  // action id -> last pushed context
  nlohmann::ordered_json activity = nullptr;                                  // the last activity push
  nlohmann::ordered_json pending_digests = nlohmann::ordered_json::array();   // each with id; confirm removes
  std::vector<std::string> read_digests;
  std::vector<std::string> promoted_digests;
  nlohmann::ordered_json notifications = nlohmann::ordered_json::array();  // each with notification_key
  nlohmann::ordered_json inbox = nlohmann::ordered_json::array();          // pending items, oldest first, each with id
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();        // each with device_id
  // The language-model meter of the day: every AI content request adds one request and its words
  // as tokens; percentage_used is requests_count / daily_request_limit.
  struct {
    std::int64_t requests_count = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t daily_request_limit = 1000;
  } usage;
  // The speech quota: used up (used >= limit), speech credentials answer 402 with
  // detail.resets_at; processed recordings add their duration.
  struct {
    double used_seconds = 0;
    double limit_seconds = 3600;
    std::string resets_at = "2026-01-01T00:00:00Z";
  } speech;
  bool enrich_every_feature = false;  // the switch: enrichment answers all four features, asked or not
  std::int64_t issued_ids = 0;        // numbers the ids and link codes the fake issues

  // Members missing from `seed` keep their defaults.
  static FakeCloudState from_json(const nlohmann::ordered_json& seed);
  nlohmann::ordered_json to_json() const;
};

// The types a body member may have, as the real service's schema checks them.
enum class MemberType { text, text_or_null, number, integer, boolean, list, texts, object, object_or_null, any };

// One member of an endpoint's body: a required member (absent is a breach) of this type, with a
// cap on a text's characters or a list's items (0: none).
struct BodyMember {
  std::string name;
  MemberType type;
  std::size_t max = 0;
  bool required = true;
};

// What an endpoint's handler sees of a request whose signature and body checked out.
struct FakeCall {
  const ReceivedRequest& request;
  const nlohmann::ordered_json& body;  // the parsed body; null for a GET or DELETE
  std::string id;                      // the {id} segment of the path, percent-decoded
  FakeCloudState& state;               // locked for the handler
};

using FakeEndpointHandler = std::function<http::Response(const FakeCall&)>;

struct FakeEndpoint {
  std::string method;
  std::string path;  // without query string; one segment may be "{id}"
  std::vector<BodyMember> body;
  FakeEndpointHandler handler;
  bool empty_body = false;   // the body must be exactly {}
  bool unsigned_ok = false;  // answered without a signature (the search health check)
};

// The endpoints the fake answers besides registration, defined in fake_cloud_endpoints.cpp:
// adding an endpoint is adding a row there.
const std::vector<FakeEndpoint>& fake_cloud_endpoints();

// The endpoint `method` and `path` (without query string) name, and the {id} it holds; checks
// are the caller's. Nothing when no row matches.
std::optional<std::pair<const FakeEndpoint*, std::string>> find_fake_endpoint(std::string_view method,
                                                                              std::string_view path);

// What the endpoint answers to `received`: the body checks, then its handler (under no lock of
// the fake's; `state` is the caller's). The signature is not checked here.
http::Response answer_fake_endpoint(const FakeEndpoint& endpoint, const std::string& id,
                                    const ReceivedRequest& received, FakeCloudState& state);

struct FakeCloudOptions {
  std::uint16_t port = 0;   // 0: a free loopback port
  std::string path_prefix;  // e.g. "/proxy", for base URLs that carry a path of their own
  bool one_sync_account = false;  // device sync: every registered device joins one account
};

// A signed timestamp older or newer than this is refused, as a replay guard would.
inline constexpr std::int64_t kSignatureWindowSeconds = 300;

std::string_view path_without_query(std::string_view path);
std::int64_t unix_now();
// The HTTP date of a Unix time, as a Date or Retry-After header writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // http://127.0.0.1:<port><path prefix>
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  // Per endpoint path (without query string, e.g. "/api/register" or "/api/actions/a1/toggle"):
  // answer with this reply, whatever its status (200 included), instead of the endpoint's own.
  void fail(const std::string& path, int status, std::string body, http::HeaderList headers = {});
  // Holds each request to `path` for `duration` (or until the fake stops) before answering.
  void stall(const std::string& path, std::chrono::milliseconds duration);
  // Every `n`th request to a path under `prefix` (e.g. "/sync/"), counted from this call on.
  void fail_every(std::size_t n, const std::string& prefix, int status, std::string body);
  void stall_every(std::size_t n, const std::string& prefix, std::chrono::milliseconds duration);
  void clear_faults();
  // Only the canned reply that fail() set for `path`.
  void clear_failure(const std::string& path);
  // Lets every stalled request answer now; later ones are not held.
  void end_stalls();

  // Device sync, everything under /sync/: its accounts, and what tests read and change there.
  FakeSyncService& sync() { return sync_; }

  // Replaces the whole state, or changes it in place; state() is a copy of it.
  void seed(FakeCloudState state);
  void update_state(const std::function<void(FakeCloudState&)>& change);
  FakeCloudState state() const;

  // Closes the port, so every connection is refused, and opens it again. Refusal is of the whole
  // service: a refused connection never gets as far as naming its path.
  void refuse_connections();
  void accept_connections();

  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests to `path` arrived; false on time-out, which only ends a
  // hang: a loaded machine may take many seconds to deliver a request.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout = kPatience) const;
  // The key issued to an installation at its registration.
  std::optional<std::string> issued_key(const std::string& instance_id) const;

 private:
  struct Registration {
    std::string secret;
    std::string signing_key;
  };

  http::Response serve(http::Request& request);
  http::Response answer(const ReceivedRequest& received);
  http::Response register_instance(const ReceivedRequest& received);
  bool signature_checks_out(const ReceivedRequest& received) const;
  void start_server();
  void stop_server();

  FakeCloudOptions options_;
  std::uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a request arrived
  std::vector<ReceivedRequest> received_;
  FaultPlan faults_;
  std::map<std::string, Registration, std::less<>> registrations_;  // by instance id
  mutable std::mutex state_mutex_;  // held by each endpoint's handler, apart from mutex_ so stalls never wait on it
  FakeCloudState state_;
  FakeSyncService sync_;
};

}  // namespace zoral::test
