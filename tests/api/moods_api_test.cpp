// /api/moods over HTTP against the real server: validation of new moods and of the list's dates,
// today's mood and deletion.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Parsing throws on a body that is not JSON, which fails the test; a body of null parses to a JSON
// null.
Json body_of(const http::ClientResponse& response) { return Json::parse(response.body); }

TEST(MoodsApi, NewMoodsAreValidated) {
  // Each test starts its own back end, so the counts below see only moods posted in that test.
  BackendProcess backend;
  // Intensity is optional and runs from 1 to 5 inclusive, with 0 and 6 as the nearest refusals;
  // the text "3" is not converted to a number. Dates must exist: 2024 is a leap year, so 29
  // February passes and the 30th does not.
  struct Case {
    const char* body;
    long status;
  } cases[] = {
      {R"({"mood": "calm"})", 201},
      {R"({"mood": "calm", "intensity": 1})", 201},
      {R"({"mood": "calm", "intensity": 5})", 201},
      {R"({"mood": "calm", "intensity": 0})", 422},
      {R"({"mood": "calm", "intensity": 6})", 422},
      {R"({"mood": "calm", "intensity": "3"})", 422},
      {R"({"intensity": 3})", 422},
      {R"({"mood": "calm", "date": "2024-02-30"})", 422},
      {R"({"mood": "calm", "timestamp": "yesterday"})", 422},
      {R"({"mood": "calm", "date": "2024-02-29", "timestamp": "2024-02-29T10:00:00Z"})", 201},
  };
  for (const auto& c : cases) EXPECT_EQ(backend.send("POST", "/api/moods", c.body).status, c.status) << c.body;

  // With only a mood given, the date falls back to today and the other fields come back as null,
  // not left out.
  const Json plain = body_of(backend.send("POST", "/api/moods", R"({"mood": "calm"})"));
  EXPECT_EQ(plain["date"], utils::today_date());
  EXPECT_EQ(plain["intensity"], nullptr);
  EXPECT_EQ(plain["trigger"], nullptr);
  // Finds the one mood the last case stored and shows its timestamp returned exactly as sent.
  const Json dated = body_of(backend.get("/api/moods?mood_date=2024-02-29"));
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(dated[0]["timestamp"], "2024-02-29T10:00:00Z");
}

TEST(MoodsApi, ListDatesMustBeRealDays) {
  BackendProcess backend;
  // Covers an impossible day, a wrong layout, a date without zero padding, and limits that are not
  // positive whole numbers.
  for (const char* query : {"mood_date=2024-02-30", "start_date=03/01/2024&end_date=2024-03-02",
                            "start_date=2024-03-01&end_date=2024-3-2", "limit=many", "limit=0"}) {
    auto response = backend.get(std::string("/api/moods?") + query);
    EXPECT_EQ(response.status, 422) << query;
  }
  auto bad = body_of(backend.get("/api/moods?mood_date=tomorrow"));
  EXPECT_EQ(bad["detail"][0]["loc"], Json::parse(R"(["query", "mood_date"])"));
  EXPECT_EQ(backend.get("/api/moods?start_date=2024-03-01&end_date=2024-03-02").status, 200);
}

TEST(MoodsApi, AnyPositiveLimitReachesTheOlderMoods) {
  BackendProcess backend;
  // The literal ends in a zero, so the days become 2024-01-01 to 2024-01-03; this works for single
  // digits only.
  for (int day = 1; day <= 3; ++day)
    backend.send("POST", "/api/moods", R"({"mood": "calm", "date": "2024-01-0)" + std::to_string(day) + R"("})");
  EXPECT_EQ(body_of(backend.get("/api/moods?limit=2")).size(), 2u);
  // A limit far above the number stored is neither refused nor cut down to a smaller page that
  // hides moods.
  const auto unbounded = backend.get("/api/moods?limit=1000000");
  ASSERT_EQ(unbounded.status, 200);
  EXPECT_EQ(body_of(unbounded).size(), 3u);
}

TEST(MoodsApi, TodayAndDeletion) {
  BackendProcess backend;
  // Having no mood today is a normal answer, 200-style null, and a mood from 2020 does not change
  // it.
  EXPECT_EQ(body_of(backend.get("/api/moods/today")), nullptr);
  backend.send("POST", "/api/moods", R"({"mood": "old", "date": "2020-01-01"})");
  EXPECT_EQ(body_of(backend.get("/api/moods/today")), nullptr);
  const std::string id = body_of(backend.send("POST", "/api/moods", R"({"mood": "now"})"))["id"];
  EXPECT_EQ(body_of(backend.get("/api/moods/today"))["id"], id);

  EXPECT_EQ(body_of(backend.get("/api/moods/" + id))["mood"], "now");
  auto deleted = backend.send("DELETE", "/api/moods/" + id, "");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(body_of(deleted), Json::parse(R"({"success": true})"));
  // Deletion really removes the mood, so a repeat is a 404, as is reading it.
  auto again = backend.send("DELETE", "/api/moods/" + id, "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body_of(again), Json::parse(R"({"detail": "Mood not found"})"));
  EXPECT_EQ(backend.get("/api/moods/" + id).status, 404);
}

}  // namespace
}  // namespace zoral::test
