// The new-content and enriched-content polls: which rows each source takes, the one UTC form
// that compares times stored in different forms, and resumption after a mark at a tie.
#include "kg/polling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"

namespace zoral::kg {
namespace {

std::vector<std::string> keys(const std::vector<ContentItem>& items) {
  std::vector<std::string> found;
  for (const auto& item : items) found.push_back(item.content_type + "/" + item.content_id);
  return found;
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class PollingTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  test::KgFixtures store{*db};
};

TEST_F(PollingTest, EachSourceTakesOnlyRowsWithSomethingToExtract) {
  store.note("note-live");
  store.note("note-empty", std::nullopt, "");
  store.note("note-deleted");
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'note-deleted'");
  store.note("note-untimed");
  db->execute("UPDATE notes SET updated_at = NULL WHERE id = 'note-untimed'");
  store.read("read-live");
  db->execute("INSERT INTO reads (id, url) VALUES ('read-bare', 'https://x.org')");
  store.find("find-live");
  db->execute("INSERT INTO finds (id, name) VALUES ('find-bare', 'nothing')");
  store.task("task-20", repeated("é", 20));  // characters, not bytes
  store.task("task-21", repeated("é", 21));
  store.event("event-1");
  store.digest("digest-delivered");
  store.digest("digest-read", "read");
  store.digest("digest-scheduled", "scheduled");

  auto found = keys(poll_new_content(*db, 100));
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"digest/digest-delivered", "digest/digest-read", "event/event-1",
                                             "find/find-live", "note/note-live", "read/read-live", "task/task-21"}));
}

TEST_F(PollingTest, TimesInEveryStoredFormCompareAsInstants) {
  test::ScopedTimezone zone("Europe/Berlin");  // digests store local time: UTC+1 in January
  store.note("n", "2026-01-01T10:00:00+02:00");  // 08:00Z
  store.task("t");
  db->execute("UPDATE tasks SET updated_at = '2026-01-01T09:00:00.000Z'");
  store.event("e");
  db->execute("UPDATE google_calendar_events SET updated_at = '2026-01-01 08:30:00'");
  store.digest("d");
  db->execute("UPDATE digests SET delivered_at = '2026-01-01 09:45:00'");  // 08:45Z

  const auto items = poll_new_content(*db, 10);
  EXPECT_EQ(keys(items), (std::vector<std::string>{"note/n", "event/e", "digest/d", "task/t"}));
  EXPECT_EQ(items[0].updated_at, "2026-01-01T08:00:00.000Z");

  // As text "2026-01-01 08:30:00" sorts before this mark; as an instant it lies after it.
  advance_content_hwm(*db, items[0], get_mark(*db, CONTENT_HWM_KEY));
  EXPECT_EQ(keys(poll_new_content(*db, 10)), (std::vector<std::string>{"event/e", "digest/d", "task/t"}));
}

// Each source's time as its writer stores it, a minute apart, under zones on both sides of UTC
// (one across the date line): the poll walks them in the same order in every zone.
TEST(PollingZones, EverySourceIsOrderedByTheInstantItsTimeNames) {
  const auto base = *utils::stored_instant("2026-03-24T12:00:00Z", utils::Offsetless::utc);
  const auto minutes = [&](int n) { return base + std::chrono::minutes(n); };
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    test::ScopedTimezone scoped(zone);
    test::MigratedDatabase db;
    test::KgFixtures store{*db};
    store.digest("d");  // delivery writes the local wall time
    db->execute("UPDATE digests SET delivered_at = ?", {utils::format_local_seconds(utils::local_at(minutes(0)))});
    store.note("n", utils::format_iso(utils::local_at(minutes(1))));  // the user's time with its offset
    store.event("e");  // the database clock
    db->execute("UPDATE google_calendar_events SET updated_at = ?",
                {utils::format_local_seconds(utils::utc_datetime(std::chrono::system_clock::time_point(minutes(2))))});
    store.task("t");
    db->execute("UPDATE tasks SET updated_at = ?", {utils::instant_sql_text(minutes(3))});
    EXPECT_EQ(keys(poll_new_content(*db, 10)), (std::vector<std::string>{"digest/d", "note/n", "event/e", "task/t"}));
  }
}

// The poll's own reading of a stored time is the expression the indexes hold.
TEST_F(PollingTest, PollsRangeScanTheirIndexes) {
  const auto compared = utils::stored_instant_sql("updated_at", utils::Offsetless::utc);
  for (const auto& row : db->query("EXPLAIN QUERY PLAN SELECT id FROM notes WHERE " + compared + " >= '2026'"))
    EXPECT_NE(row["detail"].as_text().find("idx_notes_kg_poll"), std::string::npos) << row["detail"].as_text();
}

