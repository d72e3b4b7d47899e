// Parsing of task-list bodies and the JSON of stored lists.
// Pure conversions; no database access.
#include "models/content/task_list.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::content {
namespace {

// The bound itself is allowed: a name of 100 characters passes, one of 101 is refused, on creation
// and on update alike.
constexpr std::size_t kMaxTaskListNameLength = 100;

}  // namespace

const TextRule& task_list_name_rule() {
  static const TextRule rule = length_rule(1, kMaxTaskListNameLength);
  return rule;
}

const TextRule& accent_color_rule() {
  // The colours are listed by index, so the rule does not grow with the array: a sixth entry in
  // ACCENT_COLORS would be refused in bodies until it is added here too.
  static const TextRule rule =
      choice_rule({ACCENT_COLORS[0], ACCENT_COLORS[1], ACCENT_COLORS[2], ACCENT_COLORS[3], ACCENT_COLORS[4]});
  return rule;
}

TaskListCreate TaskListCreate::parse(const http::Json& body) { return parse_body<TaskListCreate>(body); }

TaskListUpdate TaskListUpdate::parse(const http::Json& body) { return parse_body<TaskListUpdate>(body); }

TaskListReorder TaskListReorder::parse(const http::Json& body) { return parse_body<TaskListReorder>(body); }

MoveTaskToList MoveTaskToList::parse(const http::Json& body) { return parse_body<MoveTaskToList>(body); }

// The columns are taken from fields() rather than listed here, so a member added there is read
// without a change to this function, but the query must then return a column of that name.
TaskListWithCount TaskListWithCount::from_row(const database::Row& row) {
  return record_from_row<TaskListWithCount>(row);
}

nlohmann::ordered_json TaskListWithCount::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
