// Activation, the daily budget and the cloud switch on a migrated database.
#include "kg/state.hpp"

#include <gtest/gtest.h>

#include "kg/constants.hpp"
#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

// Checks the gates in front of graph work and the records kept about it: whether the graph is
// activated, whether the cloud may be called, how much of the day's tokens is left, and how far
// polling has come. Each is a function over rows in the database, so the tests write settings,
// items or usage and ask again on the same connection. Activation and the marks also write what
// they decide, so a later call depends on earlier ones unless the test clears the stored value.
class StateTest : public ::testing::Test {
 protected:
  void add(int notes, int reads, int tasks, int events = 0) {
    // Ids start from zero on each call, so a second call needs the tables emptied first.
    for (int i = 0; i < notes; ++i) store.note("n" + std::to_string(i));
    for (int i = 0; i < reads; ++i) store.read("r" + std::to_string(i));
    for (int i = 0; i < tasks; ++i) store.task("t" + std::to_string(i));
    for (int i = 0; i < events; ++i) store.event("e" + std::to_string(i));
  }
  void use_today(std::int64_t tokens) {
    db->execute("INSERT INTO kg_api_budget (date, tokens_used, calls_count) VALUES (?, ?, 1)",
                {utils::today_date(), tokens});
  }

  test::MigratedDatabase db;
  test::KgFixtures store{*db};
};

TEST_F(StateTest, ActivationNeedsNotesItemsAndKinds) {
  // Three bounds apply together: ten notes, twenty items in all and three kinds. 9/8/3 has the
  // twenty but too few notes, 30/30 only two kinds, and 10/5/4 stops at nineteen, while 10/9/0/1
  // meets all three exactly.
  const struct {
    int notes, reads, tasks, events;
    bool activated;
  } cases[] = {{9, 8, 3, 0, false}, {10, 8, 3, 0, true}, {10, 10, 0, 0, false}, {30, 30, 0, 0, false},
               {10, 9, 0, 1, true},  {10, 5, 4, 0, false}};
  for (const auto& c : cases) {
    // The stored activation is cleared too, since after the first true case it would answer for
    // those that follow.
    db->exec_script(
        "DELETE FROM notes; DELETE FROM reads; DELETE FROM tasks; DELETE FROM google_calendar_events;"
        " UPDATE kg_processing_state SET value = '' WHERE key = 'kg_activated'");
    add(c.notes, c.reads, c.tasks, c.events);
    EXPECT_EQ(is_kg_activated(*db), c.activated) << c.notes << "/" << c.reads << "/" << c.tasks << "/" << c.events;
  }
}

TEST_F(StateTest, DeletedItemsAndDigestsDoNotCount) {
  add(10, 8, 3);
  // Nine live notes remain, one under the least, though the row itself is still in the table.
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n0'");
  store.digest("d1");
  EXPECT_FALSE(is_kg_activated(*db));
}

TEST_F(StateTest, KgEnabledFalseKeepsANeverActivatedGraphOffButNotALatchedOne) {
  add(10, 8, 3);
  // The switch is honoured in either settings table, so each is tried while the other has no
  // entry.
  for (const auto* sql : {"INSERT INTO ai_settings (setting_key, setting_value) VALUES ('kg_enabled', 'false')",
                          "INSERT INTO settings (key, value) VALUES ('kg_enabled', 'false')"}) {
    db->exec_script("DELETE FROM ai_settings; DELETE FROM settings WHERE key = 'kg_enabled'");
    db->execute(sql);
    EXPECT_FALSE(is_kg_activated(*db)) << sql;
    EXPECT_FALSE(is_cloud_allowed(*db)) << sql;
  }
  db->exec_script("DELETE FROM ai_settings; DELETE FROM settings WHERE key = 'kg_enabled'");
  // This call also stores the activation, which the rest of the test relies on.
  ASSERT_TRUE(is_kg_activated(*db));
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_processing_state WHERE key = 'kg_activated' AND value = 'true'"), 1);
  db->execute("INSERT INTO ai_settings (setting_key, setting_value) VALUES ('kg_enabled', 'false')");
  // Counting would now say no, so a true answer can come only from the stored value.
  db->exec_script("DELETE FROM notes");
  EXPECT_TRUE(is_kg_activated(*db));  // the latch is read first
  EXPECT_FALSE(is_cloud_allowed(*db));  // ... but the cloud stays out of reach
}

