// The Google People v1 calls of the contacts sync: one page of the signed-in person's
// connections and one page of the other contacts, 1000 a page.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "integrations/google/api_client.hpp"

namespace zoral::integrations::google {

inline constexpr int kPeoplePageSize = 1000;
inline constexpr const char* kContactFields = "names,emailAddresses,phoneNumbers,organizations,photos";
// Google refuses organizations in the other contacts' read mask.
inline constexpr const char* kOtherContactFields = "names,emailAddresses,phoneNumbers,photos";

struct PeoplePage {
  nlohmann::json people = nlohmann::json::array();
  std::optional<std::string> next_page_token;
};

class PeopleApi {
 public:
  explicit PeopleApi(ApiClient client);

  PeoplePage fetch_contacts(const std::optional<std::string>& page_token);
  PeoplePage fetch_other_contacts(const std::optional<std::string>& page_token);

 private:
  PeoplePage fetch_page(const std::string& path, const char* list_key, QueryParams query,
                        const std::optional<std::string>& page_token);

  ApiClient client_;
  std::string base_;
};

// The client of one account (get_people_service).
PeopleApi get_people_service(const std::string& connection_id, const std::optional<std::string>& email,
                             TokenStorage* token_storage = nullptr);

}  // namespace zoral::integrations::google
