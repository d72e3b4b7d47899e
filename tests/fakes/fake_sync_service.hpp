// The device-sync side of the fake cloud service: everything under /sync/. Keeps accounts and
// their devices, checks device signatures (and, through the fake cloud, instance signatures),
// stamps and fans out pushed items, holds deliveries until confirmed and bootstrap snapshots
// until their target takes them. In memory only; FakeCloud owns one and hands it /sync/ requests.
//
// Test-facing methods (stable; other branches rely on these names):
//   redeem_link_code(code, device_id)     another installation's device joins the code's account
//   link_new_device(code, device_name)    a device of no installation joins it; its credentials
//   latest_versions(device_id)            the latest version per content id in that device's account
//   pushes_from(device_id)                the log of pushes received from a device, oldest first
//   pending_deliveries(device_id)         the pull items waiting for a device, oldest first
//   device_status(device_id)              "active", "revoked" or "stale"; nothing when unknown
//   device_of_installation(instance_id)   the installation's current device
//   mark_stale(device_id)                 the device is stale from now on (410)
//   bootstrap_chunks(target_device_id)    the chunks waiting for a device, by index
//   set_whole_second_timestamps(bool)     server timestamps in whole seconds, so pushes can tie
//   set_push_size_limit(bytes)            a push whose body is larger is refused whole: 413
//   set_clock_offset(seconds)             the service's clock runs this far ahead of the machine's
//                                         (behind when negative): signatures are checked by it
//                                         and every reply's Date header tells it
//   issued_secrets()                      every device secret handed out, to prove none leaks
// Faults (fail, stall: per path or every Nth request under /sync/) and connection refusal are
// FakeCloud's: fail, stall, fail_every, stall_every, refuse_connections. FakeCloudOptions::
// one_sync_account (zoral-fake-cloud --one-sync-account) puts every registered device into one
// account without link codes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace zoral::test {

struct ReceivedRequest;

// What a device pushed in one request, as received, with what the fake made of it.
struct ReceivedPush {
  std::string device_id;
  nlohmann::ordered_json items;      // the request's `items` as sent
  std::optional<std::string> server_timestamp;  // none when nothing was accepted
  int accepted = 0;
  nlohmann::ordered_json rejected;   // the reply's `rejected`
};

// The credentials the fake issued to a device, for tests that sign requests as that device.
struct FakeDeviceCredentials {
  std::string device_id;
  std::string device_secret;
};

class FakeSyncService {
 public:
  using Json = nlohmann::ordered_json;
  using InstanceCheck = std::function<bool(const ReceivedRequest&)>;

  // `instance_signature_checks_out` tells whether a request carries a valid installation
  // signature (the fake cloud's own check). With `one_account` every device registers into a
  // single shared account.
  FakeSyncService(InstanceCheck instance_signature_checks_out, bool one_account);

  static bool serves(std::string_view path);  // a path under /sync/ (query string aside)

  // The signature check the request's endpoint asks for: device, installation or none.
  bool signature_checks_out(const ReceivedRequest& received) const;
  // The reply to a request under /sync/, faults already applied by the caller.
  http::Response answer(const ReceivedRequest& received);

  // Throws std::invalid_argument when the code is unknown, used or expired, or the device
  // unknown, revoked or already in that account. The device's pending deliveries go; the
  // account's other devices see its bootstrap request until it confirms a snapshot.
  void redeem_link_code(std::string_view code, std::string_view device_id);
  FakeDeviceCredentials link_new_device(std::string_view code, std::string_view device_name);

