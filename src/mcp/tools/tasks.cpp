// The task tools: `create_task` stores a task through the tasks service under the connection's
// source label; `get_tasks` lists the tasks it finds by status, topic and due-date range. "Today"
// is the tools' clock's local date.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "mcp/clock.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "services/content/tasks.hpp"
#include "utils/text.hpp"

namespace zoral::mcp {
namespace {

using database::Row;

auto tasks_logger() { return log::get("zoral.mcp.tools.tasks"); }

// Both numbers go to arguments.limit for get_tasks. The tool description and the limit property
// below repeat 20 and 50 as plain text, so a change here has to be made there too.
constexpr std::int64_t kTasksDefaultLimit = 20;
constexpr std::int64_t kTasksMaxLimit = 50;

// ---- create_task --------------------------------------------------------------------------

std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  // from_chars takes a leading minus but no plus sign or space, and stops at the first character
  // that is no digit. The check on end therefore refuses "17h" or "5 ", and the error check
  // refuses digits too large for an int. "-5" does pass as -5, so callers have to check the range
  // themselves.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// HH:MM from the first two ":"-separated parts of `text` (further parts ignored).
std::optional<std::string> hour_and_minute(std::string_view text) {
  // The result is rebuilt from the two numbers, so loose input comes out padded: "9:5:30" gives
  // hour 9 and minute 5 and returns "09:05". Text without a colon, such as "17", returns nothing.
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(first + 1);
  const auto hour = whole_number(text.substr(0, first));
  // Without a second colon find gives npos, and substr then takes the whole rest as the minute.
  const auto minute = whole_number(rest.substr(0, rest.find(':')));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  // The range check above keeps both numbers to two digits, so the text needs five characters and
  // its terminator, which fit in the buffer.
  char formatted[8];
  std::snprintf(formatted, sizeof formatted, "%02d:%02d", *hour, *minute);
  return std::string(formatted);
}

// The time comes in beside the task because handle_create_task already holds it in HH:MM form. The
// due line is written even when the stored date is missing, while details, time and priority get a
// line only when there is something to show.
std::string task_created_reply(const services::content::Task& task, const std::optional<std::string>& time) {
  std::vector<std::string> lines = {"**Task created successfully**", "", "- **Task**: " + task.text};
  if (present(task.description)) lines.push_back("- **Details**: " + *task.description);
  lines.push_back("- **Due**: " + task.due_date.value_or(""));
  if (time) lines.push_back("- **Time**: " + *time);
  if (task.priority != "none") lines.push_back("- **Priority**: " + task.priority);
  lines.insert(lines.end(), {"- **ID**: `" + task.base.id + "`", "", "View in Zoral: **Tasks**"});
  return reply_of(std::move(lines));
}

// Text, due date and due time are checked in that order, and a failed check returns its message
// before anything is stored. The reader of the reply can then correct one argument at a time.
std::string handle_create_task(const Arguments& arguments, ToolContext& context) {
  const std::string text = arguments.text("text");
  if (text.empty()) return "Please provide text for the task.";
  std::string due_date = arguments.text("due_date");
  if (due_date.empty()) {
    due_date = local_today();
  } else if (!utils::iso_date(due_date)) {
    return "Invalid date format: " + due_date + ". Please use YYYY-MM-DD.";
  }
  const std::string due_time = arguments.text("due_time");
  // This one optional decides three things: the due_time sent to the record, whether the task is
  // all day, and the time line of the reply. With "9:5" the record gets "09:05" and is_all_day
  // false; without a due_time it stays nothing, and the record gets null and true.
  std::optional<std::string> time;
  if (!due_time.empty()) {
    time = hour_and_minute(due_time);
    if (!time) return "Invalid time format: " + due_time + ". Please use HH:MM (e.g. '17:00').";
  }
  const std::string priority = arguments.text("priority");
  // An empty description is turned into JSON null below, so the record does not hold an empty text
  // for it. An empty priority becomes "none", which the reply then leaves out.
  const std::string description = arguments.text("description");
  // The record's own rules refuse a priority outside its choices.
  const auto task = models::content::TaskCreate::parse(
      {{"text", text},
       {"description", description.empty() ? http::Json() : http::Json(description)},
       {"due_date", due_date},
       {"due_time", time ? http::Json(*time) : http::Json()},
       {"is_all_day", !time},
       {"priority", priority.empty() ? "none" : priority}});
  // Storing and building the reply are inside the try; the parse above is not. A std::exception
  // from the service is logged and returned as reply text, whereas one thrown by the parse would
  // pass on to the caller of this handler.
  try {
    const auto stored = services::content::create_task(context.db(), task, get_source_label(context.permissions.client_id));
    return task_created_reply(stored, time);
  } catch (const std::exception& error) {
    tasks_logger()->error("Failed to create task: {}", error.what());
    return std::string("Failed to create task: ") + error.what();
  }
}

// ---- get_tasks ----------------------------------------------------------------------------

using services::content::TaskFilter;

// Lowering the whole word first makes the heading the same however the status was typed: "OVERDUE"
// and "overdue" both give "Overdue". A first character outside a to z is left as it is.
std::string status_heading(const std::string& status) {
  if (status.empty()) return status;
  std::string heading = utils::lower_ascii(status);
  if (heading[0] >= 'a' && heading[0] <= 'z') heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
  return heading;
}

// Appends one task as a block of lines to the list that tasks_reply is building. Missing details
// add no line, and the empty entry at the end keeps the next block apart.
void add_task_lines(std::vector<std::string>& lines, const Row& task, const std::string& today) {
  // A NULL flag counts as not completed here. Further down a NULL is_all_day counts as all day, so
  // a time is shown only when the row says plainly that the task is not all day.
  const bool completed = task["is_completed"].as_optional_int().value_or(0) != 0;
  lines.push_back(std::string(completed ? "### [x] " : "### [ ] ") + column_text(task, "text"));
  lines.push_back("- **ID**: `" + column_text(task, "id") + "`");
  if (const auto due = task.text("due_date"); present(due)) {
    // Dates written YYYY-MM-DD sort as text in day order, so a plain string comparison is enough.
    // With today "2026-03-20", an open task due "2026-03-19" is marked, one due on the 20th is
    // not, and a completed one is left unmarked whatever its date.
    lines.push_back("- **Due**: " + *due + (!completed && *due < today ? " (OVERDUE)" : ""));
    // The time is read inside the due-date branch, so a row with a time but no date shows neither.
    const auto time = task.text("due_time");
    if (present(time) && task["is_all_day"].as_optional_int().value_or(1) == 0) lines.push_back("- **Time**: " + *time);
  }
  if (const auto priority = task.text("priority"); present(priority) && *priority != "none")
    lines.push_back("- **Priority**: " + *priority);
  if (const auto list = task.text("list_name"); present(list)) lines.push_back("- **List**: " + *list);
  // With subtask_count 5 and subtask_done 2 the line reads "2/5 completed". A count of 0 adds no
  // line.
  if (const auto count = task["subtask_count"].as_int(); count > 0)
    lines.push_back("- **Subtasks**: " + std::to_string(task["subtask_done"].as_int()) + "/" + std::to_string(count) + " completed");
  if (const auto description = task.text("description"); present(description))
    lines.push_back("- **Details**: " + details_text(*description));
  lines.emplace_back();
}

// The count is that of the rows handed in, so it does not tell how many further tasks lie beyond
// the query's limit. The day for the overdue marks is taken from the query instead of being read
// from the clock again.
std::string tasks_reply(const TaskFilter& query, const std::vector<Row>& tasks) {
  std::vector<std::string> lines = {"## " + (query.status == "all" ? std::string("All") : status_heading(query.status)) + " Tasks",
                                    "", "**" + counted(static_cast<std::int64_t>(tasks.size()), "task") + "**"};
  if (!query.topic.empty()) lines.push_back(" matching '" + query.topic + "'");
  lines.insert(lines.end(), {"", ""});
  for (const auto& task : tasks) add_task_lines(lines, task, query.today);
  lines.insert(lines.end(), {"---", "**Actions:** Use `create_task` to add new tasks."});
  return reply_of(std::move(lines));
}

// The reply to a date argument that is given but not a real day written YYYY-MM-DD.
std::optional<std::string> date_refusal(const Arguments& arguments, std::string_view name) {
  // Nothing is returned both for a bound that was not given and for a valid one, so the caller can
  // treat any returned text as the final reply.
  const std::string given = arguments.text(name);
  if (given.empty() || utils::iso_date(given)) return std::nullopt;
  return "Invalid " + std::string(name) + ": " + given + ". Use YYYY-MM-DD.";
}

std::string handle_get_tasks(const Arguments& arguments, ToolContext& context) {
  TaskFilter query;
  // The status is not compared with the listed choices here. It goes to the service as given and
  // also appears in the heading or in the reply for an empty result.
  query.status = arguments.raw_text("status");
  if (query.status.empty()) query.status = "open";
  query.topic = arguments.text("topic");
  query.limit = arguments.limit("limit", kTasksDefaultLimit, kTasksMaxLimit);
  // Both bounds are checked before the query is filled. If both are wrong, the reply names
  // due_before, as it comes first in the list.
  for (const char* bound : {"due_before", "due_after"})
    if (auto refusal = date_refusal(arguments, bound)) return *refusal;
  // After the loop above, a bound that comes out as nothing here can only be one that was not
  // given, not a mistyped date silently dropped.
  query.due_before = utils::iso_date(arguments.text("due_before"));
  query.due_after = utils::iso_date(arguments.text("due_after"));
  // Read once and kept in the query, so the search and the overdue marks work with the same day
  // even if midnight passes during the call.
  query.today = local_today();

  std::vector<Row> tasks;
  try {
    tasks = services::content::find_current_tasks(context.db(), query);
  } catch (const std::exception& error) {
    tasks_logger()->error("Failed to query tasks: {}", error.what());
    return std::string("Failed to query tasks: ") + error.what();
  }
  // An empty result gets a single sentence instead of a heading with a zero count, for example "No
  // open tasks found matching 'report'."
  if (tasks.empty()) {
    return "No " + query.status + " tasks found" + (query.topic.empty() ? "." : " matching '" + query.topic + "'.");
  }
  return tasks_reply(query, tasks);
}

// ---- descriptors --------------------------------------------------------------------------

constexpr const char* kCreateTaskDescription =
    "Create a new task in Zoral with an optional deadline.\n"
    "\n"
    "Use for action items, follow-ups and reminders that come up in the conversation.\n"
    "\n"
    "**Parameters:**\n"
    "- text: what needs to be done\n"
    "- description: optional details\n"
    "- due_date: deadline as YYYY-MM-DD (default: today)\n"
    "- due_time: time as HH:MM in 24-hour format, e.g. 17:00 for 5 PM (optional)\n"
    "- priority: \"none\", \"low\", \"medium\" or \"high\" (default: none)\n"
    "\n"
    "**Examples:**\n"
    "- create_task(text=\"Follow up with Sarah about the proposal\", due_date=\"2026-03-20\")\n"
    "- create_task(text=\"Review the quarterly report\", due_date=\"2026-03-21\", due_time=\"17:00\", priority=\"high\")\n"
    "- create_task(text=\"Book the team lunch\", priority=\"medium\")\n";

constexpr const char* kGetTasksDescription =
    "List the user's tasks with filtering options.\n"
    "\n"
    "Sorted by due date, filtered by status, topic and date range.\n"
    "\n"
    "**Parameters:**\n"
    "- status: \"open\" (default), \"completed\", \"overdue\" or \"all\"\n"
    "- topic: text searched in the task title and description\n"
    "- due_before / due_after: due-date bounds as YYYY-MM-DD\n"
    "- limit: max results (default 20, max 50)\n"
    "\n"
    "**Examples:**\n"
    "- get_tasks()\n"
    "- get_tasks(status=\"overdue\")\n"
    "- get_tasks(topic=\"report\", status=\"all\")\n"
    "- get_tasks(due_after=\"2026-03-01\", due_before=\"2026-03-31\")\n";

using services::mcp::Counter;

// Ties the descriptors to the handlers above. The choice lists and defaults given here repeat what
// the description texts say and what the handlers fill in, so the three have to be changed
// together. For create_task, text is the one argument the handler refuses when empty; the others
// have a fallback.
const ToolGroup task_tools({
    {10,
     tool_descriptor("create_task", kCreateTaskDescription,
                     {{"text", text_property("Task description")},
                      {"description", text_property("Additional details or context (optional)")},
                      {"due_date", text_property("Deadline date as YYYY-MM-DD (default: today)")},
                      {"due_time", text_property("Deadline time as HH:MM in 24-hour format, e.g. '17:00' (optional)")},
                      {"priority", choice_property({"none", "low", "medium", "high"}, "Task priority (default: none)")}},
                     {"text"}),
     handle_create_task, {}, "create_task", Counter::total_writes},
    {15,
     tool_descriptor("get_tasks", kGetTasksDescription,
                     {{"status", choice_property({"open", "completed", "overdue", "all"}, "Task status filter (default: open)")},
                      {"topic", text_property("Search text in task title and description")},
                      {"due_before", text_property("Only tasks due before this date (YYYY-MM-DD)")},
                      {"due_after", text_property("Only tasks due after this date (YYYY-MM-DD)")},
                      {"limit", integer_property("Max results (default: 20, max: 50)")}}),
     handle_get_tasks, {"task"}, std::nullopt, Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
