// The calendar records of the integrations: calendars and their updates and selection, events
// with their attendees (stored and enriched), the requests that create and edit events, and the
// recorded meeting of an event. Pure conversions between rows, bodies and JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "utils/field.hpp"

namespace zoral::database {
class RowView;
}

namespace zoral::models::integrations {

struct GoogleCalendar {
  BaseDBModel base;
  std::string name;
  std::optional<std::string> description;
  std::string color;
  bool is_primary = false;
  std::optional<std::string> access_role;  // "owner", "writer", "reader", "freeBusyReader"
  std::optional<std::string> time_zone;
  std::string connection_id;
  bool sync_enabled = true;

  static GoogleCalendar from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

struct GoogleCalendarUpdate {
  std::optional<bool> sync_enabled;
  std::optional<std::string> color;
  std::optional<std::string> connection_id;  // the account whose copy of a shared calendar changes

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("sync_enabled", &GoogleCalendarUpdate::sync_enabled).optional("color", &GoogleCalendarUpdate::color);
    in.optional("connection_id", &GoogleCalendarUpdate::connection_id);
  }
  static GoogleCalendarUpdate parse(const nlohmann::json& body);
};

struct CalendarSelectionRequest {
  std::vector<std::string> calendar_ids;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("calendar_ids", &CalendarSelectionRequest::calendar_ids);
  }
  static CalendarSelectionRequest parse(const nlohmann::json& body);
};

// An event's start or end: an ISO 8601 date-time, or a bare date (all-day events); kept as sent.
const TextRule& event_time_rule();
// "needsAction", "declined", "tentative" or "accepted".
const TextRule& attendee_response_rule();

struct EventAttendee {
  std::string email;
  std::optional<std::string> display_name;
  std::string response_status = "needsAction";  // "needsAction", "declined", "tentative", "accepted"
  bool is_organizer = false;
  bool is_self = false;

  // One item of an event's `attendees` in a body.
  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("email", &EventAttendee::email).optional("display_name", &EventAttendee::display_name);
    in.optional("response_status", &EventAttendee::response_status, attendee_response_rule());
    in.optional("is_organizer", &EventAttendee::is_organizer).optional("is_self", &EventAttendee::is_self);
  }
  // One entry of the stored attendee JSON; missing keys take their defaults.
  static EventAttendee from_stored(const nlohmann::json& entry);
  nlohmann::ordered_json to_json() const;
};

struct EventCreateRequest {
  std::string calendar_id, title, start_time, end_time;
  std::optional<std::string> description, location;
  bool is_all_day = false;
  bool add_google_meet = false;
  std::vector<EventAttendee> attendees;
  std::optional<std::string> recurrence_rule;
  std::optional<std::string> connection_id;  // the account that creates it; else one that may write

  template <class Fields>
  static void body_fields(Fields& in) {
    using R = EventCreateRequest;
    in.required("calendar_id", &R::calendar_id).required("title", &R::title);
    in.required("start_time", &R::start_time, event_time_rule()).required("end_time", &R::end_time, event_time_rule());
    in.optional("description", &R::description).optional("location", &R::location);
    in.optional("is_all_day", &R::is_all_day).optional("add_google_meet", &R::add_google_meet);
    in.optional_items("attendees", &R::attendees).optional("recurrence_rule", &R::recurrence_rule);
    in.optional("connection_id", &R::connection_id);
  }
  static EventCreateRequest parse(const nlohmann::json& body);
};

// Each key optional; a key that is not sent is left alone.
struct EventUpdateRequest {
  utils::Field<std::string> title, description, location, start_time, end_time;
  utils::Field<bool> is_all_day;

  template <class Fields>
  static void body_fields(Fields& in) {
    using R = EventUpdateRequest;
    in.clearable("title", &R::title).clearable("description", &R::description).clearable("location", &R::location);
    in.clearable("start_time", &R::start_time, event_time_rule()).clearable("end_time", &R::end_time, event_time_rule());
    in.clearable("is_all_day", &R::is_all_day);
  }
  static EventUpdateRequest parse(const nlohmann::json& body);
};

struct GoogleCalendarEvent {
  BaseDBModel base;
  std::optional<std::string> title, description, location, start_time, end_time, start_timezone, end_timezone;
  bool is_all_day = false;
  std::optional<std::string> google_event_id, calendar_id, recurring_event_id, recurrence_rule, meeting_type,
      meeting_link;
  std::optional<std::string> attendees;  // the stored JSON text, answered as text
  std::optional<std::string> organizer_email, organizer_name;
  std::string status = "confirmed", visibility = "default", source = "google";
  std::optional<std::string> etag, html_link;
  std::optional<utils::DateTime> synced_at;

  // The stored columns an event is read from, in the order from_columns reads them.
  static const std::vector<std::string_view>& stored_columns();
  // The event from the current row of a select whose result columns begin with stored_columns(),
  // in that order; NULL texts read as nothing (status, visibility and source as their defaults).
  // Throws std::invalid_argument naming the column of an unreadable time.
  static GoogleCalendarEvent from_columns(const database::RowView& row);
  // The reply's fields (models/reply_fields.hpp), for the two writers only.
  template <class Fields>
  void fields(Fields& out) const;
  nlohmann::ordered_json to_json() const;
};

// An event row joined to its calendar's name and colour and its account's e-mail.
struct GoogleCalendarEventWithCalendar {
  GoogleCalendarEvent event;
  std::optional<std::string> calendar_name, calendar_color, account_email;

  GoogleCalendarEventWithCalendar() = default;
  // From a row of the event's stored columns followed by calendar_name, calendar_color and
  // account_email, in that order, read where the record is constructed (a list emplaces it from
  // the row, so no record is moved). Throws as GoogleCalendarEvent::from_columns.
  explicit GoogleCalendarEventWithCalendar(const database::RowView& row);
  template <class Fields>
  void fields(Fields& out) const {
    out.splice(event)("calendar_name", calendar_name)("calendar_color", calendar_color)("account_email", account_email);
  }
  nlohmann::ordered_json to_json() const;
};

struct EnrichedAttendee {
  EventAttendee attendee;
  std::optional<std::string> person_id, last_interaction_date;
  bool has_summary = false;

  nlohmann::ordered_json to_json() const;
};

struct EventMeetingInfo {
  std::string id;
  std::optional<std::string> executive_summary, detailed_minutes;
  std::string processing_status = "pending";
  std::optional<std::string> started_at, ended_at;
  std::optional<double> duration_seconds;

  static EventMeetingInfo from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::integrations