  // Content id -> the item as last accepted: the push item plus `server_timestamp` and the
  // sender's `device_id`. Empty for an unknown device.
  std::map<std::string, Json> latest_versions(std::string_view device_id) const;
  std::vector<ReceivedPush> pushes_from(std::string_view device_id) const;
  std::vector<Json> pending_deliveries(std::string_view device_id) const;
  std::optional<std::string> device_status(std::string_view device_id) const;
  std::optional<std::string> device_of_installation(std::string_view instance_id) const;
  void mark_stale(std::string_view device_id);
  std::map<int, Json> bootstrap_chunks(std::string_view target_device_id) const;
  void set_whole_second_timestamps(bool whole_seconds);
  // Nothing: no limit.
  void set_push_size_limit(std::optional<std::size_t> bytes);
  void set_clock_offset(std::chrono::seconds offset);
  // Registration, regeneration and link_new_device alike, oldest first.
  std::vector<std::string> issued_secrets() const;

 private:
  struct Delivery {
    std::string id;
    Json item;  // the pull item
  };
  struct Snapshot {
    std::string snapshot_id;
    std::string uploader;  // the device that sends it
    int total_chunks = 0;
    std::map<int, Json> chunks;  // chunk index -> the upload's body
    bool complete() const { return static_cast<int>(chunks.size()) == total_chunks; }
  };
  struct Device {
    std::string id;
    std::string name;
    std::string type;
    std::string instance_id;  // empty for a device a test linked
    std::string account;
    std::string hmac_key;
    std::string status = "active";
    std::vector<Delivery> pending;  // oldest first
    bool wants_bootstrap = false;
    std::string joined_at;  // the server time from which its deliveries run
    std::optional<Snapshot> snapshot;
  };
  struct LinkCode {
    std::string account;
    std::int64_t expires_at = 0;  // Unix seconds
  };
  struct Call;
  struct Endpoint;
  using Handler = http::Response (FakeSyncService::*)(Call&);

  static const std::vector<Endpoint>& endpoints();
  // The service's clock: the machine's moved by the clock offset.
  std::int64_t service_unix_now() const;
  http::Response answer_undated(const ReceivedRequest& received);
  static std::optional<std::pair<const Endpoint*, std::string>> find_endpoint(std::string_view method,
                                                                              std::string_view path);
  bool device_signature_checks_out(const ReceivedRequest& received) const;

  http::Response register_device(Call& call);
  http::Response generate_link_code(Call& call);
  http::Response list_devices(Call& call);
  http::Response revoke_device(Call& call);
  http::Response status(Call& call);
  http::Response push(Call& call);
  http::Response count(Call& call);
  http::Response pull(Call& call);
  http::Response confirm(Call& call);
  http::Response upload_bootstrap_chunk(Call& call);
  http::Response bootstrap_status(Call& call);
  http::Response download_bootstrap_chunk(Call& call);
  http::Response confirm_bootstrap(Call& call);
  http::Response regenerate_secret(Call& call);
  http::Response reset_devices(Call& call);
  http::Response deregister(Call& call);

  Device* find_device(std::string_view device_id);
  const Device* find_device(std::string_view device_id) const;
  Device& device_in_account(const Device& caller, std::string_view device_id);
  FakeDeviceCredentials add_device(std::string instance_id, std::string account, std::string name,
                                   std::string type);
  void join_account(Device& device, const std::string& account);
  std::string link_code_account(std::string_view code) const;
  std::size_t drop_device(Device& device);
  std::string next_server_timestamp();
  std::string issue_secret();
  std::string issue_id(std::string_view prefix);

  InstanceCheck instance_signature_checks_out_;
  const bool one_account_;

  mutable std::mutex mutex_;
  std::deque<Device> devices_;  // in registration order; a deque, so a call's Device& survives additions
  std::map<std::string, std::string, std::less<>> installations_;  // instance id -> current device id
  std::map<std::string, std::map<std::string, Json>, std::less<>> latest_;  // account -> content id -> item
  std::map<std::string, LinkCode, std::less<>> link_codes_;
  std::vector<ReceivedPush> pushes_;
  std::vector<std::string> issued_secrets_;
  std::int64_t issued_ids_ = 0;
  std::int64_t last_timestamp_us_ = 0;
  bool whole_seconds_ = false;
  std::optional<std::size_t> push_size_limit_;
  std::atomic<std::int64_t> clock_offset_seconds_{0};
};

}  // namespace zoral::test
