// The activity record on a small store at a chosen instant (the cut-off day counts, untitled
// reads count without a title, topics from the tag links, scheduled digests counted) and the push
// sending nothing without an active summary action or while AI is off.
#include "services/ai/activity.hpp"

#include <gtest/gtest.h>

#include "services/ai/actions.hpp"
#include "services/settings/ai_settings.hpp"
#include "support/cloud_client.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::services::ai {
namespace {

using std::chrono::system_clock;
using settings::update_ai_setting;

// Gathers a period's activity from a small store and pushes it to a fake cloud, with the current
// instant passed in so that the expected dates never change. Seven days back from this instant is
// 2026-03-03, the first day that counts. The first two tests read the record directly. The last
// one goes through the push, which opens its connection from a factory and reports by its return
// value whether it sent anything.
const system_clock::time_point kNow = system_clock::from_time_t(1773144000);  // 2026-03-10T12:00:00Z

class ActivityTest : public ::testing::Test {
 protected:
  void read(const std::string& id, const std::optional<std::string>& title, const std::string& date_added) {
    db->execute("INSERT INTO reads (id, url, title, date_added) VALUES (?, 'https://x.example', ?, ?)",
                {id, title, date_added});
  }
  // The tag's name doubles as its id. Ignoring a duplicate tag lets a test call this repeatedly to
  // add links to one tag. The link carries its own time, separate from that of the item.
  void tagged(const std::string& tag, const std::string& item, const std::string& created_at) {
    db->execute("INSERT OR IGNORE INTO tags (id, name, display_name) VALUES (?, ?, ?)", {tag, tag, tag});
    db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id, created_at) VALUES (?, 'read', ?, ?)",
                {tag, item, created_at});
  }

  // Members are built in order and destroyed in reverse, so the fixed zone is in place before the
  // store and the client exist and outlasts both. It keeps day limits independent of the machine.
  test::ScopedTimezone zone{"UTC0"};
  test::MigratedDatabase db;
  test::CloudClientFixture cloud;
};

TEST_F(ActivityTest, TheRecordCountsThePeriodFromItsCutOffDay) {
  read("r1", std::string("On the cut-off day"), "2026-03-03");
  read("r2", std::nullopt, "2026-03-09T10:00:00+00:00");
  // One minute before the first day begins, so this read must not count as saved in the period.
  read("r3", std::string("The day before"), "2026-03-02T23:59:00+00:00");
  db->execute("INSERT INTO notes (id, title, text, created_at) VALUES ('n1', 'Week note', 'x', '2026-03-05T09:00:00+00:00')");
  db->execute("INSERT INTO finds (id, name, created_at, is_deleted) VALUES ('f1', 'Tool', '2026-03-06', 0),"
              " ('f2', 'Gone', '2026-03-06', 1)");
  // Topics are counted by the time of the link: two for "rust", one for "go", and none for "old",
  // whose link dates from February.
  tagged("rust", "r1", "2026-03-04T10:00:00.000Z");
  tagged("rust", "r2", "2026-03-05T10:00:00.000Z");
  tagged("go", "r1", "2026-03-05T10:00:00.000Z");
  tagged("old", "r3", "2026-02-01T10:00:00.000Z");
  db->execute("INSERT INTO digests (id, headline, status, generated_at) VALUES"
              " ('d1', 'Scheduled one', 'scheduled', '2026-03-09T08:00:00Z'), ('d2', 'Old', 'read', '2026-01-01')");

  const auto record = collect_activity_data(*db, 7, kNow);
  // Two items were saved but only one title is listed, as r2 has none. The deleted find and the
  // January digest are left out. The total of 5 is not limited to the period: it equals the three
  // reads, the note and the remaining find. Comparing dumped text makes the key order count as
  // well.
  EXPECT_EQ(record.dump(), nlohmann::ordered_json({{"period_start", "2026-03-03"},
                                                   {"period_end", "2026-03-10"},
                                                   {"items_saved_count", 2},
                                                   {"items_saved_titles", {"On the cut-off day"}},
                                                   {"notes_created_count", 1},
                                                   {"notes_created_titles", {"Week note"}},
                                                   {"finds_created_count", 1},
                                                   {"top_topics",
                                                    {{{"name", "rust"}, {"count", 2}}, {{"name", "go"}, {"count", 1}}}},
                                                   {"digests_delivered_count", 1},
                                                   {"digest_headlines", {"Scheduled one"}},
                                                   {"kg_total_items", 5}})
                               .dump());
}

TEST_F(ActivityTest, ABrokenTableEmptiesItsPartOnly) {
  read("r1", std::string("Title"), "2026-03-09");
  db->execute("DROP TABLE entity_tags");
  const auto record = collect_activity_data(*db, 7, kNow);
  // The key must still be present with an empty array, so that a reader of the record need not
  // handle a missing part.
  EXPECT_EQ(record["top_topics"], nlohmann::ordered_json::array());
  EXPECT_EQ(record["items_saved_count"], 1);
}

TEST_F(ActivityTest, ThePushNeedsAnActiveSummaryActionAndAiOn) {
  const auto factory = [this] { return db.connect(); };
  EXPECT_FALSE(push_activity(factory, cloud.client, kNow));
  cache_action(*db, {{"id", "s1"}, {"type", "zoral_summary"}, {"status", "paused"}});
  EXPECT_FALSE(push_activity(factory, cloud.client, kNow));
  // Caching the same id again updates the row, so the action is now active and the AI setting
  // alone blocks the next push.
  cache_action(*db, {{"id", "s1"}, {"type", "zoral_summary"}, {"status", "active"}});
  update_ai_setting(*db, "ai_enabled", false);
  EXPECT_FALSE(push_activity(factory, cloud.client, kNow));
  // One check covers all three refusals above: each returned false, and none of them sent a
  // request.
  EXPECT_TRUE(cloud.fake.requests_to("/api/actions/activity").empty());

  update_ai_setting(*db, "ai_enabled", true);
  ASSERT_TRUE(push_activity(factory, cloud.client, kNow));
  EXPECT_EQ(cloud.fake.state().activity["period_end"], "2026-03-10");
}

}  // namespace
}  // namespace zoral::services::ai
