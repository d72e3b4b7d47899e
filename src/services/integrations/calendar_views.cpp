// Calendar and event reads over google_calendars and google_calendar_events, and the edits'
// look-up of the account. A day is the user's local day: stored times compare as the instants
// they name (utils/stored_time), after a text range over the start_time index widened by the two
// days that any stored offset (-12:00 to +14:00) can move a text's date from the local one; a
// range of days reads its timed events from the index of their start instants instead.
#include "services/integrations/calendar_views.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"
#include "services/integrations/connections.hpp"
#include "services/people/person_interactions.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

using database::Connection;
using Json = nlohmann::json;
using EventList = std::vector<GoogleCalendarEventWithCalendar>;

auto calendar_views_logger() { return log::get("zoral.integrations.calendar"); }

// The events every list shows: of an enabled calendar, not cancelled, of an account that counts.
// The ifnull() keeps the joins outer, so the planner walks the events by their start index instead
// of every event of each calendar. The first parameter (?1) says whether disconnected accounts
// count, also in a compound select that repeats these conditions.
constexpr const char* kListedEvents =
    " WHERE ifnull(c.sync_enabled, 0) = 1 AND e.status != 'cancelled'"
    " AND ifnull(gc.is_active, 0) >= (CASE WHEN ?1 THEN 0 ELSE 1 END)";

EventList events_of(Connection& connection, const std::string& conditions, const database::Params& params) {
  return query_events(connection, kEventWithCalendarSelect + kListedEvents + conditions, params);
}

// The instants where the local days `first` and the one after `last` (YYYY-MM-DD) begin, as
// stored-instant SQL text; nothing when either is not a date.
std::optional<std::pair<std::string, std::string>> local_days(const std::string& first, const std::string& last) {
  if (!utils::iso_date(first) || !utils::iso_date(last)) return std::nullopt;
  auto closes = *utils::parse_datetime(last + "T00:00:00");
  closes.local += std::chrono::days(1);
  return std::pair{utils::instant_sql_text(*utils::stored_instant(first, utils::Offsetless::local)),
                   utils::instant_sql_text(utils::to_instant(closes))};
}

std::string event_instant(std::string_view column) {
  return utils::stored_instant_sql(column, utils::Offsetless::calendar);
}

// event_instant of a start that is not a bare date, NULL for a bare date: the expression of the
// index idx_google_calendar_events_timed_start (migration 125), which a query must repeat exactly
// for SQLite to read it from the index.
const std::string kTimedStartInstant = utils::stored_instant_sql(
    "CASE WHEN length(start_time) != 10 AND start_time GLOB '[0-9]*' THEN start_time END", utils::Offsetless::utc);

// Disconnected accounts count for days before today: what was, was with them.
bool counts_inactive(const std::string& last_day) { return last_day < utils::today_date(); }

std::optional<GoogleCalendar> calendar_row(Connection& connection, const std::string& calendar_id,
                                           const std::string& connection_id) {
  const auto row = connection.query_one("SELECT * FROM google_calendars WHERE connection_id = ? AND id = ?",
                                        {connection_id, calendar_id});
  if (!row) return std::nullopt;
  return GoogleCalendar::from_row(*row);
}

// The rows an update applies to: the given connection's, else those of every active connection,
// oldest account first.
std::vector<std::string> calendar_owners(Connection& connection, const std::string& calendar_id,
                                         const std::optional<std::string>& connection_id) {
  if (connection_id) return {*connection_id};
  std::vector<std::string> owners;
  for (const auto& row : connection.query(
           "SELECT c.connection_id FROM google_calendars AS c JOIN google_connections AS gc ON gc.id = c.connection_id"
           " WHERE c.id = ? AND gc.is_active = 1 ORDER BY gc.created_at, gc.rowid",
           {calendar_id}))
    owners.push_back(row["connection_id"].as_text());
  return owners;
}

// ---- enriched attendees ----

Json stored_attendees(Connection& connection, const std::string& event_id) {
  const auto row = connection.query_one("SELECT attendees FROM google_calendar_events WHERE id = ?", {event_id});
  const auto text = row ? row->text("attendees") : std::nullopt;
  if (!text || text->empty()) return Json::array();
  auto list = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return list.is_array() ? list : Json::array();
}

