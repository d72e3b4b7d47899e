// The context builder on a small real store: section order and lines, 200-character cuts,
// de-duplication across the topic and focus areas, the counted tags and entities, the cap with
// its note, literal "%" and "_" words, and a missing graph table emptying its section only.
#include "services/ai/action_context.hpp"

#include <gtest/gtest.h>

#include "services/index/fts.hpp"
#include "support/migrated_db.hpp"
#include "utils/text.hpp"

namespace zoral::services::ai {
namespace {

// Builds a knowledge context for a topic from a small store and compares its text and JSON summary
// with expected values. The helpers fill the tables with plain SQL. Reads, notes and finds are
// then handed to their sync function, since a raw insert does not go through the index code, while
// tags and entities are written as table rows only. Every test gets a store of its own, because
// GoogleTest constructs the fixture anew for each one.
class ActionContextTest : public ::testing::Test {
 protected:
  void read(const std::string& id, const std::string& title, const std::string& summary, const std::string& url = "") {
    db->execute("INSERT INTO reads (id, url, title, summary) VALUES (?, ?, ?, ?)", {id, url, title, summary});
    index::sync_read_fts(*db, id);
  }
  void note(const std::string& id, const std::optional<std::string>& title, const std::string& text) {
    db->execute("INSERT INTO notes (id, title, text) VALUES (?, ?, ?)", {id, title, text});
    index::sync_note_fts(*db, id);
  }
  void find(const std::string& id, const std::string& name, const std::string& description, const std::string& url) {
    db->execute("INSERT INTO finds (id, name, description, url) VALUES (?, ?, ?, ?)", {id, name, description, url});
    index::sync_find_fts(*db, id);
  }
  // The links point at note ids made from the tag id and a counter, so tag t1 with 2 links yields
  // t10 and t11. No such notes are inserted: the number shown beside a tag comes from its link
  // rows alone.
  void tag(const std::string& id, const std::string& name, int links) {
    db->execute("INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)", {id, name, name});
    for (int i = 0; i < links; ++i)
      db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id) VALUES (?, 'note', ?)",
                  {id, id + std::to_string(i)});
  }
  // The name is stored unchanged as normalised_name too, capitals included. Mentions get made-up
  // note ids in the same way as tag links.
  void entity(const std::string& id, const std::string& name, const std::string& type, int mentions) {
    db->execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type) VALUES (?, ?, ?, ?)",
                {id, name, name, type});
    for (int i = 0; i < mentions; ++i)
      db->execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
                  " VALUES ('note', ?, ?, 'mentions')",
                  {id + std::to_string(i), id});
  }

  test::MigratedDatabase db;
};

TEST_F(ActionContextTest, SectionsComeInOrderWithTheirLines) {
  read("r1", "Garden planning", "Raised beds for the garden", "https://a.example/beds");
  note("n1", std::nullopt, "<p>garden compost notes</p>");
  find("f1", "Seed tool", "Finds seeds for a garden", "https://tool.example");
  tag("t1", "gardening", 2);
  tag("t2", "garden-tools", 1);
  entity("e1", "Garden Club", "organization", 3);

  const auto snapshot = build_kg_context(*db, "garden", {});
  // The note without a title appears as "Untitled" and keeps its markup, and the find is listed by
  // its description, not by its name "Seed tool". The tag with more links comes first.
  EXPECT_EQ(snapshot.text,
            "## Saved Articles\n- **Garden planning**\n  Raised beds for the garden\n  Source: https://a.example/beds"
            "\n\n## User Notes\n- **Untitled**\n  <p>garden compost notes</p>"
            "\n\n## Saved Finds\n- Finds seeds for a garden\n  Source: https://tool.example"
            "\n\n## Related Tags\ngardening (2), garden-tools (1)"
            "\n\n## Knowledge Graph Entities\nGarden Club (organization, 3 mentions)");
  // Comparing the dumped text also fixes the order of the keys. The find adds nothing to the
  // summary, although it has a section in the text.
  EXPECT_EQ(snapshot.summary.dump(),
            R"({"articles_count":1,"notes_count":1,"tags":["gardening","garden-tools"],"top_entities":["Garden Club"]})");
}

