// The flows that change this device's registration: register, deregister, regenerate the secret,
// reset every device and register again. Each is one step under registration_lock(): its checks,
// its cloud calls, the credential write and the store's sync switch. Touches the process-wide
// client, credential manager and credential store, the instance identity and sync_state.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zoral::sync {

// What a caller shows when this instance is not registered with the cloud service.
inline constexpr const char* kNoCloudClientText = "Instance not registered with proxy";

// Why a flow ended before any cloud call; each route answers it in its own words.
enum class Refusal {
  already_registered,  // credentials exist
  not_registered,      // no device id to deregister
  no_client,           // this instance is not registered with the cloud service
  no_device_id,        // the instance identity keeps no device id to recover
};

class RegistrationRefused : public std::runtime_error {
 public:
  explicit RegistrationRefused(Refusal refusal);
  Refusal refusal() const { return refusal_; }

 private:
  Refusal refusal_;
};

// The two ids a registering reply names: {"instance_id", "device_id"} (null when absent).
using RegistrationIds = nlohmann::ordered_json;

// Each flow throws RegistrationRefused before it calls anything, the SyncV2Error kinds of the
// cloud's replies (nothing stored then), and CredentialStoreUnavailable before a registering
// call when no credential store can keep the credentials. On success sync is switched on
// (deregister_device: off).

RegistrationIds register_device(const std::string& device_name);

struct Deregistration {
  // The text of the cloud's refusal to revoke this device, which does not stop the flow.
  std::optional<std::string> revocation_error;
};
Deregistration deregister_device();

// A new secret for the device id the instance identity keeps.
RegistrationIds regenerate_secret();

struct Reset {
  nlohmann::ordered_json reset_reply;  // the cloud's reply to the reset
  RegistrationIds registration;
};
// Revokes every device of the account, then registers this one as `device_name`. A failed
// registration leaves the device unregistered.
Reset reset_and_register(const std::string& device_name);

}  // namespace zoral::sync
