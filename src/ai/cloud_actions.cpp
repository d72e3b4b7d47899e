// The cloud operations for actions (recurring jobs the cloud service runs for the user) and the
// digests they produce. All raise on failure; ids travel as one percent-encoded path segment.
#include "ai/cloud_body.hpp"
#include "ai/proxy_client.hpp"
#include "log/log.hpp"

namespace zoral::ai {
namespace {

using namespace std::chrono_literals;

// Describes each request as a CloudOperation built per call, since most paths carry an id, and
// passes it with its body to the client's call. The path helpers encode the id, operation() fills
// in the shared connection text, and the reply comes back as JSON. Deletion is the exception: it
// sends and judges the reply itself, because a successful answer may have no body to parse.
constexpr const char* kConnection = "Could not connect";
constexpr std::size_t kDeleteReplyExcerptChars = 200;
constexpr long kNoContent = 204;

// Only 200 counts as success unless the caller lists more, as creation does with 201. The list
// replaces the default, so 200 has to be named again.
CloudOperation operation(std::string method, std::string path, std::chrono::seconds timeout, std::string failure_text,
                         std::vector<long> success_statuses = {200}) {
  // Filled by position, so this order must match the members of CloudOperation.
  return {std::move(method),       std::move(path), timeout,
          std::move(failure_text), kConnection,     std::move(success_statuses)};
}

// Only the id is encoded: "a/b" with "/toggle" gives "/api/actions/a%2Fb/toggle". The tail is
// appended as it stands, so it must be fixed text with its own leading slash.
std::string action_path(const std::string& action_id, std::string_view tail = "") {
  return "/api/actions/" + cloud_body::path_segment(action_id) + std::string(tail);
}

std::string digest_path(const std::string& digest_id, std::string_view tail) {
  return "/api/digests/" + cloud_body::path_segment(digest_id) + std::string(tail);
}

}  // namespace

CloudJson ProxyClient::create_action(const CloudJson& action_data) {
  return call(operation("POST", "/api/actions", 15s, "Create action failed", {200, 201}),
              cloud_body::without_nulls(action_data));
}

CloudJson ProxyClient::list_actions() { return call(operation("GET", "/api/actions", 10s, "List actions failed")); }

// Null members are dropped before sending, so {"name": "x", "schedule": null} sends only the name.
// A null therefore cannot be used to clear a member.
CloudJson ProxyClient::update_action(const std::string& action_id, const CloudJson& updates) {
  return call(operation("PUT", action_path(action_id), 10s, "Update action failed"),
              cloud_body::without_nulls(updates));
}

CloudJson ProxyClient::delete_action(const std::string& action_id) {
  const CloudOperation remove = operation("DELETE", action_path(action_id), 10s, "Delete action failed", {200, 204});
  const http::ClientResponse reply = send_raising(remove, std::nullopt);
  // The body is cut to its first 200 characters before it is passed through without_secrets, and
  // only the result is logged.
  const std::string excerpt =
      reply.body.empty() ? "(empty)" : without_secrets(cloud_body::first_chars(reply.body, kDeleteReplyExcerptChars));
  // Logged before the status is judged, so that a refused deletion leaves its status and excerpt
  // in the log too.
  log::get("zoral.ai.proxy")->info("{} {} answered {}: {}", remove.method, remove.path, reply.status, excerpt);
  if (reply.status != 200 && reply.status != kNoContent) raise_failure(remove, reply);
  // With 204 or an empty body there is no JSON to read, so a plain success object stands in for
  // the reply.
  if (reply.status == kNoContent || reply.body.empty()) return {{"success", true}};
  return reply_object(remove, reply);
}

CloudJson ProxyClient::toggle_action(const std::string& action_id) {
  return call(operation("PATCH", action_path(action_id, "/toggle"), 10s, "Toggle action failed"), CloudJson::object());
}

// An empty context is left out of the body altogether, whereas push_action_context sends both its
// members even when they are null.
CloudJson ProxyClient::parse_action_topic(const std::string& user_text, const CloudJson& kg_context) {
  CloudJson body = {{"user_text", user_text}};
  cloud_body::add_when_given(body, "kg_context", kg_context);
  return call(operation("POST", "/api/actions/parse-topic", 15s, "Parse topic failed"), body);
}

CloudJson ProxyClient::push_action_context(const std::string& action_id, const CloudJson& kg_context,
                                           const CloudJson& context_summary) {
  return call(operation("POST", action_path(action_id, "/context"), 15s, "Push action context failed"),
              CloudJson{{"kg_context", kg_context}, {"context_summary", context_summary}});
}

// Sent exactly as given, null members included, unlike the bodies of create_action and
// update_action.
CloudJson ProxyClient::push_activity_data(const CloudJson& activity_data) {
  return call(operation("POST", "/api/actions/activity", 10s, "Push activity data failed"), activity_data);
}

CloudJson ProxyClient::get_pending_digests() {
  return call(operation("GET", "/api/digests/pending", 10s, "Get pending digests failed"));
}

CloudJson ProxyClient::confirm_digests(const std::vector<std::string>& digest_ids) {
  return call(operation("POST", "/api/digests/confirm", 10s, "Confirm digests failed"),
              CloudJson{{"digest_ids", digest_ids}});
}

CloudJson ProxyClient::mark_digest_read(const std::string& digest_id) {
  return call(operation("POST", digest_path(digest_id, "/read"), 10s, "Mark digest read failed"), CloudJson::object());
}

CloudJson ProxyClient::mark_digest_promoted(const std::string& digest_id) {
  return call(operation("POST", digest_path(digest_id, "/promote"), 10s, "Mark digest promoted failed"),
              CloudJson::object());
}

}  // namespace zoral::ai
