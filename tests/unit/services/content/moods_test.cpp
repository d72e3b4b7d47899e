// The moods service against the shipped schema: defaults of a new mood, the list filters and
// the latest mood of a day.
#include "services/content/moods.hpp"

#include <gtest/gtest.h>

#include "models/base.hpp"
#include "support/migrated_db.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

// Checks how moods are stored, filtered, dated and deleted by calling the service on a migrated
// database. The fixture creates four moods on three days before each test and keeps their ids in
// creation order, so expectations name moods by their position in that list. The list and latest
// lookups are then compared by id, while the test of the defaults reads the fields of the moods it
// creates itself.
models::content::MoodCreate mood_on(const std::string& day, const std::string& moment) {
  return {"calm", std::nullopt, day, utils::parse_datetime(moment), std::nullopt, std::nullopt};
}

class MoodsService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [day, moment] :
         std::vector<std::pair<std::string, std::string>>{{"2024-03-01", "2024-03-01T08:00:00+01:00"},
                                                          {"2024-03-02", "2024-03-02T09:00:00+01:00"},
                                                          {"2024-03-02", "2024-03-02T21:30:00+01:00"},
                                                          {"2024-03-04", "2024-03-04T07:00:00+01:00"}})
      ids.push_back(services::content::create_mood(*db, mood_on(day, moment)).id);
  }

  std::vector<std::string> listed(const models::content::MoodFilter& filter, std::int64_t limit = 50) {
    std::vector<std::string> found;
    for (const auto& mood : services::content::list_moods(*db, filter, limit)) found.push_back(mood.id);
    return found;
  }

  MigratedDatabase db;
  std::vector<std::string> ids;  // in the order of SetUp
};

TEST_F(MoodsService, ListFiltersByDayElseByAWholeRangeNewestFirst) {
  struct Case {
    const char* what;
    models::content::MoodFilter filter;
    // Newest first: {3, 2, 1} stands for 03-04 07:00, then 03-02 21:30, then 03-02 09:00.
    std::vector<int> expected;  // positions in `ids`
  } cases[] = {
      {"one day", {"2024-03-02", std::nullopt, std::nullopt}, {2, 1}},
      {"the day wins over a range", {"2024-03-01", "2024-03-02", "2024-03-04"}, {0}},
      {"a range is inclusive", {std::nullopt, "2024-03-02", "2024-03-04"}, {3, 2, 1}},
      {"a range with one end is ignored", {std::nullopt, "2024-03-03", std::nullopt}, {3, 2, 1, 0}},
      {"a day without moods", {"2024-03-03", std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (int position : c.expected) expected.push_back(ids[position]);
    EXPECT_EQ(listed(c.filter), expected) << c.what;
  }
  // With no filter the limit of 2 keeps the newest end of the four moods, not the first two
  // created.
  EXPECT_EQ(listed({}, 2), (std::vector<std::string>{ids[3], ids[2]}));
}

TEST_F(MoodsService, LatestOfADayIsTheOneWhoseTimestampSortsLast) {
  // Positions 1 (09:00) and 2 (21:30) share this day, so the lookup has a real choice to make.
  EXPECT_EQ(services::content::get_latest_mood_for_date(*db, "2024-03-02")->id, ids[2]);
  EXPECT_FALSE(services::content::get_latest_mood_for_date(*db, "2024-03-03"));
}

TEST_F(MoodsService, AMoodWithoutDayOrMomentTakesTheCurrentLocalOnes) {
  // Taken before the creation, so it serves as a lower bound for a moment the test cannot know
  // exactly.
  const auto before = utils::now_with_timezone();
  const auto mood =
      services::content::create_mood(*db, {"happy", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(mood.date, utils::today_date());
  EXPECT_EQ(mood.timestamp.utc_offset, before.utc_offset);
  EXPECT_GE(mood.timestamp.local, before.local);
  EXPECT_EQ(mood.intensity, 5);

  // The day is given but the moment is not: the moment still defaults to now and is not derived
  // from the day in 2020.
  const auto earlier = services::content::create_mood(
      *db, {"tired", std::nullopt, "2020-01-01", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_GE(earlier.timestamp.local, before.local);
  // The second mood was created later but belongs to 2020-01-01, so today's latest must be chosen
  // by the stored day and not by the timestamp alone.
  EXPECT_EQ(services::content::get_latest_mood_for_date(*db, utils::today_date())->id, mood.id);
}

TEST_F(MoodsService, DeleteRemovesOnce) {
  EXPECT_TRUE(services::content::delete_mood(*db, ids[0]));
  EXPECT_FALSE(services::content::delete_mood(*db, ids[0]));
  EXPECT_FALSE(services::content::get_mood(*db, ids[0]));
}

}  // namespace
}  // namespace zoral::test
