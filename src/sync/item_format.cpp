// The push item around a blob, and the table of serializers by content type.
#include "sync/item_format.hpp"

#include <array>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "sync/items/event.hpp"
#include "sync/merge.hpp"
#include "sync/items/find.hpp"
#include "sync/items/folder.hpp"
#include "sync/items/note.hpp"
#include "sync/items/person.hpp"
#include "sync/items/read.hpp"
#include "sync/items/tag.hpp"
#include "sync/items/task.hpp"
#include "sync/items/task_list.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using database::Row;

auto item_format_logger() { return log::get("zoral.sync.item_format"); }

constexpr std::array<std::pair<std::string_view, Serializer>, 9> kSerializers = {{
    {"note", items::serialize_note},
    {"read", items::serialize_read},
    {"find", items::serialize_find},
    {"task", items::serialize_task},
    {"task_list", items::serialize_task_list},
    {"event", items::serialize_event},
    {"person", items::serialize_person},
    {"folder", items::serialize_folder},
    {"tag", items::serialize_tag},
}};

Blob push_item(const std::string& content_id, std::string_view content_type, std::string_view operation, Blob blob) {
  return {{"content_id", content_id},
          {"content_type", content_type},
          {"operation", operation},
          {"blob", std::move(blob)},
          {"blob_version", BLOB_VERSION},
          {"device_timestamp", _now_iso()}};
}

bool is_soft_deleted(const Row& row) {
  const auto* deleted = row.find("is_deleted");
  return deleted && deleted->as_optional_int().value_or(0) != 0;
}

// The item's row, whatever its is_deleted.
std::optional<Row> item_row(Connection& connection, std::string_view table, const std::string& content_id) {
  return connection.query_one("SELECT * FROM " + std::string(table) + " WHERE id = ?", {content_id});
}

}  // namespace

Serializer serializer_for(std::string_view content_type) {
  for (const auto& [type, serializer] : kSerializers)
    if (type == content_type) return serializer;
  return nullptr;
}

std::optional<Blob> current_blob(Connection& connection, const std::string& content_id, std::string_view content_type) {
  const auto table = content_type_table(content_type);
  const Serializer serializer = serializer_for(content_type);
  if (!table || !serializer) return std::nullopt;
  const auto row = item_row(connection, *table, content_id);
  if (!row || is_soft_deleted(*row)) return std::nullopt;
  return serializer(connection, *row);
}

std::optional<Blob> serialize_for_push(Connection& connection, const std::string& content_id,
                                       std::string_view content_type, std::string_view operation) {
  if (content_type == "settings") {
    Blob blob = operation == OP_UPSERT ? serialize_settings(connection) : Blob(nullptr);
    return push_item(std::string(kSettingsContentId), content_type, operation, std::move(blob));
  }
  if (operation == OP_DELETE) return push_item(content_id, content_type, OP_DELETE, nullptr);
  const auto table = content_type_table(content_type);
  if (!table) {
    item_format_logger()->warn("Unknown content type {} for item {}; not pushed", content_type, content_id);
    return std::nullopt;
  }
  try {
    const auto row = item_row(connection, *table, content_id);
    if (!row) {
      item_format_logger()->debug("{} {} not found; skipped", content_type, content_id);
      return std::nullopt;
    }
    if (is_soft_deleted(*row)) return push_item(content_id, content_type, OP_DELETE, nullptr);
    Blob blob = serializer_for(content_type)(connection, *row);
    add_part_stamps(read_part_stamps(connection, content_id), blob);
    return push_item(content_id, content_type, operation, std::move(blob));
  } catch (const std::exception& e) {
    item_format_logger()->error("Serializing {} {} failed: {}", content_type, content_id, e.what());
    return std::nullopt;
  }
}

}  // namespace zoral::sync
