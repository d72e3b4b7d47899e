// People v1 requests and the reading of their pages.
#include "integrations/google/people_api.hpp"

namespace zoral::integrations::google {

PeopleApi::PeopleApi(ApiClient client) : client_(std::move(client)), base_(api_addresses().people) {}

PeoplePage PeopleApi::fetch_page(const std::string& path, const char* list_key, QueryParams query,
                                 const std::optional<std::string>& page_token) {
  query.emplace_back("pageSize", std::to_string(kPeoplePageSize));
  if (page_token) query.emplace_back("pageToken", *page_token);
  const auto page = client_.get_json(base_ + path, query);
  PeoplePage result;
  if (const auto list = page.find(list_key); list != page.end() && list->is_array()) result.people = *list;
  result.next_page_token = text_of(page, "nextPageToken");
  return result;
}

PeoplePage PeopleApi::fetch_contacts(const std::optional<std::string>& page_token) {
  return fetch_page("/people/me/connections", "connections", {{"personFields", kContactFields}}, page_token);
}

PeoplePage PeopleApi::fetch_other_contacts(const std::optional<std::string>& page_token) {
  return fetch_page("/otherContacts", "otherContacts", {{"readMask", kOtherContactFields}}, page_token);
}

PeopleApi get_people_service(const std::string& connection_id, const std::optional<std::string>& email,
                             TokenStorage* token_storage) {
  return PeopleApi(ApiClient(connection_id, email, token_storage));
}

}  // namespace zoral::integrations::google
