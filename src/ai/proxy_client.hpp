// The back end's client of the cloud service: base URL, signed requests, lazy registration, the
// error family, the three ways an operation treats a failure, and one operation per endpoint
// (built on call / call_or_default / call_or_nothing). Touches the network and, through
// registration, the identity file; holds no state of its own besides the registration in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cloud_requests.hpp"
#include "ai/instance.hpp"
#include "config/config.hpp"
#include "http/client.hpp"
#include "runtime/thread_annotations.hpp"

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
// A registration that could not reach the cloud service (no such host, no connection): the
// installation stays unregistered, and until the retry time identified calls to the same address
// fail with this at once, without sending anything.
class ProxyUnreachableError : public ProxyConnectionError {
 public:
  using ProxyConnectionError::ProxyConnectionError;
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
// 404: the cloud service knows no such item (an action id, a notification key, ...).
class ProxyNotFoundError : public ProxyError {
 public:
  using ProxyError::ProxyError;
};
// 422: the cloud service refused the request's content.
class ProxyValidationError : public ProxyError {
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

// What one endpoint operation needs besides its body.
struct CloudOperation {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string path;    // from "/api/" on, query string included; this is what is signed
  std::chrono::seconds timeout;
  // Raising kind: "{failure_text}: {detail} (HTTP {status})". Soft kinds: the prefix of their
  // warnings, "{failure_text}: {status}" or "{failure_text}: {transport error}".
  std::string failure_text;
  std::string connection_text;  // raising kind: "{connection_text}: {transport error}"
  std::vector<long> success_statuses = {200};
  // False only for the search health check: sent without registering and without any header.
  bool identified = true;
  // Set for the speech-credential operations: a 402 raises ProxyUsageLimitError with this text,
  // followed by ". Resets at: " and the reset time when the reply's detail is a mapping.
  std::string quota_text = {};
};

class ProxyClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long identified calls are skipped after a registration that could not reach the cloud.
  static constexpr std::chrono::seconds kUnreachableRetry{60};

  // `env` answers ZORAL_PROXY_URL at every request (tests point it at a fake service).
  // `timeout_factor` scales every operation's time-out (tests make a stall fail in milliseconds).
  // `clock` times the retry of a registration that could not reach the cloud.
  explicit ProxyClient(InstanceManager& instance, config::EnvLookup env = config::process_env,
                       double timeout_factor = 1.0, Clock clock = std::chrono::steady_clock::now);

  InstanceManager& instance() const { return instance_; }
  // How many calls so far got no reply within their time-out; callers that answer without the
  // cloud for a while after a stall compare it before and after their call.
  std::uint64_t time_outs() const { return time_outs_.load(); }
  // ZORAL_PROXY_URL as set, or the built-in default.
  std::string get_proxy_url() const;
  // get_proxy_url() without trailing slashes.
  std::string base_url() const;

  // Registers the installation unless a signing key is stored; returns true or throws a
  // ProxyError. Single flight: concurrent callers wait for one request and share its outcome.
  // After a registration that could not reach the cloud it says so once, and until
  // kUnreachableRetry has passed (or the address changes) throws ProxyUnreachableError at once.
  bool register_instance();
  void ensure_registered();
  // True while register_instance() would throw ProxyUnreachableError without sending: callers
  // that have an answer of their own skip the cloud instead of failing at it.
  bool waits_to_reach_cloud() const;

  // Raising kind: the reply's JSON object, or the ProxyError its failure maps to (a success
  // reply that is no JSON object included, with the operation's failure text).
  CloudJson call(const CloudOperation& operation, const std::optional<CloudJson>& body = std::nullopt);
  // Soft-default kind: on failure (a success reply that is no JSON object included) a warning
  // and `fallback`, whose "error" member (when it has one) receives the transport error's text.
  // Raises only when registration fails.
  CloudJson call_or_default(const CloudOperation& operation, const std::optional<CloudJson>& body, CloudJson fallback);
  // Nothing-on-failure kind: on failure a warning and nothing. Raises only when registration fails.
  std::optional<CloudJson> call_or_nothing(const CloudOperation& operation,
                                           const std::optional<CloudJson>& body = std::nullopt);

