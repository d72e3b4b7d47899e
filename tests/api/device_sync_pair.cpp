// The two-back-end harness: start-up, registration, linking through the fake, restarts.
#include "api/device_sync_pair.hpp"

#include <gtest/gtest.h>


namespace zoral::test {

using http::Json;

// Both backends must be registered with the AI route before they enroll for sync, and each keeps
// its own home while sharing the one fake cloud.
DeviceSyncPair::DeviceSyncPair(SyncPairOptions options) : options_(std::move(options)) {
  for (int index = 0; index < 2; ++index) {
    backends_[index] = std::make_unique<BackendProcess>(homes_[index], backend_options());
    call_json(*backends_[index], "POST", "/api/ai/register", 200);
    register_device(index);
  }
}

BackendOptions DeviceSyncPair::backend_options() const {
  BackendOptions backend{.env = {{"ZORAL_PROXY_URL", cloud_.base_url()},
                                 {"ZORAL_CREDENTIAL_STORE", "memory"},
                                 {"ZORAL_SYNC_TIME_SCALE", std::to_string(options_.time_scale)}}};
  // Applied last, so a test's entry replaces a default with the same key, including the proxy URL.
  for (const auto& [key, value] : options_.env) backend.env[key] = value;
  return backend;
}

void DeviceSyncPair::register_device(int index) {
  const std::string name = index == 0 ? "First desk" : "Second desk";
  const Json reply =
      call_json(*backends_[index], "POST", "/api/sync-v2/register", 200, Json({{"device_name", name}}).dump());
  device_ids_[index] = reply.value("device_id", "");
}

// Backend 0 issues the code and the fake redeems it directly for device 1, so backend 1 makes no
// linking call here. Both sides are then polled until each lists two active devices. ASSERT_TRUE
// only returns from this function, so a caller continues unless it checks for fatal failure.
void DeviceSyncPair::link() {
  const Json code = call_json(*backends_[0], "POST", "/api/sync-v2/link-code", 200);
  cloud_.sync().redeem_link_code(code.value("code", ""), device_ids_[1]);
  const bool linked = eventually([&] { return active_devices(*backends_[0]) == 2 && active_devices(*backends_[1]) == 2; });
  ASSERT_TRUE(linked) << "the two devices never listed each other";
}

int DeviceSyncPair::stop(int index, bool hard) {
  return hard ? backends_[index]->kill_now() : backends_[index]->stop();
}

// Call stop first: the new process is constructed before the assignment releases the old one, and
// both use the same home. Registration is not repeated, so device_ids_ keeps its earlier value.
void DeviceSyncPair::start(int index) {
  backends_[index] = std::make_unique<BackendProcess>(homes_[index], backend_options());
}

int DeviceSyncPair::restart(int index, bool hard) {
  const int status = stop(index, hard);
  start(index);
  return status;
}

std::size_t active_devices(const BackendProcess& backend) {
  const auto reply = backend.get("/api/sync-v2/devices");
  // A failed request counts as zero devices, which lets polling callers simply retry.
  if (reply.status != 200) return 0;
  std::size_t active = 0;
  for (const auto& device : Json::parse(reply.body).value("devices", Json::array()))
    if (device.value("status", "") == "active") ++active;
  return active;
}

}  // namespace zoral::test
