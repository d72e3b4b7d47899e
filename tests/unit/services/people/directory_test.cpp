// The people views against a real database: unified search over people and Google contacts,
// recent people under several local zones, organisation groups and the graph context.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/people/directory.hpp"
#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

namespace people = services::people;
using models::people::UnifiedContact;

// Reduces hits to their ids in the order they came, so one comparison in a test checks which hits
// were found and how they are sorted.
std::vector<std::string> ids(const std::vector<UnifiedContact>& hits) {
  std::vector<std::string> found;
  for (const auto& hit : hits) found.push_back(hit.id);
  return found;
}

class PeopleViews : public ::testing::Test {
 protected:
  // `rows` is built from `*db`, and members are constructed in declaration order, so `db` has to
  // stay above it. GoogleTest makes a new fixture for each test, so no rows carry over from one
  // test to the next.
  MigratedDatabase db;
  PeopleFixtures rows{*db};
};

class PeopleSearch : public PeopleViews {
 protected:
  // The stamps are SQL expressions relative to now, so the ages hold on whatever day the tests
  // run. Grace (one hour) and Kay (two days) land in `recent`, while Alan (40 days) lands in
  // `all`.
  void SetUp() override {
    rows.person({.id = "grace", .name = "Grace Hopper", .company = "Navy", .role = "Admiral", .nickname = "Amazing",
                 .emails = {"grace@navy.mil"}, .stamp = "datetime('now', '-1 hour')", .stamp_type = "mention"});
    rows.person({.id = "alan", .name = "Alan Turing", .company = "Bletchley", .stamp = "datetime('now', '-40 days')",
                 .stamp_type = "mention"});
    rows.person({.id = "kay", .name = "Kay Grace", .emails = {"kay@x.org"}, .stamp = "datetime('now', '-2 days')",
                 .stamp_type = "event"});
    // Her name matches "grace", so she would turn up in several expected lists if soft-deleted
    // people were not left out.
    rows.person({.id = "gone", .name = "Grace Gone"});
    db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'gone'");
  }

  // Not part of `SetUp`, so tests that want only people rows skip it. Tests that need Google hits
  // call it first, because it also creates the connections the contacts depend on.
  void google_contacts() {
    rows.google_connection("conn-1");
    rows.google_connection("conn-2", false);
    rows.person({.id = "linked", .name = "Linked Person"});
    // The link hides contact g-linked from the search. "Grace Linked" matches "grace" but "Linked
    // Person" does not, so the contact stays hidden even when the person it belongs to is no hit.
    db->execute("UPDATE people SET linked_google_contact_id = 'g-linked' WHERE id = 'linked'");
    rows.google_contact({.id = "g-h", .display_name = "Grace H.", .organization = "Navy",
                         .emails = R"([{"value": "gh@navy.mil", "type": "work"}])"});
    rows.google_contact({.id = "g-kelly", .given_name = "Grace", .family_name = "Kelly",
                         .emails = R"([{"value": "kelly@x.org"}])"});
    rows.google_contact({.id = "g-broken", .display_name = "Grace Broken", .emails = "not json"});
    rows.google_contact({.id = "g-linked", .display_name = "Grace Linked", .emails = R"([{"value": "l@x.org"}])"});
    rows.google_contact({.id = "g-zed", .display_name = "Zed", .emails = R"([{"value": "zed@x.org", "type": "other"}])"});
    // Belongs to the inactive connection. Its name matches "grace", so only the state of the
    // connection keeps it out of the results.
    rows.google_contact({.id = "g-off", .connection_id = "conn-2", .display_name = "Grace Elsewhere",
                         .emails = R"([{"value": "else@x.org"}])"});
  }
};

