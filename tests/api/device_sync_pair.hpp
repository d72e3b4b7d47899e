// Two real back ends that sync through one in-process fake cloud service: each with a home of
// its own (data folder, instance.json), credentials in memory and every device-sync delay
// scaled down; each installation registered, each device registered, the second device joined
// to the first's account through a link code the test redeems at the fake.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {

struct SyncPairOptions {
  // ZORAL_SYNC_TIME_SCALE: 60 makes the 3 s debounce 50 ms and the 60 s count poll 1 s.
  double time_scale = 60;
  std::map<std::string, std::string> env;  // more environment for both back ends
};

class DeviceSyncPair {
 public:
  // Starts both back ends and registers both installations and both devices; link() joins them.
  explicit DeviceSyncPair(SyncPairOptions options = {});

  // The second device redeems a link code of the first; waits until both list two active devices.
  void link();

  FakeCloud& cloud() { return cloud_; }
  BackendProcess& operator[](int index) { return *backends_.at(index); }
  const std::string& device_id(int index) const { return device_ids_.at(index); }
  const std::filesystem::path& home(int index) const { return homes_.at(index).path(); }

  // Stops back end `index` (SIGTERM, or SIGKILL when `hard`) and answers its exit status; it
  // stays down until start(index).
  int stop(int index, bool hard = false);
  // Starts back end `index` again on its home. Its in-memory credentials are gone after a stop.
  void start(int index);
  // stop(index, hard), then start(index).
  int restart(int index, bool hard = false);

 private:
  BackendOptions backend_options() const;
  void register_device(int index);

  SyncPairOptions options_;
  FakeCloud cloud_;
  std::array<TempDir, 2> homes_;
  std::array<std::unique_ptr<BackendProcess>, 2> backends_;
  std::array<std::string, 2> device_ids_;
};

// The active devices `backend` lists through /api/sync-v2/devices.
std::size_t active_devices(const BackendProcess& backend);

}  // namespace zoral::test
