// Parsing of folder bodies and the JSON of stored folders.
// Pure conversions; no database access.
#include "models/content/folder.hpp"

#include "models/entity_type.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::content {
namespace {

using http::BodyReader;

constexpr std::size_t kMaxFolderNameLength = 100;

const TextRule& folder_name_rule() {
  static const TextRule rule = length_rule(1, kMaxFolderNameLength);
  return rule;
}

// A key with a default: absent gives the default, null is refused.
template <class T>
T with_default(BodyReader& reader, std::string_view key, T fallback) {
  return non_null_field<T>(reader, key).value_or_none().value_or(fallback);
}

}  // namespace

FolderCreate FolderCreate::parse(const http::Json& body) {
  BodyReader reader(body);
  FolderCreate folder;
  folder.name = apply_rule(reader, "name", reader.required<std::string>("name"), folder_name_rule()).value_or("");
  folder.entity_type =
      apply_rule(reader, "entity_type", reader.required<std::string>("entity_type"), entity_type_rule()).value_or("");
  folder.parent_id = reader.optional<std::string>("parent_id");
  folder.color = reader.optional<std::string>("color");
  folder.icon = reader.optional<std::string>("icon");
  folder.sort_order = with_default<std::int64_t>(reader, "sort_order", 0);
  folder.is_collapsed = with_default(reader, "is_collapsed", false);
  folder.show_in_timeline = with_default(reader, "show_in_timeline", true);
  reader.finish();
  return folder;
}

FolderUpdate FolderUpdate::parse(const http::Json& body) {
  BodyReader reader(body);
  FolderUpdate update;
  update.name = apply_rule(reader, "name", non_null_field<std::string>(reader, "name"), folder_name_rule());
  update.parent_id = reader.field<std::string>("parent_id");
  update.color = reader.field<std::string>("color");
  update.icon = reader.field<std::string>("icon");
  update.sort_order = non_null_field<std::int64_t>(reader, "sort_order");
  update.is_collapsed = non_null_field<bool>(reader, "is_collapsed");
  update.show_in_timeline = non_null_field<bool>(reader, "show_in_timeline");
  reader.finish();
  return update;
}

FolderReorder FolderReorder::parse(const http::Json& body) {
  BodyReader reader(body);
  FolderReorder reorder;
  reorder.folder_ids = required_non_empty_list(reader, "folder_ids");
  reader.finish();
  return reorder;
}

MoveToFolder MoveToFolder::parse(const http::Json& body) {
  BodyReader reader(body);
  MoveToFolder move;
  move.folder_id = reader.optional<std::string>("folder_id");
  reader.finish();
  return move;
}

Folder Folder::from_row(const database::Row& row) {
  Folder folder;
  folder.base = BaseDBModel::from_row(row);
  folder.name = row["name"].as_text();
  folder.entity_type = row["entity_type"].as_text();
  folder.parent_id = row["parent_id"].as_optional_text();
  folder.color = row["color"].as_optional_text();
  folder.icon = row["icon"].as_optional_text();
  folder.sort_order = row["sort_order"].as_int();
  folder.is_collapsed = flag_column(row, "is_collapsed");
  folder.show_in_timeline = flag_column(row, "show_in_timeline");
  return folder;
}

// Record order: the folder's own fields, then id and the times.
nlohmann::ordered_json Folder::to_json() const {
  nlohmann::ordered_json json = {{"name", name},
                                 {"entity_type", entity_type},
                                 {"parent_id", optional_json(parent_id)},
                                 {"color", optional_json(color)},
                                 {"icon", optional_json(icon)},
                                 {"sort_order", sort_order},
                                 {"is_collapsed", is_collapsed},
                                 {"show_in_timeline", show_in_timeline}};
  json["id"] = base.id;
  json["created_at"] = datetime_json(base.created_at);
  json["updated_at"] = datetime_json(base.updated_at);
  return json;
}

nlohmann::ordered_json FolderWithCount::to_json() const {
  nlohmann::ordered_json json = folder.to_json();
  json["item_count"] = item_count;
  return json;
}

nlohmann::ordered_json FolderCounts::to_json() const {
  nlohmann::ordered_json by_folder = nlohmann::ordered_json::object();
  for (const auto& [folder_id, count] : folders) by_folder[folder_id] = count;
  return {{"all", all}, {"folders", std::move(by_folder)}};
}

}  // namespace zoral::models::content
