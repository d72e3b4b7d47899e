// The contacts mirror against the fake People API: both lists with the own contacts first,
// entries without resource name or address values, other contacts that cannot be read (kept, so
// their ids and links survive), renames, and the two look-ups, hostile search text included.
#include "services/integrations/contacts_sync.hpp"

#include <gtest/gtest.h>

#include "support/google_sync_fixture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using Json = nlohmann::json;


Json person(const std::string& resource, const std::string& display, Json extra = Json::object()) {
  Json entry = {{"resourceName", resource},
                {"names", {{{"displayName", display}, {"metadata", {{"primary", true}}}}}},
                {"emailAddresses", {{{"value", resource.substr(resource.find('/') + 1) + "@example.com"}}}}};
  // Replaces whole top-level fields and does not merge inside them: an `emailAddresses` in `extra`
  // takes the place of the default address.
  entry.update(extra);
  return entry;
}

// Connects a fake Google account to a fresh database. The tests change what the fake serves, run
// the sync and read the mirrored rows or the search results.
class ContactsSync : public ::testing::Test {
 protected:
  // The returned id identifies the connection in the sync; the e-mail selects the account in the
  // fake.
  void SetUp() override { ada = google.add_account(*db, kAda, "Ada"); }

  service::SyncResult sync() { return service::sync_contacts(*db, ada, kAda, google.settings()); }
  // A column name cannot be bound as a parameter, so it is joined into the statement; the callers
  // pass literals. An empty result means either that the row is missing or that the column is
  // NULL.
  std::optional<std::string> column(const std::string& resource, const char* name) {
    const auto row = db->query_one(
        std::string("SELECT ") + name + " FROM google_contacts WHERE google_resource_name = ?", {resource});
    return row ? row->text(name) : std::nullopt;
  }
  std::vector<std::string> search(const std::string& query) {
    std::vector<std::string> names;
    for (const auto& contact : service::search_contacts(*db, query)) names.push_back(contact["display_name"]);
    return names;
  }

  MigratedDatabase db;
  GoogleSyncFixture google;
  std::string ada;
};