TEST_F(ActionContextTest, ItemsAreCutTo200CodePointsAndCountedOnceAcrossFocusAreas) {
  std::string long_summary;
  // Each "é" takes two bytes in UTF-8, so a cut that counted bytes would end at a different place
  // than one that counts code points.
  for (int i = 0; i < 300; ++i) long_summary += "é";
  read("r1", "Alpha beta", "alpha " + long_summary);
  note("n1", "Alpha and beta", "alpha beta");
  // Both rows match "alpha" as well as "beta", and "alpha" is given a second time as a focus area,
  // yet each row may count only once.
  const auto snapshot = build_kg_context(*db, "alpha", {"beta", "alpha"});
  // The prefix "alpha " uses 6 of the 200 code points, which leaves 194 for the accents. The line
  // break after them proves that nothing follows the cut.
  EXPECT_NE(snapshot.text.find("  alpha " + std::string(utils::truncate_code_points(long_summary, 194)) + "\n"),
            std::string::npos);
  EXPECT_EQ(snapshot.text.find(std::string(utils::truncate_code_points(long_summary, 195))), std::string::npos);
  EXPECT_EQ(snapshot.summary["articles_count"], 1);
  EXPECT_EQ(snapshot.summary["notes_count"], 1);
}

TEST_F(ActionContextTest, NothingFoundGivesTheNoMatchText) {
  read("r1", "Unrelated", "nothing here");
  const auto snapshot = build_kg_context(*db, "zebra", {});
  EXPECT_EQ(snapshot.text, kNoContextText);
  // An empty result still carries all four keys, with zeros and empty arrays.
  EXPECT_EQ(snapshot.summary.dump(), R"({"articles_count":0,"notes_count":0,"tags":[],"top_entities":[]})");
  EXPECT_EQ(build_kg_context(*db, "  ", {}).text, kNoContextText);
}

TEST_F(ActionContextTest, TextOverTheCapIsCutAndCarriesTheNote) {
  const std::string body(400, 'x');
  // Each body counts for at most 200 characters, too few to rely on, so ten titles of 4,010
  // characters carry the text past the cap.
  for (int i = 0; i < 10; ++i) note("n" + std::to_string(i), "Cap topic " + std::string(4000, 'y'), "cap " + body);
  const auto snapshot = build_kg_context(*db, "cap", {});
  const std::string note_text = "\n\n" + std::string(kContextTruncatedNote);
  // The note is added on top of the cap, not fitted inside it. Code points are compared with a
  // byte size here, which agrees only while the note is ASCII. The assertion comes first because
  // substr throws when its start lies beyond the end.
  ASSERT_EQ(utils::code_point_length(snapshot.text), kContextMaxChars + note_text.size());
  EXPECT_EQ(snapshot.text.substr(kContextMaxChars), note_text);
}

TEST_F(ActionContextTest, LikeWildcardsInTheTopicMatchLiterally) {
  tag("t1", "50%", 1);
  tag("t2", "500", 1);
  tag("t3", "a_b", 1);
  tag("t4", "axb", 1);
  // Left as a wildcard, the "%" would let this topic match the tag "500" as well.
  EXPECT_EQ(build_kg_context(*db, "50%", {}).summary["tags"], nlohmann::ordered_json::array({"50%"}));
  // An "_" wildcard would also find "axb". The capitals show that the match ignores case.
  EXPECT_EQ(build_kg_context(*db, "A_B", {}).summary["tags"], nlohmann::ordered_json::array({"a_b"}));
}

TEST_F(ActionContextTest, AMissingGraphTableEmptiesOnlyItsSection) {
  read("r1", "Graph topic", "graph words");
  tag("t1", "graph", 1);
  entity("e1", "Graph Lab", "organization", 1);
  // The entity row itself stays, but without the mentions table the entity list comes back empty
  // instead of the whole call failing.
  db->execute("DROP TABLE kg_content_entities");
  auto snapshot = build_kg_context(*db, "graph", {});
  EXPECT_EQ(snapshot.summary["top_entities"], nlohmann::ordered_json::array());
  EXPECT_EQ(snapshot.summary["tags"], nlohmann::ordered_json::array({"graph"}));
  EXPECT_EQ(snapshot.summary["articles_count"], 1);

  db->execute("DROP TABLE kg_entities");
  snapshot = build_kg_context(*db, "graph", {});
  EXPECT_EQ(snapshot.text.find("Knowledge Graph"), std::string::npos);
  EXPECT_NE(snapshot.text.find("## Related Tags"), std::string::npos);
}

}  // namespace
}  // namespace zoral::services::ai
