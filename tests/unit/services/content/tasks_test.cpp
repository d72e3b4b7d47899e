// The tasks service against a real database: state changes and their history, partial updates,
// soft delete, subtasks and their order, the listings, and what reaches the push buffer.
// Touches only a throw-away database in a temporary folder and a recording push buffer.
#include "services/content/tasks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using models::content::SubtaskCreate;
using models::content::TaskCreate;
using models::content::TaskUpdate;
using test::PushedChange;

// Drives the tasks service through its public calls on a fresh database per test, then checks the
// returned task, the history rows and the recorded pushes. The make helpers clear the recorder, so
// each test sees only the pushes of its own later calls. Changes to a subtask are pushed as an
// upsert of the parent task, which is why upsert_of serves both kinds. Raw SQL is used to set or
// read columns directly.
class TasksTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  test::ScopedPushRecorder pushes;

  Task make_task(TaskCreate create = {.text = "Write the report"}) {
    Task task = create_task(*db, create);
    pushes->clear();
    return task;
  }
  // Dereferences the result at once, so the parent has to be a live task; create_subtask returns
  // nothing for a missing or deleted one.
  Subtask make_subtask(const std::string& task_id, SubtaskCreate create = {.text = "step"}) {
    Subtask subtask = *create_subtask(*db, task_id, create);
    pushes->clear();
    return subtask;
  }
  // Flattens each history row to action|from|to|reason, with "-" for a null, in the order of
  // insertion. A postponement from 10 to 12 March reads "postponed|2026-03-10|2026-03-12|busy".
  std::vector<std::string> history(const std::string& task_id) {
    std::vector<std::string> rows;
    for (const auto& row : db->query("SELECT action, from_date, to_date, reason FROM task_history WHERE task_id = ? "
                                     "ORDER BY rowid",
                                     {task_id}))
      rows.push_back(row["action"].as_text() + "|" + row["from_date"].as_optional_text().value_or("-") + "|" +
                     row["to_date"].as_optional_text().value_or("-") + "|" +
                     row["reason"].as_optional_text().value_or("-"));
    return rows;
  }
  std::vector<PushedChange> upsert_of(const std::string& id) { return {{id, "task", "upsert"}}; }
  // Returns the texts of the tasks, not their ids, so the listing tests can state the expected
  // order in readable words.
  std::vector<std::string> ids(const std::vector<Task>& tasks) {
    std::vector<std::string> result;
    for (const auto& task : tasks) result.push_back(task.text);
    return result;
  }
};

TEST_F(TasksTest, TaskWithOnlyTextGetsTheDefaultsAndIsPushed) {
  Task task = create_task(*db, {.text = "Call Anna"});
  EXPECT_EQ(task.base.id.size(), 21u);
  EXPECT_EQ(task.priority, "none");
  EXPECT_TRUE(task.is_all_day);
  EXPECT_TRUE(task.is_current);
  EXPECT_FALSE(task.is_completed);
  EXPECT_FALSE(task.due_date || task.list_id || task.note_id);
  // The source column is read by SQL and has to be null, not an empty text.
  EXPECT_FALSE(db->query_one("SELECT source FROM tasks")->operator[]("source").as_optional_text());
  EXPECT_TRUE(task.base.created_at && task.base.created_at->utc_offset);
  EXPECT_EQ(pushes->changes(), upsert_of(task.base.id));
}

// One row of the state-change table: the starting state, the call to run, and the completion,
// history and due day expected after it. The history holds all rows of the task, including those
// written during the setup.
struct StateChange {
  const char* name;
  bool start_completed;
  std::function<std::optional<Task>(database::Connection&, const std::string&)> run;
  bool completed_after;
  std::vector<std::string> history;  // action|from|to|reason
  std::optional<std::string> due_after;
};

