// The tags service against the shipped schema: creation under normalised names, links and
// their pushes (none for soft-deleted items), setting an item's tags, usage counts, search.
#include "services/content/tags.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

using services::content::Tag;

// Creates, links, lists, updates and deletes tags on a migrated database and checks the results
// together with the pushes they cause. Tags are found by a normalised name, while links join a tag
// to an item given by type and id; most tests link ids such as "n1" that have no row behind them.
// The push recorder runs for the whole test, so tests clear it after their preparation. Usage
// counts come from the links and decide the order of lists and searches.
std::vector<std::string> names_of(const std::vector<services::content::TagSummary>& tags) {
  std::vector<std::string> names;
  for (const auto& tag : tags) names.push_back(tag.name);
  return names;
}

class TagsService : public ::testing::Test {
 protected:
  // Creating a tag pushes it as well, which is why tests clear the recorder after calling this.
  Tag tag(const std::string& name) { return services::content::get_or_create_tag(*db, name); }
  // Expects the tag to exist, since the lookup result is dereferenced without a check.
  std::int64_t usage_of(const std::string& name) { return services::content::get_tag_by_name(*db, name)->usage_count; }

  MigratedDatabase db;
  ScopedPushRecorder pushes;
};

TEST_F(TagsService, CreateStoresTheNormalisedNameAndRefusesATakenOne) {
  // No display name is sent, so the name as typed becomes the display name and its normalised form
  // the stored name.
  const Tag created = services::content::create_tag(*db, {"Machine Learning", std::nullopt, "blue"});
  EXPECT_EQ(created.summary.name, "machine-learning");
  EXPECT_EQ(created.summary.display_name, "Machine Learning");
  EXPECT_EQ(created.summary.color, "blue");
  EXPECT_EQ(created.usage_count, 0);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{created.summary.id, "tag", "upsert"}}));

  // Differs from the first in case only and normalises to the same "machine-learning", so it
  // counts as taken.
  EXPECT_THROW(services::content::create_tag(*db, {"machine learning", std::nullopt, std::nullopt}),
               services::content::TagNameTaken);
  // Nothing is left of "&&" after normalising, and a tag cannot have an empty name.
  EXPECT_THROW(services::content::create_tag(*db, {"&&", std::nullopt, std::nullopt}), std::invalid_argument);
  EXPECT_EQ(services::content::list_tags(*db).size(), 1u);
  // Still the push of the first creation: refused creations announce nothing.
  EXPECT_EQ(pushes->changes().size(), 1u);
}

TEST_F(TagsService, GetOrCreateFindsByNormalisedNameAndKeepsTheStoredTag) {
  const Tag first = services::content::get_or_create_tag(*db, "Machine Learning", "red");
  // Two spaces become a single hyphen, so this finds the first tag; the colour "green" is ignored
  // because the tag exists already.
  const Tag again = services::content::get_or_create_tag(*db, "Machine  Learning", "green");
  EXPECT_EQ(again.summary.id, first.summary.id);
  EXPECT_EQ(again.summary.color, "red");
  // The typed hyphen stays and the space on each side adds one more, giving three in a row and
  // therefore a different tag.
  EXPECT_EQ(services::content::get_or_create_tag(*db, "Machine - Learning").summary.name, "machine---learning");
  // One name of 51 characters is refused outright here, whereas setting an item's tags skips such
  // a name.
  EXPECT_THROW(services::content::get_or_create_tag(*db, std::string(51, 'a')), std::invalid_argument);
}

TEST_F(TagsService, AddingAndRemovingAreIdempotentAndPushTheItemOnlyOnChange) {
  const Tag work = tag("work");
  pushes->clear();
  EXPECT_TRUE(services::content::add_tag_to_entity(*db, work.summary.id, "note", "n1"));
  EXPECT_FALSE(services::content::add_tag_to_entity(*db, work.summary.id, "note", "n1"));
  // The item is pushed and not the tag, and the repeated call adds no second push.
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{"n1", "note", "upsert"}}));
  EXPECT_EQ(usage_of("work"), 1);

  EXPECT_TRUE(services::content::remove_tag_from_entity(*db, work.summary.id, "note", "n1"));
  EXPECT_FALSE(services::content::remove_tag_from_entity(*db, work.summary.id, "note", "n1"));
  EXPECT_EQ(pushes->changes().size(), 2u);
  EXPECT_EQ(usage_of("work"), 0);
}

TEST_F(TagsService, ASoftDeletedItemKeepsItsLinksInStepButIsNotPushed) {
  // The read exists but is marked as deleted; this is the row that suppresses the pushes below.
  db->execute("INSERT INTO reads (id, url, is_deleted) VALUES ('r1', 'https://example.com', 1)");
  const Tag later = tag("later");
  pushes->clear();
  // The result tells whether a link was made, so it is true even though no push follows.
  EXPECT_TRUE(services::content::add_tag_to_entity(*db, later.summary.id, "read", "r1"));
  services::content::set_entity_tags(*db, "read", "r1", {"later", "else"});
  EXPECT_EQ(names_of(services::content::get_entity_tags(*db, "read", "r1")),
            (std::vector<std::string>{"else", "later"}));
  // "else" did not exist and is pushed as a new tag; the read gets no push for either of the two
  // changes.
  EXPECT_EQ(
      pushes->changes(),
      (std::vector<PushedChange>{{services::content::get_tag_by_name(*db, "else")->summary.id, "tag", "upsert"}}));
}

