// The push item around a blob.
#include "sync/item_format.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "log/log.hpp"
#include "sync/items/registry.hpp"
#include "sync/merge.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using database::Row;

// Turns a stored row, or the settings as a whole, into the item that a push sends, and maps
// written columns to the parts of a blob they belong to. The registry supplies a format per
// content type, with its table, serializer and column mapping, so the code here holds no per-type
// knowledge beyond the special case of settings. Pushing adds part stamps and an envelope around
// the blob, whereas current_blob returns the bare serialized row.
auto item_format_logger() { return log::get("zoral.sync.item_format"); }

// The timestamp is taken when the item is built, not when the row was changed. Deletes pass a null
// blob, so the envelope has the same fields for both operations.
Blob push_item(const std::string& content_id, std::string_view content_type, std::string_view operation, Blob blob) {
  return {{"content_id", content_id},
          {"content_type", content_type},
          {"operation", operation},
          {"blob", std::move(blob)},
          {"blob_version", BLOB_VERSION},
          {"device_timestamp", _now_iso()}};
}

// A table without an is_deleted column, or a row where it is NULL, counts as not deleted.
bool is_soft_deleted(const Row& row) {
  const auto* deleted = row.find("is_deleted");
  return deleted && deleted->as_optional_int().value_or(0) != 0;
}

// The item's row, whatever its is_deleted.
std::optional<Row> item_row(Connection& connection, const items::TypeFormat& format, const std::string& content_id) {
  // A table name cannot be a bound parameter, so it is joined into the text from the registry's
  // format; the id, which comes from the caller, is bound.
  return connection.query_one("SELECT * FROM " + std::string(format.type->table) + " WHERE id = ?", {content_id});
}

// The format of a type whose rows travel one by one; nothing for settings and unknown types.
const items::TypeFormat* row_format(std::string_view content_type) {
  const items::TypeFormat* format = items::type_format(content_type);
  return format && format->serialize ? format : nullptr;
}

}  // namespace

// Nothing is returned for settings, an unknown type, a missing row or a soft-deleted one. Unlike
// serialize_for_push, this catches no exceptions, so a failing query or serializer reaches the
// caller.
std::optional<Blob> current_blob(Connection& connection, const std::string& content_id, std::string_view content_type) {
  const items::TypeFormat* format = row_format(content_type);
  if (!format) return std::nullopt;
  const auto row = item_row(connection, *format, content_id);
  if (!row || is_soft_deleted(*row)) return std::nullopt;
  return format->serialize(connection, *row);
}

PartKeys parts_of_columns(std::string_view content_type, StatedColumns columns) {
  // No stated columns gives no parts before the type is looked up, so such a write is accepted for
  // types without a column mapping too.
  if (columns.empty()) return {};
  const items::TypeFormat* format = items::type_format(content_type);
  if (!format || !format->parts_of_column)
    throw std::invalid_argument("A write of " + std::string(content_type) + " cannot state columns");
  PartKeys parts;
  for (const std::string_view column : columns)
    for (const std::string_view part : format->parts_of_column(column)) parts.emplace(part);
  return parts;
}

std::optional<Blob> serialize_for_push(Connection& connection, const std::string& content_id,
                                       std::string_view content_type, std::string_view operation) {
  // Settings have no row format, so they must branch off before the lookup below, which would drop
  // them as unknown. They travel as one item under a fixed id, whatever id was passed.
  if (content_type == models::content_types::settings.name) {
    Blob blob = operation == OP_UPSERT ? serialize_settings(connection) : Blob(nullptr);
    return push_item(std::string(kSettingsContentId), content_type, operation, std::move(blob));
  }
  // A delete needs no row, so it is answered before the lookup and still goes out when the row is
  // already gone.
  if (operation == OP_DELETE) return push_item(content_id, content_type, OP_DELETE, nullptr);
  const items::TypeFormat* format = row_format(content_type);
  if (!format) {
    item_format_logger()->warn("Unknown content type {} for item {}; not pushed", content_type, content_id);
    return std::nullopt;
  }
  try {
    const auto row = item_row(connection, *format, content_id);
    if (!row) {
      item_format_logger()->debug("{} {} not found; skipped", content_type, content_id);
      return std::nullopt;
    }
    // The row's present state wins over the requested operation: an upsert queued before the row
    // was soft-deleted goes out as a delete.
    if (is_soft_deleted(*row)) return push_item(content_id, content_type, OP_DELETE, nullptr);
    Blob blob = format->serialize(connection, *row);
    // The stamps are worked out from the finished blob before being added to it, so they must
    // follow serialization.
    add_part_stamps(stamps_for_outgoing(connection, content_id, blob), blob);
    return push_item(content_id, content_type, operation, std::move(blob));
  } catch (const std::exception& e) {
    item_format_logger()->error("Serializing {} {} failed: {}", content_type, content_id, e.what());
    // A failure costs this one item only: the caller gets the same empty result as for a missing
    // row and can carry on with the others.
    return std::nullopt;
  }
}

}  // namespace zoral::sync
