// Request and reply records of tasks and subtasks: parsing (422 on bad input) and the JSON of
// stored rows (their fields listed once, models/reply_fields.hpp). Pure conversions; no database
// access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {

// "none", "low", "medium" or "high".
const TextRule& priority_rule();

// Body of a new task. Dates are stored as YYYY-MM-DD, times of day as HH:MM:SS[.ffffff][offset].
struct TaskCreate {
  std::string text{};
  std::optional<std::string> description{};
  std::optional<std::string> due_date{};
  std::optional<std::string> due_time{};
  // A plain bool cannot record that the key was absent, so this initial value is what a body
  // without `is_all_day` yields: a task for the whole day.
  bool is_all_day = true;
  // The default has to be one of the words of priority_rule, since a body that leaves the key out
  // never puts a value before the rule.
  std::string priority = "none";
  std::optional<std::string> list_id{};
  std::optional<std::string> note_id{};

  // Lists keys against pointers to members, so no TaskCreate object is needed to describe the
  // body; what happens with each key is up to the `Fields` type passed in.
  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("text", &TaskCreate::text).optional("description", &TaskCreate::description);
    in.optional("due_date", &TaskCreate::due_date, date_rule());
    in.optional("due_time", &TaskCreate::due_time, time_of_day_rule()).optional("is_all_day", &TaskCreate::is_all_day);
    in.optional("priority", &TaskCreate::priority, priority_rule()).optional("list_id", &TaskCreate::list_id);
    in.optional("note_id", &TaskCreate::note_id);
  }
  static TaskCreate parse(const http::Json& body);
};

// Partial update: only sent keys are written; `text`, `is_all_day` and `priority` refuse null.
struct TaskUpdate {
  // A Field tells a key that was not sent from one sent as null, which an optional could not do.
  // That difference decides whether a column is left alone or emptied.
  utils::Field<std::string> text{};
  utils::Field<std::string> description{};
  utils::Field<std::string> due_date{};
  utils::Field<std::string> due_time{};
  utils::Field<bool> is_all_day{};
  utils::Field<std::string> priority{};
  // The last key an update knows: `note_id` from TaskCreate has no counterpart here, so a parsed
  // update carries no change of the note link.
  utils::Field<std::string> list_id{};

  template <class Fields>
  static void body_fields(Fields& in) {
    // The choice between non_null and clearable follows Task: members that are plain there refuse
    // null, optional ones may be cleared. So {"due_date": null} empties the date, while {"text":
    // null} is refused with 422.
    in.non_null("text", &TaskUpdate::text).clearable("description", &TaskUpdate::description);
    in.clearable("due_date", &TaskUpdate::due_date, date_rule());
    in.clearable("due_time", &TaskUpdate::due_time, time_of_day_rule()).non_null("is_all_day", &TaskUpdate::is_all_day);
    in.non_null("priority", &TaskUpdate::priority, priority_rule()).clearable("list_id", &TaskUpdate::list_id);
  }
  static TaskUpdate parse(const http::Json& body);
};

// The new day passes the same date_rule as `due_date`, so it can be stored there unchanged.
// `reason` has no matching member in Task and so does not appear in a task's JSON.
struct TaskPostpone {
  std::string new_date{};
  std::optional<std::string> reason{};

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("new_date", &TaskPostpone::new_date, date_rule()).optional("reason", &TaskPostpone::reason);
  }
  static TaskPostpone parse(const http::Json& body);
};

// One stored row. Members that may be without a value are optionals, and each member has to be
// known to both from_row and fields(): missing in the first it keeps its initial value, missing in
// the second it is left out of replies.
struct Task {
  BaseDBModel base{};
  std::string text{};
  std::optional<std::string> description{};
  std::optional<std::string> due_date{};
  std::optional<std::string> due_time{};
  // This and the other initial values count only for a Task built by hand, since from_row assigns
  // every member.
  bool is_all_day = true;
  std::string priority = "none";
  std::optional<std::string> list_id{};
  std::optional<std::string> type{};
  std::optional<std::string> note_id{};
  std::optional<std::string> recurrence_rule{};
  bool is_completed = false;
  // Read from its own column and not derived from `is_completed`, so code that changes one has to
  // write the other too.
  std::optional<utils::DateTime> completed_at{};
  bool is_current = true;
  bool is_archived = false;
  bool is_deleted = false;
  std::optional<utils::DateTime> deleted_at{};

