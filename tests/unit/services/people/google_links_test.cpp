// Linking people to Google contacts against a real database: names, e-mails and phones taken
// from the contact, details filled on an existing person, stored lists that are not JSON,
// a second click on the same contact, and unlinking. E-mail contacts are stored lower-cased, as
// every other path stores them.
#include <gtest/gtest.h>

#include "services/people/google_links.hpp"
#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

namespace people = services::people;

// A contact cut down to the fields the tests compare. The defaulted equality lets whole vectors be
// compared, which checks order as well.
struct ContactSummary {
  std::string type, label, value;
  bool primary;
  bool operator==(const ContactSummary&) const = default;
};

// A missing label becomes an empty string, so the expected lists cannot tell the two apart.
std::vector<ContactSummary> contacts_of(const models::people::PersonWithContacts& person) {
  std::vector<ContactSummary> contacts;
  for (const auto& contact : person.contacts)
    contacts.push_back({contact.fields.contact_type, contact.fields.contact_label.value_or(""),
                        contact.fields.contact_value, contact.fields.is_primary});
  return contacts;
}

class GoogleLinks : public ::testing::Test {
 protected:
  MigratedDatabase db;
  PeopleFixtures rows{*db};
};

TEST_F(GoogleLinks, ANewPersonTakesTheContactsNameAddressesAndPhones) {
  const struct {
    GoogleContactRow contact;
    std::string name;
    std::vector<ContactSummary> contacts;
  } cases[] = {
      {{.id = "g1", .display_name = "Ada L.", .given_name = "Ada", .organization = "Engines", .job_title = "Analyst",
        .emails = R"([{"value": "Ada@X.org", "type": "work"}, {"value": ""}, {"value": "a@home.org"}])",
        .phone_numbers = R"([{"value": "+1 555"}, {"value": "+1 556", "type": "mobile"}])"},
       "Ada L.",
       {{"email", "work", "ada@x.org", true},
        {"email", "other", "a@home.org", false},
        {"phone", "other", "+1 555", false},
        {"phone", "mobile", "+1 556", false}}},
      {{.id = "g2", .given_name = " Grace", .family_name = "Hopper "}, "Grace Hopper", {}},
      {{.id = "g3", .display_name = "", .given_name = "", .family_name = ""}, "Unknown Contact", {}},
      {{.id = "g4", .display_name = "Broken", .emails = "not json", .phone_numbers = R"({"value": "1"})"}, "Broken", {}},
      {{.id = "g5", .display_name = "First empty", .emails = R"([{"value": ""}, {"value": "b@x.org"}])"},
       "First empty",
       {{"email", "other", "b@x.org", false}}},
  };
  for (const auto& c : cases) {
    // The cases share one database, so each needs its own contact id to create a person of its
    // own.
    rows.google_contact(c.contact);
    const auto person = people::link_google_contact(*db, c.contact.id, std::nullopt);
    ASSERT_TRUE(person) << c.contact.id;
    EXPECT_EQ(person->person.name, c.name) << c.contact.id;
    EXPECT_EQ(contacts_of(*person), c.contacts) << c.contact.id;
    EXPECT_EQ(person->person.linked_google_contact_id, c.contact.id);
    EXPECT_EQ(person->person.last_interaction_type, "manual");
  }
  // The job title copied from g1 must also reach the full-text index, and for that one person
  // only.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people_fts WHERE people_fts MATCH 'Analyst'"), 1);
  // The link is kept on the person's row; the contact's own column stays empty.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_contacts WHERE linked_person_id IS NOT NULL"), 0);
}

TEST_F(GoogleLinks, ASecondLinkWithoutAPersonAnswersThePersonAlreadyLinked) {
  rows.google_contact({.id = "g1", .display_name = "Ada"});
  // Starts before the first link so that it records both calls. The single change expected below
  // means the second call announces nothing.
  ScopedPushRecorder pushes;
  const auto first = people::link_google_contact(*db, "g1", std::nullopt);
  const auto second = people::link_google_contact(*db, "g1", std::nullopt);
  EXPECT_EQ(second->person.base.id, first->person.base.id);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people"), 1);
  EXPECT_EQ(pushes->changes().size(), 1u);
}

