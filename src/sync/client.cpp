// The device-sync client: request building for the three kinds of signing, the mapping of failed
// replies to SyncV2Error kinds, the 16 operations and the process-wide client.
#include "sync/client.hpp"

#include "ai/cloud_body.hpp"
#include "ai/cloud_reply.hpp"
#include "log/log.hpp"
#include "sync/constants.hpp"
#include "sync/problems.hpp"
#include "sync/signing.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/outside_json.hpp"

namespace zoral::sync {
namespace {

using Json = SyncV2Client::Json;

auto client_logger() { return log::get("zoral.sync.client"); }

constexpr std::string_view kNotRegistered = "Not registered for sync V2";

std::string body_of(const Json& object) { return utils::dump_spaced_ascii(object); }

[[noreturn]] void raise_for_status(const http::ClientResponse& reply, std::string_view context,
                                   const std::string& detail) {
  const long status = reply.status;
  const std::string message = std::string(context) + ": " + detail;
  const int code = static_cast<int>(status);
  switch (status) {
    case 401: throw SyncV2AuthError(message, code);
    case 403: throw SyncV2ForbiddenError(message, code);
    case 409: throw SyncV2ConflictError(message, code);
    case 410: throw SyncV2StaleDeviceError(message, code);
    case 422: throw SyncV2ValidationError(message, code);
    case 429: throw SyncV2RateLimitError(message, code, reply.retry_after(std::chrono::system_clock::now()));
    default: break;
  }
  const std::string text = std::to_string(status);
  if (status >= 500) throw SyncV2Error(std::string(context) + ": Server error (" + text + "): " + detail, code);
  if (status == 404) throw SyncV2NotFoundError(message + " (HTTP " + text + ")", code);
  throw SyncV2Error(message + " (HTTP " + text + ")", code);
}

// Only a connection that could not be opened (or an address refused before connecting) is the
// service being unreachable; a time-out after connecting reaches the caller as it is.
bool is_unreachable(const http::TransportError& error) {
  using Kind = http::TransportError::Kind;
  return error.kind() == Kind::kConnect || error.kind() == Kind::kRefusedScheme ||
         error.kind() == Kind::kRefusedAddress;
}

// Why the service refused this device's signature, for the user: with the clocks' difference
// when the reply's Date shows this device's clock outside the service's window.
std::string signature_refusal(const http::ClientResponse& reply, const std::string& detail) {
  std::string reason = "The sync service refused this device's signature (" + detail + ")";
  const auto service_time = reply.date();
  if (!service_time) return reason;
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *service_time);
  if (std::chrono::abs(offset).count() <= SIGNATURE_WINDOW_SECONDS) return reason;
  const auto minutes = (std::chrono::abs(offset).count() + 30) / 60;
  return reason + ": this device's clock is " + std::to_string(minutes) + " minutes " +
         (offset.count() > 0 ? "ahead of" : "behind") +
         " the service's; device sync goes on once the clock is set right";
}

// A device-signed request's reply tells whether the service takes this device's signature.
void note_signature_standing(const http::ClientResponse& reply, const std::string& detail) {
  if (reply.status == 401) sync_problems().report(SyncProblemKind::signature_refused, signature_refusal(reply, detail));
  if (reply.status == 200) sync_problems().clear(SyncProblemKind::signature_refused);
}

std::optional<std::string> reply_text(const Json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::recursive_mutex& registration_lock() {
  static std::recursive_mutex lock;
  return lock;
}

SyncV2Client::SyncV2Client(SyncV2Timeouts timeouts) : timeouts_(timeouts) {}

SyncV2Client::SyncV2Client(ai::ProxyClient& cloud, SyncCredentialManager& credentials, SyncV2Timeouts timeouts)
    : cloud_(&cloud), credentials_(&credentials), timeouts_(timeouts) {}

ai::ProxyClient& SyncV2Client::cloud() const { return cloud_ ? *cloud_ : ai::get_proxy_client(); }

SyncCredentialManager& SyncV2Client::credentials() const {
  return credentials_ ? *credentials_ : get_credential_manager();
}

http::ClientRequest SyncV2Client::build(const Request& request) const {
  const auto timeout = request.chunk ? timeouts_.chunk : timeouts_.request;
  http::ClientRequest built = cloud().plain_request(request.method, request.path, std::nullopt, timeout);
  if (request.body) built.body = *request.body;
  switch (request.signing) {
    case Signing::device: {
      const auto device = credentials().get_credentials();
      if (!device) throw SyncV2AuthError(std::string(kNotRegistered));
      for (auto& header :
           sign_sync_v2_request(device->device_id, device->hmac_key, request.method, request.path, built.body))
        built.headers.push_back(std::move(header));
      break;
    }
    case Signing::instance: {
      const ai::InstanceManager& instance = cloud().instance();
      auto [timestamp, signature] = instance.sign_request(request.path);
      built.headers.emplace_back("X-Instance-ID", instance.instance_id());
      built.headers.emplace_back("X-Timestamp", std::to_string(timestamp));
      built.headers.emplace_back("X-Signature", std::move(signature));
      break;
    }
    case Signing::none:
      built.headers.clear();
      break;
  }
  return built;
}

Json SyncV2Client::send(const Request& request) const {
  http::ClientResponse reply;
  try {
    reply = http::send(build(request));
  } catch (const http::TransportError& error) {
    if (!is_unreachable(error)) throw;
    throw SyncV2ConnectionError(std::string("Cannot reach sync server: ") + error.what());
  }
  const std::string detail =
      reply.status == 200 ? std::string() : ai::reply_detail(reply.body, ai::ObjectWithoutDetail::reply_text);
  if (request.signing == Signing::device) note_signature_standing(reply, detail);
  if (reply.status != 200) raise_for_status(reply, request.context, detail);
  Json parsed;
  try {
    parsed = utils::parse_outside_json<Json>(reply.body);
  } catch (const utils::JsonTooDeep& error) {
    throw SyncV2Error(std::string(request.context) + ": " + error.what());
  }
  if (parsed.is_discarded()) throw SyncV2Error(std::string(request.context) + ": the reply is not JSON");
  return parsed;
}

Json SyncV2Client::store_issued(const Json& reply, std::string_view context) {
  const auto device_id = reply_text(reply, "device_id");
  const auto device_secret = reply_text(reply, "device_secret");
  if (!device_id || !device_secret)
    throw SyncV2Error(std::string(context) + ": the reply carries no device id and secret");
  credentials().store_credentials(*device_id, *device_secret);
  return Json{{"instance_id", reply_text(reply, "instance_id").value_or(cloud().instance().instance_id())},
              {"device_id", *device_id}};
}

// The credentials and the mirrored id both go, also when only the id was left (a lost secret).
void SyncV2Client::forget_device() {
  credentials().delete_credentials();
  cloud().instance().clear_sync_device_id();
}

Json SyncV2Client::register_device(std::string_view device_name) {
  constexpr std::string_view context = "Registration failed";
  std::lock_guard lock(registration_lock());
  if (credentials().is_registered()) throw SyncV2ConflictError(std::string(context) + ": Already registered for sync V2");
  const Json body = {{"instance_id", cloud().instance().instance_id()},
                     {"device_name", std::string(device_name)},
                     {"device_type", std::string(DEVICE_TYPE)},
                     {"schema_version", CURRENT_SCHEMA_VERSION}};
  Json result = store_issued(send({"POST", "/sync/register", Signing::instance, context, body_of(body)}), context);
  client_logger()->info("Registered for sync V2 as device {}", utils::shortened_id(result["device_id"].get<std::string>()));
  return result;
}

Json SyncV2Client::generate_link_code() {
  return send({"POST", "/sync/link-code", Signing::device, "Link code generation failed", std::nullopt});
}

Json SyncV2Client::list_devices() {
  return send({"GET", "/sync/devices", Signing::device, "List devices failed", std::nullopt});
}

Json SyncV2Client::revoke_device(std::string_view device_id) {
  const std::string path = "/sync/devices/" + ai::cloud_body::path_segment(device_id) + "/revoke";
  return send({"POST", path, Signing::device, "Revoke device failed", std::nullopt});
}

Json SyncV2Client::get_status() {
  return send({"GET", "/sync/status", Signing::none, "Status check failed", std::nullopt});
}

Json SyncV2Client::push(const Json& items) {
  return send({"POST", "/sync/push", Signing::device, "Push failed", body_of(Json{{"items", items}})});
}

Json SyncV2Client::get_count() {
  return send({"GET", "/sync/count", Signing::device, "Count check failed", std::nullopt});
}

Json SyncV2Client::pull(int limit) {
  return send({"GET", "/sync/pull?limit=" + std::to_string(limit), Signing::device, "Pull failed", std::nullopt});
}

Json SyncV2Client::confirm(const std::vector<std::string>& item_ids) {
  return send({"POST", "/sync/confirm", Signing::device, "Confirm failed", body_of(Json{{"item_ids", item_ids}})});
}

Json SyncV2Client::upload_bootstrap_chunk(std::string_view snapshot_id, std::string_view target_device_id,
                                          int chunk_index, int total_chunks, std::string_view time_range_label,
                                          std::string_view generated_at, std::string_view blob_json) {
  const Json head = {{"snapshot_id", std::string(snapshot_id)},
                     {"target_device_id", std::string(target_device_id)},
                     {"chunk_index", chunk_index},
                     {"total_chunks", total_chunks},
                     {"time_range_label", std::string(time_range_label)},
                     {"schema_version", CURRENT_SCHEMA_VERSION},
                     {"generated_at", std::string(generated_at)}};
  // The blob is already encoded: it joins the object as the last member, byte for byte.
  std::string body = body_of(head);
  body.pop_back();
  body.append(", \"blob\": ").append(blob_json).append("}");
  return send({"POST", "/sync/bootstrap", Signing::device, "Bootstrap upload failed", std::move(body), true});
}

Json SyncV2Client::get_bootstrap_status() {
  return send({"GET", "/sync/bootstrap/status", Signing::device, "Bootstrap status check failed", std::nullopt});
}

Json SyncV2Client::download_bootstrap_chunk(int chunk_index) {
  return send({"GET", "/sync/bootstrap/chunk/" + std::to_string(chunk_index), Signing::device,
               "Bootstrap chunk download failed", std::nullopt, true});
}

Json SyncV2Client::confirm_bootstrap(std::string_view snapshot_id) {
  return send({"POST", "/sync/bootstrap/confirm", Signing::device, "Bootstrap confirm failed",
               body_of(Json{{"snapshot_id", std::string(snapshot_id)}})});
}

Json SyncV2Client::regenerate_secret(std::string_view device_id, std::optional<std::string_view> device_name) {
  constexpr std::string_view context = "Regenerate secret failed";
  Json body = {{"device_id", std::string(device_id)}};
  if (device_name) body["device_name"] = std::string(*device_name);
  std::lock_guard lock(registration_lock());
  Json result =
      store_issued(send({"POST", "/sync/regenerate-secret", Signing::instance, context, body_of(body)}), context);
  client_logger()->info("Regenerated sync credentials for device {}", utils::shortened_id(result["device_id"].get<std::string>()));
  return result;
}

Json SyncV2Client::reset_all_devices(std::string_view reason) {
  const Json body = {{"confirm", true}, {"reason", std::string(reason)}};
  std::lock_guard lock(registration_lock());
  Json reply = send({"POST", "/sync/reset-devices", Signing::instance, "Reset devices failed", body_of(body)});
  forget_device();
  client_logger()->info("All sync devices reset — can now re-register");
  return reply;
}

Json SyncV2Client::deregister() {
  std::lock_guard lock(registration_lock());
  Json reply = send({"POST", "/sync/deregister", Signing::device, "Deregister failed", std::nullopt});
  forget_device();
  client_logger()->info("Deregistered from sync V2");
  return reply;
}

std::shared_ptr<SyncV2Client> get_sync_v2_client() {
  if (!ai::get_proxy_client().instance().is_registered()) return nullptr;
  // Never destroyed: flush threads may still push while the process exits.
  static const auto* const client = new std::shared_ptr<SyncV2Client>(std::make_shared<SyncV2Client>());
  return *client;
}

}  // namespace zoral::sync
