// The task tools against a migrated database and a set clock: create_task's dates, times,
// priorities and source; get_tasks' filters, order, bounds and the overdue rule in a zone whose
// date differs from UTC's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp/clock.hpp"
#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// Checks create_task and get_tasks by their replies and, for new tasks, by the stored row. Tests
// where today matters first build a SetClock, which fixes both the instant and the time zone until
// it goes out of scope. Listing tests seed rows through add_task, bypassing the tool, so they can
// set states such as completed, deleted or not current.
bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }

// The tools' clock at `utc` (an ISO instant) in zone `tz`, both restored afterwards.
class SetClock {
 public:
  // The old zone is copied into a string because setenv may invalidate the pointer from getenv. An
  // unset zone is kept as an empty string.
  SetClock(const std::string& utc, const char* tz) : saved_tz_(std::getenv("TZ") ? std::getenv("TZ") : "") {
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable; without it local times could still use the
    // old zone.
    tzset();
    // The result is dereferenced at once, so the argument must be a valid date and time.
    const auto instant = utils::to_instant(*utils::parse_datetime(utc));
    // The instant is captured by value, so the clock stands still however long the test takes.
    mcp::set_clock([instant] { return instant; });
  }
  ~SetClock() {
    mcp::set_clock(nullptr);
    // Empty means there was no zone before, so the variable is removed instead of being set to an
    // empty value.
    if (saved_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_tz_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_tz_;
};

mcp::ConnectionPermissions task_rights() { return mcp_rights({"task"}, {"create_task"}); }

TEST(CreateTask, StoresTodayAllDayWithoutADateAndTheSourceLabel) {
  MigratedDatabase db;
  SetClock clock("2026-03-24T23:30:00Z", "Asia/Tokyo");  // already the 25th there
  // 23:30 UTC plus nine hours is 08:30 the next day, so the default due date must be the 25th. The
  // text also loses its outer spaces.
  const auto reply = call_tool(*db, "create_task", {{"text", " Call Ann "}}, task_rights());
  EXPECT_TRUE(reply.starts_with("**Task created successfully**\n\n- **Task**: Call Ann\n- **Due**: 2026-03-25\n- **ID**: `"))
      << reply;
  const auto row = db->query_one("SELECT due_date, due_time, is_all_day, priority, source FROM tasks");
  EXPECT_EQ((*row)["due_date"].as_text(), "2026-03-25");
  // With no time given the task has a NULL time and is marked as all day; the two go together.
  EXPECT_TRUE((*row)["due_time"].is_null());
  EXPECT_EQ((*row)["is_all_day"].as_int(), 1);
  EXPECT_EQ((*row)["source"].as_text(), "mcp:tester");
}

TEST(CreateTask, ReadsTimesAsHoursAndMinutes) {
  MigratedDatabase db;
  // The seconds are dropped, not rounded: 17:00:30 is shown as 17:00 and stored as 17:00:00.
  const auto timed = call_tool(*db, "create_task",
                               {{"text", "Report"}, {"due_date", "2026-04-01"}, {"due_time", "17:00:30"},
                                {"priority", "high"}, {"description", "Q1"}},
                               task_rights());
  EXPECT_TRUE(has(timed, "- **Task**: Report\n- **Details**: Q1\n- **Due**: 2026-04-01\n- **Time**: 17:00\n- **Priority**: high\n"))
      << timed;
  const auto row = db->query_one("SELECT due_time, is_all_day FROM tasks");
  EXPECT_EQ((*row)["due_time"].as_text(), "17:00:00");
  EXPECT_EQ((*row)["is_all_day"].as_int(), 0);

  // In turn: an hour past 23, no minutes, letters, and minute 60.
  for (const char* bad : {"24:00", "17", "ab:00", "9:60"}) {
    EXPECT_EQ(call_tool(*db, "create_task", {{"text", "x"}, {"due_time", bad}}, task_rights()),
              std::string("Invalid time format: ") + bad + ". Please use HH:MM (e.g. '17:00').");
  }
  // A day that February lacks, a month without its leading zero, and a word. Each must be refused,
  // not adjusted.
  for (const char* bad : {"2026-02-30", "2026-4-1", "tomorrow"}) {
    EXPECT_EQ(call_tool(*db, "create_task", {{"text", "x"}, {"due_date", bad}}, task_rights()),
              std::string("Invalid date format: ") + bad + ". Please use YYYY-MM-DD.");
  }
  EXPECT_TRUE(call_tool(*db, "create_task", {{"text", "x"}, {"priority", "urgent"}}, task_rights())
                  .starts_with("Error executing create_task: "));
  EXPECT_EQ(call_tool(*db, "create_task", {{"text", " "}}, task_rights()), "Please provide text for the task.");
  // Only the valid report was stored; none of the refused calls left a row.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tasks"), 1);
}

// An empty due date is stored as NULL. The extra statement runs after the insert with the id as
// its one parameter, so it needs exactly one placeholder.
void add_task(database::Connection& db, const std::string& id, const std::string& due, int completed = 0,
              const std::string& extra_sql = "") {
  db.execute("INSERT INTO tasks (id, text, due_date, is_completed) VALUES (?, ?, NULLIF(?, ''), ?)",
             {id, "Task " + id, due, completed});
  if (!extra_sql.empty()) db.execute(extra_sql, {id});
}

TEST(GetTasks, FiltersByStatusTopicAndDueDates) {
  MigratedDatabase db;
  add_task(*db, "a", "2026-04-01");
  add_task(*db, "b", "2026-04-02");
  add_task(*db, "c", "");
  add_task(*db, "d", "2026-03-01", 1);
  // This task and the next have the earliest date, so either would stand out in the open list if
  // the filter let it through.
  add_task(*db, "e", "2026-03-01", 0, "UPDATE tasks SET is_current = 0 WHERE id = ?");
  add_task(*db, "f", "2026-03-01", 0, "UPDATE tasks SET is_deleted = 1 WHERE id = ?");
  db->execute("UPDATE tasks SET description = 'Budget review' WHERE id = 'b'");

  // Collects the ids in reply order. The marker is 11 characters long and one character is read
  // after it, so this works only for ids of a single letter.
  const auto ids = [&](const json& arguments) {
    std::string found;
    const auto reply = call_tool(*db, "get_tasks", arguments, mcp_rights({"task"}));
    for (auto at = reply.find("- **ID**: `"); at != std::string::npos; at = reply.find("- **ID**: `", at + 1))
      found += reply[at + 11];
    return found;
  };
  // Open tasks are the default, by due date with the undated one last.
  EXPECT_EQ(ids(json::object()), "abc");
  // The completed task comes after the open ones although its date is the earliest.
  EXPECT_EQ(ids({{"status", "all"}}), "abcd");
  EXPECT_EQ(ids({{"status", "completed"}}), "d");
  // The bound includes its own day, so the task due on 1 April stays. The undated one drops out
  // once a date bound is set.
  EXPECT_EQ(ids({{"status", "all"}, {"due_before", "2026-04-01"}}), "ad");
  EXPECT_EQ(ids({{"due_after", "2026-04-02"}}), "b");
  // The word occurs only in the description, in another case, so the topic is not matched against
  // the text alone.
  EXPECT_EQ(ids({{"topic", "budget"}}), "b");
  // A limit of 0 is raised to 1 here instead of being refused.
  EXPECT_EQ(ids({{"limit", 0}}), "a");
  EXPECT_EQ(call_tool(*db, "get_tasks", {{"topic", "zebra"}}, mcp_rights({"task"})), "No open tasks found matching 'zebra'.");
  EXPECT_EQ(call_tool(*db, "get_tasks", {{"due_before", "2026-02-30"}}, mcp_rights({"task"})),
            "Invalid due_before: 2026-02-30. Use YYYY-MM-DD.");
  EXPECT_EQ(call_tool(*db, "get_tasks", {{"due_after", "soon"}}, mcp_rights({"task"})), "Invalid due_after: soon. Use YYYY-MM-DD.");
}

TEST(GetTasks, ShowsATaskInFull) {
  MigratedDatabase db;
  SetClock clock("2026-03-10T12:00:00Z", "UTC");
  db->execute("INSERT INTO task_lists (id, name, color) VALUES ('l1', 'Work', 'blue')");
  // The description holds a line break, which the reply must turn into a space to keep the list
  // item on one line.
  db->execute("INSERT INTO tasks (id, text, description, due_date, due_time, is_all_day, priority, list_id) VALUES"
              " ('t1', 'Ship it', 'line one\nline two', '2026-03-09', '17:00:00', 0, 'high', 'l1')");
  db->execute("INSERT INTO subtasks (id, task_id, text, is_completed) VALUES ('s1', 't1', 'a', 1), ('s2', 't1', 'b', 0)");
  // One of two subtasks is done, hence 1/2. The due date is one day before the set clock, which
  // gives the overdue mark.
  EXPECT_EQ(call_tool(*db, "get_tasks", {{"topic", "ship"}}, mcp_rights({"task"})),
            "## Open Tasks\n\n**1 task**\n matching 'ship'\n\n\n"
            "### [ ] Ship it\n- **ID**: `t1`\n- **Due**: 2026-03-09 (OVERDUE)\n- **Time**: 17:00:00\n"
            "- **Priority**: high\n- **List**: Work\n- **Subtasks**: 1/2 completed\n- **Details**: line one line two\n\n"
            "---\n**Actions:** Use `create_task` to add new tasks.");
}

TEST(GetTasks, OverdueFilterAndMarkerUseTheSameLocalDate) {
  MigratedDatabase db;
  // 23:30 UTC on the 24th is already the 25th in Tokyo: a task due on the 24th is overdue there.
  SetClock clock("2026-03-24T23:30:00Z", "Asia/Tokyo");
  add_task(*db, "a", "2026-03-24");
  add_task(*db, "b", "2026-03-25");
  add_task(*db, "c", "2026-03-01", 1);
  // Only the task due on the 24th qualifies: the 25th is today there, and the older one is
  // completed.
  const auto overdue = call_tool(*db, "get_tasks", {{"status", "overdue"}}, mcp_rights({"task"}));
  EXPECT_TRUE(has(overdue, "## Overdue Tasks\n\n**1 task**\n\n\n### [ ] Task a\n- **ID**: `a`\n- **Due**: 2026-03-24 (OVERDUE)\n"))
      << overdue;
  // The line break right after each date shows that neither the task due today nor the completed
  // one carries the overdue mark.
  const auto all = call_tool(*db, "get_tasks", {{"status", "all"}}, mcp_rights({"task"}));
  EXPECT_TRUE(has(all, "- **Due**: 2026-03-25\n")) << all;
  EXPECT_TRUE(has(all, "### [x] Task c\n- **ID**: `c`\n- **Due**: 2026-03-01\n")) << all;
}

}  // namespace
}  // namespace zoral::test
