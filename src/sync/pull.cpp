// The pull: pages of pulled items settled one by one under last-writer-wins inside one write
// transaction per page (a savepoint per item), committed, and only then confirmed, so that no
// cloud request waits inside a transaction and nothing is confirmed that is not stored.
#include "sync/pull.hpp"

#include <algorithm>
#include <chrono>
#include <compare>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/constraint_errors.hpp"
#include "database/transient_errors.hpp"
#include "log/log.hpp"
#include "sync/apply.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/client.hpp"
#include "sync/constants.hpp"
#include "sync/errors.hpp"
#include "sync/item_format.hpp"
#include "sync/merge.hpp"
#include "sync/pull_events.hpp"
#include "sync/push_buffer.hpp"
#include "utils/crypto.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/outside_json.hpp"
#include "utils/timezone.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using Json = nlohmann::ordered_json;

auto pull_logger() { return log::get("zoral.sync.pull"); }

constexpr int kPullPageSize = 50;

// ---- The version this device holds ---------------------------------------------------------

// The hash that names one version of an item: SHA-256 of its blob's encoding; a delete's blob is null.
std::string version_hash(std::string_view operation, const Blob& blob) {
  return operation == OP_DELETE ? deleted_version_hash() : utils::sha256_hex(utils::dump_spaced_ascii(blob));
}

// The newest version of an item this device holds: the later of its synced version and its
// pulled deletion. A pushed delete is known by the hash of its null blob.
struct HeldVersion {
  std::string time;
  std::string hash;
  bool deleted = false;
};

std::optional<HeldVersion> held_version(Connection& connection, const std::string& content_id) {
  const auto synced = connection.query_one(
      "SELECT last_synced_at, coalesce(blob_hash, '') AS blob_hash FROM sync_metadata WHERE content_id = ?",
      {content_id});
  const auto deletion = connection.query_one("SELECT deleted_at FROM deleted_items_log WHERE content_id = ?",
                                             {content_id});
  std::optional<HeldVersion> held;
  if (synced) {
    const std::string hash = synced->text("blob_hash").value_or("");
    held = HeldVersion{synced->text("last_synced_at").value_or(""), hash, hash == deleted_version_hash()};
  }
  if (deletion) {
    const std::string deleted_at = deletion->text("deleted_at").value_or("");
    if (!held || compare_server_times(deleted_at, held->time) >= 0)
      held = HeldVersion{deleted_at, deleted_version_hash(), true};
  }
  return held;
}

// Strictly newer wins. Of one instant a delete beats an upsert, and of two upserts the greater
// hash, so that every device settles on the same version.
bool incoming_wins(const HeldVersion& held, std::string_view server_timestamp, std::string_view operation,
                   std::string_view blob_hash) {
  const auto order = compare_server_times(server_timestamp, held.time);
  if (order != 0) return order > 0;
  const bool incoming_deleted = operation == OP_DELETE;
  if (incoming_deleted != held.deleted) return incoming_deleted;
  return !incoming_deleted && blob_hash > held.hash;
}

// ---- One pulled item -----------------------------------------------------------------------

// A pull item's fields with their defaults; a field of the wrong kind fails as InvalidSyncItem.
struct PulledItem {
  std::string id, content_id, content_type, operation, server_timestamp;
  Blob blob;
  std::int64_t blob_version = 1;
};

// A member of a reply or item when it has the expected kind, else the fallback: the pull reads
// the cloud service's replies leniently, and an item's delivery id apart from its other fields so
// that an item malformed elsewhere is still confirmed.
template <class T>
T member_or(const Json& object, const char* key, T fallback) {
  if (!object.is_object()) return fallback;
  const auto value = object.find(key);
  if (value == object.end()) return fallback;
  if constexpr (std::is_same_v<T, Json>) {
    return value->type() == fallback.type() ? *value : fallback;
  } else {
    try {
      return value->template get<T>();
    } catch (const nlohmann::json::exception&) {
      return fallback;
    }
  }
}

