// Parsing of task and subtask bodies and the JSON of stored tasks and subtasks.
// Pure conversions; no database access.
#include "models/content/task.hpp"

#include "models/record_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {
namespace {

using http::BodyReader;
using utils::Field;
using nlohmann::ordered_json;

const TextRule& priority_rule() {
  static const TextRule rule = choice_rule({"none", "low", "medium", "high"});
  return rule;
}

}  // namespace

TaskCreate TaskCreate::parse(const http::Json& body) {
  BodyReader reader(body);
  TaskCreate task;
  task.text = reader.required<std::string>("text").value_or("");
  task.description = reader.optional<std::string>("description");
  task.due_date = apply_rule(reader, "due_date", reader.optional<std::string>("due_date"), date_rule());
  task.due_time = apply_rule(reader, "due_time", reader.optional<std::string>("due_time"), time_of_day_rule());
  if (auto all_day = reader.optional<bool>("is_all_day")) task.is_all_day = *all_day;
  if (auto priority = apply_rule(reader, "priority", reader.optional<std::string>("priority"), priority_rule()))
    task.priority = *priority;
  task.list_id = reader.optional<std::string>("list_id");
  task.note_id = reader.optional<std::string>("note_id");
  reader.finish();
  return task;
}

TaskUpdate TaskUpdate::parse(const http::Json& body) {
  BodyReader reader(body);
  TaskUpdate update;
  update.text = non_null_field<std::string>(reader, "text");
  update.description = reader.field<std::string>("description");
  update.due_date = apply_rule(reader, "due_date", reader.field<std::string>("due_date"), date_rule());
  update.due_time = apply_rule(reader, "due_time", reader.field<std::string>("due_time"), time_of_day_rule());
  update.is_all_day = non_null_field<bool>(reader, "is_all_day");
  update.priority = apply_rule(reader, "priority", non_null_field<std::string>(reader, "priority"), priority_rule());
  update.list_id = reader.field<std::string>("list_id");
  reader.finish();
  return update;
}

TaskPostpone TaskPostpone::parse(const http::Json& body) {
  BodyReader reader(body);
  TaskPostpone postpone;
  postpone.new_date =
      apply_rule(reader, "new_date", reader.required<std::string>("new_date"), date_rule()).value_or("");
  postpone.reason = reader.optional<std::string>("reason");
  reader.finish();
  return postpone;
}

Task Task::from_row(const database::Row& row) {
  Task task;
  task.base = BaseDBModel::from_row(row);
  task.text = row["text"].as_text();
  task.description = row.text("description");
  task.due_date = row.text("due_date");
  task.due_time = row.text("due_time");
  task.is_all_day = flag_column(row, "is_all_day");
  task.priority = row["priority"].as_text();
  task.list_id = row.text("list_id");
  task.type = row.text("type");
  task.note_id = row.text("note_id");
  task.recurrence_rule = row.text("recurrence_rule");
  task.is_completed = flag_column(row, "is_completed");
  task.completed_at = datetime_column(row, "completed_at");
  task.is_current = flag_column(row, "is_current");
  task.is_archived = flag_column(row, "is_archived");
  task.is_deleted = flag_column(row, "is_deleted");
  task.deleted_at = datetime_column(row, "deleted_at");
  return task;
}

ordered_json Task::to_json() const { return record_tree(*this); }

SubtaskCreate SubtaskCreate::parse(const http::Json& body) {
  BodyReader reader(body);
  SubtaskCreate subtask;
  subtask.text = reader.required<std::string>("text").value_or("");
  subtask.due_date = apply_rule(reader, "due_date", reader.optional<std::string>("due_date"), date_rule());
  subtask.due_time = reader.optional<std::string>("due_time");
  reader.finish();
  return subtask;
}

SubtaskUpdate SubtaskUpdate::parse(const http::Json& body) {
  BodyReader reader(body);
  SubtaskUpdate update;
  update.text = non_null_field<std::string>(reader, "text");
  update.due_date = apply_rule(reader, "due_date", reader.field<std::string>("due_date"), date_rule());
  update.due_time = reader.field<std::string>("due_time");
  update.sort_order = non_null_field<std::int64_t>(reader, "sort_order");
  reader.finish();
  return update;
}

SubtaskReorder SubtaskReorder::parse(const http::Json& body) {
  BodyReader reader(body);
  SubtaskReorder reorder;
  reorder.subtask_ids = reader.required<std::vector<std::string>>("subtask_ids").value_or(std::vector<std::string>{});
  reader.finish();
  return reorder;
}

Subtask Subtask::from_row(const database::Row& row) {
  Subtask subtask;
  subtask.base = BaseDBModel::from_row(row);
  subtask.text = row["text"].as_text();
  subtask.due_date = row.text("due_date");
  subtask.due_time = row.text("due_time");
  subtask.task_id = row["task_id"].as_text();
  subtask.is_completed = flag_column(row, "is_completed");
  subtask.completed_at = datetime_column(row, "completed_at");
  subtask.sort_order = row["sort_order"].as_int();
  return subtask;
}

ordered_json Subtask::to_json() const { return record_tree(*this); }

ordered_json TaskWithSubtasks::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
