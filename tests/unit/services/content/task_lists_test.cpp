// The task-lists service against a real database: colours in turn, counts, deletion detaching
// tasks, moving tasks, reordering, and what reaches the push buffer.
// Touches only a throw-away database in a temporary folder and a recording push buffer.
#include "services/content/task_lists.hpp"

#include <gtest/gtest.h>

#include "services/content/tasks.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::services::content {
namespace {

using test::PushedChange;

// Runs the task-lists service against a fresh database for each test and checks both the rows read
// back and the changes pushed. The helpers build the scene and empty the push recorder after each
// creation, so what it holds later comes from the calls under test. Expected changes are triples
// of id, entity type and action, compared in order. A test that prepares its scene by deleting
// something has to clear the recorder itself.
class TaskListsTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  test::ScopedPushRecorder pushes;

  TaskListWithCount make_list(const std::string& name, std::optional<std::string> color = std::nullopt) {
    auto list = create_task_list(*db, {name, std::move(color)});
    pushes->clear();
    return list;
  }
  std::string make_task_in(const std::optional<std::string>& list_id) {
    models::content::TaskCreate create;
    create.text = "t";
    create.list_id = list_id;
    auto id = create_task(*db, create).base.id;
    pushes->clear();
    return id;
  }
  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const auto& list : list_task_lists(*db)) result.push_back(list.name);
    return result;
  }
};

TEST_F(TaskListsTest, ColoursAreHandedOutInTurnOverLiveLists) {
  // Created directly, because make_list would clear the push that is checked below.
  auto first = create_task_list(*db, {"first", std::nullopt});
  EXPECT_EQ(first.color, "teal");
  EXPECT_EQ(first.sort_order, 0);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{first.base.id, "task_list", "upsert"}}));
  std::vector<std::string> ids{first.base.id};
  for (const char* expected : {"iris", "ocean", "marsala", "zinc"}) {
    auto list = make_list("next");
    EXPECT_EQ(list.color, expected);
    ids.push_back(list.base.id);
  }
  // The colour follows the number of live lists, modulo the five colours: five lists give 5 mod 5
  // = 0, which is teal again.
  EXPECT_EQ(get_next_color(*db), "teal");
  EXPECT_EQ(make_list("chosen", "marsala").color, "marsala");
  delete_task_list(*db, ids[1]);
  delete_task_list(*db, ids[2]);
  // Six lists less two leave four, and index 4 is zinc. Iris and ocean are now unused, yet neither
  // is handed out first.
  EXPECT_EQ(get_next_color(*db), "zinc");
  // The position does not follow the live count: four lists remain, but the new one gets 6, one
  // past the highest position, 5.
  EXPECT_EQ(make_list("after deletions").sort_order, 6);
}

TEST_F(TaskListsTest, CountsCoverOnlyLiveCurrentTasks) {
  auto list = make_list("work");
  const auto open = make_task_in(list.base.id);
  const auto done = make_task_in(list.base.id);
  complete_task(*db, done);
  delete_task(*db, make_task_in(list.base.id));
  // Clears the flag by SQL, so this task is live and in the list but not current.
  db->execute("UPDATE tasks SET is_current = 0 WHERE id = ?", {make_task_in(list.base.id)});
  make_task_in(std::nullopt);
  auto counted = *get_task_list(*db, list.base.id);
  // Five tasks were made, but only open and done count; the others are deleted, not current or in
  // no list.
  EXPECT_EQ(counted.task_count, 2);
  EXPECT_EQ(counted.completed_count, 1);
}