std::string loose_text(const Json& item, const char* key, std::string_view absent = "") {
  return member_or(item, key, std::string(absent));
}

std::string text_field(const Json& item, const char* key, std::string_view absent = "") {
  const auto value = item.find(key);
  if (value == item.end() || value->is_null()) return std::string(absent);
  if (!value->is_string()) throw InvalidSyncItem(std::string("pull item key ") + key + " must be text");
  return value->get<std::string>();
}

PulledItem read_pulled_item(const Json& item) {
  if (!item.is_object()) throw InvalidSyncItem("pull item must be an object");
  PulledItem pulled{loose_text(item, "id"), text_field(item, "content_id"), text_field(item, "content_type"),
                    text_field(item, "operation", OP_UPSERT), text_field(item, "server_timestamp"),
                    item.value("blob", Blob())};
  if (const auto version = item.find("blob_version"); version != item.end() && !version->is_null()) {
    if (!version->is_number_integer()) throw InvalidSyncItem("pull item key blob_version must be an integer");
    pulled.blob_version = version->get<std::int64_t>();
  }
  return pulled;
}

std::string blob_text(const Blob& blob) {
  return blob.is_null() || blob.empty() ? "{}" : utils::dump_spaced_ascii(blob);
}

void store_pending_upgrade(Connection& connection, const PulledItem& item) {
  pull_logger()->info("[SyncV2] Storing pending upgrade: {} {} (v{})", item.content_type, item.content_id,
                 item.blob_version);
  connection.execute(
      "INSERT INTO pending_upgrades (id, content_id, content_type, operation, blob, blob_version, server_timestamp)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      {utils::new_id(), item.content_id, item.content_type, item.operation, blob_text(item.blob), item.blob_version,
       item.server_timestamp});
}

// Kept with its blob and the error, so that an item that can never apply here is not lost.
void record_failed_item(Connection& connection, const Json& raw, const std::string& error) {
  const Json blob = raw.is_object() ? raw.value("blob", Json()) : Json();
  connection.execute(
      "INSERT INTO sync_failed_items (id, content_id, content_type, operation, blob, server_timestamp, error)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      {utils::new_id(), loose_text(raw, "content_id"), loose_text(raw, "content_type"),
       loose_text(raw, "operation", OP_UPSERT),
       blob.is_null() ? database::Value() : database::Value(utils::dump_spaced_ascii(blob)),
       loose_text(raw, "server_timestamp"), error});
}

// The tables that name one queued change of an item (content_id at change_seq) apart from the
// user's own: a refused (parked) change, and a merged version the pull queued.
constexpr std::string_view kParkedChanges = "sync_push_refusals";
constexpr std::string_view kMergedPushes = "sync_merged_pushes";

// The item's state that the change named in `table` carried is replaced (by an applied version,
// or a merge that sends nothing new): the change is settled unsent, so that neither this pass nor
// the next start sends the pulled state back as this device's own.
void settle_change_named_in(Connection& connection, std::string_view table, const std::string& content_id) {
  connection.execute(
      "UPDATE sync_push_queue SET pushed_at = datetime('now') WHERE content_id = ? AND pushed_at IS NULL"
      " AND change_seq = (SELECT change_seq FROM " + std::string(table) + " WHERE content_id = ?)",
      {content_id, content_id});
  connection.execute("DELETE FROM " + std::string(table) + " WHERE content_id = ?", {content_id});
}

// Queues the merged version for the other devices. Unless a change of the user's waits already
// (and goes with it), the queue row is marked as the pull's own.
void queue_merged_version(Connection& connection, const PulledItem& item) {
  const auto buffer = get_push_buffer();
  if (!buffer) return;
  const bool user_change_waits = has_waiting_local_change(connection, item.content_id);
  buffer->enqueue(connection, item.content_id, item.content_type, OP_UPSERT, {});
  if (user_change_waits) return;
  connection.execute(
      "INSERT OR REPLACE INTO sync_merged_pushes (content_id, change_seq)"
      " SELECT content_id, change_seq FROM sync_push_queue WHERE content_id = ? AND pushed_at IS NULL",
      {item.content_id});
}

