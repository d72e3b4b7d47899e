// Parsing of task-list bodies and the JSON of stored lists.
// Pure conversions; no database access.
#include "models/content/task_list.hpp"

#include "models/record_fields.hpp"

namespace zoral::models::content {
namespace {

using http::BodyReader;

constexpr std::size_t kMaxTaskListNameLength = 100;

const TextRule& task_list_name_rule() {
  static const TextRule rule = length_rule(1, kMaxTaskListNameLength);
  return rule;
}

const TextRule& color_rule() {
  static const TextRule rule =
      choice_rule({ACCENT_COLORS[0], ACCENT_COLORS[1], ACCENT_COLORS[2], ACCENT_COLORS[3], ACCENT_COLORS[4]});
  return rule;
}

}  // namespace

TaskListCreate TaskListCreate::parse(const http::Json& body) {
  BodyReader reader(body);
  TaskListCreate list;
  list.name = apply_rule(reader, "name", reader.required<std::string>("name"), task_list_name_rule()).value_or("");
  list.color = apply_rule(reader, "color", reader.optional<std::string>("color"), color_rule());
  reader.finish();
  return list;
}

TaskListUpdate TaskListUpdate::parse(const http::Json& body) {
  BodyReader reader(body);
  TaskListUpdate update;
  update.name = apply_rule(reader, "name", non_null_field<std::string>(reader, "name"), task_list_name_rule());
  update.color = apply_rule(reader, "color", non_null_field<std::string>(reader, "color"), color_rule());
  update.sort_order = non_null_field<std::int64_t>(reader, "sort_order");
  reader.finish();
  return update;
}

TaskListReorder TaskListReorder::parse(const http::Json& body) {
  BodyReader reader(body);
  TaskListReorder reorder;
  reorder.list_ids = required_non_empty_list(reader, "list_ids");
  reader.finish();
  return reorder;
}

MoveTaskToList MoveTaskToList::parse(const http::Json& body) {
  BodyReader reader(body);
  MoveTaskToList move;
  move.list_id = reader.optional<std::string>("list_id");
  reader.finish();
  return move;
}

TaskListWithCount TaskListWithCount::from_row(const database::Row& row) {
  TaskListWithCount list;
  list.base = BaseDBModel::from_row(row);
  list.name = row["name"].as_text();
  list.color = row["color"].as_text();
  list.sort_order = row["sort_order"].as_int();
  list.is_deleted = flag_column(row, "is_deleted");
  list.deleted_at = datetime_column(row, "deleted_at");
  list.task_count = row["task_count"].as_int();
  list.completed_count = row["completed_count"].as_int();
  return list;
}

nlohmann::ordered_json TaskListWithCount::to_json() const {
  nlohmann::ordered_json json = base.to_json();
  json["name"] = name;
  json["color"] = color;
  json["sort_order"] = sort_order;
  json["is_deleted"] = is_deleted;
  json["deleted_at"] = datetime_json(deleted_at);
  json["task_count"] = task_count;
  json["completed_count"] = completed_count;
  return json;
}

}  // namespace zoral::models::content
