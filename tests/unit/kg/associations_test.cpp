// Associations and co-occurrence weights: the worked example, attendee pairs, dates, the id
// order of an edge, and taking an item's contribution back.
#include "kg/associations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

// The id serves as both the raw name and the resolved entity id, so tests look edges up by the
// same short strings they pass in.
EntityEntry entry(const std::string& id, const std::string& method, double confidence,
                  const std::string& type = "topic") {
  RawEntity raw;
  raw.name = id;
  raw.entity_type = type;
  raw.extraction_method = method;
  raw.confidence = confidence;
  ResolvedEntity resolved;
  resolved.entity_id = id;
  resolved.entity_type = type;
  return {raw, resolved};
}

std::string days_ago(int days) {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::days(days));
  std::tm utc{};
  gmtime_r(&when, &utc);
  // The text takes 25 characters and a terminator. If it did not fit, strftime would return 0 and
  // leave the buffer's contents undefined.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

class AssociationsTest : public ::testing::Test {
 protected:
  // Looks in one direction only: asking with the ends swapped gives -1, just as a missing edge
  // does.
  double strength(const std::string& source, const std::string& target) {
    const auto row = db->query_one(
        "SELECT strength FROM kg_entity_relationships WHERE source_entity_id = ? AND target_entity_id = ?",
        {source, target});
    return row ? (*row)["strength"].as_double() : -1;
  }
  test::MigratedDatabase db;
};

// Three entities make 3 pairs, each scaled by 1/sqrt(3), about 0.577. The edge m to x is therefore
// 0.8 * 0.577 = 0.462 today and, times exp(-1.5) or about 0.223, 0.103 after 100 days.
TEST_F(AssociationsTest, TheWorkedExample) {
  const std::vector<EntityEntry> entries = {entry("m", "mention", 1.0), entry("t", "tag", 1.0),
                                            entry("x", "ai_tag", 0.8)};
  const double dampening = 1 / std::sqrt(3.0);
  for (const auto& [date, decay] : {std::pair{days_ago(0), 1.0}, std::pair{days_ago(100), std::exp(-1.5)}}) {
    // Starts the second date without edges, so the strengths read below cannot be left over from
    // the first.
    db->exec_script("DELETE FROM kg_entity_relationships");
    EXPECT_EQ(update_cooccurrence_edges(*db, "note", "n1", entries, date), 3);
    EXPECT_NEAR(strength("m", "t"), dampening * decay, 1e-9) << date;
    EXPECT_NEAR(strength("m", "x"), 0.8 * dampening * decay, 1e-9) << date;
    EXPECT_NEAR(strength("t", "x"), 0.8 * dampening * decay, 1e-9) << date;
  }
}

TEST_F(AssociationsTest, DatesThatCannotAgeCountAsToday) {
  // One instant serves all the cases. The last of them cuts the text to its 10-character date,
  // whose age must still be 3.
  const auto now = std::chrono::system_clock::now();
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 0}, {"not a date", 0}, {"2999-01-01", 0}, {days_ago(3), 3}, {days_ago(3).substr(0, 10), 3}};
  for (const auto& [date, age] : cases) EXPECT_EQ(content_age_days(date, now), age) << date.value_or("none");
}

TEST_F(AssociationsTest, AttendeesAreNotPairedWithEachOtherAndTheSmallerIdIsTheSource) {
  const std::vector<EntityEntry> people = {entry("p3", "attendee", 1, "person"), entry("p1", "attendee", 1, "person"),
                                           entry("p2", "attendee", 1, "person")};
  EXPECT_EQ(update_cooccurrence_edges(*db, "event", "e1", people, std::nullopt), 0);
  auto with_place = people;
  // "a-room" sorts before "p1", so the room becomes the source of its edges although it is added
  // last.
  with_place.push_back(entry("a-room", "structured_field", 1, "location"));
  // Four entities make 6 pairs, and leaving out the 3 between attendees gives 3. The dampening
  // still counts all four.
  EXPECT_EQ(update_cooccurrence_edges(*db, "event", "e1", with_place, std::nullopt), 3);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_entity_relationships WHERE source_entity_id = 'a-room'"), 3);
  // Event weight 0.7, halved by 1/sqrt(4).
  EXPECT_NEAR(strength("a-room", "p3"), 0.7 * 0.5, 1e-9);
}

TEST_F(AssociationsTest, RetractingTakesBackExactlyTheItemsShare) {
  const std::vector<EntityEntry> first = {entry("a", "tag", 1.0), entry("b", "tag", 1.0)};
  update_cooccurrence_edges(*db, "note", "n1", first, std::nullopt);
  update_cooccurrence_edges(*db, "note", "n2", first, std::nullopt);
  // By now n1 has touched two edges, a to b in its first call and a to c here, and the retraction
  // has to clear its share from both.
  update_cooccurrence_edges(*db, "note", "n1", {entry("a", "tag", 1.0), entry("c", "tag", 1.0)}, std::nullopt);
  RawEntity raw = first[0].first;
  // Gives n1 a row in kg_content_entities, so that the zero count below proves a deletion.
  store_association(*db, "note", "n1", raw, first[0].second, std::nullopt);

  retract_item_contribution(*db, "note", "n1");
  EXPECT_NEAR(strength("a", "b"), 1 / std::sqrt(2.0), 1e-12);  // n2's share stays
  // The number compared is the selected evidence_count itself, not a count of rows.
  EXPECT_EQ(db.count("SELECT evidence_count FROM kg_entity_relationships WHERE source_entity_id = 'a'"
                     " AND target_entity_id = 'b'"),
            1);
  EXPECT_EQ(strength("a", "c"), -1);  // no evidence left: the edge goes
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_content_entities WHERE content_id = 'n1'"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_item_pair_weights WHERE content_id = 'n1'"), 0);
}

TEST_F(AssociationsTest, AssociationsKeepTheHighestConfidenceAndLatestSnippet) {
  auto [raw, resolved] = entry("topic-1", "tag", 0.7);
  raw.context_snippet = "first";
  store_association(*db, "note", "n1", raw, resolved, "2026-01-01");
  raw.confidence = 0.5;
  // A missing snippet must not erase "first", just as the lower confidence must not replace 0.7.
  raw.context_snippet = std::nullopt;
  store_association(*db, "note", "n1", raw, resolved, "2026-02-02");
  // This method maps to "discusses", so the call fills a second row and leaves the "mentions" row,
  // sorted to rows[1], as it was.
  raw.extraction_method = "ai_tag";
  store_association(*db, "note", "n1", raw, resolved, std::nullopt);
  const auto rows = db->query(
      "SELECT relationship, confidence, context_snippet, content_date FROM kg_content_entities ORDER BY relationship");
  ASSERT_EQ(rows.size(), 2u);  // "discusses" and "mentions" for one entity
  EXPECT_EQ(rows[1]["relationship"].as_text(), "mentions");
  EXPECT_EQ(rows[1]["confidence"].as_double(), 0.7);
  EXPECT_EQ(rows[1].text("context_snippet"), "first");
  EXPECT_EQ(rows[1].text("content_date"), "2026-01-01");
}

}  // namespace
}  // namespace zoral::kg