EnrichedAttendee enriched(Connection& connection, const Json& entry) {
  EnrichedAttendee attendee{models::integrations::EventAttendee::from_stored(entry), std::nullopt, std::nullopt,
                            false};
  if (attendee.attendee.email.empty() || attendee.attendee.is_self) return attendee;
  attendee.person_id = people::resolve_person_by_email(connection, attendee.attendee.email);
  if (!attendee.person_id) return attendee;
  const auto facts = connection.query_one(
      "SELECT (SELECT substr(MAX(interaction_date), 1, 10) FROM person_interactions WHERE person_id = ?1) AS last,"
      " EXISTS (SELECT 1 FROM person_summaries WHERE person_id = ?1 AND status = 'completed') AS has_summary",
      {*attendee.person_id});
  attendee.last_interaction_date = facts->text("last");
  attendee.has_summary = (*facts)["has_summary"].as_int() != 0;
  return attendee;
}

std::string sort_name(const EnrichedAttendee& attendee) {
  return utils::lower_text(attendee.attendee.display_name.value_or(attendee.attendee.email));
}

// Known recent contacts first, then resolved people, the most recent first, then by name.
bool attends_before(const EnrichedAttendee& a, const EnrichedAttendee& b) {
  const auto rank = [](const EnrichedAttendee& x) {
    return std::make_tuple(!x.last_interaction_date, !x.person_id);
  };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  if (a.last_interaction_date != b.last_interaction_date) return a.last_interaction_date > b.last_interaction_date;
  return sort_name(a) < sort_name(b);
}

// ---- edits ----

struct ActiveEvent {
  CalendarAccount account;
  std::string calendar_id, google_event_id;
};

std::optional<ActiveEvent> active_event(Connection& connection, const std::string& event_id,
                                        zoral::integrations::google::TokenStorage* token_storage) {
  const auto row = connection.query_one(
      "SELECT e.connection_id, gc.email, e.calendar_id, e.google_event_id FROM google_calendar_events AS e"
      " JOIN google_connections AS gc ON gc.id = e.connection_id WHERE e.id = ? AND gc.is_active = 1",
      {event_id});
  if (!row) return std::nullopt;
  return ActiveEvent{{(*row)["connection_id"].as_text(), (*row)["email"].as_text(), token_storage},
                     (*row)["calendar_id"].as_text(),
                     (*row)["google_event_id"].as_text()};
}

// The account that creates the event: the given connection when it holds the calendar and is
// active, else the oldest active one that may write to it.
// An id as a reply echoes it: its first 100 characters, then "..." when there were more.
std::string shown_id(std::string_view id) {
  constexpr std::size_t kShownCodePoints = 100;
  const std::string_view shown = utils::truncate_code_points(id, kShownCodePoints);
  return std::string(shown) + (shown.size() < id.size() ? "..." : "");
}

CalendarAccount creating_account(Connection& connection, const EventCreateRequest& request,
                                 zoral::integrations::google::TokenStorage* token_storage) {
  const auto row = connection.query_one(
      "SELECT gc.id, gc.email FROM google_calendars AS c JOIN google_connections AS gc ON gc.id = c.connection_id"
      " WHERE c.id = ? AND gc.is_active = 1 AND (?2 IS NOT NULL AND gc.id = ?2"
      "   OR ?2 IS NULL AND c.access_role IN ('owner', 'writer'))"
      " ORDER BY gc.created_at, gc.rowid LIMIT 1",
      {request.calendar_id, request.connection_id});
  if (!row) throw CalendarNotFound("Calendar not found or connection inactive: " + shown_id(request.calendar_id));
  return {(*row)["id"].as_text(), (*row)["email"].as_text(), token_storage};
}

NewCalendarEvent new_event(const EventCreateRequest& request) {
  NewCalendarEvent event{request.calendar_id, request.title,     request.start_time,      request.end_time,
                         request.description, request.location, request.is_all_day,      request.add_google_meet,
                         {},                  request.recurrence_rule};
  for (const auto& attendee : request.attendees) event.attendee_emails.push_back(attendee.email);
  return event;
}

template <class T>
std::optional<T> given(const utils::Field<T>& field) {
  return field.has_value() ? std::optional<T>(field.value()) : std::nullopt;
}

CalendarEventChanges event_changes(const EventUpdateRequest& request) {
  return {given(request.title),      given(request.description), given(request.location),
          given(request.start_time), given(request.end_time),    given(request.is_all_day)};
}

// The two index ranges that get_events_range's selects walk, in the numbering of its parameters:
// timed starts by their instant within the local days (?4, ?5), and starts on a bare date near the
// range's dates (?2, ?3).
const std::string kTimedStartsInDays = fmt::format("{0} >= ?4 AND {0} < ?5", kTimedStartInstant);
constexpr const char* kBareDateStartsNearDates =
    "start_time >= date(?2, '-2 days') AND start_time < date(?3, '+3 days') AND length(start_time) = 10";