TEST_F(PeopleSearch, PeopleMatchAnyNameFieldInAnyAsciiCaseWithWildcards) {
  // HOPPER, amaz, navy and ADMIRAL aim at name, nickname, company and role. In "g%r" the wildcard
  // may stand for nothing, so the "Gr" in both Grace Hopper and Kay Grace matches, while Alan
  // Turing has no r after his g. The query is trimmed first: "  turing " finds Alan, and three
  // blanks become an empty query that finds nobody, unlike "%", which finds everyone not deleted.
  const struct {
    const char* query;
    std::vector<std::string> recent, all;
  } cases[] = {
      {"HOPPER", {"grace"}, {}},        {"amaz", {"grace"}, {}},          {"navy", {"grace"}, {}},
      {"ADMIRAL", {"grace"}, {}},       {"h_pper", {"grace"}, {}},        {"g%r", {"grace", "kay"}, {}},
      {"  turing ", {}, {"alan"}},      {"grace", {"grace", "kay"}, {}},  {"%", {"grace", "kay"}, {"alan"}},
      {"   ", {}, {}},
  };
  for (const auto& c : cases) {
    const auto result = people::search_unified(*db, c.query);
    EXPECT_EQ(ids(result.recent), c.recent) << c.query;
    EXPECT_EQ(ids(result.all), c.all) << c.query;
  }
}

TEST_F(PeopleSearch, PeopleHitsSayHowTheyWereLastMet) {
  // "%" matches every live person, so a single search returns all three ages and both stamp types.
  const auto result = people::search_unified(*db, "%");
  // Stops the test here on a wrong count, before the lines below index into `recent`.
  ASSERT_EQ(result.recent.size(), 2u);
  EXPECT_EQ(result.recent[0].interaction_context, "Mentioned today");
  EXPECT_EQ(result.recent[0].email, "grace@navy.mil");
  // An event stamp gives a fixed text without an age; only the mentions say how long ago they
  // were.
  EXPECT_EQ(result.recent[1].interaction_context, "Event attendance");
  EXPECT_EQ(result.all[0].interaction_context, "Mentioned 40 days ago");
  EXPECT_FALSE(result.all[0].is_recent);
  EXPECT_EQ(result.all[0].source, "zoral");
}

TEST_F(PeopleSearch, GoogleContactsFollowThePeopleUnlessLinkedOrInactive) {
  google_contacts();
  // Only `all` is read. The people Grace and Kay match too, but their fresh stamps put them in
  // `recent`.
  const auto all = people::search_unified(*db, "grace").all;
  EXPECT_EQ(ids(all), (std::vector<std::string>{"g-kelly", "g-broken", "g-h"}));  // by display name, none first
  // g-kelly has no display name, so the name shown is joined from the given and family names.
  EXPECT_EQ(all[0].name, "Grace Kelly");
  // An address list that is not JSON costs the contact its address, not its place among the hits.
  EXPECT_EQ(all[1].email, std::nullopt);
  EXPECT_EQ(all[2].email, "gh@navy.mil");
  EXPECT_EQ(all[2].google_contact_id, "g-h");
  EXPECT_EQ(all[2].source, "google");
  EXPECT_EQ(all[2].company, "Navy");
}

TEST_F(PeopleSearch, AddressesMatchButTheJsonAroundThemDoesNot) {
  google_contacts();
  // "value" and "type" are keys in the stored lists, "other" is the type of Zed's address, and
  // "json" occurs in the broken list's text. A search over the raw column would hit all four;
  // matching only the addresses themselves gives none.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"navy.mil", {"g-h"}}, {"zed@", {"g-zed"}}, {"value", {}}, {"type", {}}, {"other", {}}, {"json", {}}};
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids(people::search_unified(*db, query).all), expected) << query;
}

TEST_F(PeopleSearch, ForMentionsKeepsOnlyHitsWithAnAddressAndADisplayName) {
  google_contacts();
  // The arguments after the query are the limit, 20, and the switch for mentions. g-kelly drops
  // out for want of a display name and g-broken for want of an address, which leaves g-h.
  const auto result = people::search_unified(*db, "grace", 20, true);
  EXPECT_EQ(ids(result.recent), (std::vector<std::string>{"grace", "kay"}));
  EXPECT_EQ(ids(result.all), (std::vector<std::string>{"g-h"}));
  // Alan matches by name but has no address, so the mention search drops him.
  EXPECT_TRUE(people::search_unified(*db, "turing", 20, true).all.empty());
  EXPECT_TRUE(people::search_unified(*db, "navy.mil", 20, true).all.empty());  // names only
}