// A skipped version is remembered when it is newer than the held one, so a skip never lowers the time.
void record_skipped(Connection& connection, const PulledItem& item, const std::string& hash,
                    const std::optional<HeldVersion>& held) {
  const bool keep_held = held && compare_server_times(held->time, item.server_timestamp) >= 0;
  write_sync_metadata(connection, item.content_id, item.content_type,
                      keep_held ? held->time : item.server_timestamp, std::nullopt, keep_held ? held->hash : hash);
}

// The applied version becomes the held one; a delete is logged for 30 days, an upsert ends that log.
void record_applied(Connection& connection, const PulledItem& item, const std::string& hash) {
  write_sync_metadata(connection, item.content_id, item.content_type, item.server_timestamp, std::nullopt, hash);
  if (item.operation != OP_DELETE) {
    connection.execute("DELETE FROM deleted_items_log WHERE content_id = ?", {item.content_id});
    return;
  }
  connection.execute(
      "INSERT OR REPLACE INTO deleted_items_log (content_id, content_type, deleted_at, expires_at)"
      " VALUES (?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?))",
      {item.content_id, item.content_type, item.server_timestamp,
       "+" + std::to_string(DELETED_ITEMS_LOG_RETENTION_DAYS) + " days"});
}

enum class Settled { applied, skipped };

// The stamps of an item the incoming version replaced whole (or removed).
void record_applied_stamps(Connection& connection, const PulledItem& item) {
  if (item.operation == OP_DELETE) {
    forget_part_stamps(connection, item.content_id);
    return;
  }
  const auto written = current_blob(connection, item.content_id, item.content_type);
  if (!written) return;
  write_part_stamps(connection, item.content_id, item.content_type,
                    stamps_after_merge(take_incoming(item.blob, item.server_timestamp), std::nullopt, *written));
}

// A change of this item waits at the service because the service refused it.
bool has_parked_change(Connection& connection, const std::string& content_id) {
  return connection.query_one("SELECT 1 FROM sync_push_refusals WHERE content_id = ?", {content_id}).has_value();
}

// This device's version of the item, when an incoming upsert is to be merged into it: the item
// lives here, was not deleted, and the incoming version names the stamps of its parts. Otherwise
// the version-wide rule decides alone (a version from a device without the merge is whole).
std::optional<LocalVersion> mergeable_local(Connection& connection, const PulledItem& item,
                                            const std::optional<HeldVersion>& held) {
  if (item.operation != OP_UPSERT || !item.blob.is_object() || item.blob.empty()) return std::nullopt;
  if ((held && held->deleted) || has_parked_change(connection, item.content_id)) return std::nullopt;
  if (!item.blob.contains(kFieldStampsMember)) return std::nullopt;
  auto blob = current_blob(connection, item.content_id, item.content_type);
  if (!blob) return std::nullopt;
  const bool change_waits = has_waiting_local_change(connection, item.content_id);
  const std::string held_stamp = held ? held->time : std::string();
  auto stamps = read_part_stamps(connection, item.content_id);
  // With a change of the user's waiting, what it touched counts as changed here; unknown what it
  // touched, every part that differs does.
  const auto touched = change_waits ? read_touched_parts(connection, item.content_id) : PartKeys();
  if (stamps && touched) stamps = stamps_as_last_shared(*blob, *stamps, held_stamp, *touched);
  return LocalVersion{std::move(*blob), std::move(stamps), held_stamp, change_waits};
}

