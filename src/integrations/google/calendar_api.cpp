// Calendar v3 requests and the reading of their pages.
#include "integrations/google/calendar_api.hpp"

namespace zoral::integrations::google {
namespace {

// Turns calendar operations into Calendar v3 requests and their replies into items and tokens.
// Every call goes through the one authenticated client, whose errors pass to the caller untouched.
// The calendar list follows its pages to the end by itself, while events come one page at a time
// and leave the paging to the caller. A page whose "items" is missing or no list counts as empty,
// so its tokens can still be used.
nlohmann::json items_of(const nlohmann::json& page) {
  const auto items = page.find("items");
  return items != page.end() && items->is_array() ? *items : nlohmann::json::array();
}

}  // namespace

// The base address is copied at construction, so a later set_api_addresses reaches only clients
// built after it.
CalendarApi::CalendarApi(ApiClient client) : client_(std::move(client)), base_(api_addresses().calendar) {}

std::vector<nlohmann::json> CalendarApi::fetch_calendar_list() {
  std::vector<nlohmann::json> calendars;
  std::optional<std::string> page_token;
  // The first pass sends no page token; each later one sends the token of the page before, and a
  // page without a token ends the loop. A failure on a later page throws, so a partial list is not
  // returned.
  do {
    QueryParams query = {{"showHidden", "false"}};
    if (page_token) query.emplace_back("pageToken", *page_token);
    const auto page = client_.get_json(base_ + "/users/me/calendarList", query);
    for (auto& item : items_of(page))
      if (item.is_object()) calendars.push_back(std::move(item));
    page_token = text_of(page, "nextPageToken");
  } while (page_token);
  return calendars;
}

EventsPage CalendarApi::list_events(const std::string& calendar_id, const EventsRequest& request) {
  QueryParams query = {{"maxResults", std::to_string(request.max_results)}, {"singleEvents", "true"}};
  // Calendar v3 refuses a sync token together with an order or a time window, so the two groups of
  // parameters must stay in separate branches.
  if (request.sync_token) {
    query.emplace_back("syncToken", *request.sync_token);
  } else {
    query.emplace_back("orderBy", "startTime");
    query.emplace_back("timeMin", request.time_min);
    query.emplace_back("timeMax", request.time_max);
  }
  if (request.page_token) query.emplace_back("pageToken", *request.page_token);
  auto page = client_.get_json(events_url(calendar_id), query);
  // A token missing from the page becomes nothing. Google sends the sync token with the last page
  // only, so callers have to read through all pages to get it.
  return {items_of(page), text_of(page, "nextPageToken"), text_of(page, "nextSyncToken")};
}

nlohmann::json CalendarApi::get_event(const std::string& calendar_id, const std::string& event_id) {
  return client_.get_json(event_url(calendar_id, event_id), {});
}

nlohmann::json CalendarApi::insert_event(const std::string& calendar_id, const nlohmann::json& body,
                                         int conference_data_version) {
  return client_.send_json(
      "POST", events_url(calendar_id),
      {{"conferenceDataVersion", std::to_string(conference_data_version)}, {"sendUpdates", "none"}}, body);
}

nlohmann::json CalendarApi::patch_event(const std::string& calendar_id, const std::string& event_id,
                                        const nlohmann::json& body) {
  return client_.send_json("PATCH", event_url(calendar_id, event_id), {{"sendUpdates", "none"}}, body);
}

void CalendarApi::delete_event(const std::string& calendar_id, const std::string& event_id) {
  // No body is passed and the empty object that stands for a bodiless reply is dropped; failure
  // shows only as an exception.
  client_.send_json("DELETE", event_url(calendar_id, event_id), {{"sendUpdates", "none"}});
}

std::string CalendarApi::events_url(const std::string& calendar_id) const {
  // The id is escaped before it joins the path: "a#b@c" becomes "a%23b%40c", where a bare '#'
  // would cut the rest off as a fragment.
  return base_ + "/calendars/" + path_segment(calendar_id) + "/events";
}

std::string CalendarApi::event_url(const std::string& calendar_id, const std::string& event_id) const {
  return events_url(calendar_id) + "/" + path_segment(event_id);
}

CalendarApi get_calendar_service(const std::string& connection_id, const std::optional<std::string>& email,
                                 TokenStorage* token_storage) {
  return CalendarApi(ApiClient(connection_id, email, token_storage));
}

}  // namespace zoral::integrations::google