TEST_F(ContactsSync, BothListsAreMirroredWithTheOwnContactsFirst) {
  google.apis.put_contact(kAda, person("people/grace", "Grace Hopper",
                                       {{"organizations", {{{"name", "Navy"}, {"title", "Admiral"}}}},
                                        {"photos", {{{"url", "https://p/g.png"}}}}}));
  // Without a resource name there is nothing to recognise the contact by on the next sync, so it
  // is left out.
  google.apis.put_contact(kAda, {{"names", {{{"displayName", "No Resource"}}}}});
  // The first address entry has no value and is dropped. The second has no type and is stored as
  // "other".
  google.apis.put_contact(kAda, person("people/mail", "Value Less",
                                       {{"emailAddresses", {{{"type", "work"}}, {{"value", "v@x.com"}}}},
                                        {"phoneNumbers", {{{"value", "+1 555"}, {"type", "mobile"}}}}}));
  // No usable address at all: the contact is still stored, with NULL for its addresses.
  google.apis.put_contact(kAda, person("people/none", "No Mail", {{"emailAddresses", {{{"type", "work"}}}}}));
  // The same resource appears in both lists. The version from the own contacts must win and the
  // contact be counted once.
  google.apis.put_other_contact(kAda, person("people/grace", "Grace (other)"));
  google.apis.put_other_contact(kAda, person("otherContacts/linus", "Linus"));

  const auto result = sync();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // Grace, the two contacts with incomplete addresses and Linus make four; the entry without a
  // resource name and the duplicate add nothing.
  EXPECT_EQ(result.contacts_added, 4);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_contacts"), 4);
  EXPECT_EQ(column("people/grace", "display_name"), "Grace Hopper");
  EXPECT_EQ(column("people/grace", "job_title"), "Admiral");
  EXPECT_EQ(column("people/grace", "photo_url"), "https://p/g.png");
  EXPECT_EQ(column("people/mail", "emails"), R"([{"value": "v@x.com", "type": "other"}])");
  EXPECT_EQ(column("people/mail", "phone_numbers"), R"([{"value": "+1 555", "type": "mobile"}])");
  EXPECT_FALSE(column("people/none", "emails"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_connections WHERE last_contacts_sync IS NOT NULL"), 1);
  // The other contacts' read mask is one Google accepts.
  const auto other = google.sign_in.google.requests_to("/people/v1/otherContacts");
  // Stops the test here if no request was made, because the next lines read the first one.
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other[0].param("readMask"), "names,emailAddresses,phoneNumbers,photos");
  EXPECT_EQ(other[0].param("pageSize"), "1000");
}

TEST_F(ContactsSync, UnreadableOtherContactsAreKeptAndTheOwnOnesFollowGoogle) {
  google.apis.put_contact(kAda, person("people/ann", "Ann Example"));
  google.apis.put_contact(kAda, person("people/gone", "Gone Soon"));
  google.apis.put_other_contact(kAda, person("otherContacts/linus", "Linus"));
  ASSERT_TRUE(sync().success);
  const auto linus_id = column("otherContacts/linus", "id");
  // This link exists only in the local row, so deleting and inserting the contact again would lose
  // it.
  db->execute("UPDATE google_contacts SET linked_person_id = 'p-linus' WHERE id = ?", {linus_id});

  // Only the second list fails. Linus is then absent from everything that could be read, which
  // must not be taken for a deletion.
  google.sign_in.google.fail("/people/v1/otherContacts", 503, google_api_error_body(503, "UNAVAILABLE", "Try later"));
  google.apis.put_contact(kAda, person("people/ann", "Annabel Example"));
  google.apis.remove_contact(kAda, "people/gone");
  const auto result = sync();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // Just "people/gone" is removed: its list was read in full and no longer contains it.
  EXPECT_EQ(result.contacts_removed, 1);
  EXPECT_EQ(column("otherContacts/linus", "id"), linus_id);
  EXPECT_EQ(column("otherContacts/linus", "linked_person_id"), "p-linus");
  // The renamed contact is found by its new name only.
  EXPECT_EQ(search("Annab"), std::vector<std::string>{"Annabel Example"});
  // The removed contact must leave the search as well as the table.
  EXPECT_TRUE(search("Gone").empty());
  google.sign_in.google.clear_faults();
  // A second rename, from "Annabel" to "Ann", shows that the old words leave the search index:
  // "Annabel" must find nothing afterwards.
  google.apis.put_contact(kAda, person("people/ann", "Ann Renamed"));
  ASSERT_TRUE(sync().success);
  EXPECT_TRUE(search("Annabel").empty());
}

TEST_F(ContactsSync, FailingOwnContactsFailTheSyncWithGooglesWords) {
  // The own contacts are essential to the sync, so their failure fails it, unlike that of the
  // other contacts.
  google.sign_in.google.fail("/people/v1/people/me/connections", 403,
                             google_api_error_body(403, "PERMISSION_DENIED", "Request had insufficient scopes."));
  const auto result = sync();
  EXPECT_FALSE(result.success);
  // The message carries both the status code and Google's explanation, so the user can see what
  // was refused.
  EXPECT_NE(result.error->find("Google replied 403"), std::string::npos) << *result.error;
  EXPECT_NE(result.error->find("insufficient scopes"), std::string::npos);
}

TEST_F(ContactsSync, SearchFindsPrefixesAndNeverFailsOnHostileText) {
  google.apis.put_contact(kAda, person("people/grace", "Grace Hopper", {{"organizations", {{{"name", "Navy"}}}}}));
  ASSERT_TRUE(sync().success);
  // Lower-case beginnings of words match, in the name and, on the next line, in the organisation.
  EXPECT_EQ(search("gra"), std::vector<std::string>{"Grace Hopper"});
  EXPECT_EQ(search("navy"), std::vector<std::string>{"Grace Hopper"});
  // Quotes, the star, NEAR, OR, the minus sign and the colon have a meaning in full-text queries.
  // Passed on as they are, several of these texts would be syntax errors, so only the absence of
  // an exception is checked.
  for (const char* hostile :
       {"\"", "gra\"ce", "*", "NEAR(", "-grace", "grace OR", "a:b", "\"unclosed phrase", "'; DROP"})
    EXPECT_NO_THROW(search(hostile)) << hostile;
  // Contacts of a disconnected account are not searched.
  db->execute("UPDATE google_connections SET is_active = 0");
  EXPECT_TRUE(search("gra").empty());
}

TEST_F(ContactsSync, AutocompleteSuggestsByNamePrefixWithTheFirstAddress) {
  google.apis.put_contact(kAda, person("people/grace", "Grace Hopper"));
  google.apis.put_contact(
      kAda, {{"resourceName", "people/ng"}, {"names", {{{"givenName", "Ada"}, {"familyName", "Byron"}}}}});
  // With just a family name, that name alone is what must be suggested.
  google.apis.put_contact(kAda, {{"resourceName", "people/fam"}, {"names", {{{"familyName", "Turing"}}}}});
  // The percent sign and the underscore are wildcards in a LIKE pattern; the last two checks
  // search for them.
  google.apis.put_contact(kAda, person("people/pct", "100% Real_Name"));
  ASSERT_TRUE(sync().success);

  // Empty text suggests everyone, and the limit of five leaves room for all four contacts.
  const auto all = service::get_contacts_for_autocomplete(*db, "", 5);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3]["name"], "Grace Hopper");  // by display name, those without one first
  // The text matches the start of the family name, while the suggested name is put together from
  // given and family name.
  const auto byron = service::get_contacts_for_autocomplete(*db, "byr");
  ASSERT_EQ(byron.size(), 1u);
  EXPECT_EQ(byron[0]["name"], "Ada Byron");
  // A contact without an address has no "email" key at all.
  EXPECT_FALSE(byron[0].contains("email"));
  const auto by_family = service::get_contacts_for_autocomplete(*db, "tur");
  ASSERT_EQ(by_family.size(), 1u);
  EXPECT_EQ(by_family[0]["name"], "Turing");
  const auto grace = service::get_contacts_for_autocomplete(*db, "GRA");
  ASSERT_EQ(grace.size(), 1u);
  EXPECT_EQ(grace[0]["email"], "grace@example.com");
  EXPECT_EQ(service::get_contacts_for_autocomplete(*db, "100%").size(), 1u);
  // As a wildcard the underscore would match the second "0" of "100% Real_Name"; an empty result
  // shows that it is taken literally.
  EXPECT_TRUE(service::get_contacts_for_autocomplete(*db, "1_0").empty());
}

}  // namespace
}  // namespace zoral::test