  // ---- AI content, summaries, search and usage (cloud_content.cpp) ----
  // Raising unless said otherwise. Texts are cut by code points; members are sent in the order
  // listed in cloud_requests.hpp.

  // POST /api/enrich, 60 s. Reply: title, summary_short, summary_long, suggested_tags,
  // hidden_tags, folder_suggestion, tokens_used.
  CloudJson enrich_content(const EnrichmentRequest& request);
  // POST /api/summarize-person-interactions, 60 s, e-mail domains anonymised. Reply:
  // relationship_summary, key_topics, last_meaningful_interaction, interaction_pattern.
  CloudJson summarize_person_interactions(const PersonInteractionsRequest& request);
  // POST /api/summarize-event-context, 60 s, e-mail domains anonymised; `event_context` is sent
  // exactly as given. Reply: event_brief, per_participant_briefs, previous_meeting_recap, notes_digest.
  CloudJson summarize_event_context(const CloudJson& event_context);
  // POST /api/kg/summarize-entity, 30 s; `further_members` (an object) follow content_items
  // unchanged. Reply: relationship_summary, key_topics, interaction_pattern, tokens_used.
  CloudJson summarize_entity_context(const std::string& entity_name, const std::string& entity_type,
                                     const std::vector<EntityContentItem>& content_items,
                                     const CloudJson& further_members = CloudJson::object());
  // POST /api/embed, 60 s; the first 100 texts. Reply: embeddings (one per text sent), tokens_used.
  CloudJson embed_texts(const std::vector<std::string>& texts, int dimensions = kDefaultEmbeddingDimensions);
  // POST /api/kg/name-thread, 15 s. Reply: name, description, trajectory, tokens_used.
  CloudJson name_thread(const ThreadNamingRequest& request);
  // Nothing on failure. POST /api/search/parse-intent, 15 s. Reply: terms, expanded_terms,
  // typo_corrections, types, date_range, folders, folder_matches, tags, tag_expansions, sort, confidence.
  std::optional<CloudJson> parse_search_intent(const std::string& query, const std::vector<std::string>& folders,
                                               const std::vector<std::string>& tags, const std::string& current_date);
  // Nothing on failure. POST /api/search/synthesize, 30 s; the first 10 results. Reply: summary, key_results.
  std::optional<CloudJson> synthesize_search_results(const std::string& query, const CloudJson& results,
                                                     int result_count, const CloudJson& session_context = nullptr);
  // Nothing on failure. POST /api/search/plan-query, 20 s. Reply: understanding, query_plan,
  // filters, progress_steps, synthesis_guidance.
  std::optional<CloudJson> plan_search_query(const SearchPlanRequest& request);
  // Nothing on failure. POST /api/search/synthesize-v2, 30 s; the first 15 results. Reply:
  // summary, key_results (reference numbers), suggested_followups.
  std::optional<CloudJson> synthesize_search_results_v2(const SynthesisRequest& request);
  // Nothing on failure. GET /api/search/health, 5 s, unregistered and without any header.
  std::optional<CloudJson> get_search_health();
  // Soft default. GET /api/usage, 10 s: today's meter (date, requests_count, input_tokens,
  // output_tokens, percentage_used, limits, and the llm_/voice_ members when the service has
  // them); on failure {percentage_used: 0, error}.
  CloudJson get_usage();

  // ---- Speech, meetings, notifications, devices and inbox (cloud_voice_inbox.cpp) ----

