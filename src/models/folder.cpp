// The JSON of stored folders. Pure conversions; no database access.
#include "models/folder.hpp"

namespace zoral::models {

// Each member is read by hand, so a new column needs a line here and another in to_json, which
// does not use a shared field list as the tasks do.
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
  // Each inner pair becomes a key and its value. The optional members go through optional_json, so
  // their keys are written even when they hold nothing.
  nlohmann::ordered_json json = {{"name", name},
                                 {"entity_type", entity_type},
                                 {"parent_id", optional_json(parent_id)},
                                 {"color", optional_json(color)},
                                 {"icon", optional_json(icon)},
                                 {"sort_order", sort_order},
                                 {"is_collapsed", is_collapsed},
                                 {"show_in_timeline", show_in_timeline}};
  // Added after the list above because ordered_json keeps the order of insertion; a task's JSON
  // has its base fields first instead.
  json["id"] = base.id;
  json["created_at"] = datetime_json(base.created_at);
  json["updated_at"] = datetime_json(base.updated_at);
  return json;
}

// Extends the plain folder's JSON, so `item_count` comes last and any key added to Folder::to_json
// shows up here too.
nlohmann::ordered_json FolderWithCount::to_json() const {
  nlohmann::ordered_json json = folder.to_json();
  json["item_count"] = item_count;
  return json;
}

}  // namespace zoral::models