TEST_F(TasksTest, StateChangesRecordHistoryOnlyWhereTheyShould) {
  // Completing writes no history, whether the task was open or already complete. Reopening writes
  // a row even for a task that was never complete, and postponing also accepts an earlier day.
  const StateChange cases[] = {
      {"complete an open task", false, [](auto& c, auto& id) { return complete_task(c, id); }, true, {}, "2026-03-10"},
      {"complete again", true, [](auto& c, auto& id) { return complete_task(c, id); }, true, {}, "2026-03-10"},
      {"reopen a complete task",
       true,
       [](auto& c, auto& id) { return uncomplete_task(c, id); },
       false,
       {"reopened|-|-|-"},
       "2026-03-10"},
      {"reopen a task never complete",
       false,
       [](auto& c, auto& id) { return uncomplete_task(c, id); },
       false,
       {"reopened|-|-|-"},
       "2026-03-10"},
      {"postpone to a later day",
       false,
       [](auto& c, auto& id) {
         return postpone_task(c, id, {"2026-03-12", "busy"});
       },
       false,
       {"postponed|2026-03-10|2026-03-12|busy"},
       "2026-03-12"},
      {"postpone to an earlier day",
       false,
       [](auto& c, auto& id) {
         return postpone_task(c, id, {"2026-03-01", std::nullopt});
       },
       false,
       {"postponed|2026-03-10|2026-03-01|-"},
       "2026-03-01"},
  };
  for (const auto& change : cases) {
    SCOPED_TRACE(change.name);
    // A new task for each case keeps the histories apart, since they are read by task id.
    Task task = make_task({.text = "t", .due_date = "2026-03-10", .due_time = "09:00:00"});
    if (change.start_completed) complete_task(*db, task.base.id);
    // Taken after the setup call, so it holds the first completion time for the case that
    // completes twice.
    const auto before = *get_task(*db, task.base.id);
    pushes->clear();

    auto after = change.run(*db, task.base.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->is_completed, change.completed_after);
    EXPECT_EQ(after->completed_at.has_value(), change.completed_after);
    // Completing a complete task again replaces its completion time, so the two calls must get
    // different timestamps.
    if (change.start_completed && change.completed_after) {
      EXPECT_NE(after->completed_at, before.completed_at);
    }
    EXPECT_EQ(after->due_date, change.due_after);
    // Postponing moves only the day; the time of day stays as it was.
    EXPECT_EQ(after->due_time, "09:00:00");
    EXPECT_EQ(history(task.base.id), change.history);
    // Each case pushes exactly once, even where the completion state did not change.
    EXPECT_EQ(pushes->changes(), upsert_of(task.base.id));
  }
}

TEST_F(TasksTest, PostponingAnUndatedTaskRecordsNoEarlierDay) {
  Task task = make_task();
  postpone_task(*db, task.base.id, {"2026-05-01", std::nullopt});
  // Without a due day there is nothing to move from, so from_date is stored as null and shows as
  // "-".
  EXPECT_EQ(history(task.base.id), std::vector<std::string>{"postponed|-|2026-05-01|-"});
}

TEST_F(TasksTest, WritesToMissingOrDeletedTasksChangeAndPushNothing) {
  Task deleted = make_task();
  delete_task(*db, deleted.base.id);
  // Each entry reduces its result to a bool, so that calls with different return types can share
  // one loop. The argument is the task id, for the subtask calls too.
  const std::function<bool(const std::string&)> writes[] = {
      [&](auto& id) { return update_task(*db, id, TaskUpdate{.text = utils::Field<std::string>::of("x")}).has_value(); },
      [&](auto& id) { return complete_task(*db, id).has_value(); },
      [&](auto& id) { return uncomplete_task(*db, id).has_value(); },
      [&](auto& id) {
        return postpone_task(*db, id, {"2026-01-01", std::nullopt}).has_value();
      },
      [&](auto& id) { return complete_task_with_subtasks(*db, id).has_value(); },
      [&](auto& id) { return delete_task(*db, id); },
      [&](auto& id) { return create_subtask(*db, id, {.text = "s"}).has_value(); },
      [&](auto& id) { return reorder_subtasks(*db, id, {}).has_value(); },
  };
  // A deleted task has to behave just like an id that never existed.
  for (const std::string& id : {std::string("no-such-task"), deleted.base.id}) {
    pushes->clear();
    for (const auto& write : writes) EXPECT_FALSE(write(id)) << id;
    EXPECT_TRUE(pushes->changes().empty());
  }
  // A refused call must not leave a history row behind, which a write made before the check for a
  // live task would do.
  EXPECT_TRUE(history(deleted.base.id).empty());
  EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM subtasks")->operator[]("n").as_int(), 0);
}

TEST_F(TasksTest, PartialUpdateWritesSentKeysAndClearsNulls) {
  Task task = make_task({.text = "t", .description = "keep me", .due_date = "2026-01-02", .priority = "high"});
  // A field has three states: a value is written, a null clears the column, and a field left out
  // keeps what is stored. Here text is replaced, due_date is cleared, and description and priority
  // survive.
  auto updated =
      update_task(*db, task.base.id,
                  {.text = utils::Field<std::string>::of("new text"), .due_date = utils::Field<std::string>::null()});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->text, "new text");
  EXPECT_FALSE(updated->due_date);
  EXPECT_EQ(updated->description, "keep me");
  EXPECT_EQ(updated->priority, "high");
  EXPECT_EQ(pushes->changes(), upsert_of(task.base.id));
}