TEST_F(PeopleSearch, WithoutAnActiveAccountOnlyPeopleAnswer) {
  google_contacts();
  // Turns off both connections. `all` is then empty because the matching people are in `recent`.
  db->exec_script("UPDATE google_connections SET is_active = 0");
  EXPECT_TRUE(people::search_unified(*db, "grace").all.empty());
  // Goes further than an inactive account: with the table itself missing, the search must still
  // return the people instead of failing.
  db->exec_script("DROP TABLE google_connections");
  EXPECT_EQ(ids(people::search_unified(*db, "grace").recent), (std::vector<std::string>{"grace", "kay"}));
}

TEST_F(PeopleSearch, EachListIsCutToTheLimit) {
  // Needed for its active connection; the g-olga contacts below would not be found without one.
  google_contacts();
  for (int i = 0; i < 3; ++i) {
    rows.person({.id = fmt::format("olga-{}", i), .name = fmt::format("Olga {}", i)});
    rows.google_contact({.id = fmt::format("g-olga-{}", i), .display_name = fmt::format("Olga G {}", i)});
  }
  // Six rows match "olga". People are listed before Google contacts, so a limit of 3 is used up by
  // the three people, and a limit of 4 leaves room for one contact.
  EXPECT_EQ(ids(people::search_unified(*db, "olga", 3).all), (std::vector<std::string>{"olga-0", "olga-1", "olga-2"}));
  EXPECT_EQ(people::search_unified(*db, "olga", 4).all.size(), 4u);
}

// A note created `days` days before now, in the local zone's own text form.
std::string local_time_days_ago(int days) {
  auto now = utils::now_with_timezone();
  // Only the wall clock moves; the offset stays that of now. The result is therefore exactly
  // `days` times 24 hours back, even if the zone changed its clocks in between.
  now.local -= std::chrono::days(days);
  return utils::format_iso(now);
}

TEST_F(PeopleViews, RecentPeopleComeFirstWithTheirLastMentionThenTheOthersByName) {
  // The title has 40 characters in 60 bytes, as each é takes two. The expected context keeps 20 +
  // 2 * 10 = 40 bytes, which is 30 characters. A cut after 30 bytes would keep only five é instead
  // of ten.
  const std::string title = fmt::format("{}{}", std::string(20, 'a'), [] {
    std::string accents;
    for (int i = 0; i < 20; ++i) accents += "\xC3\xA9";  // é
    return accents;
  }());
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    // Has to come before the notes are written and the people read, since `local_time_days_ago`
    // takes its time from the local zone. Each zone gets its own database, so the ids can be
    // reused.
    ScopedTimezone scoped(zone);
    MigratedDatabase store;
    PeopleFixtures fill(*store);
    // The names run backwards, Zoe, Yan, Xia, so the expected order can only come from the stamps.
    // Xia's 31 days still put her ahead of everyone without a stamp.
    fill.person({.id = "hour", .name = "Zoe", .stamp = "datetime('now', '-1 hour')", .stamp_type = "mention"});
    fill.person({.id = "days", .name = "Yan", .stamp = "datetime('now', '-2 days')", .stamp_type = "mention"});
    fill.person({.id = "month", .name = "Xia", .stamp = "datetime('now', '-31 days')", .stamp_type = "mention"});
    for (const char* name : {"Cy", "Al", "Bo", "Di"}) fill.person({.id = name, .name = name});
    // Has the newest stamp of all, so this row would come first if the user's own entry were not
    // left out.
    fill.person({.id = "me", .name = "Me", .stamp = "datetime('now')", .is_self = true});
    // Three notes name "hour", but one is 40 days old and one gets deleted, which leaves the count
    // of 1 expected below.
    fill.note("n-new", title, local_time_days_ago(0), {"hour"});
    fill.note("n-old", "Old", local_time_days_ago(40), {"hour"});
    fill.note("n-gone", "Gone", local_time_days_ago(0), {"hour"});
    store->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n-gone'");
    fill.note("n-yesterday", std::nullopt, local_time_days_ago(1), {"days"});

    const auto recent = people::get_recent_people(*store, 5);
    std::vector<std::string> order;
    for (const auto& person : recent) order.push_back(person.person.person.base.id);
    EXPECT_EQ(order, (std::vector<std::string>{"hour", "days", "month", "Al", "Bo"})) << zone;
    EXPECT_EQ(recent[0].interaction_context,
              fmt::format("Mentioned today in '{}...'", title.substr(0, 20 + 2 * 10)))
        << zone;
    EXPECT_EQ(recent[0].interaction_count, 1) << zone;
    // The stamp of "days" is two days old, yet the context says yesterday: it comes from the note.
    // That note has no title, so the text ends without an "in" part.
    EXPECT_EQ(recent[1].interaction_context, "Mentioned yesterday") << zone;
    // A mention stamp alone gives no context here; without a note in the window, the count is 0 as
    // well.
    EXPECT_EQ(recent[2].interaction_context, std::nullopt) << zone;
    EXPECT_EQ(recent[2].interaction_count, 0) << zone;
  }
}

