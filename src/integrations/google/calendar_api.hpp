// The Google Calendar v3 calls of the sync and the edits: the account's calendar list (every
// page, hidden calendars left out), one page of a calendar's events, windowed and ordered or by
// sync token, and one event read, inserted, patched or deleted. Edits never e-mail the guests.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integrations/google/api_client.hpp"

namespace zoral::integrations::google {

inline constexpr int kEventsPageSize = 250;

// What one events request asks: by sync token (then no window and no order), else the window.
struct EventsRequest {
  std::optional<std::string> sync_token;
  std::string time_min, time_max;  // RFC 3339, used only without a sync token
  std::optional<std::string> page_token;
  int max_results = kEventsPageSize;
};

struct EventsPage {
  nlohmann::json items = nlohmann::json::array();
  std::optional<std::string> next_page_token, next_sync_token;
};

class CalendarApi {
 public:
  explicit CalendarApi(ApiClient client);

  std::vector<nlohmann::json> fetch_calendar_list();
  EventsPage list_events(const std::string& calendar_id, const EventsRequest& request);

  nlohmann::json get_event(const std::string& calendar_id, const std::string& event_id);
  // `conference_data_version` 1 lets the body ask for a new conference.
  nlohmann::json insert_event(const std::string& calendar_id, const nlohmann::json& body,
                              int conference_data_version);
  nlohmann::json patch_event(const std::string& calendar_id, const std::string& event_id,
                             const nlohmann::json& body);
  void delete_event(const std::string& calendar_id, const std::string& event_id);

 private:
  std::string events_url(const std::string& calendar_id) const;
  std::string event_url(const std::string& calendar_id, const std::string& event_id) const;

  ApiClient client_;
  std::string base_;
};

// The client of one account (get_calendar_service).
CalendarApi get_calendar_service(const std::string& connection_id, const std::optional<std::string>& email,
                                 TokenStorage* token_storage = nullptr);

}  // namespace zoral::integrations::google
