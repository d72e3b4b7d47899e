// The activity push: statistics of the user's last days (reads, notes, finds, most used tags,
// digests) sent once a day to the cloud service while a weekly summary action is active.
// Reads reads, notes, finds, tags, entity_tags, digests and the cached actions.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "runtime/periodic_service.hpp"

namespace zoral::services::ai {

using ActivityRecord = nlohmann::ordered_json;

// The activity record of the `period_days` local days before today up to now. Reads only; a
// failing look-up leaves its part empty (zero) and the others stand.
// `now` decides today's local date.
ActivityRecord collect_activity_data(database::Connection& connection, int period_days = 7,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The push: nothing (and nothing sent) without an active "zoral_summary" action in the cache or
// while ai_enabled is off; else the record sent. Cloud failures raise.
std::optional<ActivityRecord> push_activity(const database::ConnectionFactory& factory,
                                            zoral::ai::ProxyClient& client,
                                            std::chrono::system_clock::time_point now);

class ActivityPushService : public runtime::PeriodicService {
 public:
  struct Options {
    runtime::PeriodicSchedule schedule{std::chrono::seconds(120), std::chrono::seconds(86400)};
    runtime::Clock clock = runtime::system_clock();
  };

  ActivityPushService(database::ConnectionFactory factory, Options options);

 protected:
  void run_pass() override;

 private:
  database::ConnectionFactory factory_;
  runtime::Clock clock_;
};

std::shared_ptr<ActivityPushService> init_activity_push_service(database::ConnectionFactory factory,
                                                                ActivityPushService::Options options = {});
std::shared_ptr<ActivityPushService> get_activity_push_service();

}  // namespace zoral::services::ai
