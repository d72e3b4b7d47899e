// The inbox sync polling (SyncPollingService): after a first wait and then every five minutes,
// one inbox sync when an extension device is linked and enough items wait; and the single sync
// of the start-up thread. Touches the cloud service and, through the inbox sync, the database.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "runtime/periodic_service.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/inbox/inbox_sync.hpp"

namespace zoral::services::inbox {

inline constexpr std::chrono::seconds INITIAL_DELAY_SECONDS{30};
inline constexpr std::chrono::seconds POLL_INTERVAL_SECONDS{300};
inline constexpr int FORCE_SYNC_THRESHOLD = 3;
inline constexpr std::chrono::seconds DEVICE_CACHE_TTL_SECONDS{3600};

class SyncPollingService : public runtime::PeriodicService {
 public:
  struct Options {
    runtime::PeriodicSchedule schedule{INITIAL_DELAY_SECONDS, POLL_INTERVAL_SECONDS};
    int force_sync_threshold = FORCE_SYNC_THRESHOLD;
    std::chrono::seconds device_cache_ttl = DEVICE_CACHE_TTL_SECONDS;
    runtime::Clock clock = runtime::system_clock();
    SyncOptions sync;
  };

  SyncPollingService(database::ConnectionFactory factory, Options options);

  // One check: devices linked (cached), enough items waiting, then one sync.
  void check();
  // Forgets whether devices are linked; the next check asks the cloud service again.
  void invalidate_device_cache();

 protected:
  void run_pass() override { check(); }

 private:
  bool devices_linked(zoral::ai::ProxyClient& client);

  database::ConnectionFactory factory_;
  Options options_;
  runtime::Mutex cache_mutex_;
  std::optional<bool> devices_linked_ ZORAL_GUARDED_BY(cache_mutex_);
  std::chrono::system_clock::time_point cache_expiry_ ZORAL_GUARDED_BY(cache_mutex_);
};

// Creates the process-wide service (replacing any earlier one) and returns it.
std::shared_ptr<SyncPollingService> init_polling_service(database::ConnectionFactory factory,
                                                         SyncPollingService::Options options = {});
// The process-wide service, or nullptr before init_polling_service.
std::shared_ptr<SyncPollingService> get_polling_service();

// The start-up thread's work: one sync over a fresh connection when the cloud service lists
// linked devices and says items wait. Failures are logged, never thrown.
void sync_on_startup(const database::ConnectionFactory& factory, const SyncOptions& options = {});

}  // namespace zoral::services::inbox