TEST_F(TaskListsTest, DeletingAListDetachesItsTasksAndPushesTheDeletionAndItsLiveTasks) {
  auto list = make_list("trip");
  const auto live = make_task_in(list.base.id);
  const auto deleted = make_task_in(list.base.id);
  delete_task(*db, deleted);
  // delete_task pushes as well, so its entry would otherwise come before the two expected below.
  pushes->clear();

  EXPECT_TRUE(delete_task_list(*db, list.base.id));
  // The live task is pushed as an upsert because it lost its list. The deleted task is detached
  // too, but sends nothing.
  EXPECT_EQ(pushes->changes(),
            (std::vector<PushedChange>{{list.base.id, "task_list", "delete"}, {live, "task", "upsert"}}));
  EXPECT_FALSE(get_task_list(*db, list.base.id));
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(get_task(*db, live)->list_id);
  EXPECT_TRUE(get_task(*db, live));
  // Plain SQL also sees deleted rows, which get_task does not return, so this proves that the
  // deleted task was detached.
  EXPECT_EQ(db->query("SELECT 1 FROM tasks WHERE list_id IS NOT NULL").size(), 0u);
  EXPECT_FALSE(delete_task_list(*db, list.base.id));
}

TEST_F(TaskListsTest, MovingNeedsALiveTaskAndALiveOrNoList) {
  auto home = make_list("home");
  auto gone = make_list("gone");
  delete_task_list(*db, gone.base.id);
  const auto task = make_task_in(home.base.id);
  const auto deleted_task = make_task_in(std::nullopt);
  delete_task(*db, deleted_task);
  pushes->clear();

  EXPECT_FALSE(move_task_to_list(*db, task, gone.base.id));
  EXPECT_FALSE(move_task_to_list(*db, task, std::string("no-such-list")));
  EXPECT_FALSE(move_task_to_list(*db, deleted_task, home.base.id));
  // A refused move must leave the old list in place, not detach the task.
  EXPECT_EQ(get_task(*db, task)->list_id, home.base.id);
  EXPECT_TRUE(pushes->changes().empty());

  // No list is a valid target and detaches the task, unlike the id of a deleted or unknown list.
  EXPECT_TRUE(move_task_to_list(*db, task, std::nullopt));
  EXPECT_FALSE(get_task(*db, task)->list_id);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{task, "task", "upsert"}}));
}

TEST_F(TaskListsTest, ReorderPushesOnlyLiveListsAndKeepsTheOthersPlace) {
  auto a = make_list("a"), b = make_list("b"), c = make_list("c"), gone = make_list("gone");
  delete_task_list(*db, gone.base.id);
  pushes->clear();

  // Each id takes its index in the sent vector, and skipped ids still use up theirs: c gets 0,
  // gone would be 1, b gets 2.
  auto lists = reorder_task_lists(*db, {c.base.id, gone.base.id, b.base.id, "missing"});
  std::vector<std::string> order;
  for (const auto& list : lists) order.push_back(list.name + std::to_string(list.sort_order));
  // List a was not sent and keeps its 0, so it now shares that position with c.
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "c0", "b2"}));
  EXPECT_EQ(pushes->changes(),
            (std::vector<PushedChange>{{c.base.id, "task_list", "upsert"}, {b.base.id, "task_list", "upsert"}}));
  EXPECT_TRUE(get_task_list(*db, gone.base.id) == std::nullopt);
}

TEST_F(TaskListsTest, PartialUpdateWritesSentKeysAndAnEmptyOneNothing) {
  auto list = make_list("old", "iris");
  models::content::TaskListUpdate rename;
  rename.name = utils::Field<std::string>::of("new");
  auto renamed = *update_task_list(*db, list.base.id, rename);
  EXPECT_EQ(renamed.name, "new");
  EXPECT_EQ(renamed.color, "iris");
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{list.base.id, "task_list", "upsert"}}));
  pushes->clear();
  // An empty update returns the list as it stands. The equal updated_at shows that no write took
  // place.
  EXPECT_EQ(update_task_list(*db, list.base.id, {})->base.updated_at, renamed.base.updated_at);
  EXPECT_TRUE(pushes->changes().empty());
  EXPECT_FALSE(update_task_list(*db, "no-such-list", rename));
}

}  // namespace
}  // namespace zoral::services::content