TEST_F(TasksTest, EmptyUpdateWritesAndPushesNothing) {
  Task task = make_task();
  auto same = update_task(*db, task.base.id, TaskUpdate{});
  ASSERT_TRUE(same);
  // An unchanged updated_at proves that the row was not touched, not merely that its values stayed
  // equal.
  EXPECT_EQ(same->base.updated_at, task.base.updated_at);
  EXPECT_TRUE(pushes->changes().empty());
  // An empty update still looks the task up, so an unknown id gives no result instead of passing
  // as a success.
  EXPECT_FALSE(update_task(*db, "no-such-task", TaskUpdate{}));
}

TEST_F(TasksTest, DeleteIsSoftAndKeepsSubtasksReachable) {
  Task task = make_task();
  Subtask subtask = make_subtask(task.base.id);
  EXPECT_TRUE(delete_task(*db, task.base.id));
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{task.base.id, "task", "delete"}}));
  EXPECT_FALSE(get_task(*db, task.base.id));
  EXPECT_FALSE(delete_task(*db, task.base.id));
  // Listing needs a live parent, while fetching one subtask by both ids still works after the
  // deletion.
  EXPECT_FALSE(list_subtasks(*db, task.base.id));
  EXPECT_TRUE(get_subtask(*db, task.base.id, subtask.base.id));
  // The row stays in the table with its flag set. No WHERE is needed, as this test made only one
  // task.
  EXPECT_EQ(db->query_one("SELECT is_deleted FROM tasks")->operator[]("is_deleted").as_int(), 1);
}

TEST_F(TasksTest, SubtaskWritesUnderADeletedTaskAreStoredButNeverPushed) {
  Task task = make_task();
  Subtask subtask = make_subtask(task.base.id);
  Subtask other = make_subtask(task.base.id);
  delete_task(*db, task.base.id);
  pushes->clear();
  // Subtask writes look for the subtask under its task and do not need that task to be live;
  // create_subtask does.
  EXPECT_TRUE(complete_subtask(*db, task.base.id, subtask.base.id)->is_completed);
  EXPECT_TRUE(update_subtask(*db, task.base.id, subtask.base.id, {.text = utils::Field<std::string>::of("x")}));
  EXPECT_TRUE(delete_subtask(*db, task.base.id, other.base.id));
  // The push would name the parent, and an upsert of a deleted task must not go out after its
  // deletion.
  EXPECT_TRUE(pushes->changes().empty());
}

TEST_F(TasksTest, SubtasksInheritTheDueDayAndAppendAfterTheLast) {
  Task task = make_task({.text = "t", .due_date = "2026-04-01", .due_time = "10:00:00"});
  // Called directly, not through make_subtask, so the push of the parent can be checked.
  Subtask first = *create_subtask(*db, task.base.id, {.text = "a"});
  EXPECT_EQ(pushes->changes(), upsert_of(task.base.id));
  EXPECT_EQ(first.sort_order, 0);
  EXPECT_EQ(first.due_date, "2026-04-01");
  // Only the day is inherited. The task is due at 10:00, but its subtask gets no time.
  EXPECT_FALSE(first.due_time);
  // A day given for the subtask wins over the inherited one, and the time text is stored as it was
  // sent.
  Subtask second = *create_subtask(*db, task.base.id, {.text = "b", .due_date = "2026-04-03", .due_time = "soon"});
  EXPECT_EQ(second.due_date, "2026-04-03");
  EXPECT_EQ(second.due_time, "soon");
  delete_subtask(*db, task.base.id, first.base.id);
  // The position follows the last subtask: b holds 1, so c gets 2, although only one subtask is
  // left.
  EXPECT_EQ(create_subtask(*db, task.base.id, {.text = "c"})->sort_order, 2);
}

TEST_F(TasksTest, SubtasksOfAnotherTaskAreNotFoundThroughThisOne) {
  Task mine = make_task();
  Task theirs = make_task();
  Subtask subtask = make_subtask(theirs.base.id);
  // Lookups match the task id and the subtask id together, so a real subtask under the wrong task
  // counts as not found.
  EXPECT_FALSE(get_subtask(*db, mine.base.id, subtask.base.id));
  EXPECT_FALSE(complete_subtask(*db, mine.base.id, subtask.base.id));
  // Even an empty update is refused here, so the ownership check does not depend on there being
  // something to write.
  EXPECT_FALSE(update_subtask(*db, mine.base.id, subtask.base.id, {}));
  EXPECT_FALSE(delete_subtask(*db, mine.base.id, subtask.base.id));
  // Read through the real parent to show that the refused completion changed nothing.
  EXPECT_FALSE(get_subtask(*db, theirs.base.id, subtask.base.id)->is_completed);
  EXPECT_TRUE(pushes->changes().empty());
}

