// The digests routes' service: unread count and lists hiding scheduled digests, the date filter
// on the local delivery date, marking read (a missing id sends nothing), and promotion at most
// once, also when two requests race.
#include "services/ai/digests.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/cloud_client.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

class DigestsTest : public ::testing::Test {
 protected:
  // Inserts the row directly, without a poll. No delivery time is stored unless given, and the
  // action id is written whether or not such an action exists.
  void digest(const std::string& id, const std::string& status, const std::string& generated_at,
              const std::optional<std::string>& delivered_at = std::nullopt, const std::string& action_id = "a1") {
    db->execute("INSERT INTO digests (id, action_id, headline, content, status, generated_at, delivered_at)"
                " VALUES (?, ?, ?, 'text', ?, ?, ?)",
                {id, action_id, "Headline " + id, status, generated_at, delivered_at});
  }
  // Keeps the order of the list, so comparing its result checks the sorting as well as the
  // selection.
  static std::vector<std::string> ids(const nlohmann::ordered_json& digests) {
    std::vector<std::string> found;
    for (const auto& digest : digests) found.push_back(digest["id"]);
    return found;
  }

  test::MigratedDatabase db;
  test::CloudClientFixture cloud;
};

TEST_F(DigestsTest, ListsHideScheduledDigestsAndCarryTheirActionsLabel) {
  db->execute("INSERT INTO actions (id, type, topic_label) VALUES ('a1', 'topic_digest', 'Rust')");
  digest("d1", "delivered", "2026-03-01T09:00:00Z");
  digest("d2", "read", "2026-03-02T09:00:00Z");
  digest("d3", "scheduled", "2026-03-03T09:00:00Z");
  // Its action has no row in `actions`. The digest must still be listed, so the label can't come
  // from a join that drops unmatched digests.
  digest("d4", "delivered", "2026-03-04T09:00:00Z", std::nullopt, "gone");
  // d1 and d4: d2 is read and d3 is still scheduled.
  EXPECT_EQ(count_unread_digests(*db), 2);
  // The last two values are limit and offset. The newest generated come first, so a limit of 2
  // leaves d1 off the page, while the total still counts all three visible digests.
  auto page = list_digests(*db, {std::nullopt, std::nullopt, 2, 0});
  EXPECT_EQ(ids(page["digests"]), (std::vector<std::string>{"d4", "d2"}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["digests"][1]["topic_label"], "Rust");
  EXPECT_EQ(page["digests"][1]["action_type"], "topic_digest");
  EXPECT_EQ(page["digests"][0]["topic_label"], "");
  // Action a1 has d2 and d1 visible, in that order, and offset 1 skips d2. The total ignores the
  // offset and stays 2.
  page = list_digests(*db, {std::string("a1"), std::nullopt, 20, 1});
  EXPECT_EQ(ids(page["digests"]), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(page["total"], 2);
}

TEST_F(DigestsTest, TheDateFilterReadsTheLocalDeliveryDateBeforeTheGenerationDate) {
  digest("d1", "delivered", "2026-03-01T23:00:00Z", std::string("2026-03-02 08:00:00"));
  digest("d2", "delivered", "2026-03-02T10:00:00Z");
  digest("d3", "delivered", "2026-03-02T11:00:00Z", std::string("2026-03-03 09:00:00"));
  // d1 was generated on 1 March but delivered on the 2nd, so it matches. d3 was generated on the
  // 2nd but delivered on the 3rd, so it doesn't. d2 has no delivery time and is judged by its
  // generation time.
  EXPECT_EQ(ids(list_digests(*db, {std::nullopt, std::string("2026-03-02"), 20, 0})["digests"]),
            (std::vector<std::string>{"d2", "d1"}));
}

TEST_F(DigestsTest, TodayListsTheDigestsGeneratedOnTheLocalDate) {
  const std::string today = utils::today_date();
  digest("d1", "delivered", today + "T00:30:00");
  // On the same day as d1, but left out because it is still scheduled.
  digest("d2", "scheduled", today + "T00:40:00");
  digest("d3", "delivered", "2001-01-01T00:00:00");
  EXPECT_EQ(ids(list_today_digests(*db)), (std::vector<std::string>{"d1"}));
}

// Digests generated (the cloud's UTC, in the database clock's form) half an hour either side of
// local midnight, under zones on both sides of UTC (one across the date line): today's list and
// the date filter take the same one in every zone.
TEST_F(DigestsTest, TodayAndTheDateFilterAreLocalDaysInEveryZone) {
  // The sign in these zone names is reversed: Etc/GMT+8 is eight hours behind UTC and Etc/GMT-13
  // thirteen hours ahead.
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    test::ScopedTimezone scoped(zone);
    // Each round inserts the same two ids, so the last round's rows must go first.
    db->exec_script("DELETE FROM digests");
    // Must come after the zone is set, as the local date can differ from one zone to the next.
    const auto today = utils::today_date();
    const auto midnight = *utils::stored_instant(today, utils::Offsetless::local);
    // In Etc/GMT+8 local midnight is 08:00 UTC, so the rows read 08:30 and 07:30 of one UTC date.
    // In Etc/GMT-13 both carry the UTC date before today's. Comparing the stored date alone would
    // therefore pick the wrong rows.
    for (const auto& [id, at] : {std::pair{"today", midnight + std::chrono::minutes(30)},
                                 std::pair{"yesterday", midnight - std::chrono::minutes(30)}})
      digest(id, "delivered", utils::format_local_seconds(utils::utc_datetime(std::chrono::system_clock::time_point(at))));
    const auto of_today = list_today_digests(*db);
    EXPECT_EQ(ids(of_today), std::vector<std::string>{"today"}) << of_today.dump();
    const auto dated = list_digests(*db, {std::nullopt, today, 20, 0});
    EXPECT_EQ(ids(dated["digests"]), std::vector<std::string>{"today"}) << dated.dump();
  }
}

TEST_F(DigestsTest, MarkingReadTellsTheCloudAndAMissingIdSendsNothing) {
  // Already read but with no `read_at`, so it is the `read_at` half of the later check that shows
  // the call wrote to the row.
  digest("d1", "read", "2026-03-01T09:00:00Z");
  EXPECT_FALSE(mark_digest_read(*db, cloud.client, "missing"));
  EXPECT_TRUE(cloud.fake.requests_to("/api/digests/missing/read").empty());
  cloud.fake.fail("/api/digests/d1/read", 500, R"({"detail": "down"})");
  // The cloud answers 500, yet the call succeeds: the local mark does not depend on the cloud.
  EXPECT_TRUE(mark_digest_read(*db, cloud.client, "d1"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM digests WHERE status = 'read' AND read_at IS NOT NULL"), 1);
  EXPECT_EQ(cloud.fake.requests_to("/api/digests/d1/read").size(), 1u);
  EXPECT_EQ(get_digest(*db, "missing"), std::nullopt);
  EXPECT_EQ((*get_digest(*db, "d1"))["status"], "read");
}

TEST_F(DigestsTest, PromotingTwiceMakesOneNote) {
  digest("d1", "delivered", "2026-03-01T09:00:00Z");
  const auto first = promote_digest(*db, cloud.client, "d1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_promoted);
  const auto second = promote_digest(*db, cloud.client, "d1");
  EXPECT_TRUE(second->already_promoted);
  // The second call makes nothing and answers with the note of the first.
  EXPECT_EQ(second->note_id, first->note_id);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes WHERE source = 'digest' AND title = 'Headline d1'"), 1);
  // Searchable at once, not only after the next index check.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'headline'"), 1);
  // The cloud is told by the promotion that made the note, not again by the repeat.
  EXPECT_EQ(cloud.fake.state().promoted_digests, std::vector<std::string>{"d1"});
  EXPECT_EQ(promote_digest(*db, cloud.client, "missing"), std::nullopt);
}

TEST_F(DigestsTest, RacingPromotionsMakeOneNoteAndBothAnswerIt) {
  digest("d1", "delivered", "2026-03-01T09:00:00Z");
  constexpr int kRacers = 4;
  // Sized before the threads start: each racer writes only its own slot and the vector never
  // grows, so no lock is needed.
  std::vector<models::ai::DigestPromotion> outcomes(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back([&, i] {
      // Each racer opens its own connection, so the race is settled in the database, as between
      // separate requests.
      auto connection = db.connect();
      outcomes[i] = *promote_digest(*connection, cloud.client, "d1");
    });
  // All racers must have ended before `outcomes` is read.
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes WHERE source = 'digest'"), 1);
  int winners = 0;
  for (const auto& outcome : outcomes) {
    // Only the racer that made the note reports it as not already promoted; the other three must
    // answer with that same note's id.
    winners += outcome.already_promoted ? 0 : 1;
    EXPECT_EQ(outcome.note_id, outcomes[0].note_id);
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace zoral::services::ai
