// Row builders for the people tests.
#include "support/people_fixtures.hpp"

#include <fmt/format.h>

namespace zoral::test {

// Inserts the rows that people tests start from, passing values as bound parameters; the exception
// is a person's interaction stamp, which is pasted in as an SQL expression and becomes NULL when
// absent. Rows refer to each other by ids the caller chooses, so a person, account, entity or
// thread is best added before the rows that name it. Absent optional fields are stored as NULL.
void PeopleFixtures::person(const PersonRow& person) {
  // The stamp is SQL so that tests can place it relative to the database clock.
  connection_.execute(fmt::format("INSERT INTO people (id, name, company, role, nickname, last_interaction_at,"
                                  " last_interaction_type, is_self) VALUES (?, ?, ?, ?, ?, {}, ?, ?)",
                                  person.stamp.value_or("NULL")),
                      {person.id, person.name, person.company, person.role, person.nickname, person.stamp_type,
                       person.is_self});
  // Contact ids come from the person and the position: the second address of "p1" is "p1-email-1".
  // Only index 0 is marked primary, and an empty list adds no contacts.
  for (std::size_t i = 0; i < person.emails.size(); ++i)
    connection_.execute(
        "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES (?, ?, 'email', ?, ?)",
        {fmt::format("{}-email-{}", person.id, i), person.id, person.emails[i], i == 0});
}

void PeopleFixtures::google_connection(const std::string& id, bool active) {
  connection_.execute("INSERT INTO google_connections (id, email, is_active) VALUES (?, ?, ?)",
                      {id, id + "@example.com", active});
}

// The resource name is "people/" plus the contact id. The connection id defaults to the same
// "conn-1" as the account builder, so the two match when neither is set.
void PeopleFixtures::google_contact(const GoogleContactRow& contact) {
  connection_.execute(
      "INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name, given_name, family_name,"
      " organization, job_title, photo_url, emails, phone_numbers) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {contact.id, "people/" + contact.id, contact.connection_id, contact.display_name, contact.given_name,
       contact.family_name, contact.organization, contact.job_title, contact.photo_url, contact.emails,
       contact.phone_numbers});
}

// The note's date is the first ten characters of `created_at`, which must therefore begin with a
// full date: "2026-01-05 09:00:00" gives "2026-01-05". The whole text also serves as the
// timestamp.
void PeopleFixtures::note(const std::string& id, const std::optional<std::string>& title, const std::string& created_at,
                          const std::vector<std::string>& people) {
  connection_.execute("INSERT INTO notes (id, text, title, date, timestamp, created_at) VALUES (?, 'text', ?, ?, ?, ?)",
                      {id, title, created_at.substr(0, 10), created_at, created_at});
  // The note is in place before the rows that join it to people. A person listed twice is inserted
  // twice, without a duplicate check here.
  for (const auto& person_id : people)
    connection_.execute("INSERT INTO note_people (note_id, person_id) VALUES (?, ?)", {id, person_id});
}

// The normalised name comes from SQLite's lower(), which by default folds ASCII letters only: "Ann
// Lee" becomes "ann lee". Without a person id the entity is not linked to anyone.
void PeopleFixtures::entity(const std::string& id, const std::string& name, const std::string& type,
                                          const std::optional<std::string>& person_id, int mention_count) {
  connection_.execute(
      "INSERT INTO kg_entities (id, name, normalised_name, entity_type, zoral_person_id, mention_count)"
      " VALUES (?, ?, lower(?), ?, ?, ?)",
      {id, name, name, type, person_id, mention_count});
}

void PeopleFixtures::alias(const std::string& entity_id, const std::string& alias, const std::string& alias_type) {
  connection_.execute("INSERT INTO kg_entity_aliases (entity_id, alias, alias_type) VALUES (?, ?, ?)",
                      {entity_id, alias, alias_type});
}

// Strength is bound before the evidence count, the reverse of the parameter order. Both are
// numbers, so a swap would still compile and store wrong values.
void PeopleFixtures::edge(const std::string& source, const std::string& target, int evidence_count, double strength,
                          const std::string& last_seen_at) {
  connection_.execute(
      "INSERT INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type, strength,"
      " evidence_count, last_seen_at) VALUES (?, ?, 'co_occurs', ?, ?, ?)",
      {source, target, strength, evidence_count, last_seen_at});
}

void PeopleFixtures::thread(const std::string& id, const std::string& name, const std::string& status) {
  connection_.execute("INSERT INTO kg_threads (id, name, status) VALUES (?, ?, ?)", {id, name, status});
}

// The weight belongs to this one membership, so an entity can weigh differently in each thread.
void PeopleFixtures::thread_member(const std::string& thread_id, const std::string& entity_id, double weight) {
  connection_.execute("INSERT INTO kg_thread_entities (thread_id, entity_id, weight) VALUES (?, ?, ?)",
                      {thread_id, entity_id, weight});
}

// The entity comes first in the parameters but third in the columns. All four are strings, so the
// compiler cannot catch a mix-up. Unlike the graph fixtures' link builder, this insert does not
// ignore conflicts.
void PeopleFixtures::content_link(const std::string& entity_id, const std::string& content_type,
                                  const std::string& content_id, const std::string& relationship) {
  connection_.execute(
      "INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship) VALUES (?, ?, ?, ?)",
      {content_type, content_id, entity_id, relationship});
}

}  // namespace zoral::test