// At least as many events as get_events_range lists for its `params`: its two index ranges,
// counted from the indexes alone, before the joins' conditions drop any.
std::size_t range_events_bound(Connection& connection, const database::Params& params) {
  static const std::string sql =
      fmt::format("SELECT (SELECT count(*) FROM google_calendar_events WHERE {})"
                  " + (SELECT count(*) FROM google_calendar_events WHERE {}) AS bound",
                  kTimedStartsInDays, kBareDateStartsNearDates);
  const auto row = connection.query_one(sql, params);
  return static_cast<std::size_t>((*row)["bound"].as_int());
}

}  // namespace

std::vector<GoogleCalendar> get_calendars(Connection& connection) {
  std::vector<GoogleCalendar> calendars;
  for (const auto& row : connection.query(
           "SELECT c.* FROM google_calendars AS c JOIN google_connections AS gc ON gc.id = c.connection_id"
           " WHERE gc.is_active = 1 ORDER BY c.is_primary DESC, c.name ASC"))
    calendars.push_back(GoogleCalendar::from_row(row));
  return calendars;
}

std::optional<GoogleCalendar> update_calendar(Connection& connection, const std::string& calendar_id,
                                              const CalendarChange& change) {
  const auto owners = calendar_owners(connection, calendar_id, change.connection_id);
  if (owners.empty()) return std::nullopt;
  if (change.sync_enabled || change.color) {
    database::Transaction transaction(connection);
    for (const auto& owner : owners)
      connection.execute(
          "UPDATE google_calendars SET sync_enabled = coalesce(?, sync_enabled), color = coalesce(?, color),"
          " updated_at = CURRENT_TIMESTAMP WHERE connection_id = ? AND id = ?",
          {change.sync_enabled, change.color, owner, calendar_id});
    transaction.commit();
  }
  return calendar_row(connection, calendar_id, owners.front());
}

std::vector<GoogleCalendar> update_calendar_selection(Connection& connection,
                                                      const std::vector<std::string>& selected_calendar_ids) {
  const auto current = get_google_connection(connection);
  if (!current) return {};
  database::Transaction transaction(connection);
  connection.execute("UPDATE google_calendars SET sync_enabled = 0 WHERE connection_id = ?", {current->id()});
  for (const auto& id : selected_calendar_ids)
    connection.execute("UPDATE google_calendars SET sync_enabled = 1 WHERE connection_id = ? AND id = ?",
                       {current->id(), id});
  transaction.commit();
  calendar_views_logger()->info("Updated calendar selection: {} calendars selected", selected_calendar_ids.size());
  return get_calendars(connection);
}

std::vector<GoogleCalendarEventWithCalendar> get_events_for_date(Connection& connection, const std::string& date) {
  const auto day = local_days(date, date);
  if (!day) return {};
  // Two ranges of the (start, end) index, read from the index alone: starting near that day, and
  // begun before with an end near or after it. The instants then decide: starting within the
  // day, or begun before it and ending at or after its end.
  static const std::string conditions = fmt::format(
      " AND e.rowid IN (SELECT rowid FROM google_calendar_events"
      "   WHERE start_time >= date(?2, '-2 days') AND start_time < date(?2, '+3 days')"
      " UNION ALL SELECT rowid FROM google_calendar_events"
      "   WHERE start_time < date(?2, '-2 days') AND end_time >= date(?2, '-1 day'))"
      " AND (({0} >= ?3 AND {0} < ?4) OR ({0} < ?3 AND {1} >= ?4))"
      " ORDER BY e.is_all_day DESC, e.start_time ASC",
      event_instant("e.start_time"), event_instant("e.end_time"));
  return events_of(connection, conditions, {counts_inactive(date), date, day->first, day->second});
}