// Several recent people read together: each gets their own contacts and mentions, and of two notes
// naming the same instant in different texts the one linked first gives the context.
TEST_F(PeopleViews, EachRecentPersonGetsTheirOwnContactsAndTheFirstOfTheirNewestMentions) {
  rows.person({.id = "ann", .name = "Ann", .emails = {"ann@a.org", "ann@b.org"}, .stamp = "datetime('now', '-1 hour')",
               .stamp_type = "mention"});
  rows.person({.id = "ben", .name = "Ben", .emails = {"ben@b.org"}, .stamp = "datetime('now', '-2 hours')",
               .stamp_type = "mention"});
  const auto now = utils::now_with_timezone();
  // Turns the local time into UTC, cuts it to whole seconds and writes it as the wall time at the
  // given offset. If it is 10:00 UTC, two hours gives 12:00 at +2 and zero gives 10:00 at +0:
  // different texts for one instant. `now` is taken once, outside the lambda, so both notes share
  // it.
  const auto at = [&](std::chrono::seconds offset) {
    return utils::format_iso({std::chrono::floor<std::chrono::seconds>(now.local - *now.utc_offset) + offset, offset});
  };
  // Written before "first", so Ann's link to it is the earlier one and breaks the tie.
  rows.note("second", "Second", at(std::chrono::hours(2)), {"ann"});
  rows.note("first", "First", at(std::chrono::seconds(0)), {"ben", "ann"});
  // Raises Ben's count to 2 without changing his context, since "First" is newer.
  rows.note("older", "Older", local_time_days_ago(3), {"ben"});

  const auto recent = people::get_recent_people(*db, 2);
  ASSERT_EQ(recent.size(), 2u);
  const struct {
    const char* id;
    std::vector<std::string> emails;
    const char* context;
    std::int64_t count;
  } expected[] = {{"ann", {"ann@a.org", "ann@b.org"}, "Mentioned today in 'Second'", 2},
                  {"ben", {"ben@b.org"}, "Mentioned today in 'First'", 2}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(recent[i].person.person.base.id, expected[i].id);
    std::vector<std::string> emails;
    for (const auto& contact : recent[i].person.contacts) emails.push_back(contact.fields.contact_value);
    EXPECT_EQ(emails, expected[i].emails);
    EXPECT_EQ(recent[i].interaction_context, expected[i].context);
    EXPECT_EQ(recent[i].interaction_count, expected[i].count);
  }
}