TEST_F(StateTest, CloudNeedsAiEnabled) {
  EXPECT_TRUE(is_cloud_allowed(*db));
  db->execute("INSERT INTO ai_settings (setting_key, setting_value) VALUES ('ai_enabled', 'false')");
  EXPECT_FALSE(is_cloud_allowed(*db));
}

TEST_F(StateTest, BudgetLimitsBackgroundWorkBeforeInteractive) {
  const struct {
    // Reaching a limit already closes it: 349999 still lets background work run and 350000 does
    // not. The tokens from there up to 500000 are kept for interactive calls.
    std::int64_t used;
    bool background, interactive;
  } cases[] = {{0, true, true}, {349999, true, true}, {350000, false, true}, {499999, false, true}, {500000, false, false}};
  for (const auto& c : cases) {
    db->exec_script("DELETE FROM kg_api_budget");
    use_today(c.used);
    EXPECT_EQ(has_budget(*db), c.background) << c.used;
    EXPECT_EQ(has_budget(*db, "interactive"), c.interactive) << c.used;
  }
  db->exec_script("DELETE FROM kg_api_budget");
  db->execute("INSERT INTO kg_api_budget (date, tokens_used) VALUES ('2000-01-01', 999999)");
  EXPECT_TRUE(has_budget(*db));  // another day's use does not count
}

TEST_F(StateTest, RecordingTotalsEveryCallType) {
  // Before anything is recorded there is no row for today, yet the full budget is reported.
  EXPECT_EQ(get_today_usage(*db).tokens_budget, DAILY_BUDGET_TOKENS);
  record_usage(*db, 100, "embedding");
  record_usage(*db, 50, "thread_naming");
  record_usage(*db, 25, "embedding");
  const auto usage = get_today_usage(*db);
  EXPECT_EQ(usage.tokens_used, 175);
  EXPECT_EQ(usage.calls_count, 3);
  EXPECT_EQ(usage.remaining, DAILY_BUDGET_TOKENS - 175);
  const auto row = db->query_one("SELECT breakdown_json FROM kg_api_budget");
  // Calls of one type are summed, 100 + 25 = 125, and with the 50 for naming this matches the 175
  // above.
  EXPECT_EQ(row->text("breakdown_json"), R"({"embedding":125,"thread_naming":50})");
}

TEST_F(StateTest, MarksKeepTheirTieBreakerAndAResetStartsOver) {
  EXPECT_EQ(get_content_hwm(*db), "");
  // The empty mark as the last argument stands for a mark never set, which is what the database
  // holds here.
  EXPECT_TRUE(advance_content_hwm(*db, {"task", "t9", "2026-01-01T10:00:00.000Z"}, {}));
  const auto mark = get_mark(*db, CONTENT_HWM_KEY);
  EXPECT_EQ(mark.time, "2026-01-01T10:00:00.000Z");
  EXPECT_EQ(mark.content_type, "task");
  EXPECT_EQ(mark.content_id, "t9");
  EXPECT_EQ(get_enrichment_hwm(*db), "");
  // Only the time is emptied, but the tie-breaker must go with it; an old id left behind could
  // skip items on the new pass.
  db->execute("UPDATE kg_processing_state SET value = '' WHERE key = 'content_hwm'");
  EXPECT_EQ(get_mark(*db, CONTENT_HWM_KEY).content_id, "");
}

TEST_F(StateTest, AMarkMovesOnlyFromTheMarkItWasPolledFrom) {
  const ContentItem first{"note", "n1", "2026-01-01T10:00:00.000Z"}, second{"note", "n2", "2026-01-01T11:00:00.000Z"};
  ASSERT_TRUE(advance_content_hwm(*db, first, {}));
  // Stands for the mark a cycle remembers when it polls and hands back when its batch is done.
  const auto polled_from = get_mark(*db, CONTENT_HWM_KEY);
  db->execute("UPDATE kg_processing_state SET value = '' WHERE key = 'content_hwm'");  // a reset meanwhile
  // The stored mark no longer equals the one polled from, so the move is refused. Writing it
  // anyway would undo the reset, and the older items would not be processed again.
  EXPECT_FALSE(advance_content_hwm(*db, second, polled_from));
  EXPECT_EQ(get_content_hwm(*db), "");
  // Polled from the empty mark that is now stored, the same item may move it.
  EXPECT_TRUE(advance_content_hwm(*db, second, {}));
  EXPECT_EQ(get_content_hwm(*db), second.updated_at);
}

}  // namespace
}  // namespace zoral::kg
