// ActionContextPushService: before each announced run of an active action, one push of the
// context of its topic to the cloud service, recorded in the push log so the run is pushed once.
// Touches the actions and action_context_push_log tables and, through the client, the cloud.
#pragma once

#include <chrono>
#include <memory>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "runtime/periodic_service.hpp"

namespace zoral::services::ai {

// Pushes the context of every cached active action whose next run lies more than 1 hour and at
// most 24 hours after `now` and was not pushed for yet, and writes its push-log row. A failure
// for one action is logged and leaves no row (the next check retries). Nothing is sent while
// ai_enabled is off. Answers the number of pushes made.
int push_due_contexts(database::Connection& connection, zoral::ai::ProxyClient& client,
                      std::chrono::system_clock::time_point now);

class ActionContextPushService : public runtime::PeriodicService {
 public:
  struct Options {
    runtime::PeriodicSchedule schedule{std::chrono::seconds(60), std::chrono::seconds(1800)};
    runtime::Clock clock = runtime::system_clock();
  };

  ActionContextPushService(database::ConnectionFactory factory, Options options);

 protected:
  void run_pass() override;

 private:
  database::ConnectionFactory factory_;
  runtime::Clock clock_;
};

// Creates the process-wide service (replacing any earlier one) and returns it.
std::shared_ptr<ActionContextPushService> init_context_push_service(database::ConnectionFactory factory,
                                                                    ActionContextPushService::Options options = {});
// The process-wide service, or nullptr before init_context_push_service.
std::shared_ptr<ActionContextPushService> get_context_push_service();

}  // namespace zoral::services::ai