// Notes written without an offset (as imports store the source's local wall time) an hour
// either side of the window's start, read under zones on both sides of UTC (one across the date
// line): only the one inside counts, and it is the latest mention.
TEST(RecentPeopleZones, NotesWithoutAnOffsetAreWindowedByTheirLocalTime) {
  // Names of the form Etc/GMT have their sign reversed: Etc/GMT+8 is eight hours behind UTC and
  // Etc/GMT-13 is thirteen ahead. Their offsets are fixed, so no clock change can disturb the
  // one-hour margins.
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    ScopedTimezone scoped(zone);
    MigratedDatabase store;
    PeopleFixtures fill(*store);
    fill.person({.id = "p", .name = "Pat", .stamp = "datetime('now', '-1 hour')", .stamp_type = "mention"});
    // The window starts 30 days back, so a shift of +1 hour lies just inside and -1 hour just
    // outside. Reading these texts as UTC would fail both ways: eight hours behind UTC, "in" would
    // seem eight hours older and drop out; thirteen ahead, "out" would seem thirteen hours newer
    // and be counted.
    const auto wall_time = [](std::chrono::hours shift) {
      auto at = utils::now_with_timezone();
      at.local += shift - std::chrono::days(30);
      return utils::format_iso({at.local, std::nullopt});
    };
    fill.note("in", "In", wall_time(std::chrono::hours(1)), {"p"});
    fill.note("out", "Out", wall_time(std::chrono::hours(-1)), {"p"});

    const auto recent = people::get_recent_people(*store, 1);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].interaction_count, 1);
    // "In" is 29 days and 23 hours old, and only full days count, so the text says 29 and not 30.
    EXPECT_EQ(recent[0].interaction_context, "Mentioned 29 days ago in 'In'");
  }
}

TEST_F(PeopleViews, PeopleGroupByWorkDomainElseCompanyWithOtherLast) {
  // Cat's gmail.com is not taken as a work domain, so her trimmed company puts her with Abe. Dot's
  // domain is lower-cased to join Bea's. Eve's "initech" stays a group of its own, though it finds
  // the same entity, because only the entity lookup ignores case. Neither of Gus's addresses
  // yields a domain: one has nothing after the @, the other has two of them.
  rows.person({.id = "abe", .name = "Abe", .company = "Initech"});
  rows.person({.id = "bea", .name = "Bea", .emails = {"bea@acme.com"}});
  rows.person({.id = "cat", .name = "Cat", .company = " Initech ", .emails = {"cat@gmail.com"}});
  rows.person({.id = "dot", .name = "Dot", .emails = {"dot@ACME.com"}});
  rows.person({.id = "eve", .name = "Eve", .company = "initech"});
  rows.person({.id = "fay", .name = "Fay"});
  rows.person({.id = "gus", .name = "Gus", .emails = {"gus@", "a@b@c.org"}});
  rows.person({.id = "me", .name = "Me", .emails = {"me@acme.com"}, .is_self = true});
  rows.entity("co-initech", "Initech", "company");

  const auto groups = people::get_people_by_organization(*db);
  // "Other" comes last although neither its two members nor its name would put it there, and it
  // reports "company" as its source.
  const struct {
    const char *organization, *source;
    std::optional<std::string> entity_id;
    std::vector<std::string> people;
  } expected[] = {
      {"Initech", "company", "co-initech", {"abe", "cat"}},
      {"acme.com", "email", std::nullopt, {"bea", "dot"}},
      {"initech", "company", "co-initech", {"eve"}},
      {"Other", "company", std::nullopt, {"fay", "gus"}},
  };
  ASSERT_EQ(groups.size(), std::size(expected));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].organization, expected[i].organization);
    EXPECT_EQ(groups[i].source, expected[i].source) << expected[i].organization;
    EXPECT_EQ(groups[i].entity_id, expected[i].entity_id) << expected[i].organization;
    std::vector<std::string> members;
    for (const auto& person : groups[i].people) members.push_back(person["id"]);
    EXPECT_EQ(members, expected[i].people) << expected[i].organization;
  }
  const auto& bea = groups[1].people[0];
  // The people in a group are JSON objects, and the deleted flag is expected as the number 0.
  EXPECT_EQ(bea["is_deleted"], 0);
  EXPECT_EQ(bea["contacts"][0]["contact_value"], "bea@acme.com");
}

