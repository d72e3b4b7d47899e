// The inbox poller's check with its cached device answer, and the start-up sync.
#include "services/inbox/inbox_polling.hpp"


#include "log/log.hpp"
#include "runtime/slot.hpp"

namespace zoral::services::inbox {
namespace {

using Json = nlohmann::ordered_json;
using models::inbox::SyncResult;

auto inbox_polling_logger() { return log::get("zoral.services.inbox.polling"); }

constinit runtime::Slot<SyncPollingService> slot;

std::string started_line(const SyncPollingService::Options& options) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(options.schedule.period).count();
  return "Sync polling service started (interval: " + std::to_string(minutes) +
         " min, threshold: " + std::to_string(options.force_sync_threshold) + " items)";
}

std::int64_t pending_count_of(const Json& reply) {
  const auto found = reply.find("pending_count");
  return found != reply.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Linking a device takes a link code, which only a registered installation gets: before its
// registration there is nothing to ask, and asking would register it as a side effect.
bool may_have_devices(zoral::ai::ProxyClient& client) { return client.instance().is_registered(); }

bool lists_devices(const Json& reply) {
  const auto found = reply.find("devices");
  return found != reply.end() && found->is_array() && !found->empty();
}

SyncResult sync_over(const database::ConnectionFactory& factory, zoral::ai::ProxyClient& client,
                     const SyncOptions& options) {
  auto connection = factory();
  return SyncService(*connection, client, options).sync_pending_items();
}

}  // namespace

SyncPollingService::SyncPollingService(database::ConnectionFactory factory, Options options)
    : PeriodicService(options.schedule, {"zoral.services.inbox.polling", started_line(options),
                                         "Sync polling service stopped", "Sync poll failed"}),
      factory_(std::move(factory)),
      options_(std::move(options)) {}

void SyncPollingService::check() {
  auto& client = zoral::ai::get_proxy_client();
  if (!devices_linked(client)) return;
  std::int64_t pending = 0;
  try {
    pending = pending_count_of(client.get_pending_count());
  } catch (const std::exception&) {
    return;  // the cloud service is not reachable now; the next check asks again
  }
  // Fewer items wait for a later check, a manual sync or the next start.
  if (pending < options_.force_sync_threshold) return;
  inbox_polling_logger()->info("Found {} pending inbox items, syncing...", pending);
  try {
    const SyncResult result = sync_over(factory_, client, options_.sync);
    if (result.reads_synced + result.finds_synced > 0)
      inbox_polling_logger()->info("Poll sync complete: {} read(s), {} find(s)", result.reads_synced, result.finds_synced);
  } catch (const std::exception& error) {
    inbox_polling_logger()->error("Scheduled inbox sync failed: {}", error.what());
  }
}

bool SyncPollingService::devices_linked(zoral::ai::ProxyClient& client) {
  if (!may_have_devices(client)) return false;
  {
    runtime::MutexLock lock(cache_mutex_);
    if (devices_linked_ && options_.clock() < cache_expiry_) return *devices_linked_;
  }
  Json reply;
  try {
    reply = client.list_devices();
  } catch (const std::exception& error) {
    inbox_polling_logger()->debug("Device list failed: {}", error.what());
    return false;  // nothing cached: the next check asks again
  }
  const bool linked = lists_devices(reply);
  runtime::MutexLock lock(cache_mutex_);
  devices_linked_ = linked;
  cache_expiry_ = options_.clock() + options_.device_cache_ttl;
  return linked;
}

void SyncPollingService::invalidate_device_cache() {
  runtime::MutexLock lock(cache_mutex_);
  devices_linked_.reset();
  cache_expiry_ = {};
}

std::shared_ptr<SyncPollingService> init_polling_service(database::ConnectionFactory factory,
                                                         SyncPollingService::Options options) {
  auto service = std::make_shared<SyncPollingService>(std::move(factory), std::move(options));
  slot.install(service);
  return service;
}

std::shared_ptr<SyncPollingService> get_polling_service() { return slot.get(); }

void sync_on_startup(const database::ConnectionFactory& factory, const SyncOptions& options) {
  try {
    auto& client = zoral::ai::get_proxy_client();
    if (!may_have_devices(client) || !lists_devices(client.list_devices())) return;
    const Json count = client.get_pending_count();
    if (count.find("has_items") == count.end() || count["has_items"] != true) return;
    inbox_polling_logger()->info("Found {} pending sync items on startup, syncing...", pending_count_of(count));
    const SyncResult result = sync_over(factory, client, options);
    if (result.reads_synced + result.finds_synced > 0)
      inbox_polling_logger()->info("Startup sync complete: {} read(s), {} find(s)", result.reads_synced, result.finds_synced);
  } catch (const std::exception& error) {
    // Offline at start-up is ordinary: the poller and the manual sync come later.
    inbox_polling_logger()->warn("Startup sync failed: {}", error.what());
  }
}

}  // namespace zoral::services::inbox