// Writes what the merge took from the incoming version, keeps the stamps, and queues the merged
// version for the other devices when it is not what arrived.
Settled settle_merge(Connection& connection, const PulledItem& item, const std::string& hash,
                     const std::optional<HeldVersion>& held, const LocalVersion& local) {
  const Merged merged = merge_versions(local, item.blob, item.server_timestamp);
  if (merged.changes_local)
    apply_incoming(connection, {item.content_id, item.content_type, OP_UPSERT, &merged.blob, item.server_timestamp});
  const auto written = current_blob(connection, item.content_id, item.content_type);
  write_part_stamps(connection, item.content_id, item.content_type,
                    stamps_after_merge(merged, local.stamps, written.value_or(Blob::object())));
  if (merged.differs_from_incoming) {
    pull_logger()->info("[SyncV2] Merged {} {} with this device's version; the merged version goes out",
                        item.content_type, item.content_id);
    queue_merged_version(connection, item);
  } else {
    settle_change_named_in(connection, kMergedPushes, item.content_id);
  }
  if (!held || incoming_wins(*held, item.server_timestamp, item.operation, hash))
    record_applied(connection, item, hash);
  else
    record_skipped(connection, item, hash, held);
  return merged.changes_local ? Settled::applied : Settled::skipped;
}

// A waiting change of the user's holds the incoming version off, unless it is an upsert of an
// item not stored here (tagged before it arrived), which has nothing to send.
bool waiting_change_holds_off(Connection& connection, const PulledItem& item) {
  if (!has_waiting_local_change(connection, item.content_id)) return false;
  const auto waiting = connection.query_one("SELECT operation FROM sync_push_queue WHERE content_id = ?", {item.content_id});
  return !waiting || waiting->text("operation") != OP_UPSERT || !item_is_gone(connection, item.content_id, item.content_type);
}

Settled settle_item(Connection& connection, const PulledItem& item) {
  if (item.blob_version > CURRENT_SCHEMA_VERSION) {
    store_pending_upgrade(connection, item);
    return Settled::skipped;
  }
  if (item.content_id.empty()) throw InvalidSyncItem("pull item key content_id must be non-empty text");
  const std::string hash = version_hash(item.operation, item.blob);
  const auto held = held_version(connection, item.content_id);
  if (const auto local = mergeable_local(connection, item, held)) return settle_merge(connection, item, hash, held, *local);
  if (held && !incoming_wins(*held, item.server_timestamp, item.operation, hash)) {
    pull_logger()->debug("[SyncV2] Skipping {} {} (local is newer)", item.content_type, item.content_id);
    record_skipped(connection, item, hash, held);
    return Settled::skipped;
  }
  if (waiting_change_holds_off(connection, item)) {
    pull_logger()->info("[SyncV2] Holding off {} {}: a local change waits to be pushed", item.content_type,
                   item.content_id);
    record_skipped(connection, item, hash, held);
    return Settled::skipped;
  }
  apply_incoming(connection, {item.content_id, item.content_type, item.operation, &item.blob, item.server_timestamp});
  settle_change_named_in(connection, kParkedChanges, item.content_id);
  settle_change_named_in(connection, kMergedPushes, item.content_id);
  record_applied(connection, item, hash);
  record_applied_stamps(connection, item);
  return Settled::applied;
}

// ---- One page ------------------------------------------------------------------------------

// Settles one item in a savepoint of its own, so a failure leaves none of its writes. A permanent
// failure is recorded and confirmed; a transient one is raised and leaves the whole page.
void settle_in_page(Connection& connection, const Json& raw, AppliedPage& page) {
  try {
    database::Transaction savepoint(connection);
    const Settled settled = settle_item(connection, read_pulled_item(raw));
    savepoint.commit();
    ++(settled == Settled::applied ? page.counts.applied : page.counts.skipped);
  } catch (const std::exception& error) {
    if (database::is_transient_failure(error)) throw;
    ++page.counts.failed;
    pull_logger()->error("[SyncV2] Failed to apply {} {}: {}", loose_text(raw, "content_type"),
                    loose_text(raw, "content_id"), error.what());
    record_failed_item(connection, raw, error.what());
  }
  if (const std::string id = loose_text(raw, "id"); !id.empty()) page.confirm_ids.push_back(id);
}

