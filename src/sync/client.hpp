// The device's client of the cloud service's device-sync protocol (every path under /sync/):
// device-signed, instance-signed and unsigned requests, the 16 operations, the SyncV2Error
// mapping of failed replies, and the process-wide client. Touches the network and, through
// registration and its undoing, the credential manager.
//
// Registration lock: register_device, regenerate_secret, reset_all_devices and deregister each
// hold registration_lock() (process-wide, recursive) for their request and the credential write
// that follows, so they run one at a time; register_device refuses without a request when
// credentials exist, so two concurrent registrations send one. The flows of sync/registration
// hold the lock around their checks and calls, so each is one step.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/proxy_client.hpp"
#include "http/client.hpp"
#include "sync/constants.hpp"
#include "sync/credentials.hpp"
#include "sync/errors.hpp"

namespace zoral::sync {

struct SyncV2Timeouts {
  std::chrono::milliseconds request{std::chrono::seconds(REQUEST_TIMEOUT_SECONDS)};
  std::chrono::milliseconds chunk{60000};  // upload and download of one bootstrap chunk
};

// Held by the four operations that change this device's registration.
std::recursive_mutex& registration_lock();

// Every call blocks for its request and returns the reply's JSON (the registering calls: only
// instance_id and device_id). Failed replies raise the SyncV2Error kinds; a connection that
// cannot be opened raises SyncV2ConnectionError; other transport failures (a read time-out)
// reach the caller as http::TransportError. No result or error carries the secret or the key.
class SyncV2Client {
 public:
  using Json = nlohmann::ordered_json;

  // Over the process-wide cloud client and credential manager, looked up at each request.
  explicit SyncV2Client(SyncV2Timeouts timeouts = {});
  // Over the given ones (tests); base URL and identity come from `cloud`.
  SyncV2Client(ai::ProxyClient& cloud, SyncCredentialManager& credentials, SyncV2Timeouts timeouts = {});

  Json register_device(std::string_view device_name);
  Json generate_link_code();
  Json list_devices();
  Json revoke_device(std::string_view device_id);
  Json get_status();
  Json push(const Json& items);
  Json get_count();
  Json pull(int limit = 50);
  Json confirm(const std::vector<std::string>& item_ids);
  // blob_json: the chunk blob already encoded with utils::dump_spaced_ascii (spliced in as sent).
  Json upload_bootstrap_chunk(std::string_view snapshot_id, std::string_view target_device_id, int chunk_index,
                              int total_chunks, std::string_view time_range_label, std::string_view generated_at,
                              std::string_view blob_json);
  Json get_bootstrap_status();
  Json download_bootstrap_chunk(int chunk_index);
  Json confirm_bootstrap(std::string_view snapshot_id);
  Json regenerate_secret(std::string_view device_id, std::optional<std::string_view> device_name = {});
  Json reset_all_devices(std::string_view reason = "credential_recovery");
  Json deregister();

 private:
  enum class Signing { device, instance, none };
  struct Request {
    std::string_view method;
    std::string path;  // as sent, query string included
    Signing signing;
    std::string_view context;  // the prefix of every error text
    std::optional<std::string> body;
    bool chunk = false;  // the longer time-out
  };

  ai::ProxyClient& cloud() const;
  SyncCredentialManager& credentials() const;
  http::ClientRequest build(const Request& request) const;
  Json send(const Request& request) const;
  // The registration and regeneration replies: stores the issued credentials, returns the ids.
  Json store_issued(const Json& reply, std::string_view context);
  void forget_device();

  ai::ProxyClient* cloud_ = nullptr;               // nullptr: get_proxy_client()
  SyncCredentialManager* credentials_ = nullptr;   // nullptr: get_credential_manager()
  SyncV2Timeouts timeouts_;
};

// The process-wide client, created on the first call made once the installation is registered
// with the cloud service; nullptr whenever it is not (checked at every call). Thread-safe.
std::shared_ptr<SyncV2Client> get_sync_v2_client();

}  // namespace zoral::sync
