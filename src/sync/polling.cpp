// The device sync polling loop: one turn per timer, each a purge when due and one pass of count,
// pull, bootstrap requests and peer check; the back-off and the stale stop choose the next wait.
#include "sync/polling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/bootstrap.hpp"
#include "sync/client.hpp"
#include "sync/credentials.hpp"
#include "sync/device_sync_lock.hpp"
#include "sync/errors.hpp"
#include "sync/pull.hpp"
#include "sync/push_buffer.hpp"
#include "sync/timing.hpp"
#include "utils/ids.hpp"

namespace zoral::sync {
namespace {

using Json = nlohmann::ordered_json;

auto polling_logger() { return log::get("zoral.sync.polling"); }

constinit runtime::Slot<SyncV2PollingService> polling_slot;

std::string started_line(const SyncV2PollingOptions& options) {
  return fmt::format("Sync V2 polling service started (interval: {}s)", options.count_poll_interval_seconds);
}

SyncV2PollingOptions with_defaults(SyncV2PollingOptions options) {
  if (!options.is_registered) options.is_registered = [] { return get_credential_manager().is_registered(); };
  if (!options.client) options.client = get_sync_v2_client;
  return options;
}

// The member's text, or `fallback` when it is absent or not text.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

std::int64_t pending_count_of(const Json& count) {
  const auto found = count.find("pending_count");
  return found != count.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

Json bootstrap_requests_of(const Json& count) {
  const auto found = count.find("bootstrap_requests");
  return found != count.end() && found->is_array() ? *found : Json::array();
}

bool lists_device(const Json& requests, const std::string& device_id) {
  return std::any_of(requests.begin(), requests.end(), [&](const Json& request) {
    return request.is_object() && text_or(request, "device_id", "") == device_id;
  });
}

}  // namespace

SyncV2PollingService::SyncV2PollingService(database::ConnectionFactory factory, SyncV2PollingOptions options)
    : PeriodicService({sync_delay(options.initial_poll_delay_seconds), sync_delay(options.count_poll_interval_seconds)},
                      {"zoral.sync.polling", started_line(options), "Sync V2 polling service stopped",
                       "Sync V2 poll failed"}),
      factory_(std::move(factory)),
      options_(with_defaults(std::move(options))) {}

void SyncV2PollingService::run_turn() {
  if (is_due(last_purge_, options_.cleanup_interval_seconds)) purge();
  try {
    run_one_pass();
    consecutive_errors_ = 0;
  } catch (const std::exception& error) {
    ++consecutive_errors_;
    polling_logger()->warn("Sync V2 poll failed (attempt {}): {}", consecutive_errors_.load(), error.what());
  }
}

std::optional<std::chrono::milliseconds> SyncV2PollingService::next_wait() {
  if (stale_) return std::nullopt;
  const int failures = consecutive_errors_;
  if (failures == 0) return sync_delay(options_.count_poll_interval_seconds);
  return sync_delay(std::min(options_.pull_backoff_initial_seconds * std::pow(2.0, failures - 1),
                             options_.pull_backoff_max_seconds));
}

void SyncV2PollingService::run_one_pass() {
  if (!options_.is_registered()) return;
  const auto client = options_.client();
  if (!client) return;
  Json count;
  try {
    count = client->get_count();
  } catch (const SyncV2StaleDeviceError&) {
    polling_logger()->warn("[SyncV2] Device is stale (410) — needs re-bootstrap. Stopping polling.");
    mark_stale();
    return;
  }
  if (!stale_mark_cleared_) clear_stale_mark();
  // A failed pull fails the pass (and so backs off), but only after the rest of it: the peer
  // check decides whether this device's own changes may go out, and other devices wait on their
  // bootstrap requests, so neither may hang on this device's pulls.
  std::exception_ptr pull_failure;
  if (const auto pending = pending_count_of(count); pending > 0) {
    polling_logger()->info("[SyncV2] {} pending item(s) — pulling", pending);
    try {
      pull(*client);
    } catch (const std::exception&) {
      pull_failure = std::current_exception();
    }
  }
  const Json requests = bootstrap_requests_of(count);
  forget_vanished_requests(requests);
  if (!requests.empty()) handle_bootstrap_requests(*client, requests, check_peers(*client));
  if (is_due(last_peer_check_, options_.device_check_interval_seconds)) check_peers(*client);
  if (pull_failure) std::rethrow_exception(pull_failure);
}

void SyncV2PollingService::mark_stale() {
  stale_ = true;
  record_stale_mark(true);
}

// The cloud service answered this run's count, so a mark left by an earlier run no longer holds.
void SyncV2PollingService::clear_stale_mark() { stale_mark_cleared_ = record_stale_mark(false); }

// Keeps sync_state's `stale` for the status route; a failed write is logged and does not fail
// the pass. Answers whether it was written.
bool SyncV2PollingService::record_stale_mark(bool stale) {
  try {
    auto connection = factory_();
    set_sync_state(*connection, "stale", stale ? "true" : "false");
    return true;
  } catch (const std::exception& error) {
    polling_logger()->error("[SyncV2] Could not record the stale mark: {}", error.what());
    return false;
  }
}

void SyncV2PollingService::pull(SyncV2Client& client) {
  if (!get_push_buffer()) {
    polling_logger()->warn("[SyncV2] No push buffer — cannot pull");
    return;
  }
  try {
    auto connection = factory_();
    PullResult result;
    {
      // A flush and a pull never run at once; user writes take neither lock.
      std::lock_guard lock(device_sync_lock());
      result = pull_and_apply(*connection, client);
    }
    if (result.applied > 0) polling_logger()->info("[SyncV2] Applied {} item(s) from pull", result.applied);
  } catch (const std::exception& error) {
    polling_logger()->error("[SyncV2] Pull failed: {}", error.what());
    throw;
  }
}

std::optional<Json> SyncV2PollingService::check_peers(SyncV2Client& client) {
  try {
    Json devices = client.list_devices();
    const bool has_peers = active_device_ids(devices).size() >= 2;  // this device is one of them
    if (auto buffer = get_push_buffer()) buffer->set_has_peer_devices(has_peers);
    last_peer_check_ = options_.clock();
    return devices;
  } catch (const std::exception& error) {
    polling_logger()->warn("[SyncV2] Device check failed: {}", error.what());
    return std::nullopt;
  }
}

void SyncV2PollingService::handle_bootstrap_requests(SyncV2Client& client, const Json& requests,
                                                     const std::optional<Json>& devices) {
  const auto now = options_.clock();
  for (const Json& request : requests)
    if (request.is_object()) serve_bootstrap_request(client, request, devices, now);
}

// A request that disappeared from the count reply was taken by its device, or withdrawn; an
// empty list of requests counts too, so a device that asks again later is served at once.
void SyncV2PollingService::forget_vanished_requests(const Json& requests) {
  std::erase_if(bootstrap_uploads_, [&](const auto& upload) {
    if (lists_device(requests, upload.first)) return false;
    polling_logger()->info("[SyncV2] Bootstrap confirmed for device {}", utils::shortened_id(upload.first));
    return true;
  });
  std::erase_if(bootstrap_backoffs_, [&](const auto& backoff) { return !lists_device(requests, backoff.first); });
}

void SyncV2PollingService::serve_bootstrap_request(SyncV2Client& client, const Json& request,
                                                   const std::optional<Json>& devices, Clock::time_point now) {
  const std::string device_id = text_or(request, "device_id", "");
  const std::string name = text_or(request, "device_name", "Unknown");
  if (const auto upload = bootstrap_uploads_.find(device_id); upload != bootstrap_uploads_.end()) {
    if (now - upload->second < sync_delay(options_.bootstrap_reupload_age_seconds)) return;
    polling_logger()->info("[SyncV2] Bootstrap snapshot expired for {}, retrying...", name);
    bootstrap_uploads_.erase(upload);
  }
  if (const auto backoff = bootstrap_backoffs_.find(device_id);
      backoff != bootstrap_backoffs_.end() && now < backoff->second.next_attempt)
    return;
  // The store goes out only to a device of this account that the check just made lists as active.
  if (!devices || !is_active_device(*devices, device_id)) {
    polling_logger()->warn("[SyncV2] Bootstrap request for {} left: {} is not an active device of this account", name,
                   utils::shortened_id(device_id));
    return;
  }
  polling_logger()->info("[SyncV2] Generating bootstrap for {}...", name);
  try {
    auto connection = factory_();
    auto snapshot = generate_bootstrap_snapshot(*connection, device_id);
    const auto uploaded = upload_snapshot(client, snapshot, device_id);
    polling_logger()->info("[SyncV2] Bootstrap complete for {}: {} chunk(s) uploaded", name, uploaded.chunks_uploaded);
    bootstrap_uploads_[device_id] = now;
    bootstrap_backoffs_.erase(device_id);
  } catch (const SyncV2RateLimitError&) {
    const auto [delay, failures] = back_off_bootstrap(device_id, now);
    polling_logger()->warn("[SyncV2] Bootstrap rate-limited for {} — retry in {}s (attempt {})", name, delay, failures);
  } catch (const SyncV2ConflictError&) {
    polling_logger()->info("[SyncV2] Bootstrap snapshot already pending for {} — waiting for confirm", name);
    bootstrap_uploads_[device_id] = now;
    bootstrap_backoffs_.erase(device_id);
  } catch (const std::exception& error) {
    const auto [delay, failures] = back_off_bootstrap(device_id, now);
    polling_logger()->error("[SyncV2] Bootstrap failed for {}: {} — retry in {}s (attempt {})", name, error.what(), delay,
                    failures);
  }
}

std::pair<double, int> SyncV2PollingService::back_off_bootstrap(const std::string& device_id, Clock::time_point now) {
  BootstrapBackoff& backoff = bootstrap_backoffs_[device_id];
  ++backoff.failures;
  const double delay = std::min(options_.bootstrap_backoff_initial_seconds * std::pow(2.0, backoff.failures - 1),
                                options_.bootstrap_backoff_max_seconds);
  backoff.next_attempt = now + sync_delay(delay);
  return {delay, backoff.failures};
}

void SyncV2PollingService::purge() {
  try {
    auto connection = factory_();
    const int removed = cleanup_expired_deletions(*connection);
    if (removed > 0) polling_logger()->info("[SyncV2] Cleaned up {} expired deletion log entries", removed);
    last_purge_ = options_.clock();
  } catch (const std::exception& error) {
    polling_logger()->error("[SyncV2] Deletion log cleanup failed: {}", error.what());
  }
}

bool SyncV2PollingService::is_due(const std::optional<Clock::time_point>& last, double interval_seconds) const {
  return !last || options_.clock() - *last > sync_delay(interval_seconds);
}

std::shared_ptr<SyncV2PollingService> init_sync_v2_polling_service(database::ConnectionFactory factory,
                                                                   SyncV2PollingOptions options) {
  auto service = std::make_shared<SyncV2PollingService>(std::move(factory), std::move(options));
  polling_slot.install(service);
  return service;
}

std::shared_ptr<SyncV2PollingService> get_sync_v2_polling_service() { return polling_slot.get(); }

}  // namespace zoral::sync