TEST_F(PeopleViews, GraphContextIsEmptyWithoutAnEntityOrWithoutTheGraph) {
  rows.person({.id = "p", .name = "P"});
  EXPECT_FALSE(people::get_person_kg_context(*db, "p").kg_active);
  // The last argument ties the entity to the person. That alone makes the context active, even
  // with no edges, threads or content.
  rows.entity("e-p", "P", "person", "p");
  EXPECT_TRUE(people::get_person_kg_context(*db, "p").kg_active);
  // The entity is still there, but with a graph table missing the whole context falls back to
  // empty, entity id included.
  db->exec_script("DROP TABLE kg_threads");
  const auto context = people::get_person_kg_context(*db, "p");
  EXPECT_FALSE(context.kg_active);
  // Compares the full text, so each key must be present and in this order, with empty lists and a
  // null id instead of left-out fields.
  EXPECT_EQ(context.to_json().dump(),
            R"({"kg_active":false,"entity_id":null,"threads":[],"topics":[],"related_people":[],"content_count":0})");
}

TEST_F(PeopleViews, GraphContextListsThreadsAndCapsPeopleAtTenAndTopicsAtFifteen) {
  rows.person({.id = "p", .name = "P"});
  rows.person({.id = "q", .name = "Q", .company = "Acme", .role = "CTO"});
  rows.entity("e-p", "P", "person", "p");
  rows.entity("e-q", "Q", "person", "q");
  rows.edge("e-p", "e-q", 500);
  // Weights 100 to 110 lie above the strongest topic's 50. With Q's 500, people therefore fill the
  // first 12 of the 25 edges read, and the list is then cut to ten.
  for (int i = 0; i < 11; ++i) {
    rows.entity(fmt::format("e-person-{:02}", i), "Someone", "person");
    rows.edge("e-p", fmt::format("e-person-{:02}", i), 100 + i);
  }
  for (int i = 0; i < 20; ++i) {
    rows.entity(fmt::format("e-topic-{:02}", i), "Topic", "topic");
    rows.edge(fmt::format("e-topic-{:02}", i), "e-p", 50 - i);  // the person at the target end
  }
  rows.thread("t-hot", "Hot");
  rows.thread("t-warm", "Warm");
  // Dormant, so it is left out although its membership score of 1.0 below is the highest. The
  // other two come back by score, not in the order they were added.
  rows.thread("t-old", "Old", "dormant");
  rows.thread_member("t-warm", "e-p", 0.4);
  rows.thread_member("t-hot", "e-p", 0.9);
  rows.thread_member("t-old", "e-p", 1.0);
  rows.content_link("e-p", "note", "n1");
  rows.content_link("e-p", "read", "r1");

  const auto context = people::get_person_kg_context(*db, "p");
  EXPECT_EQ(context.entity_id, "e-p");
  ASSERT_EQ(context.threads.size(), 2u);
  EXPECT_EQ(context.threads[0].id, "t-hot");
  ASSERT_EQ(context.related_people.size(), 10u);
  // Q leads with weight 500, and the role comes from the linked people row. The next entry is an
  // entity tied to no person, so its person id is empty.
  EXPECT_EQ(context.related_people[0].person_id, "q");
  EXPECT_EQ(context.related_people[0].role, "CTO");
  EXPECT_EQ(context.related_people[1].person_id, std::nullopt);
  EXPECT_EQ(context.topics.size(), 13u);  // 25 edges read: 12 people, then the 13 strongest topics
  EXPECT_EQ(context.content_count, 2);

  // Moves person q to a new entity; the old link is cleared so that only e-many stands for q. It
  // has 20 topic edges and no people, fewer than the 25 edges read, so here it is the topic limit
  // that cuts the list to 15.
  rows.entity("e-many", "Many", "person", "q");
  db->execute("UPDATE kg_entities SET zoral_person_id = NULL WHERE id = 'e-q'");
  for (int i = 0; i < 20; ++i) rows.edge("e-many", fmt::format("e-topic-{:02}", i), 10);
  EXPECT_EQ(people::get_person_kg_context(*db, "q").topics.size(), 15u);
}

}  // namespace
}  // namespace zoral::test