TEST_F(PollingTest, AMarkAtATieResumesAfterTheTieBreaker) {
  for (int i = 0; i < 25; ++i) store.note("n" + std::to_string(100 + i), "2026-01-01T10:00:00+00:00");
  store.task("a-task");
  db->execute("UPDATE tasks SET updated_at = '2026-01-01T10:00:00.000Z'");  // same instant, later source

  const auto first = poll_new_content(*db, 20);
  ASSERT_EQ(first.size(), 20u);
  advance_content_hwm(*db, first.back(), get_mark(*db, CONTENT_HWM_KEY));
  const auto second = poll_new_content(*db, 20);
  EXPECT_EQ(second.size(), 6u);
  EXPECT_EQ(second.front().content_id, "n120");
  EXPECT_EQ(second.back().content_id, "a-task");
  advance_content_hwm(*db, second.back(), get_mark(*db, CONTENT_HWM_KEY));
  EXPECT_TRUE(poll_new_content(*db, 20).empty());
}

TEST_F(PollingTest, EnrichedPollTakesNewSummariesTagsAndUserTagsAfterItsMark) {
  store.note("n1");
  store.note("n2");
  store.note("n3");
  store.suggestion("note", "n1", "summary", "s", "2026-01-01 10:00:00");
  store.suggestion("note", "n1", "tags", "t", "2026-01-01 11:00:00");
  store.suggestion("note", "n2", "folder", "Work", "2026-01-01 12:00:00");  // not an enrichment of the graph
  store.suggestion("note", "n3", "tags", "t", "2026-01-01 09:00:00");

  auto items = poll_enriched_content(*db, 10);
  EXPECT_EQ(keys(items), (std::vector<std::string>{"note/n3", "note/n1"}));
  EXPECT_EQ(items[1].updated_at, "2026-01-01T11:00:00.000Z");  // the newest time of the item
  advance_enrichment_hwm(*db, items.back(), get_mark(*db, ENRICHMENT_HWM_KEY));
  EXPECT_TRUE(poll_enriched_content(*db, 10).empty());

  store.tag("note", "n3", "Later");  // attached now: after the mark
  EXPECT_EQ(keys(poll_enriched_content(*db, 10)), (std::vector<std::string>{"note/n3"}));
  EXPECT_EQ(get_content_hwm(*db), "");  // the other mark is untouched
}

// An enrichment never brings in what the content poll leaves out, nor sends its text on.
TEST_F(PollingTest, EnrichedPollTakesOnlyItemsTheContentPollTakes) {
  store.task("task-20", repeated("é", 20));
  store.task("task-21", repeated("é", 21));
  store.note("note-deleted");
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'note-deleted'");
  store.note("note-live");
  for (const auto& [type, id] : {std::pair{"task", "task-20"}, {"task", "task-21"}, {"note", "note-deleted"},
                                 {"note", "note-live"}, {"note", "never-stored"}, {"digest", "d-missing"}})
    store.tag(type, id, "Topic");
  auto found = keys(poll_enriched_content(*db, 10));
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"note/note-live", "task/task-21"}));
}

TEST_F(PollingTest, SmallEnrichedPollsWalkTheWholeBacklogAndMissNoItem) {
  db->exec_script("INSERT INTO tags (id, name, display_name) VALUES ('tag0', 'a', 'a'), ('tag1', 'b', 'b'), ('tag2', 'c', 'c')");
  for (int i = 0; i < 30; ++i) store.note("n" + std::to_string(i));
  for (int i = 0; i < 30; ++i)
    for (int tag = 0; tag < 3; ++tag)  // rows of different items interleave; some share an instant
      db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id, created_at) VALUES (?, 'note', ?, ?)",
                  {"tag" + std::to_string(tag), "n" + std::to_string(i),
                   "2026-01-01T10:" + std::to_string(10 + (i * 7 + tag * 13) % 40) + ":00.000Z"});
  std::set<std::string> seen;
  for (int poll = 0; poll < 100; ++poll) {
    const auto items = poll_enriched_content(*db, 2);
    if (items.empty()) break;
    for (const auto& item : items) seen.insert(item.content_id);
    advance_enrichment_hwm(*db, items.back(), get_mark(*db, ENRICHMENT_HWM_KEY));
  }
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_TRUE(poll_enriched_content(*db, 2).empty());
}

}  // namespace
}  // namespace zoral::kg