  // POST /api/voice/auth, 15 s; a 402 raises ProxyUsageLimitError "Voice quota exceeded...".
  // Reply: api_key (a temporary speech credential), expires_at, remaining_seconds, quota_limit_seconds.
  CloudJson get_voice_auth(const std::string& purpose = "voice_note");
  // POST /api/voice/process, 30 s; the transcript's first 100,000 characters. Reply: cleaned_text,
  // cleanup_applied, cleanup_disabled_reason, remaining_seconds, usage_recorded.
  CloudJson process_voice_transcript(const std::string& transcript, double audio_duration_seconds,
                                     const std::optional<std::string>& deepgram_request_id = std::nullopt,
                                     bool cleanup_requested = true);
  // Soft default. GET /api/voice/config, 10 s. Reply: features, quota.
  CloudJson get_voice_config();
  // POST /api/voice/auth with purpose "meeting", 15 s; a 402 raises ProxyUsageLimitError
  // "Meeting quota exceeded...". Reply: as get_voice_auth, and deepgram_config.
  CloudJson get_meeting_voice_auth();
  // POST /api/meetings/process, 120 s, the transcript cut to 200,000 characters and then every
  // e-mail domain anonymised. Reply: summary, suggested_title, speakers, speaker_mapping, suggestions.
  CloudJson process_meeting_transcript(const MeetingTranscriptRequest& request);
  // POST /api/meetings/suggestions/respond, 15 s; `auto_apply_rule` only when given and not
  // empty. Reply: success, rule_created.
  CloudJson respond_to_meeting_suggestion(const std::string& suggestion_id, const std::string& action,
                                          const CloudJson& auto_apply_rule = nullptr);
  // Soft default. GET /api/meetings/config, 10 s. Reply: features, quota.
  CloudJson get_meeting_config();
  // Soft default ({notifications: []}). GET /api/notifications, 10 s.
  CloudJson get_notifications();
  // POST /api/notifications/dismiss, 10 s. Reply: success.
  CloudJson dismiss_notification(const std::string& notification_key);
  // POST /api/devices/link-code, 15 s. Reply: code (six digits), expires_at, expires_in_seconds.
  CloudJson generate_link_code(const std::string& device_type = "chrome_extension");
  // Soft default ({devices: [], count: 0}). GET /api/devices, 10 s.
  CloudJson list_devices();
  // POST /api/devices/unlink, 10 s. Reply: success.
  CloudJson unlink_device(const std::string& device_id);
  // Soft default ({pending_count: 0, has_items: false}). GET /api/sync/pending/count, 10 s.
  CloudJson get_pending_count();
  // GET /api/sync/pending?limit=<at most 500>[&after=<cursor, percent-encoded>], 30 s; the
  // whole path is signed as sent. Reply: items, count, has_more, cursor.
  CloudJson get_pending_items(int limit = 100, const std::optional<std::string>& cursor = std::nullopt);
  // POST /api/sync/confirm, 15 s. Reply: confirmed (a count).
  CloudJson confirm_sync(const std::vector<std::string>& item_ids);

  // ---- Actions and digests (cloud_actions.cpp) ----
  // All raising, with "Could not connect: {e}" for a transport failure. Ids are percent-encoded
  // as one path segment; mappings from the caller lose their null members.

  // POST /api/actions, 15 s, 200 or 201. Reply: the created action with its id.
  CloudJson create_action(const CloudJson& action_data);
  // GET /api/actions, 10 s. Reply: actions and the service's further members.
  CloudJson list_actions();
  // PUT /api/actions/{id}, 10 s. Reply: the updated action.
  CloudJson update_action(const std::string& action_id, const CloudJson& updates);
  // DELETE /api/actions/{id}, 10 s, 200 or 204; logs the status and the reply's first 200
  // characters. A 204 or an empty 200 gives {success: true}.
  CloudJson delete_action(const std::string& action_id);
  // PATCH /api/actions/{id}/toggle with {}, 10 s. Reply: status, among others.
  CloudJson toggle_action(const std::string& action_id);
  // POST /api/actions/parse-topic, 15 s; `kg_context` only when given and not empty.
  CloudJson parse_action_topic(const std::string& user_text, const CloudJson& kg_context = nullptr);
  // POST /api/actions/{id}/context, 15 s.
  CloudJson push_action_context(const std::string& action_id, const CloudJson& kg_context,
                                const CloudJson& context_summary);
  // POST /api/actions/activity, 10 s; the caller's mapping unchanged.
  CloudJson push_activity_data(const CloudJson& activity_data);
  // GET /api/digests/pending, 10 s. Reply: digests.
  CloudJson get_pending_digests();
  // POST /api/digests/confirm, 10 s.
  CloudJson confirm_digests(const std::vector<std::string>& digest_ids);
  // POST /api/digests/{id}/read with {}, 10 s.
  CloudJson mark_digest_read(const std::string& digest_id);
  // POST /api/digests/{id}/promote with {}, 10 s.
  CloudJson mark_digest_promoted(const std::string& digest_id);

