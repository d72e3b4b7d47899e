// DigestPollingService: every 5 minutes fetch the cloud's pending digests, release the scheduled
// ones whose time has come, store the new ones (content sanitised, full-text rows refreshed) and
// confirm their receipt. Touches the digests table, digests_fts and the cached action ids.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "runtime/periodic_service.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {

using DigestObjects = nlohmann::ordered_json;

// When a digest is delivered. `deliver_at` is compared as the instant it names; a time without
// offset is local time. Empty: at once. Unreadable: at once, flagged so the caller warns.
struct DigestDelivery {
  bool scheduled = false;
  std::optional<std::string> delivered_at;  // local YYYY-MM-DD HH:MM:SS, once delivered
  bool unreadable = false;
};
// On arrival at `now`: scheduled while its time lies after `now`, else delivered now.
DigestDelivery delivery_on_arrival(const std::string& deliver_at, utils::Instant now);
// For a scheduled digest at `now`: delivered at its own time once that has passed, else still scheduled.
DigestDelivery delivery_on_release(const std::string& deliver_at, utils::Instant now);

// Releases every scheduled digest whose time has come, in one transaction with their full-text
// rows; answers how many.
int release_scheduled_digests(database::Connection& connection, utils::Instant now);

struct SkippedDigest {
  std::string id;  // "" when the object has none
  std::string missing_key;
};
struct StoredDigests {
  std::vector<std::string> stored;  // ids written, scheduled ones included: the ids to confirm
  std::vector<SkippedDigest> skipped;
};
// Writes the cloud's digest objects and their full-text rows in one transaction. An object that
// lacks id, headline, content, sequence_number or generated_at is skipped; a database failure
// stores none of them.
StoredDigests store_pending_digests(database::Connection& connection, const DigestObjects& digests,
                                    utils::Instant now);

// One poll: fetch (a failure ends the poll quietly), release, store, confirm. `warned` holds the
// ids already warned about as malformed, so each is warned about once per run.
void poll_digests(const database::ConnectionFactory& factory, zoral::ai::ProxyClient& client, utils::Instant now,
                  std::set<std::string>& warned);

class DigestPollingService : public runtime::PeriodicService {
 public:
  struct Options {
    runtime::PeriodicSchedule schedule{std::chrono::seconds(30), std::chrono::seconds(300)};
    runtime::Clock clock = runtime::system_clock();
  };

  DigestPollingService(database::ConnectionFactory factory, Options options);

 protected:
  void run_pass() override;

 private:
  database::ConnectionFactory factory_;
  runtime::Clock clock_;
  std::set<std::string> warned_;  // touched by passes only, which never overlap
};

std::shared_ptr<DigestPollingService> init_digest_polling_service(database::ConnectionFactory factory,
                                                                  DigestPollingService::Options options = {});
std::shared_ptr<DigestPollingService> get_digest_polling_service();

}  // namespace zoral::services::ai
