// Device sync polling (SyncV2PollingService): a light count request every minute, the pull when
// items wait, snapshots for newly linked devices, the peer check that tells the push buffer
// whether pushing has a receiver, the hourly purge of the deletion log, back-off after failed
// passes and the stop for good once the cloud service calls this device stale. Touches the cloud
// service, through the pull and the snapshots the database, and sync_state's `stale`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "runtime/periodic_service.hpp"
#include "sync/constants.hpp"

namespace zoral::sync {

class SyncV2Client;

inline constexpr int CLEANUP_INTERVAL_SECONDS = 3600;
inline constexpr int DEVICE_CHECK_INTERVAL_SECONDS = 300;
// A snapshot uploaded for a device (or answered 409) is not uploaded again for it before this age.
inline constexpr int BOOTSTRAP_REUPLOAD_AGE_SECONDS = 1800;
inline constexpr int BOOTSTRAP_BACKOFF_INITIAL_SECONDS = 60;
inline constexpr int BOOTSTRAP_BACKOFF_MAX_SECONDS = 1800;

// Every constant in seconds as the system gives it; each becomes a wait or an age through
// sync_delay, so a test time scale shortens them all alike.
struct SyncV2PollingOptions {
  double initial_poll_delay_seconds = INITIAL_POLL_DELAY_SECONDS;
  double count_poll_interval_seconds = COUNT_POLL_INTERVAL_SECONDS;
  double pull_backoff_initial_seconds = PULL_BACKOFF_INITIAL;
  double pull_backoff_max_seconds = PULL_BACKOFF_MAX;
  double cleanup_interval_seconds = CLEANUP_INTERVAL_SECONDS;
  double device_check_interval_seconds = DEVICE_CHECK_INTERVAL_SECONDS;
  double bootstrap_reupload_age_seconds = BOOTSTRAP_REUPLOAD_AGE_SECONDS;
  double bootstrap_backoff_initial_seconds = BOOTSTRAP_BACKOFF_INITIAL_SECONDS;
  double bootstrap_backoff_max_seconds = BOOTSTRAP_BACKOFF_MAX_SECONDS;
  runtime::Clock clock = runtime::system_clock();
  // Whether this device holds sync credentials, and its client (nullptr: none).
  std::function<bool()> is_registered;
  std::function<std::shared_ptr<SyncV2Client>()> client;
};

class SyncV2PollingService : public runtime::PeriodicService {
 public:
  using Clock = std::chrono::system_clock;

  struct BootstrapBackoff {
    Clock::time_point next_attempt;
    int failures = 0;
  };

  SyncV2PollingService(database::ConnectionFactory factory, SyncV2PollingOptions options = {});

  // One turn of the polling loop: the purge when due (the first turn always), then one pass.
  // A failed pass counts towards the back-off; nothing is thrown.
  void run_turn();
  // The wait after the last turn: the poll interval, after n failed passes in a row
  // min(30 x 2^(n-1), 300) s; nothing once the device is stale.
  std::optional<std::chrono::milliseconds> next_wait() override;

  int consecutive_errors() const { return consecutive_errors_; }
  bool is_stale() const { return stale_; }
  // By target device id: when its last snapshot went up (or was answered 409).
  const std::map<std::string, Clock::time_point>& bootstrap_uploads() const { return bootstrap_uploads_; }
  const std::map<std::string, BootstrapBackoff>& bootstrap_backoffs() const { return bootstrap_backoffs_; }

 protected:
  void run_pass() override { run_turn(); }

 private:
  // Raises what fails the pass: the count request (but a stale device) and the pull.
  void run_one_pass();
  void mark_stale();
  void clear_stale_mark();
  bool record_stale_mark(bool stale);
  void pull(SyncV2Client& client);
  // Lists the account's devices and tells the push buffer whether another one is active; the
  // list, or nothing when the request failed.
  std::optional<nlohmann::ordered_json> check_peers(SyncV2Client& client);
  void handle_bootstrap_requests(SyncV2Client& client, const nlohmann::ordered_json& requests,
                                 const std::optional<nlohmann::ordered_json>& devices);
  void forget_vanished_requests(const nlohmann::ordered_json& requests);
  void serve_bootstrap_request(SyncV2Client& client, const nlohmann::ordered_json& request,
                               const std::optional<nlohmann::ordered_json>& devices, Clock::time_point now);
  // Records one more failed upload for the device; answers the delay in seconds and the failures.
  std::pair<double, int> back_off_bootstrap(const std::string& device_id, Clock::time_point now);
  void purge();
  bool is_due(const std::optional<Clock::time_point>& last, double interval_seconds) const;

  database::ConnectionFactory factory_;
  SyncV2PollingOptions options_;
  // Touched by the passes only, which never overlap; read by tests between turns.
  std::atomic<int> consecutive_errors_ = 0;
  std::atomic<bool> stale_ = false;
  bool stale_mark_cleared_ = false;
  std::optional<Clock::time_point> last_purge_;
  std::optional<Clock::time_point> last_peer_check_;
  std::map<std::string, Clock::time_point> bootstrap_uploads_;
  std::map<std::string, BootstrapBackoff> bootstrap_backoffs_;
};

// Creates the process-wide service (replacing any earlier one) and returns it.
std::shared_ptr<SyncV2PollingService> init_sync_v2_polling_service(database::ConnectionFactory factory,
                                                                   SyncV2PollingOptions options = {});
// The process-wide service, or nullptr before start-up.
std::shared_ptr<SyncV2PollingService> get_sync_v2_polling_service();

}  // namespace zoral::sync
