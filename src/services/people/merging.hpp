// Merging a duplicate person into another: everything that points at the source moves to the
// target without duplicates, the target's empty profile fields are filled, the source is
// soft-deleted and the merge is recorded, so mentions that still carry the source's id link the
// target. Owns that SQL over people, contacts, mentions, interactions, summaries, Google
// contacts and the graph's person entities.
#pragma once

#include <optional>
#include <string>

#include "database/connection.hpp"
#include "models/people/person.hpp"

namespace zoral::services::people {

// The target with its contacts, or nothing when the merge is refused (the same id twice, an
// unknown or deleted person, the own card as source), with nothing written. One write
// transaction; the index resync and the pushes (target, source, then the notes whose mention
// links moved) follow its commit. A missing graph table skips only the graph's moves.
std::optional<models::people::PersonWithContacts> merge_people(database::Connection& connection, const std::string& target_id,
                                                       const std::string& source_id);

// The person that `person_id` now stands for: the final target when it was merged away, else
// the id itself.
std::string merged_person_id(database::Connection& connection, const std::string& person_id);

}  // namespace zoral::services::people