TEST_F(TagsService, SettingTagsReplacesTheLinksSkipsUnstorableNamesAndLinksRepeatsOnce) {
  tag("old");
  services::content::set_entity_tags(*db, "note", "n1", {"old"});
  pushes->clear();
  // "Zeta" becomes "zeta", and "alpha" and "ALPHA" meet in one tag. The symbols, the blanks and
  // the 51 letters are left out without an exception, so one bad name does not stop the others.
  const auto tags = services::content::set_entity_tags(*db, "note", "n1",
                                                       {"Zeta", "alpha", "ALPHA", "&&", "  ", std::string(51, 'a')});
  EXPECT_EQ(names_of(tags), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(usage_of("alpha"), 1);
  // The former link is gone because the given list is the complete new set, not an addition.
  EXPECT_EQ(usage_of("old"), 0);
  // The item comes last, after the pushes for the tags created on the way.
  EXPECT_EQ(pushes->changes().back(), (PushedChange{"n1", "note", "upsert"}));

  pushes->clear();
  // An empty list is valid and removes every link, which is itself a change to push.
  EXPECT_TRUE(services::content::set_entity_tags(*db, "note", "n1", {}).empty());
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{"n1", "note", "upsert"}}));
}

TEST_F(TagsService, DeletingATagUnlinksItWithoutPushingTheItems) {
  const Tag gone = tag("gone");
  services::content::add_tag_to_entity(*db, gone.summary.id, "note", "n1");
  // A second item type, so the check on the link table covers more than notes.
  services::content::add_tag_to_entity(*db, gone.summary.id, "find", "f1");
  pushes->clear();
  EXPECT_TRUE(services::content::delete_tag(*db, gone.summary.id));
  EXPECT_FALSE(services::content::delete_tag(*db, gone.summary.id));
  EXPECT_TRUE(services::content::get_entity_tags(*db, "note", "n1").empty());
  // Counts all rows, so links of either type left behind by the deletion would show.
  EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM entity_tags")->operator[]("n").as_int(), 0);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{gone.summary.id, "tag", "delete"}}));
}

TEST_F(TagsService, UpdateWritesOnlySentFieldsAndNeverTheName) {
  const Tag ml = services::content::create_tag(*db, {"ml", std::nullopt, "red"});
  pushes->clear();
  // The first field is the display name, not sent here; the second is the colour, sent as null and
  // therefore cleared.
  const auto cleared = services::content::update_tag(*db, ml.summary.id, {{}, utils::Field<std::string>::null()});
  EXPECT_EQ(cleared->summary.color, std::nullopt);
  EXPECT_EQ(cleared->summary.display_name, "ml");
  EXPECT_EQ(
      services::content::update_tag(*db, ml.summary.id, {utils::Field<std::string>::of("ML"), {}})->summary.display_name,
      "ML");
  // With no field sent the tag comes back unchanged and without a push, which leaves the total at
  // two: the cleared colour and the new display name.
  EXPECT_EQ(services::content::update_tag(*db, ml.summary.id, {})->summary.name, "ml");
  EXPECT_EQ(pushes->changes().size(), 2u);
  EXPECT_FALSE(services::content::update_tag(*db, "missing", {utils::Field<std::string>::of("x"), {}}));
}

TEST_F(TagsService, ListsSearchAndPopularGoByUseThenName) {
  // Resulting use: "math" 3, "machine-learning" 2, "reading" 1, and "machinery" 0 because it is
  // created without a link.
  for (const char* note : {"n1", "n2"})
    services::content::set_entity_tags(*db, "note", note, {"machine-learning", "math"});
  services::content::set_entity_tags(*db, "note", "n3", {"math"});
  services::content::set_entity_tags(*db, "read", "r1", {"reading"});
  tag("machinery");

  // The query is matched regardless of case, and a tag that is not in use is found as well.
  EXPECT_EQ(names_of(services::content::search_tags(*db, "Mach")),
            (std::vector<std::string>{"machine-learning", "machinery"}));
  // Three tags match "ma"; the limit of 1 is applied after ordering by use, so "math" remains.
  EXPECT_EQ(names_of(services::content::search_tags(*db, "ma", 1)), (std::vector<std::string>{"math"}));
  EXPECT_EQ(services::content::search_tags(*db, "&").size(), 4u);  // nothing left of the query: every tag
  // "machinery" is missing because the popular list leaves out tags without links.
  EXPECT_EQ(names_of(services::content::get_popular_tags(*db)),
            (std::vector<std::string>{"math", "machine-learning", "reading"}));

  // Restricted to one item type: "reading" is linked to a read only and "machinery" to nothing, so
  // neither appears.
  std::vector<std::string> listed;
  for (const auto& tag : services::content::list_tags(*db, "note")) listed.push_back(tag.summary.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"math", "machine-learning"}));
  // Without a type the list includes unused tags, and they come last.
  EXPECT_EQ(services::content::list_tags(*db).back().summary.name, "machinery");
}

}  // namespace
}  // namespace zoral::test
