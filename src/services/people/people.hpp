// The people service: people and their contacts, the user's own card, the last-interaction stamp
// and the People feature switch. Owns the SQL of people and people_contacts; reads and writes the
// People keys of settings; keeps people_fts current through the full-text service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/people/person.hpp"

namespace zoral::services::people {

using models::people::Person;
using models::people::PersonWithContacts;

// A person's content type in the sync outbox.
inline constexpr const char* kPersonType = "person";

// The person's contacts in stored order.
std::vector<models::people::PersonContact> get_contacts(database::Connection& connection, const std::string& person_id);
// Stores the contacts for the person with new ids, in order; the caller commits.
void insert_contacts(database::Connection& connection, const std::string& person_id,
                     const std::vector<models::people::PersonContactCreate>& contacts);

// Live people by name, then `limit` and `offset`.
std::vector<Person> list_people(database::Connection& connection, std::int64_t limit = 50, std::int64_t offset = 0);
// The live person with contacts in stored order, or nothing.
std::optional<PersonWithContacts> get_person(database::Connection& connection, const std::string& person_id);
// The live person's whole row, or nothing.
std::optional<database::Row> get_live_person_row(database::Connection& connection, const std::string& person_id);
// The whole row of the first live person (in table order) whose name is `name` with letter case
// ignored in full Unicode, or nothing.
std::optional<database::Row> find_live_person_named(database::Connection& connection, const std::string& name);
// The whole rows of at most `limit` live people whose name or nickname contains `text`, letter
// case ignored: the most recently met first, those never met last.
std::vector<database::Row> find_live_people_containing(database::Connection& connection, const std::string& text,
                                                       std::int64_t limit);
// The first live person whose name is exactly `name` (letter case included).
std::optional<Person> get_person_by_name(database::Connection& connection, const std::string& name);
// Each live person (once) with an e-mail contact equal to `email` ignoring ASCII case.
std::vector<PersonWithContacts> find_people_by_email(database::Connection& connection, const std::string& email);

// Stores the person and contacts, commits, resyncs the index row and pushes.
PersonWithContacts create_person(database::Connection& connection, const models::people::PersonCreate& person);
// The live person named exactly `name`, else a new one made by create_person.
Person get_or_create_person(database::Connection& connection, const std::string& name);
// The user's own card, made once from the display name and the active Google connection.
// Nothing while the display name is missing, empty or the default "User".
std::optional<PersonWithContacts> get_or_create_self(database::Connection& connection);
// Nothing for an unknown or deleted person. An update that sends nothing writes and pushes nothing.
std::optional<PersonWithContacts> update_person(database::Connection& connection, const std::string& person_id,
                                                const models::people::PersonUpdate& update);
// Soft delete; false for an unknown or already deleted person.
bool delete_person(database::Connection& connection, const std::string& person_id);

// Stamps the live person's last interaction with the database clock's UTC time; commits.
void update_interaction(database::Connection& connection, const std::string& person_id,
                        const std::string& interaction_type);

// Links the knowledge-graph entities named in the person's notes to the person; does nothing
// while the knowledge graph's tables do not exist.
void sync_person_notes_to_kg(database::Connection& connection, const std::string& person_id, const std::string& notes);
// sync_person_notes_to_kg for every live person with notes (after the graph was reset).
void relink_all_person_notes(database::Connection& connection);

struct PeopleFeatureStatus {
  bool active = false;
  bool onboarding_dismissed = false;
};

// Turns the feature on for good once 5 people (the own card not counted) or a Google connection exist.
PeopleFeatureStatus check_people_feature_active(database::Connection& connection);
void dismiss_people_onboarding(database::Connection& connection);

}  // namespace zoral::services::people