// False when the confirmation failed: the pull ends and the next pass resumes. A stale device is raised.
bool confirm_page(SyncV2Client& client, const std::vector<std::string>& ids, PullResult& result) {
  if (ids.empty()) return true;
  try {
    // A count that is no int counts as nothing, and no more can be confirmed than was sent.
    const Json reply = client.confirm(ids);
    const int confirmed =
        reply.is_object() && reply.contains("confirmed") ? utils::checked_number<int>(reply["confirmed"]).value_or(0) : 0;
    result.confirmed += std::clamp(confirmed, 0, static_cast<int>(ids.size()));
    return true;
  } catch (const SyncV2StaleDeviceError&) {
    throw;
  } catch (const std::exception& error) {
    pull_logger()->error("[SyncV2] Confirm failed: {}", error.what());
    return false;
  }
}

void add_counts(PullResult& total, const PullResult& page) {
  total.applied += page.applied;
  total.skipped += page.skipped;
  total.failed += page.failed;
}

}  // namespace

bool should_apply_incoming(Connection& connection, const std::string& content_id, std::string_view server_timestamp,
                           std::string_view operation, std::string_view blob_hash) {
  const auto held = held_version(connection, content_id);
  return !held || incoming_wins(*held, server_timestamp, operation, blob_hash);
}

// On this thread inside the applying scope, so that nothing applied is pushed back.
std::optional<AppliedPage> apply_pulled_page(Connection& connection, const Json& items, const std::string& server_time) {
  AppliedPage page;
  try {
    const ApplyingSyncScope applying;
    database::Transaction transaction(connection);
    for (const auto& item : items) settle_in_page(connection, item, page);
    if (!server_time.empty()) set_sync_state(connection, "last_pull_at", server_time);
    transaction.commit();
  } catch (const std::exception& error) {
    pull_logger()->error("[SyncV2] Pull page of {} item(s) left for the next pass: {}", items.size(), error.what());
    return std::nullopt;
  }
  return page;
}

namespace {

// Pages until the service has no more, a page could not be stored or its confirmation failed.
void pull_pages(Connection& connection, SyncV2Client& client, PullResult& result) {
  for (;;) {
    const Json reply = client.pull(kPullPageSize);
    const Json items = member_or(reply, "items", Json::array());
    if (items.empty()) return;
    const auto page = apply_pulled_page(connection, items, member_or(reply, "server_time", std::string()));
    if (!page) {
      result.failed += static_cast<int>(items.size());
      return;
    }
    add_counts(result, page->counts);
    if (!confirm_page(client, page->confirm_ids, result)) return;
    if (!member_or(reply, "has_more", false)) return;
  }
}

}  // namespace

PullResult pull_and_apply(Connection& connection, SyncV2Client& client) {
  PullResult result;
  // What the pages decided on their own is logged once per pass, also when a request ends it.
  const PullEventCounts events_before = read_pull_events(connection);
  try {
    pull_pages(connection, client, result);
  } catch (...) {
    log_pass_events(events_before, read_pull_events(connection));
    throw;
  }
  log_pass_events(events_before, read_pull_events(connection));
  if (result.applied || result.skipped)
    pull_logger()->info("[SyncV2] Pull complete: {} applied, {} skipped, {} failed, {} confirmed", result.applied,
                   result.skipped, result.failed, result.confirmed);
  return result;
}

int cleanup_expired_deletions(Connection& connection) {
  database::Transaction transaction(connection);
  const int removed =
      connection.execute("DELETE FROM deleted_items_log WHERE julianday(expires_at) < julianday('now')");
  transaction.commit();
  return removed;
}

}  // namespace zoral::sync
