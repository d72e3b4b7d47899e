// Merging a duplicate person into another: everything that points at the source moves to the
// target without duplicates, the target's empty profile fields are filled, the source is
// soft-deleted and the merge is recorded, so mentions that still carry the source's id link the
// target. Owns that SQL over people, contacts, mentions, interactions, summaries, Google
// contacts and the graph's person entities.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The people recorded as merged into `person_id` (directly or through a chain of merges), by id:
// the other devices take these merges in from the person's item.
std::vector<std::string> people_merged_into(database::Connection& connection, const std::string& person_id);

// Takes in a merge of `source_id` into `target_id` made on another device, on the caller's open
// transaction: what points at the source here moves to the person the target stands for, as
// merge_people moves it, and the merge is recorded. The people's own rows (profile, soft delete)
// and the push queue are left alone: they arrive as the two people's versions. False, with
// nothing written, when this device records a merge of the source already or the target stands
// for the source here.
bool take_in_merge(database::Connection& connection, const std::string& target_id, const std::string& source_id);

}  // namespace zoral::services::people
