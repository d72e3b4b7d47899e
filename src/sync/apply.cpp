// Applying items from other devices: the item is checked, then handed to its content type's
// deserializer or deleter inside one savepoint.
#include "sync/apply.hpp"

#include "log/log.hpp"
#include "sync/items/registry.hpp"
#include "sync/pull_events.hpp"

namespace zoral::sync {
namespace {

using database::Connection;

auto apply_logger() { return log::get("zoral.sync.apply"); }

std::string item_text(const Blob& item, std::string_view key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) throw InvalidSyncItem("sync item key " + std::string(key) + " must be text");
  return it->get<std::string>();
}

bool is_empty_blob(const Blob* blob) { return !blob || blob->is_null() || (blob->is_object() && blob->empty()); }

std::optional<std::string> item_stamp(const Blob& item) {
  const auto it = item.find("server_timestamp");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ApplyResult skipped(Connection& connection) {
  record_pull_event(connection, PullEvent::item_skipped);
  return ApplyResult::skipped;
}

}  // namespace

ApplyResult apply_item(Connection& connection, const Blob& item) {
  if (!item.is_object()) throw InvalidSyncItem("sync item must be an object");
  const std::string content_type = item_text(item, "content_type");
  const std::string operation = item_text(item, "operation");
  const std::string content_id = item_text(item, "content_id");
  const items::TypeFormat* format = items::type_format(content_type);
  if (!format) {
    apply_logger()->warn("Unknown content type {} for item {}; skipped", content_type, content_id);
    return skipped(connection);
  }
  if (operation != OP_UPSERT && operation != OP_DELETE) {
    apply_logger()->warn("Unknown operation {} for {} {}; skipped", operation, content_type, content_id);
    return skipped(connection);
  }
  const auto blob_entry = item.find("blob");
  const Blob* blob = blob_entry == item.end() ? nullptr : &*blob_entry;
  if (operation == OP_UPSERT && is_empty_blob(blob)) {
    apply_logger()->warn("Upsert of {} {} carries no blob; skipped", content_type, content_id);
    return skipped(connection);
  }
  if (content_id.empty()) throw InvalidSyncItem("sync item key content_id must not be empty");

  const items::IncomingStamp stamp(item_stamp(item));
  database::Transaction savepoint(connection);
  if (operation == OP_DELETE) {
    format->remove(connection, content_id);
  } else {
    if (!blob->is_object()) throw InvalidSyncItem(content_type + " blob must be an object");
    Blob own = *blob;
    own["content_id"] = content_id;
    format->deserialize(connection, own);
  }
  savepoint.commit();
  return ApplyResult::applied;
}

}  // namespace zoral::sync
