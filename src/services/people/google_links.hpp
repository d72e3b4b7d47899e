// Linking people to mirrored Google contacts: an existing person takes the contact's missing
// details, or a new person is made from the contact; unlinking clears the tie. The link lives on
// the person (`linked_google_contact_id`); the contact's own `linked_person_id` is left alone.
#pragma once

#include <optional>
#include <string>

#include "database/connection.hpp"
#include "models/people/person.hpp"

namespace zoral::services::people {

// Links the contact to the live person `person_id`, or, without one, answers the live person
// already linked to it, else makes a new person from it. Nothing when the contact or the given
// person does not exist (or the person is deleted), with nothing written. Commits once, then
// resyncs the index row where indexed fields changed and pushes the person.
std::optional<models::people::PersonWithContacts> link_google_contact(database::Connection& connection,
                                                              const std::string& google_contact_id,
                                                              const std::optional<std::string>& person_id);

// Clears the live person's Google link (its contacts taken from Google stay); nothing for an
// unknown or deleted person.
std::optional<models::people::PersonWithContacts> unlink_google_contact(database::Connection& connection,
                                                                const std::string& person_id);

}  // namespace zoral::services::people
