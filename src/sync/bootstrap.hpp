// Bootstrap snapshots for a newly linked device: every live item of this store, in chunks cut by
// the age of the items (newest first) and by size, and their upload to the cloud service. The
// snapshot reads through one read transaction; only the chunk being sent is held in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "sync/constants.hpp"

namespace zoral::sync {

class SyncV2Client;

// A range above BOOTSTRAP_MAX_CHUNK_BYTES is split into sub-chunks of at most this size
// (85 % of the maximum, the fraction dropped).
inline constexpr std::size_t BOOTSTRAP_SPLIT_LIMIT_BYTES = std::size_t{BOOTSTRAP_MAX_CHUNK_BYTES} * 85 / 100;

// One chunk of a snapshot; sizes are byte lengths of the blob's encoding as sent
// (utils::dump_spaced_ascii).
struct BootstrapChunk {
  int chunk_index = 0;
  std::string time_range_label;
  std::size_t size_bytes = 0;
};

// A planned snapshot: its id, time and chunk list are known, the chunk blobs are built again on
// demand from the same read transaction, one at a time. Keeps the connection it was generated
// on (which must outlive it) inside that read transaction until it is destroyed.
class BootstrapSnapshot {
 public:
  struct Plan;

  explicit BootstrapSnapshot(std::unique_ptr<Plan> plan);
  BootstrapSnapshot(BootstrapSnapshot&&) noexcept;
  BootstrapSnapshot& operator=(BootstrapSnapshot&&) noexcept;
  ~BootstrapSnapshot();

  const std::string& snapshot_id() const;
  // UTC, YYYY-MM-DDTHH:MM:SSZ.
  const std::string& generated_at() const;
  // In index order; never empty (the first range always carries the settings).
  const std::vector<BootstrapChunk>& chunks() const;

  // Builds every chunk in order and hands it with its blob, encoded as sent, to `send`. What
  // `send` throws ends the walk and reaches the caller.
  void for_each_chunk(const std::function<void(const BootstrapChunk&, const std::string& blob_json)>& send);

 private:
  std::unique_ptr<Plan> plan_;
};

// Plans a snapshot of every live item for `target_device_id` (used in the log only). Reads only;
// raises when a query fails. A row whose serializer fails is logged and left out.
BootstrapSnapshot generate_bootstrap_snapshot(database::Connection& connection, std::string_view target_device_id);

struct UploadedSnapshot {
  std::string snapshot_id;
  int chunks_uploaded = 0;
};

// Uploads every chunk in order with upload_bootstrap_chunk; raises the first upload error
// (chunks already sent stay with the cloud service).
UploadedSnapshot upload_snapshot(SyncV2Client& client, BootstrapSnapshot& snapshot, std::string_view target_device_id);

// The ids of the devices that the list_devices reply gives the status "active", in its order.
std::vector<std::string> active_device_ids(const nlohmann::ordered_json& devices);
// Whether the list_devices reply names `device_id` with status "active": the one test that a
// snapshot may be sent to a device (it is then a device of this account, and not revoked).
bool is_active_device(const nlohmann::ordered_json& devices, std::string_view device_id);

}  // namespace zoral::sync