TEST_F(TasksTest, SubtaskCompletionNeverCompletesTheTask) {
  Task task = make_task();
  Subtask subtask = make_subtask(task.base.id);
  Subtask done = *complete_subtask(*db, task.base.id, subtask.base.id);
  EXPECT_TRUE(done.is_completed && done.completed_at);
  EXPECT_FALSE(get_task(*db, task.base.id)->is_completed);
  Subtask reopened = *uncomplete_subtask(*db, task.base.id, subtask.base.id);
  EXPECT_FALSE(reopened.is_completed || reopened.completed_at);
  // One push for completing and one for reopening. Unlike the same changes on a task, neither
  // writes history.
  EXPECT_EQ(pushes->changes().size(), 2u);
  EXPECT_TRUE(history(task.base.id).empty());
}

TEST_F(TasksTest, CompleteWithSubtasksSharesOneCompletionTime) {
  // The flag decides whether open subtasks are completed along with the task; the task itself is
  // completed either way.
  for (bool complete_all : {true, false}) {
    SCOPED_TRACE(complete_all);
    Task task = make_task();
    Subtask open = make_subtask(task.base.id);
    Subtask done = make_subtask(task.base.id);
    // This subtask is completed beforehand, and its time is kept to compare with after the bulk
    // call.
    const auto done_at = complete_subtask(*db, task.base.id, done.base.id)->completed_at;
    Task completed = *complete_task_with_subtasks(*db, task.base.id, complete_all);
    EXPECT_TRUE(completed.is_completed);
    const Subtask after = *get_subtask(*db, task.base.id, open.base.id);
    EXPECT_EQ(after.is_completed, complete_all);
    if (complete_all) {
      // The subtask and the task must carry the very same timestamp, not two taken one after the
      // other.
      EXPECT_EQ(after.completed_at, completed.completed_at);
    }
    // Subtasks that were already complete keep their earlier time, whichever way the flag is set.
    EXPECT_EQ(get_subtask(*db, task.base.id, done.base.id)->completed_at, done_at);
  }
}

TEST_F(TasksTest, ReorderIgnoresForeignAndMissingIdsAndKeepsLeftOutPositions) {
  Task task = make_task();
  Task other = make_task();
  Subtask a = make_subtask(task.base.id), b = make_subtask(task.base.id), c = make_subtask(task.base.id);
  Subtask foreign = make_subtask(other.base.id);
  // The new position is the index in the sent vector, and ids that are skipped still use theirs: c
  // is at 0, foreign at 1, "missing" at 2 and b at 3.
  auto subtasks = *reorder_subtasks(*db, task.base.id, {c.base.id, foreign.base.id, "missing", b.base.id});
  EXPECT_EQ(pushes->changes(), upsert_of(task.base.id));
  // Had the foreign id been accepted, its position would now be 1.
  EXPECT_EQ(get_subtask(*db, other.base.id, foreign.base.id)->sort_order, 0);
  // c = 0, b = 3, a keeps 0: ties go by id.
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& s : subtasks) order.emplace_back(s.base.id, s.sort_order);
  // The ids are assigned on creation, so which of a and c comes first is known only at run time.
  // The references point into a and c, which outlive them.
  const auto &first = std::min(a.base.id, c.base.id), &second = std::max(a.base.id, c.base.id);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{{first, 0}, {second, 0}, {b.base.id, 3}}));
}

TEST_F(TasksTest, DetailsCountSubtasksAndFlagOnlyOpenPastDueOnes) {
  Task task = make_task();
  const std::string today = utils::today_date();
  auto add = [&](const char* due, bool completed) {
    Subtask s = make_subtask(task.base.id, {.text = "s", .due_date = due});
    if (completed) complete_subtask(*db, task.base.id, s.base.id);
  };
  // A long-past day that is complete and an open one due today: neither is overdue, the first
  // because it is done, the second because its day has not passed.
  add("2000-01-01", true);
  add(today.c_str(), false);
  auto details = *get_task_with_subtasks(*db, task.base.id);
  EXPECT_EQ(details.subtask_count, 2);
  EXPECT_EQ(details.completed_subtask_count, 1);
  EXPECT_FALSE(details.has_overdue_subtasks);
  // Open and in the past, so this single subtask turns the flag on.
  add("2000-01-02", false);
  EXPECT_TRUE(get_task_with_subtasks(*db, task.base.id)->has_overdue_subtasks);
}

