// Entity resolution: normalisation, aliases and exact names per type, and the person match by
// id, by nearest name and by first initial.
#include "kg/resolution.hpp"

#include <gtest/gtest.h>

#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

RawEntity raw(const std::string& name, const std::string& type = "topic", const std::string& method = "tag") {
  RawEntity entity;
  entity.name = name;
  entity.entity_type = type;
  entity.source = "explicit";
  entity.extraction_method = method;
  return entity;
}

class ResolutionTest : public ::testing::Test {
 protected:
  std::int64_t mentions(const std::string& id) {
    return db.count("SELECT mention_count FROM kg_entities WHERE id = ?", {id});
  }
  test::MigratedDatabase db;
  test::KgFixtures store{*db};
};

TEST(NormaliseText, FoldsCaseBlanksAndLeadingAts) {
  const std::pair<const char*, const char*> cases[] = {
      {"  @@Ada   LOVELACE ", "ada lovelace"}, {"ÉCOLE\tNormale", "école normale"}, {"@", ""}, {"a@b", "a@b"}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalise_text(input), expected) << input;
}

TEST(EditDistance, CountsCodePointsAndStopsPastTheLimit) {
  EXPECT_EQ(bounded_edit_distance("zoë", "zoe", 2), 1u);
  EXPECT_EQ(bounded_edit_distance("kitten", "sitting", 3), 3u);
  EXPECT_EQ(bounded_edit_distance("kitten", "sitting", 2), 3u);  // limit + 1
  EXPECT_EQ(bounded_edit_distance("a", "abcdef", 2), 3u);
}

TEST_F(ResolutionTest, SameNameAndTypeIsOneEntityCountedEachTime) {
  const auto first = resolve_entity(*db, raw("Rust"));
  EXPECT_TRUE(first.is_new);
  const auto again = resolve_entity(*db, raw("  rust", "topic", "ai_tag"));
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.entity_id, first.entity_id);
  EXPECT_EQ(again.name, "Rust");
  EXPECT_EQ(mentions(first.entity_id), 1);  // a new row is not counted, a later resolution is
  const auto company = resolve_entity(*db, raw("rust", "company", "url_domain"));
  EXPECT_NE(company.entity_id, first.entity_id);  // the topic's alias does not resolve a company
  EXPECT_EQ(resolve_entity(*db, raw("RUST", "company")).entity_id, company.entity_id);
}

TEST_F(ResolutionTest, ALoneAtMakesANewEntityEveryTime) {
  const auto a = resolve_entity(*db, raw("@"));
  const auto b = resolve_entity(*db, raw("@"));
  EXPECT_NE(a.entity_id, b.entity_id);
  EXPECT_EQ(a.normalised_name, "@");
}

TEST_F(ResolutionTest, EmailAliasesAreStoredButNeverLookedUp) {
  auto person = raw("Gil", "person", "attendee");
  person.email = "Gil@Example.COM";
  const auto gil = resolve_entity(*db, person);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_entity_aliases WHERE entity_id = ? AND alias = 'gil@example.com'"
                     " AND alias_type = 'email'",
                     {gil.entity_id}),
            1);
  EXPECT_NE(resolve_entity(*db, raw("gil@example.com", "person", "attendee")).entity_id, gil.entity_id);
}

TEST_F(ResolutionTest, PersonIdLinksOrCreatesFromTheRecordName) {
  store.person("p1", "Hana Ito");
  auto mention = raw("hana", "person", "mention");
  mention.zoral_person_id = "p1";
  const auto created = resolve_entity(*db, mention);
  EXPECT_TRUE(created.is_new);
  EXPECT_EQ(created.name, "hana");
  EXPECT_EQ(created.normalised_name, "hana ito");
  EXPECT_EQ(created.zoral_person_id, "p1");
  auto other = raw("H. Ito", "person", "mention");
  other.zoral_person_id = "p1";
  EXPECT_EQ(resolve_entity(*db, other).entity_id, created.entity_id);
}

TEST_F(ResolutionTest, PeopleMatchTheNearestLongEnoughNameOrTheirInitial) {
  store.person("p-sam", "Sam");
  store.person("p-jon", "Jonathan Smythe");
  store.person("p-jona", "Jonathon Smith");
  store.person("p-kim", "Kimberly Stone");
  const struct {
    const char* name;
    std::optional<std::string> person;
  } cases[] = {
      {"Jonathan Smith", "p-jona"},  // one edit from the second record, two from the first: nearest wins
      {"dan", std::nullopt},         // within two edits of "sam", but too short for the distance rule
      {"sam", "p-sam"},              // an exact name needs no length
      {"K. Stone", "p-kim"},         // first initial and last name
      {"Q. Stone", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_entity(*db, raw(c.name, "person", "attendee"));
    EXPECT_EQ(resolved.zoral_person_id, c.person) << c.name;
  }
  store.person("p-jon2", "Jonathan Smythe");  // the same distance as p-jon: the first stored wins
  EXPECT_EQ(resolve_entity(*db, raw("Jonathan Smyt", "person", "attendee")).zoral_person_id, "p-jon");
}

}  // namespace
}  // namespace zoral::kg
