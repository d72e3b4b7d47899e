// Entity extraction per content type: which stored facts become which raw entities, in order.
#include "kg/extraction.hpp"

#include <gtest/gtest.h>

#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

// "type:name:method:confidence" for each raw entity, in order.
std::vector<std::string> described(const std::vector<RawEntity>& entities) {
  // `std::to_string` writes six decimals and the cut keeps three characters, so 0.8 reads "0.8"; a
  // confidence of 0.85 would read the same.
  std::vector<std::string> found;
  for (const auto& e : entities)
    found.push_back(e.entity_type + ":" + e.name + ":" + e.extraction_method + ":" + std::to_string(e.confidence).substr(0, 3));
  return found;
}

class ExtractionTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  test::KgFixtures store{*db};
};

TEST_F(ExtractionTest, CompaniesComeFromLinksOutsideTheSkipList) {
  const struct {
    const char* url;
    const char* source_domain;
    std::optional<std::string> company, snippet;
  } cases[] = {
      {"https://www.acme.io/post", "", "Acme", "acme.io"},
      {"https://blog.acme.io:8080/x", "", "Blog", "blog.acme.io:8080"},
      {"https://ignored.org/x", "stripe.com", "Stripe", "stripe.com"},
      {"https://www.youtube.com/watch?v=1", "", std::nullopt, std::nullopt},
      {"https://github.com/a/b", "", std::nullopt, std::nullopt},
      {"https://WWW.Example.com/", "", "Www", "WWW.Example.com"},  // the prefix rule is case-sensitive
      {"https://GitHub.com/", "", "Github", "GitHub.com"},         // and so is the skip list
      {"not a url", "", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto company = company_from_domain(c.url, c.source_domain);
    // Stops the test when only one side has a value, so the checks below never read an empty
    // optional.
    ASSERT_EQ(company.has_value(), c.company.has_value()) << c.url;
    if (!company) continue;
    EXPECT_EQ(company->name, *c.company) << c.url;
    EXPECT_EQ(company->context_snippet, c.snippet) << c.url;
    EXPECT_EQ(company->confidence, 0.6);
  }
}

TEST_F(ExtractionTest, ReadsGiveCompanyAuthorAndTags) {
  // The host is on the skip list, so the read gives its author but no company.
  store.read("r1", "https://www.youtube.com/watch?v=1", "Ada Writer");
  // Differs from the AI tag only in case; both come out, because raw entities are not merged at
  // this stage.
  store.tag("read", "r1", "Video");
  store.ai_tag("read", "r1", "video");
  // A suggested folder becomes a topic too, ranked below the AI tag with 0.7 against 0.8.
  store.suggestion("read", "r1", "folder", "Media");
  EXPECT_EQ(described(extract_entities(*db, "read", "r1")),
            (std::vector<std::string>{"person:Ada Writer:structured_field:0.5", "topic:Video:tag:1.0",
                                      "topic:video:ai_tag:0.8", "topic:Media:ai_tag:0.7"}));
  // A deleted read gives nothing, even though its tags and suggestion are still stored.
  db->execute("UPDATE reads SET is_deleted = 1");
  EXPECT_TRUE(extract_entities(*db, "read", "r1").empty());
}

TEST_F(ExtractionTest, NotesGiveMentionsTagsLocationAndTheirMeetingsAttendees) {
  store.note("n1");
  // No event row "ev-1" is stored: the attendees come from the interactions recorded under that
  // id.
  db->execute("UPDATE notes SET location = 'Lisbon', meeting_id = 'ev-1' WHERE id = 'n1'");
  store.interaction("note", "n1", "Bea", "p-bea");
  store.tag("note", "n1", "Plans");
  store.interaction("event", "ev-1", "Cid", "p-cid", "participant", "cid@x.org");
  // A participant with an e-mail address but no name is left out here, whereas the attendee list
  // of an event falls back to the address.
  store.interaction("event", "ev-1", "", std::nullopt, "participant", "anon@x.org");
  const auto entities = extract_entities(*db, "note", "n1");
  EXPECT_EQ(described(entities), (std::vector<std::string>{"person:Bea:mention:1.0", "topic:Plans:tag:1.0",
                                                          "location:Lisbon:structured_field:1.0",
                                                          "person:Cid:attendee:0.8"}));
  EXPECT_EQ(entities[0].zoral_person_id, "p-bea");
  // The attendee belongs to the meeting and not to the note itself, hence the source and the 0.8
  // instead of 1.0.
  EXPECT_EQ(entities[3].source, "inferred");
  EXPECT_EQ(entities[3].email, "cid@x.org");
}

TEST_F(ExtractionTest, EventsFallBackToTheirAttendeeListWithoutTheUser) {
  // Of the four attendees, the user is dropped, an empty name is replaced by the address, a name
  // without an address is enough, and an entry with neither is dropped. The location is trimmed.
  store.event("e1",
              R"([{"email": "me@x.org", "display_name": "Me", "is_self": true},
                  {"email": "dee@x.org", "display_name": ""}, {"display_name": "Eve"}, {"email": ""}])",
              "  Room 4 ");
  EXPECT_EQ(described(extract_entities(*db, "event", "e1")),
            (std::vector<std::string>{"person:dee@x.org:attendee:1.0", "person:Eve:attendee:1.0",
                                      "location:Room 4:structured_field:1.0"}));
  // A list that cannot be parsed counts as having no attendees, and a link is not taken as a
  // location.
  store.event("e2", "not json", "https://meet.example.com/abc");
  EXPECT_TRUE(extract_entities(*db, "event", "e2").empty());
  // One recorded person replaces the whole list, so Dee's address and Eve disappear, while the
  // location stays.
  store.interaction("event", "e1", "Fay", "p-fay", "organizer");  // recorded people win over the list
  EXPECT_EQ(described(extract_entities(*db, "event", "e1")),
            (std::vector<std::string>{"person:Fay:attendee:1.0", "location:Room 4:structured_field:1.0"}));
}

TEST_F(ExtractionTest, DigestsKeepTextTopicsAndLinkedCompanies) {
  // Only usable entries survive: the empty topic and the number are dropped, as are the link
  // without an address and the entry that is no object.
  store.digest("d1", "scheduled", R"(["Rust", "", 7])", R"([{"url": "https://acme.io/a"}, {"url": ""}, "x"])");
  EXPECT_EQ(described(extract_entities(*db, "digest", "d1")),
            (std::vector<std::string>{"topic:Rust:ai_extracted:0.9", "company:Acme:url_domain:0.6"}));
  // The topics cannot be parsed, so the single entity is the company from the link.
  store.digest("d2", "delivered", "{broken", R"([{"url": "https://acme.io/a"}])");
  EXPECT_EQ(extract_entities(*db, "digest", "d2").size(), 1u);  // a broken field is ignored on its own
}

TEST_F(ExtractionTest, TasksGiveOnlyTheirTagsAndUnknownTypesNothing) {
  store.task("t1");
  store.tag("task", "t1", "Errand");
  // Reads turn AI tags into topics, but tasks do not, so "chores" must not appear.
  store.ai_tag("task", "t1", "chores");
  EXPECT_EQ(described(extract_entities(*db, "task", "t1")), (std::vector<std::string>{"topic:Errand:tag:1.0"}));
  // An unknown content type gives an empty list and does not throw.
  EXPECT_TRUE(extract_entities(*db, "mood", "m1").empty());
}

}  // namespace
}  // namespace zoral::kg
