// Applying items from other devices: the item is checked, then handed to its content type's
// deserializer or deleter.
#include "sync/apply.hpp"

#include "log/log.hpp"
#include "sync/items/registry.hpp"
#include "sync/pull_events.hpp"

namespace zoral::sync {
namespace {

using database::Connection;

// Takes one change from another device and writes it through the functions registered for its
// content type. apply_item is the entry for raw JSON: it extracts the fields, opens a savepoint
// and calls apply_incoming, which can also be called directly by a caller holding its own
// savepoint. Items that cannot be used are either skipped and counted, or refused with
// InvalidSyncItem.
auto apply_logger() { return log::get("zoral.sync.apply"); }

std::string item_text(const Blob& item, std::string_view key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) throw InvalidSyncItem("sync item key " + std::string(key) + " must be text");
  return it->get<std::string>();
}

// An empty array or text is not empty in this sense; it goes on to the object check in
// apply_incoming and throws there.
bool is_empty_blob(const Blob* blob) { return !blob || blob->is_null() || (blob->is_object() && blob->empty()); }

std::optional<std::string> item_stamp(const Blob& item) {
  const auto it = item.find("server_timestamp");
  // Unlike the keys read by item_text, a stamp of the wrong type counts as absent.
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ApplyResult skipped(Connection& connection) {
  record_pull_event(connection, PullEvent::item_skipped);
  return ApplyResult::skipped;
}

}  // namespace

ApplyResult apply_incoming(Connection& connection, const IncomingItem& item) {
  const items::TypeFormat* format = items::type_format(item.content_type);
  if (!format) {
    apply_logger()->warn("Unknown content type {} for item {}; skipped", item.content_type, item.content_id);
    return skipped(connection);
  }
  if (item.operation != OP_UPSERT && item.operation != OP_DELETE) {
    apply_logger()->warn("Unknown operation {} for {} {}; skipped", item.operation, item.content_type, item.content_id);
    return skipped(connection);
  }
  if (item.operation == OP_UPSERT && is_empty_blob(item.blob)) {
    apply_logger()->warn("Upsert of {} {} carries no blob; skipped", item.content_type, item.content_id);
    return skipped(connection);
  }
  // Checked after the skips, so an unknown type with an empty id is counted as skipped and does
  // not throw.
  if (item.content_id.empty()) throw InvalidSyncItem("sync item key content_id must not be empty");

  // Must be a named object: it lives until the return and so spans the call below, whose functions
  // receive no stamp as an argument.
  const items::IncomingStamp stamp(item.server_timestamp);
  if (item.operation == OP_DELETE) {
    format->remove(connection, item.content_id);
  } else {
    if (!item.blob->is_object()) throw InvalidSyncItem(std::string(item.content_type) + " blob must be an object");
    format->deserialize(connection, item.content_id, *item.blob);
  }
  return ApplyResult::applied;
}

ApplyResult apply_item(Connection& connection, const Blob& item) {
  if (!item.is_object()) throw InvalidSyncItem("sync item must be an object");
  const std::string content_type = item_text(item, "content_type");
  const std::string operation = item_text(item, "operation");
  const std::string content_id = item_text(item, "content_id");
  const auto blob = item.find("blob");
  database::Transaction savepoint(connection);
  // IncomingItem only refers to its texts and blob, so the locals above and the item must outlive
  // this call.
  const ApplyResult result = apply_incoming(
      connection, {content_id, content_type, operation, blob == item.end() ? nullptr : &*blob, item_stamp(item)});
  // Reached for a skipped item too, which keeps its recorded event; an exception passes it by.
  savepoint.commit();
  return result;
}

}  // namespace zoral::sync
