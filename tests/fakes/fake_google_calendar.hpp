// Google Calendar v3 and People v1 served by the fake Google, per signed-in account: the calendar
// list (pages, hidden calendars), events listed as Google lists them (window and order, pages,
// the next sync token on the last page only, changes and cancellations since a token, 410 for an
// expired token, 400 for a token with a window or an order), single events read, inserted (a Meet
// conference when version 1 asks for one), patched and deleted as Google answers them (404, 410
// for a deleted event, 403 where the account only reads), connections and other contacts (page
// size and read masks checked as Google checks them). Tests seed and change the state; the fake
// records every request with its body and can also send push notifications with Google's
// X-Goog-* headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_google.hpp"
#include "http/client.hpp"

namespace zoral::test {

struct FakeCalendar {
  std::string id;
  std::string summary;
  std::optional<std::string> background_color, description;
  std::string time_zone = "UTC";
  std::string access_role = "owner";
  bool primary = false;
  bool hidden = false;
};

// What a push notification carries.
struct FakePush {
  std::optional<std::string> resource_state = "exists";
  std::optional<std::string> channel_token;
  std::string channel_id = "channel-1";
  std::string message_number = "1";
};

class FakeGoogleCalendar {
 public:
  static constexpr std::string_view kCalendarPrefix = "/calendar/v3";
  static constexpr std::string_view kPeoplePrefix = "/people/v1";

  explicit FakeGoogleCalendar(FakeGoogle& google);

  std::string calendar_url() const;
  std::string people_url() const;
  // The back end's environment for both APIs (add it to FakeGoogle::environment()).
  std::map<std::string, std::string> environment() const;
  // The path of a calendar's events listing, for faults and recorded requests.
  static std::string events_path(const std::string& calendar_id);
  // The path of one event (get, patch, delete).
  static std::string event_path(const std::string& calendar_id, const std::string& event_id);

  // ---- calendars and events of an account ----
  void put_calendar(const std::string& email, FakeCalendar calendar);
  void remove_calendar(const std::string& email, const std::string& calendar_id);
  void set_calendar_list_page_size(int size);
  // Adds or replaces the event (by its "id"); it counts as changed for token listings.
  void put_event(const std::string& email, const std::string& calendar_id, nlohmann::json event);
  // Google reports it as cancelled to token listings and no longer lists it in full.
  void cancel_event(const std::string& email, const std::string& calendar_id, const std::string& event_id);
  // Deleted without a trace: not even token listings report it (as after an expired token).
  void forget_event(const std::string& email, const std::string& calendar_id, const std::string& event_id);
  // Every sync token issued so far answers 410 Gone.
  void expire_sync_tokens();
  // The event as the fake holds it now (cancelled ones included), or nothing.
  std::optional<nlohmann::json> event(const std::string& email, const std::string& calendar_id,
                                      const std::string& event_id);
  // Inserts answer without conference data even when one was asked for (default: they add one).
  void withhold_conferences(bool withhold);

  // ---- contacts of an account ----
  void put_contact(const std::string& email, nlohmann::json person);
  void put_other_contact(const std::string& email, nlohmann::json person);
  void remove_contact(const std::string& email, const std::string& resource_name);

  // POSTs a notification to `url` as Google would.
  static http::ClientResponse send_push(const std::string& url, const FakePush& push);

 private:
  struct StoredEvent {
    nlohmann::json event;
    std::int64_t changed_at = 0;  // the change counter when last written
    bool cancelled = false;
    std::optional<std::chrono::sys_seconds> start, end;  // read once, for windows and order
  };
  struct Calendar {
    FakeCalendar entry;
    std::vector<std::string> order;  // event ids in insertion order
    std::map<std::string, StoredEvent> events;
  };
  // People in insertion order, found by resource name.
  struct People {
    std::vector<nlohmann::json> list;
    std::map<std::string, std::size_t> by_resource;

    void put(nlohmann::json person);
    void remove(const std::string& resource_name);
  };
  struct Account {
    std::vector<std::string> calendar_order;
    std::map<std::string, Calendar> calendars;
    People contacts, other_contacts;
  };

  http::Response serve_calendar(const GoogleRequest& request, const FakeGoogleAccount& account);
  http::Response serve_people(const GoogleRequest& request, const FakeGoogleAccount& account);
  http::Response calendar_list(const GoogleRequest& request, const Account& account) const;
  http::Response events(const GoogleRequest& request, const Calendar& calendar) const;
  http::Response full_listing(const GoogleRequest& request, const Calendar& calendar) const;
  http::Response token_listing(const GoogleRequest& request, const Calendar& calendar) const;
  // One event: get, insert, patch and delete.
  http::Response serve_event(const GoogleRequest& request, Calendar& calendar, const std::string& event_id);
  http::Response insert_event(const GoogleRequest& request, const FakeGoogleAccount& user, Calendar& calendar);
  static bool can_write(const Calendar& calendar);
  static nlohmann::json cancelled_entry(const StoredEvent& stored);
  // Writes the event as changed now: a new etag, its bounds read again.
  void store_event(Calendar& calendar, nlohmann::json event);
  StoredEvent* find_event(const std::string& email, const std::string& calendar_id, const std::string& event_id);
  std::string issue_sync_token() const;

  FakeGoogle& google_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;  // by e-mail
  std::int64_t changes_ = 0;
  std::int64_t expired_before_ = 0;  // tokens at or below this change count are expired
  int calendar_list_page_size_ = 100;
  bool withhold_conferences_ = false;
  std::int64_t inserted_ = 0;
};

}  // namespace zoral::test
