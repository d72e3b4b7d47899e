// The device sync route set. Each handler checks the local registration, calls the device sync
// client (or the bootstrap functions) and keeps sync_state's `sync_enabled`; sync errors become
// HTTP errors whose detail is the route's context followed by the error's own text, which the
// desktop shows as it is. Handlers run on the server's pool; the flows that change this
// device's credentials are sync/registration's, each one step under its lock.
#include "routers/sync_v2.hpp"

#include <unistd.h>

#include <climits>
#include <optional>

#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/sync/sync_v2.hpp"
#include "routers/route_doc.hpp"
#include "runtime/credential_store.hpp"
#include "sync/bootstrap.hpp"
#include "sync/client.hpp"
#include "sync/credentials.hpp"
#include "sync/errors.hpp"
#include "sync/local_status.hpp"
#include "sync/problems.hpp"
#include "sync/registration.hpp"

namespace zoral::routers {
namespace {

using http::HttpError;
using http::Request;
using http::Response;
using OrderedJson = nlohmann::ordered_json;

// Connects the /api/sync-v2 routes to device registration, recovery and the bootstrap snapshot.
// Most handlers get their client from registered_client, which refuses an unregistered device, and
// run the server call inside mapped, which turns a SyncV2Error into an HTTP error. Registration,
// deregistration and recovery instead let the sync functions decide and translate the
// RegistrationRefused they throw, with common_refusal for the cases that have no answer of their
// own. add_sync_v2_routes wraps each handler so that a missing credential store answers 503.
constexpr const char* kNotRegistered = "Not registered for sync V2";
constexpr const char* kRecoveryFailed = "Recovery failed";
// Used both as the context of mapped errors and as the prefix of the final catch in
// bootstrap_generate, so the two kinds of failure read alike.
constexpr const char* kBootstrapFailed = "Bootstrap generation failed";

auto sync_v2_logger() { return log::get("zoral.routers.sync_v2"); }

// The HTTP error of a sync error raised under `context`.
HttpError mapped_error(std::string_view context, const sync::SyncV2Error& error) {
  const std::string prefix = std::string(context) + ": ";
  // The one case that leaves out the error's own text and gives a fixed sentence in its place.
  if (dynamic_cast<const sync::SyncV2ConnectionError*>(&error))
    return HttpError(503, prefix + "Could not reach sync server");
  const std::string detail = prefix + error.what();
  // The dynamic type picks the status, and a type not listed here ends as 500. A
  // SyncV2RateLimitError saying "slow down" under "List devices failed" becomes 429 with "List
  // devices failed: slow down".
  if (dynamic_cast<const sync::SyncV2AuthError*>(&error)) return HttpError(401, detail);
  if (dynamic_cast<const sync::SyncV2ConflictError*>(&error)) return HttpError(409, detail);
  if (dynamic_cast<const sync::SyncV2ForbiddenError*>(&error)) return HttpError(403, detail);
  if (dynamic_cast<const sync::SyncV2RateLimitError*>(&error)) return HttpError(429, detail);
  if (dynamic_cast<const sync::SyncV2NotFoundError*>(&error)) return HttpError(404, detail);
  if (dynamic_cast<const sync::SyncV2ValidationError*>(&error)) return HttpError(422, detail);
  return HttpError(500, detail);
}

// What `call` answers, its sync errors mapped under `context`.
template <class Call>
auto mapped(std::string_view context, Call call) -> decltype(call()) {
  // Catches SyncV2Error alone. Anything else passes through unchanged, which lets the handlers
  // around it catch RegistrationRefused and keeps an HttpError raised inside `call` as it is.
  try {
    return call();
  } catch (const sync::SyncV2Error& error) {
    throw mapped_error(context, error);
  }
}

// A handler whose credential store may be missing: that answers 503, never a bare 500.
http::Handler with_credential_store(http::Handler handler) {
  // The handler is moved into the closure, which then owns it for as long as the route exists.
  return [handler = std::move(handler)](Request& request) {
    try {
      return handler(request);
    } catch (const runtime::CredentialStoreUnavailable& error) {
      throw HttpError(503, error.what());
    }
  };
}

void require_registration() {
  if (!sync::get_credential_manager().is_registered()) throw HttpError(400, kNotRegistered);
}

// The caller's shared_ptr keeps the client alive until its request is done, whatever happens to
// the shared one meanwhile.
std::shared_ptr<sync::SyncV2Client> require_client() {
  auto client = sync::get_sync_v2_client();
  if (!client) throw HttpError(503, sync::kNoCloudClientText);
  return client;
}

// The client of a route that needs this device registered: the registration check first.
std::shared_ptr<sync::SyncV2Client> registered_client() {
  // This order decides the answer when both conditions fail: an unregistered device gets 400, not
  // the 503 of a missing client.
  require_registration();
  return require_client();
}

// An absent value becomes JSON null, so the key is still present in the reply.
OrderedJson nullable(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

// Per kind: {"count": n, "since": UTC time of the first}.
OrderedJson pull_events_reply(const sync::PullEventCounts& events) {
  // Made an object from the start, because with no events the loop adds nothing and the reply
  // would be null instead of {}.
  OrderedJson reply = OrderedJson::object();
  for (const auto& [kind, event] : events) reply[kind] = {{"count", event.count}, {"since", event.since}};
  return reply;
}

// The machine's network name, under which a desktop re-registers after a reset.
std::string network_name() {
  // One byte more than the longest host name, and zeroed, so that a name of full length still ends
  // in a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return "Zoral desktop";
  return name;
}

// The HTTP error of a refusal that reads the same on every route.
HttpError common_refusal(const sync::RegistrationRefused& refused) {
  // Routes with a more specific answer must test for it before calling this, since a refusal not
  // named here, such as already_registered, becomes a plain 500.
  if (refused.refusal() == sync::Refusal::no_client) return HttpError(503, sync::kNoCloudClientText);
  if (refused.refusal() == sync::Refusal::not_registered) return HttpError(400, kNotRegistered);
  return HttpError(500, refused.what());
}

Response register_device(Request& request) {
  const auto body = models::sync::RegisterRequest::parse(request.json_body());
  try {
    // Two layers of errors meet here: mapped handles what the sync server or the connection
    // raises, and the outer catch handles a refusal by the registration code.
    OrderedJson reply = mapped("Registration failed", [&] { return sync::register_device(body.device_name); });
    // Set after the call, so it replaces any "status" in the server's own reply.
    reply["status"] = "registered";
    return Response::json_ordered(reply);
  } catch (const sync::RegistrationRefused& refused) {
    // A conflict, 409, on this route; regenerate answers the same refusal with 400 and an error
    // code.
    if (refused.refusal() == sync::Refusal::already_registered) throw HttpError(409, "Already registered for sync V2");
    throw common_refusal(refused);
  }
}

// What keeps this device's changes from travelling, or null: its kind, the reason for the user
// and since when (UTC).
OrderedJson last_error() {
  // No current problem gives null for the whole field, not an object with empty members.
  const auto problem = sync::sync_problems().latest();
  if (!problem) return nullptr;
  return {{"kind", sync::kind_name(problem->kind)}, {"reason", problem->reason}, {"since", problem->since}};
}

Response sync_v2_status(Request&) {
  auto& credentials = sync::get_credential_manager();
  const bool registered = credentials.is_registered();
  // The store's own standing, also when the device's credentials were lost: sync stays switched
  // on and its changes wait until a recovery (recovery-status) brings the credentials back.
  sync::LocalSyncStatus local;
  // A failed read is logged and no more: `local` keeps its default values and the route still
  // answers, so the desktop can show the registration even when the database cannot be read.
  try {
    local = sync::read_local_sync_status(*database::get_connection());
  } catch (const std::exception& error) {
    sync_v2_logger()->warn("Failed to read sync state: {}", error.what());
  }
  // The device id is given only while registered, and null otherwise, even if the credential
  // manager still holds one.
  return Response::json_ordered({{"is_registered", registered},
                                 {"sync_enabled", local.sync_enabled},
                                 {"last_push_at", nullable(local.last_push_at)},
                                 {"last_pull_at", nullable(local.last_pull_at)},
                                 {"device_id", registered ? nullable(credentials.get_device_id()) : OrderedJson(nullptr)},
                                 {"stale", local.stale},
                                 {"pending_push", local.pending_push},
                                 {"failed_push", local.failed_push},
                                 {"last_error", last_error()},
                                 {"pull_events", pull_events_reply(local.pull_events)}});
}

Response sync_v2_link_code(Request&) {
  auto client = registered_client();
  return Response::json_ordered(mapped("Link code generation failed", [&] { return client->generate_link_code(); }));
}

Response sync_v2_devices(Request&) {
  auto client = registered_client();
  return Response::json_ordered(mapped("List devices failed", [&] {
    // This catch must stay inside the lambda: once a connection error reached mapped, it would
    // become a 503. Other sync errors still go that way and fail the request.
    try {
      return client->list_devices();
    } catch (const sync::SyncV2ConnectionError&) {
      return OrderedJson{{"devices", OrderedJson::array()}};  // offline: no devices to show
    }
  }));
}

Response revoke_device(Request& request) {
  auto client = registered_client();
  const std::string& device_id = request.param("device_id");
  // No special case for being offline here, unlike the list above: a revocation that did not reach
  // the server must fail visibly, as a 503.
  return Response::json_ordered(mapped("Revoke device failed", [&] { return client->revoke_device(device_id); }));
}

Response deregister(Request&) {
  try {
    const auto result = sync::deregister_device();
    // server_revoked is true exactly when there is no revocation error. A server that did not
    // revoke therefore does not fail the request; the reply says "deregistered" and carries the
    // reason.
    OrderedJson reply = {{"status", "deregistered"}, {"server_revoked", !result.revocation_error}};
    if (result.revocation_error) reply["revocation_error"] = *result.revocation_error;
    return Response::json_ordered(reply);
  } catch (const sync::RegistrationRefused& refused) {
    throw common_refusal(refused);
  }
}

Response recovery_status(Request&) {
  const std::string state = sync::get_credential_manager().get_recovery_state();
  // Starts as null, and only the two states below set an action; any other state is reported as it
  // is, with null and needs_recovery false.
  OrderedJson action = nullptr;
  if (state == "not_registered") action = "register";
  if (state == "recoverable") action = "regenerate_secret";
  return Response::json_ordered({{"state", state}, {"needs_recovery", state == "recoverable"}, {"recommended_action", action}});
}

HttpError recovery_refusal(const char* code, const char* message) {
  // The detail is an object here, not a text: the code lets a caller tell the refusals apart
  // without reading the message.
  return HttpError(400, http::Json{{"error", code}, {"message", message}});
}

Response regenerate(Request&) {
  try {
    OrderedJson reply = {{"status", "recovered"}};
    // update merges the server's reply into the object, and a key present in both takes the
    // server's value.
    reply.update(mapped(kRecoveryFailed, [] { return sync::regenerate_secret(); }));
    return Response::json_ordered(reply);
  } catch (const sync::RegistrationRefused& refused) {
    // The two refusals with a code of their own are tested first; common_refusal would turn either
    // into a 500.
    if (refused.refusal() == sync::Refusal::no_device_id)
      throw recovery_refusal("device_id_not_found", "Device ID not found in instance.json. Use /recover/reset instead.");
    if (refused.refusal() == sync::Refusal::already_registered)
      throw recovery_refusal("already_registered", "Already registered — no recovery needed.");
    throw common_refusal(refused);
  }
}

Response sync_v2_reset(Request&) {
  try {
    // The suffix marks the new registration in the device list: a machine named "studio" registers
    // as "studio (recovered)".
    const auto result = mapped(kRecoveryFailed, [] { return sync::reset_and_register(network_name() + " (recovered)"); });
    return Response::json_ordered(
        {{"status", "recovered"}, {"reset", result.reset_reply}, {"registration", result.registration}});
  } catch (const sync::RegistrationRefused& refused) {
    throw common_refusal(refused);
  }
}

// Refuses a target that the account does not list as an active device: a snapshot is a full
// copy of this store.
void require_active_target(sync::SyncV2Client& client, const std::string& target_device_id) {
  // An unreachable server raises here, with no empty list in its place as in sync_v2_devices, so
  // the caller answers 503 and not a misleading "Device not found".
  const OrderedJson sync_v2_devices = client.list_devices();
  if (!sync::is_active_device(sync_v2_devices, target_device_id)) throw HttpError(404, "Device not found");
}

Response bootstrap_generate(Request& request) {
  const auto body = models::sync::BootstrapRequest::parse(request.json_body());
  // Comes after the body is parsed and before the try, so its 400 and 503 leave directly.
  auto client = registered_client();
  try {
    return mapped(kBootstrapFailed, [&] {
      // Must run before the snapshot is made: an unknown or inactive target ends the request
      // before any data is copied or uploaded.
      require_active_target(*client, body.target_device_id);
      auto connection = database::get_connection();
      // The snapshot is generated for this one target, and the same id goes to the upload; the two
      // must agree. The connection stays open until the upload has finished.
      auto snapshot = sync::generate_bootstrap_snapshot(*connection, body.target_device_id);
      const auto uploaded = sync::upload_snapshot(*client, snapshot, body.target_device_id);
      return Response::json_ordered(
          {{"status", "complete"}, {"snapshot_id", uploaded.snapshot_id}, {"chunks_uploaded", uploaded.chunks_uploaded}});
    });
  } catch (const HttpError&) {
    // Passes on the 404 of require_active_target and the statuses set by mapped; without this
    // clause the general catch below could turn them into 500.
    throw;
  } catch (const std::exception& error) {
    // What arrives here is not a sync error, for example a failure of the database, so it is
    // logged as well as answered.
    sync_v2_logger()->error("{}: {}", kBootstrapFailed, error.what());
    throw HttpError(500, std::string(kBootstrapFailed) + ": " + error.what());
  }
}

Response bootstrap_status(Request&) {
  auto client = registered_client();
  const OrderedJson count = mapped("Bootstrap status check failed", [&] { return client->get_count(); });
  const auto requests = count.find("bootstrap_requests");
  // A missing or non-array entry gives an empty list, so the caller can loop over it without a
  // check.
  return Response::json_ordered(
      {{"bootstrap_requests", requests != count.end() && requests->is_array() ? *requests : OrderedJson::array()}});
}

}  // namespace

void add_sync_v2_routes(http::Router& router) {
  // Every route must be registered through this helper: it adds the path prefix and the credential
  // store wrapper, without which a missing store would not get its 503.
  const auto add = [&](const char* method, const char* path, http::Handler handler, http::RouteDoc doc) {
    router.add(method, std::string("/api/sync-v2") + path, with_credential_store(std::move(handler)), 0, std::move(doc));
  };
  // A route that asks the sync server: this device unregistered (400), the server's refusals
  // (mapped_error) and no client or credential store (503).
  const std::vector<int> server_errors = {400, 401, 403, 404, 409, 422, 429, 500, 503};
  add("POST", "/register", register_device,
      {.body = body_of<models::sync::RegisterRequest>,
       .reply_text = "the sync server's registration reply with \"status\": \"registered\"",
       .errors = server_errors});
  // Lists 503 alone, for the credential store: the handler does not ask the sync server, and a
  // failed read of the local state does not fail the request.
  add("GET", "/status", sync_v2_status,
      {.reply_text = "{\"is_registered\", \"sync_enabled\", \"last_push_at\", \"last_pull_at\", \"device_id\", "
                     "\"stale\", \"pending_push\", \"failed_push\", \"last_error\": {\"kind\", \"reason\", "
                     "\"since\"} or null, \"pull_events\": {kind: {\"count\", \"since\"}}}",
       .errors = {503}});
  add("POST", "/link-code", sync_v2_link_code,
      {.reply_text = "the sync server's link code reply", .errors = server_errors});
  add("GET", "/devices", sync_v2_devices,
      {.reply_text = "the sync server's {\"devices\": [...]}; none when it cannot be reached",
       .errors = server_errors});
  add("POST", "/devices/{device_id}/revoke", revoke_device,
      {.reply_text = "the sync server's revocation reply", .errors = server_errors});
  // The three codes are those of common_refusal; a failed revocation appears in the reply instead.
  add("POST", "/deregister", deregister,
      {.reply_text = "{\"status\": \"deregistered\", \"server_revoked\": bool} and \"revocation_error\" when the "
                     "server did not revoke",
       .errors = {400, 500, 503}});
  // Reads the recovery state from the credential manager without needing a client or a
  // registration, so it also answers on a device that has lost its credentials.
  add("GET", "/recovery-status", recovery_status,
      {.reply_text = "{\"state\", \"needs_recovery\": bool, \"recommended_action\": \"register\", "
                     "\"regenerate_secret\" or null}",
       .errors = {503}});
  add("POST", "/recover/regenerate", regenerate,
      {.reply_text = "{\"status\": \"recovered\"} with the sync server's reply; a refusal's 400 detail is "
                     "{\"error\", \"message\"}",
       .errors = server_errors});
  add("POST", "/recover/reset", sync_v2_reset,
      {.reply_text = "{\"status\": \"recovered\", \"reset\", \"registration\"}", .errors = server_errors});
  add("POST", "/bootstrap/generate", bootstrap_generate,
      {.body = body_of<models::sync::BootstrapRequest>,
       .reply_text = "{\"status\": \"complete\", \"snapshot_id\", \"chunks_uploaded\"}",
       .errors = server_errors});
  add("GET", "/bootstrap/status", bootstrap_status,
      {.reply_text = "{\"bootstrap_requests\": [...]}", .errors = server_errors});
}

}  // namespace zoral::routers
