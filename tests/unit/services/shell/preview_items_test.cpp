// Sample content on a real database: seeded once, listed, cleared by soft delete (twice).
#include "data/preview_items.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "services/shell/onboarding.hpp"
#include "services/shell/preview_items.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::shell::preview_items {
namespace {

// Seeds the sample reads, find and note into a migrated database, lists them, and clears them
// again by marking rows as deleted. Each test starts from an unseeded database, and the order of
// calls within a test matters: the seeded mark outlives clearing, so a later seed call adds
// nothing. live() counts the rows of a table that are not marked deleted, which is how the tests
// tell a cleared row from a removed one. The welcome note test works on temporary files and needs
// no database.
class PreviewItemsTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  database::Connection& conn = (*db);

  std::int64_t live(const char* table) {
    // The table name is joined into the text because SQL parameters can stand for values but not
    // for table names.
    return conn.query_one(std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE is_deleted = 0")
        ->
        operator[]("n")
        .as_int();
  }
};

TEST_F(PreviewItemsTest, SeedsOnceWithTheSampleRows) {
  EXPECT_EQ(
      seed_preview_items(conn),
      (nlohmann::ordered_json{{"status", "seeded"}, {"reads_created", 8}, {"finds_created", 1}, {"notes_created", 1}}));
  auto again = seed_preview_items(conn);
  EXPECT_EQ(again["status"], "already_seeded");
  // The second call reports the time of the first seeding, not a new one.
  EXPECT_EQ(again["seeded_at"], get_preview_status(conn)["seeded_at"]);
  EXPECT_EQ(live("reads"), 8);
  EXPECT_EQ(live("finds"), 1);
  EXPECT_EQ(live("notes"), 1);

  auto items = get_preview_items(conn);
  ASSERT_EQ(items["reads"].size(), 8u);
  std::set<std::string> dates;
  // Sorts after any date text with a year before 9999, so the first read passes the comparison.
  // Dates in year-month-day form sort as text in date order.
  std::string previous = "9999";
  int without_image = 0;
  for (const auto& read : items["reads"]) {
    const std::string date = read["date_added"];
    EXPECT_LT(date, previous) << "newest first, no two on one day";
    previous = date;
    EXPECT_EQ(read["created_at"], date + "T12:00:00");
    EXPECT_EQ(read["id"].get<std::string>().size(), 21u);
    // Adds 1 for a null image and 0 otherwise.
    without_image += read["og_image"].is_null();
  }
  EXPECT_EQ(without_image, 1);
  // After the loop previous holds the last, and so the oldest, date.
  EXPECT_EQ(previous.substr(0, 4), "1807");
  EXPECT_EQ(items["reads"][0]["date_added"].get<std::string>().substr(0, 4), "2025");
  EXPECT_EQ(items["finds"][0]["category"], "Recipes");
  const auto& note = items["notes"][0];
  EXPECT_EQ(note["date"], "2025-01-20");
  EXPECT_EQ(note["timestamp"], "2025-01-20T12:00:00");
  EXPECT_EQ(note["type"], "personal");
  EXPECT_TRUE(note["text"].get<std::string>().starts_with("## ")) << note["text"];
  auto stored = conn.query_one("SELECT read_status, extraction_status, og_title FROM reads LIMIT 1");
  EXPECT_EQ((*stored)["read_status"].as_text(), "unread");
  EXPECT_EQ((*stored)["extraction_status"].as_text(), "metadata_only");
}

TEST_F(PreviewItemsTest, ClearingSoftDeletesEverySampleRowAndNeverReseeds) {
  // A note of the user's own, added before seeding, to show that clearing picks out sample rows
  // and does not empty the table.
  conn.execute("INSERT INTO notes (id, text, source) VALUES ('mine', 'my own note', 'manual')");
  seed_preview_items(conn);
  EXPECT_TRUE(get_preview_status(conn)["has_preview_items"]);

  EXPECT_EQ(clear_preview_items(conn),
            (nlohmann::ordered_json{
                {"status", "cleared"}, {"reads_deleted", 8}, {"finds_deleted", 1}, {"notes_deleted", 1}}));
  const auto first_cleared = get_preview_status(conn)["cleared_at"];
  // The second clear finds no rows left to mark, yet still moves cleared_at forward. The strict
  // comparison below therefore needs times finer than the gap between the two calls.
  EXPECT_EQ(clear_preview_items(conn)["reads_deleted"], 0);
  auto status = get_preview_status(conn);
  EXPECT_FALSE(status["has_preview_items"]);
  EXPECT_GT(status["cleared_at"].get<std::string>(), first_cleared.get<std::string>());
  EXPECT_EQ(seed_preview_items(conn)["status"], "already_seeded");
  EXPECT_EQ(live("reads"), 0);
  EXPECT_EQ(live("notes"), 1) << "the user's own note stays";
  EXPECT_EQ(get_preview_items(conn)["reads"].size(), 0u);
  // The eight reads are still in the table with a deletion time, although live() no longer counts
  // them.
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS n FROM reads WHERE deleted_at IS NOT NULL")->operator[]("n").as_int(),
            8);
}

TEST_F(PreviewItemsTest, StatusBeforeAnythingHappened) {
  EXPECT_EQ(get_preview_status(conn),
            (nlohmann::ordered_json{{"seeded_at", nullptr}, {"cleared_at", nullptr}, {"has_preview_items", false}}));
}

TEST(WelcomeNote, FirstFileThatOpensElseTheBuiltInText) {
  test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded. first.md is never created, which makes the loader move on to the second path.
  std::ofstream(dir / "second.md") << "## From the file\n";
  EXPECT_EQ(load_welcome_note({dir / "first.md", dir / "second.md"}), "## From the file\n");
  EXPECT_EQ(load_welcome_note({dir / "first.md"}), data::kWelcomeNoteFallback);
  EXPECT_TRUE(data::kWelcomeNoteFallback.starts_with("## Welcome to Zoral\n"));
}

}  // namespace
}  // namespace zoral::services::shell::preview_items
