// The registration flows, each whole under the registration lock.
#include "sync/registration.hpp"

#include <memory>
#include <mutex>

#include "ai/instance.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "runtime/credential_store.hpp"
#include "sync/client.hpp"
#include "sync/constants.hpp"
#include "sync/credentials.hpp"
#include "sync/local_status.hpp"

namespace zoral::sync {
namespace {

using OrderedJson = nlohmann::ordered_json;

auto registration_logger() { return log::get("zoral.sync.registration"); }

const char* refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::already_registered: return "already registered";
    case Refusal::not_registered: return "not registered";
    case Refusal::no_client: return "instance not registered with the cloud service";
    case Refusal::no_device_id: return "no device id to recover";
  }
  return "refused";
}

std::shared_ptr<SyncV2Client> require_client() {
  auto client = get_sync_v2_client();
  if (!client) throw RegistrationRefused(Refusal::no_client);
  return client;
}

// Fails with CredentialStoreUnavailable when no credential store can be reached: the cloud
// service would otherwise issue credentials this device cannot keep.
void require_credential_store() {
  runtime::get_credential_store()->get(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT);
}

void refuse_if_registered() {
  if (get_credential_manager().is_registered()) throw RegistrationRefused(Refusal::already_registered);
}

RegistrationIds registration_ids(const OrderedJson& registration) {
  return {{"instance_id", registration.value("instance_id", OrderedJson())},
          {"device_id", registration.value("device_id", OrderedJson())}};
}

// Revokes this very device at the cloud service; the text of the failure, if any.
std::optional<std::string> revoke_own_device(const std::string& device_id) {
  std::optional<std::string> failure;
  try {
    if (auto client = get_sync_v2_client()) client->revoke_device(device_id);
    else failure = kNoCloudClientText;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) registration_logger()->warn("Server-side revocation failed (proceeding anyway): {}", *failure);
  return failure;
}

void switch_sync(bool enabled) { set_sync_enabled(*database::get_connection(), enabled); }

}  // namespace

RegistrationRefused::RegistrationRefused(Refusal refusal)
    : std::runtime_error(refusal_text(refusal)), refusal_(refusal) {}

RegistrationIds register_device(const std::string& device_name) {
  // The check and the registration are one step: a second flow that waited here finds the
  // credentials the first one stored and sends nothing.
  std::lock_guard lock(registration_lock());
  refuse_if_registered();
  auto client = require_client();
  require_credential_store();
  auto ids = registration_ids(client->register_device(device_name));
  switch_sync(true);
  return ids;
}

Deregistration deregister_device() {
  std::lock_guard lock(registration_lock());
  auto& credentials = get_credential_manager();
  const auto device_id = credentials.get_device_id();
  if (!device_id) throw RegistrationRefused(Refusal::not_registered);
  Deregistration result{revoke_own_device(*device_id)};
  credentials.delete_credentials();
  try {
    switch_sync(false);
  } catch (const std::exception& error) {
    registration_logger()->warn("Failed to update sync state: {}", error.what());
  }
  return result;
}

RegistrationIds regenerate_secret() {
  std::lock_guard lock(registration_lock());
  const auto device_id = ai::get_instance_manager().get_sync_device_id();
  if (!device_id) throw RegistrationRefused(Refusal::no_device_id);
  refuse_if_registered();
  auto client = require_client();
  require_credential_store();
  auto ids = registration_ids(client->regenerate_secret(*device_id));
  switch_sync(true);
  return ids;
}

Reset reset_and_register(const std::string& device_name) {
  std::lock_guard lock(registration_lock());
  auto client = require_client();
  require_credential_store();
  Reset result;
  result.reset_reply = client->reset_all_devices("credential_recovery");
  registration_logger()->info("Reset {} device(s) on server", result.reset_reply.value("revoked_count", 0));
  // Without credentials from here on: a failed registration leaves the user to register again.
  result.registration = registration_ids(client->register_device(device_name));
  switch_sync(true);
  return result;
}

}  // namespace zoral::sync