TEST_F(GoogleLinks, AnExistingPersonTakesOnlyWhatItLacks) {
  // Has a name, a role and an address but no company or photo, so the test can tell filled fields
  // from kept ones.
  rows.person({.id = "ada", .name = "Ada", .role = "Countess", .emails = {"ADA@x.org"}});
  rows.person({.id = "bob", .name = "Bob"});
  rows.google_contact({.id = "g1", .display_name = "Ada Lovelace", .organization = "Engines", .job_title = "Analyst",
                       .photo_url = "https://x.org/ada.png",
                       .emails = R"([{"value": "ada@X.org"}, {"value": "new@x.org", "type": "home"}])",
                       .phone_numbers = R"([{"value": "+1 555"}])"});
  ScopedPushRecorder pushes;
  const auto ada = people::link_google_contact(*db, "g1", "ada");
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->person.name, "Ada");
  EXPECT_EQ(ada->person.texts[models::people::profile_text_index("company")], "Engines");
  EXPECT_EQ(ada->person.texts[models::people::profile_text_index("role")], "Countess");
  EXPECT_EQ(ada->person.photo_url, "https://x.org/ada.png");
  EXPECT_EQ(contacts_of(*ada), (std::vector<ContactSummary>{{"email", "", "ADA@x.org", true},
                                                            {"email", "home", "new@x.org", false}}));
  // Finding "Engines" shows that the index is refreshed when a link fills in the company.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people_fts WHERE people_fts MATCH 'Engines'"), 1);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{"ada", "person", "upsert"}}));

  // A person without any address: only the contact's first entry becomes primary.
  const auto bob = people::link_google_contact(*db, "g1", "bob");
  // g1 is already linked to Ada, yet naming Bob explicitly still links it to him; the existing
  // link decides only when no person is given.
  EXPECT_EQ(contacts_of(*bob), (std::vector<ContactSummary>{{"email", "other", "ada@x.org", true},
                                                            {"email", "home", "new@x.org", false}}));
}

TEST_F(GoogleLinks, UnknownContactsAndPeopleWriteNothing) {
  rows.person({.id = "gone", .name = "Gone"});
  db->execute("UPDATE people SET is_deleted = 1");
  // The contact has an address on purpose: if addresses were stored before the person was checked,
  // the count of contacts below would not be 0.
  rows.google_contact({.id = "g1", .display_name = "Ada", .emails = R"([{"value": "a@x.org"}])"});
  EXPECT_FALSE(people::link_google_contact(*db, "nope", std::nullopt));
  EXPECT_FALSE(people::link_google_contact(*db, "g1", "gone"));
  EXPECT_FALSE(people::link_google_contact(*db, "g1", "nobody"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people_contacts"), 0);
  // Does not filter on deletion, so a link written to the deleted person would be counted too.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE linked_google_contact_id IS NOT NULL"), 0);
  EXPECT_FALSE(people::unlink_google_contact(*db, "gone"));
}

TEST_F(GoogleLinks, UnlinkingClearsTheLinkAndKeepsTheContacts) {
  rows.google_contact({.id = "g1", .display_name = "Ada", .emails = R"([{"value": "a@x.org"}])"});
  const auto ada = people::link_google_contact(*db, "g1", std::nullopt);
  // Unlinking takes the person's id, not the contact's.
  const auto unlinked = people::unlink_google_contact(*db, ada->person.base.id);
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->person.linked_google_contact_id, std::nullopt);
  // The address copied when linking belongs to the person from then on, so it outlives the link.
  EXPECT_EQ(unlinked->contacts.size(), 1u);
}

}  // namespace
}  // namespace zoral::test