  static Task from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    // splice puts the fields of `base` at this level and ahead of `text`, not in a nested object.
    // The order of these calls is the order of keys in the reply.
    out.splice(base)("text", text)("description", description)("due_date", due_date)("due_time", due_time);
    out("is_all_day", is_all_day)("priority", priority)("list_id", list_id)("type", type)("note_id", note_id);
    out("recurrence_rule", recurrence_rule)("is_completed", is_completed)("completed_at", completed_at);
    out("is_current", is_current)("is_archived", is_archived)("is_deleted", is_deleted)("deleted_at", deleted_at);
  }
  nlohmann::ordered_json to_json() const;
};

struct SubtaskCreate {
  std::string text{};
  std::optional<std::string> due_date{};
  std::optional<std::string> due_time{};  // stored as sent

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("text", &SubtaskCreate::text).optional("due_date", &SubtaskCreate::due_date, date_rule());
    // No time_of_day_rule is passed, unlike for a task: a text such as "9:5" is kept as it came,
    // so readers of a subtask's `due_time` cannot count on HH:MM:SS.
    in.optional("due_time", &SubtaskCreate::due_time);
  }
  static SubtaskCreate parse(const http::Json& body);
};

// Partial update: `text` and `sort_order` refuse null.
struct SubtaskUpdate {
  utils::Field<std::string> text{};
  utils::Field<std::string> due_date{};
  utils::Field<std::string> due_time{};
  // SubtaskCreate has no such key, so a new subtask's position is not chosen by the body that
  // creates it; it can be sent only in an update.
  utils::Field<std::int64_t> sort_order{};

  template <class Fields>
  static void body_fields(Fields& in) {
    // `text` and `sort_order` are plain members of Subtask, with no way to hold nothing, hence
    // non_null; the two due fields are optional there and may be cleared.
    in.non_null("text", &SubtaskUpdate::text).clearable("due_date", &SubtaskUpdate::due_date, date_rule());
    in.clearable("due_time", &SubtaskUpdate::due_time).non_null("sort_order", &SubtaskUpdate::sort_order);
  }
  static SubtaskUpdate parse(const http::Json& body);
};

struct SubtaskReorder {
  std::vector<std::string> subtask_ids{};

  template <class Fields>
  static void body_fields(Fields& in) {
    // No rule is attached, whereas TaskListReorder passes non_empty_list_rule for its ids. Code
    // that takes this list has to be ready for an empty one and for repeated ids.
    in.required("subtask_ids", &SubtaskReorder::subtask_ids);
  }
  static SubtaskReorder parse(const http::Json& body);
};

struct Subtask {
  BaseDBModel base{};
  std::string text{};
  std::optional<std::string> due_date{};
  std::optional<std::string> due_time{};
  // A plain string, not an optional: a subtask belongs to a task, while a task may do without a
  // list.
  std::string task_id{};
  bool is_completed = false;
  std::optional<utils::DateTime> completed_at{};
  std::int64_t sort_order = 0;

  static Subtask from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out.splice(base)("text", text)("due_date", due_date)("due_time", due_time)("task_id", task_id);
    out("is_completed", is_completed)("completed_at", completed_at)("sort_order", sort_order);
  }
  nlohmann::ordered_json to_json() const;
};

// A reply put together from a task and its subtasks; it has no from_row. The counts and the flag
// are not tied to the vector, so whoever fills it sets them as well: with two subtasks, one of
// them completed, 2 and 1.
struct TaskWithSubtasks {
  Task task{};
  std::vector<Subtask> subtasks{};
  std::int64_t subtask_count = 0;
  std::int64_t completed_subtask_count = 0;
  bool has_overdue_subtasks = false;

  template <class Fields>
  void fields(Fields& out) const {
    // Splicing `task`, which itself splices its base, leaves one flat object: the task's keys
    // first, then `subtasks` as an array of subtask records, then the totals.
    out.splice(task)("subtasks", subtasks)("subtask_count", subtask_count);
    out("completed_subtask_count", completed_subtask_count)("has_overdue_subtasks", has_overdue_subtasks);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
