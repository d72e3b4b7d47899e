// The contacts mirror of one Google account into google_contacts and its full-text index
// google_contacts_fts (written here alone), and the two look-ups over the contacts of active
// accounts: a full-text prefix search and a name-prefix list for autocompletion.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "services/integrations/calendar_sync.hpp"

namespace zoral::services::integrations {

// The columns of one contact as Google gives it.
struct ContactColumns {
  std::string google_resource_name;  // empty when Google gives none
  std::optional<std::string> display_name, given_name, family_name;
  std::optional<std::string> emails, phone_numbers;  // JSON lists of {value, type}, nothing when empty
  std::optional<std::string> organization, job_title, photo_url;
};

ContactColumns parse_contact(const nlohmann::json& person);

// Own contacts, then other contacts (optional: when they cannot be read the sync goes on, and
// the other contacts stored before are kept). Never throws; commits.
SyncResult sync_contacts(database::Connection& connection, const std::string& connection_id, const std::string& email,
                         const SyncSettings& settings = {});

// Best match first; the query's last word matches as a prefix. Each row with every column.
std::vector<nlohmann::ordered_json> search_contacts(database::Connection& connection, const std::string& query,
                                                    std::int64_t limit = 10);

// Contacts whose display, given or family name begins with the query (any ASCII case), by
// display name: {id, name, photo_url, email when known}. A query longer than
// database::kMaxLikeTextLength throws database::LikeTextTooLong.
std::vector<nlohmann::ordered_json> get_contacts_for_autocomplete(database::Connection& connection,
                                                                  const std::string& query, std::int64_t limit = 5);

}  // namespace zoral::services::integrations
