// The read-only views of people: recent people, the unified search over people and Google
// contacts (also the mention picker's), people grouped by organisation and a person's place in
// the knowledge graph. Owns their SQL; reads people, contacts, notes, Google contacts and the
// graph's tables, and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/people/directory.hpp"

namespace zoral::services::people {

// Live people (the own card left out) stamped within the last `days` days, newest first, with
// how they were last mentioned; filled up with the other people to `limit`.
std::vector<models::people::PersonWithInteraction> get_recent_people(database::Connection& connection,
                                                                     std::int64_t limit = 20, std::int64_t days = 30);

// People whose name, nickname, company or role contains `query` ("%" and "_" are wildcards,
// ASCII case ignored), then the unlinked contacts of active Google accounts. `for_mentions`
// keeps only hits with an e-mail address. Each list holds at most `limit` hits. A trimmed query
// longer than database::kMaxLikeTextLength throws database::LikeTextTooLong.
models::people::UnifiedSearchResult search_unified(database::Connection& connection, const std::string& query,
                                                   std::int64_t limit = 20, bool for_mentions = false);

// Live people (the own card left out) grouped by work e-mail domain, else company name, largest
// group first; those with neither form the last group, "Other".
std::vector<models::people::OrganizationGroup> get_people_by_organization(database::Connection& connection);

// The person entity's active threads, co-occurring people and topics and its content count;
// the empty form when the person has no entity or the graph's tables are missing.
models::people::PersonKgContext get_person_kg_context(database::Connection& connection, const std::string& person_id);

}  // namespace zoral::services::people