  // A request for base URL + `path` with Content-Type, X-Instance-ID and, once registered,
  // X-Timestamp and X-Signature over `path`. Throws http::TransportError without sending anything
  // when the base URL is not https and not a loopback address.
  http::ClientRequest signed_request(std::string_view method, std::string_view path,
                                     const std::optional<CloudJson>& body, std::chrono::milliseconds timeout) const;
  // The same with Content-Type alone; device sync adds headers of its own.
  http::ClientRequest plain_request(std::string_view method, std::string_view path,
                                    const std::optional<CloudJson>& body, std::chrono::milliseconds timeout) const;

 private:
  struct SoftOutcome {
    std::optional<CloudJson> reply;
    std::optional<std::string> transport_error;
  };

  void register_now();
  // Whether the last registration could not reach the current address
  // and its retry time has not come; and the record of a registration's outcome (the reason it
  // could not reach the cloud, or nothing when a reply came), said once when the cloud is lost.
  bool holds_off_registration() const ZORAL_REQUIRES(registration_mutex_);
  void remember_reach(const std::optional<std::string>& unreachable_reason) ZORAL_REQUIRES(registration_mutex_);
  std::chrono::milliseconds scaled(std::chrono::seconds timeout) const;
  // Registers first when the operation asks for it; throws http::TransportError when no reply arrives.
  http::ClientResponse send_operation(const CloudOperation& operation, const std::optional<CloudJson>& body);
  // Raising kind up to the status: a transport failure raises ProxyConnectionError.
  http::ClientResponse send_raising(const CloudOperation& operation, const std::optional<CloudJson>& body);
  [[noreturn]] void raise_failure(const CloudOperation& operation, const http::ClientResponse& reply) const;
  // The success reply's JSON object; anything else raises ProxyError with the failure text.
  CloudJson reply_object(const CloudOperation& operation, const http::ClientResponse& reply) const;
  SoftOutcome call_softly(const CloudOperation& operation, const std::optional<CloudJson>& body);
  // call() with every e-mail domain of `payload` anonymised and the reply restored.
  CloudJson call_anonymised(const CloudOperation& operation, const CloudJson& payload);
  // `text` with the installation's secret and key blanked out, for error messages built from replies.
  std::string without_secrets(std::string text) const;

  InstanceManager& instance_;
  config::EnvLookup env_;
  double timeout_factor_;
  Clock clock_;
  mutable runtime::Mutex registration_mutex_;
  // Valid while a registration request runs.
  std::shared_future<void> registration_ ZORAL_GUARDED_BY(registration_mutex_);
  struct Unreachable {
    std::string base_url;
    std::string reason;
    std::chrono::steady_clock::time_point retry_at;
  };
  // The last registration could not reach this address.
  std::optional<Unreachable> unreachable_ ZORAL_GUARDED_BY(registration_mutex_);
  std::atomic<std::uint64_t> time_outs_{0};
};

// The soft default of get_voice_config: every voice feature off, no quota, the error "Failed to
// fetch config".
CloudJson default_voice_config();

// The client installed, or while none is (the slot is empty) the process-wide client over
// get_instance_manager(), created on first use and never destroyed. Thread-safe.
ProxyClient& get_proxy_client();
// Makes get_proxy_client() answer `client`, which the caller keeps alive, until it is called
// again (nullptr: back to the process-wide client); tests point the services at a fake cloud
// service with it.
void install_proxy_client(ProxyClient* client);

}  // namespace zoral::ai
