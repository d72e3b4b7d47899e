// Parsing of task and subtask bodies and the JSON of stored tasks and subtasks.
// Pure conversions; no database access.
#include "models/content/task.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {

using nlohmann::ordered_json;

// The rule is built on the first call and the same object is returned from then on, so TaskCreate
// and TaskUpdate take exactly the same four words. Any other text is refused.
const TextRule& priority_rule() {
  static const TextRule rule = choice_rule({"none", "low", "medium", "high"});
  return rule;
}

// The accepted keys and their rules stand in TaskCreate::body_fields in the header, so a new key
// is added there and this line stays as it is. The other parse functions here work the same way.
TaskCreate TaskCreate::parse(const http::Json& body) { return parse_body<TaskCreate>(body); }

TaskUpdate TaskUpdate::parse(const http::Json& body) { return parse_body<TaskUpdate>(body); }

TaskPostpone TaskPostpone::parse(const http::Json& body) { return parse_body<TaskPostpone>(body); }

// Copies the row column by column, so a new member of Task needs a line here as well as one in
// Task::fields. Columns that may be empty go through row.text into optionals; `text` and
// `priority` land in plain strings.
Task Task::from_row(const database::Row& row) {
  Task task;
  task.base = BaseDBModel::from_row(row);
  task.text = row["text"].as_text();
  task.description = row.text("description");
  task.due_date = row.text("due_date");
  task.due_time = row.text("due_time");
  // Overwrites the member's initial value, so the `true` that the header gives is_all_day and
  // is_current does not outlive a read from a row.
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

// The keys and their order come from Task::fields, and ordered_json keeps that order in the
// output.
ordered_json Task::to_json() const { return record_tree(*this); }

SubtaskCreate SubtaskCreate::parse(const http::Json& body) { return parse_body<SubtaskCreate>(body); }

SubtaskUpdate SubtaskUpdate::parse(const http::Json& body) { return parse_body<SubtaskUpdate>(body); }

SubtaskReorder SubtaskReorder::parse(const http::Json& body) { return parse_body<SubtaskReorder>(body); }

// Unlike a task, a subtask has a `task_id` and a `sort_order`, both read into plain members that
// have no state for "nothing".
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

// Writes the counts and the overdue flag as they were set; nothing is worked out from `subtasks`
// here.
ordered_json TaskWithSubtasks::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