TEST_F(TasksTest, ListingFiltersAndOrdersLiveCurrentTasks) {
  make_task({.text = "undated"});
  make_task({.text = "late", .due_date = "2026-02-02", .due_time = "08:00:00"});
  make_task({.text = "untimed", .due_date = "2026-02-02"});
  make_task({.text = "early", .due_date = "2026-02-01", .due_time = "23:00:00"});
  Task done = make_task({.text = "done", .due_date = "2026-01-01"});
  complete_task(*db, done.base.id);
  delete_task(*db, make_task({.text = "deleted"}).base.id);
  Task elsewhere = make_task({.text = "not current"});
  // Shares the type "work" with "late", so the type filter below would return both if it ignored
  // is_current.
  db->execute("UPDATE tasks SET is_current = 0, type = 'work' WHERE id = ?", {elsewhere.base.id});
  db->execute("UPDATE tasks SET type = 'work' WHERE text = 'late'");

  // Open tasks come before completed ones, so "done" is last despite the earliest date. Within the
  // open ones the order is by day, undated last, and on the same day a task without a time
  // precedes 08:00.
  EXPECT_EQ(ids(list_tasks(*db)), (std::vector<std::string>{"early", "untimed", "late", "undated", "done"}));
  EXPECT_EQ(ids(list_tasks(*db, {.date = "2026-02-02"})), (std::vector<std::string>{"untimed", "late"}));
  EXPECT_EQ(ids(list_tasks(*db, {.completed = true})), std::vector<std::string>{"done"});
  EXPECT_EQ(ids(list_tasks(*db, {.type = "work"})), std::vector<std::string>{"late"});
  // An empty type means no filter: all five live current tasks come back.
  EXPECT_EQ(ids(list_tasks(*db, {.type = ""})).size(), 5u);
  // The offset applies to the sorted list: skipping "early" leaves "untimed" and "late" as the
  // next two.
  EXPECT_EQ(ids(list_tasks(*db, {.limit = 2, .offset = 1})), (std::vector<std::string>{"untimed", "late"}));
  // Fetching by id still finds a task that is not current; only the listings leave it out.
  EXPECT_EQ(get_task(*db, elsewhere.base.id)->is_current, false);

  EXPECT_EQ(ids(get_active_tasks(*db)), (std::vector<std::string>{"early", "untimed", "late", "undated"}));
  EXPECT_EQ(ids(get_active_tasks(*db, 1)), std::vector<std::string>{"early"});
  // Expects a clock later than 2 February 2026. "undated" has no day to pass, and "done" is
  // complete, so neither appears.
  EXPECT_EQ(ids(get_overdue_tasks(*db)), (std::vector<std::string>{"early", "untimed", "late"}));
}

// A task due yesterday and one due today, by the local date, under zones on both sides of UTC
// (one across the date line): only yesterday's is overdue in every zone, task and subtask alike.
TEST(TaskViewsZones, OverdueMeansBeforeTheLocalDate) {
  // The sign in Etc names is reversed: Etc/GMT+8 is eight hours behind UTC and Etc/GMT-13 is
  // thirteen ahead. At 20:00 UTC on the 5th, the latter already has the 6th, so a task due on the
  // 5th is overdue there but not by the UTC date.
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    // Set before the database and the tasks are made, so every date in this pass is worked out in
    // the same zone.
    test::ScopedTimezone scoped(zone);
    test::MigratedDatabase db;
    const auto local_day = [](int days_back) {
      // Shifts the local clock back by whole days and keeps the first ten characters, YYYY-MM-DD.
      return utils::format_iso({utils::now_with_timezone().local - std::chrono::days(days_back), std::nullopt}).substr(0, 10);
    };
    const auto yesterday = create_task(*db, {.text = "yesterday", .due_date = local_day(1)});
    const auto today = create_task(*db, {.text = "today", .due_date = local_day(0)});
    // Each subtask is due on the same day as its task, so the flags below must split the same way
    // as the overdue list.
    create_subtask(*db, today.base.id, {.text = "s", .due_date = local_day(0)});
    create_subtask(*db, yesterday.base.id, {.text = "s", .due_date = local_day(1)});
    std::vector<std::string> overdue;
    for (const auto& task : get_overdue_tasks(*db)) overdue.push_back(task.text);
    EXPECT_EQ(overdue, std::vector<std::string>{"yesterday"});
    EXPECT_FALSE(get_task_with_subtasks(*db, today.base.id)->has_overdue_subtasks);
    EXPECT_TRUE(get_task_with_subtasks(*db, yesterday.base.id)->has_overdue_subtasks);
  }
}

}  // namespace
}  // namespace zoral::services::content