std::vector<GoogleCalendarEventWithCalendar> get_events_range(Connection& connection, const std::string& start_date,
                                                              const std::string& end_date) {
  const auto days = local_days(start_date, end_date);
  if (!days) return {};
  // Two selects merged in start order, so whole rows are never sorted: timed starts walk the
  // index of their instants, which holds them in that order (equal instants by rowid); starts on
  // a bare date (local midnight, which no index can hold) are a text range of the start index
  // around the range's days, few enough to sort. The instant and the rowid are result columns
  // because a compound select orders by those alone.
  static const std::string sql = fmt::format(
      "SELECT {0}, {2} AS start_instant, e.rowid AS event_rowid{1}{3} AND {4}"
      " UNION ALL SELECT {0}, {6} AS start_instant, e.rowid AS event_rowid{1}{3}"
      "   AND {5} AND {6} >= ?4 AND {6} < ?5"
      " ORDER BY start_instant, event_rowid",
      kEventWithCalendarColumns, kEventWithCalendarJoins, kTimedStartInstant, kListedEvents, kTimedStartsInDays,
      kBareDateStartsNearDates, event_instant("e.start_time"));
  const database::Params params{counts_inactive(end_date), start_date, end_date, days->first, days->second};
  return query_events(connection, sql, params, range_events_bound(connection, params));
}

// A timed end is an instant (its offset honoured); an all-day end date ends at local midnight,
// which is past once that date is today. The text test before it is only a cheap filter from the
// index: an end written in any offset (-12:00 to +14:00) still reads at most two days earlier.
std::vector<GoogleCalendarEventWithCalendar> get_upcoming_events(Connection& connection, int limit) {
  return events_of(connection,
                   " AND e.end_time >= date(?2, '-2 days')"
                   " AND CASE WHEN e.is_all_day = 1 THEN e.end_time > ?2"
                   " ELSE julianday(e.end_time) > julianday(?3) END"
                   " ORDER BY e.start_time LIMIT ?4",
                   {false, utils::today_date(), utils::now_utc_iso(), limit});
}

std::vector<GoogleCalendarEventWithCalendar> get_today_events(Connection& connection) {
  return get_events_for_date(connection, utils::today_date());
}

std::optional<GoogleCalendarEventWithCalendar> get_event_by_id(Connection& connection, const std::string& event_id) {
  return query_event(connection, kEventWithCalendarSelect + " WHERE e.id = ?", {event_id});
}

std::vector<EnrichedAttendee> get_enriched_attendees(Connection& connection, const std::string& event_id) {
  std::vector<EnrichedAttendee> attendees;
  for (const auto& entry : stored_attendees(connection, event_id))
    if (entry.is_object()) attendees.push_back(enriched(connection, entry));
  std::stable_sort(attendees.begin(), attendees.end(), attends_before);
  return attendees;
}

std::optional<EventMeetingInfo> get_event_meeting(Connection& connection, const std::string& event_id) {
  const auto row = connection.query_one(
      "SELECT id, executive_summary, detailed_minutes, processing_status, started_at, ended_at, duration_seconds"
      " FROM meetings WHERE calendar_event_id = ? AND is_deleted = 0 ORDER BY started_at DESC LIMIT 1",
      {event_id});
  if (!row) return std::nullopt;
  return EventMeetingInfo::from_row(*row);
}

GoogleCalendarEventWithCalendar create_event(Connection& connection, const EventCreateRequest& request,
                                             zoral::integrations::google::TokenStorage* token_storage) {
  return create_event(connection, creating_account(connection, request, token_storage), new_event(request));
}

std::optional<GoogleCalendarEventWithCalendar> update_event(Connection& connection, const std::string& event_id,
                                                            const EventUpdateRequest& request,
                                                            zoral::integrations::google::TokenStorage* token_storage) {
  const auto event = active_event(connection, event_id, token_storage);
  if (!event) return std::nullopt;
  return update_event(connection, event->account, event->calendar_id, event->google_event_id,
                      event_changes(request));
}

bool delete_event(Connection& connection, const std::string& event_id,
                  zoral::integrations::google::TokenStorage* token_storage) {
  const auto event = active_event(connection, event_id, token_storage);
  return event && delete_event(connection, event->account, event->calendar_id, event->google_event_id);
}

bool has_events_table(Connection& connection) {
  return connection.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'google_calendar_events'")
      .has_value();
}

std::vector<database::Row> get_event_rows_starting_between(Connection& connection, const std::string& from,
                                                           const std::string& to, std::int64_t limit) {
  const auto start = utils::stored_instant_sql("e.start_time", utils::Offsetless::calendar);
  return connection.query(
      "SELECT e.id, e.title, e.start_time, e.end_time, e.location, e.description, e.status, e.is_all_day,"
      " e.meeting_link, c.name AS calendar_name FROM google_calendar_events AS e"
      " LEFT JOIN google_calendars AS c ON c.id = e.calendar_id"
      " WHERE " + start + " >= ? AND " + start + " < ? ORDER BY " + start + " LIMIT ?",
      {from, to, limit});
}

}  // namespace zoral::services::integrations
