// Event edits at Google and their local write. Google's event bodies: `summary`, optional
// `description` and `location`, `start` and `end` as {date} for all-day events or {dateTime,
// timeZone} with the local IANA zone, `recurrence`, `attendees`, and `conferenceData` asking for
// a Meet conference. The other form's key of a bound is sent as null, so a patch that turns a
// timed event into an all-day one (or back) leaves no stale half behind.
#include "services/integrations/calendar_events.hpp"

#include <fmt/format.h>

#include "integrations/google/calendar_api.hpp"
#include "log/log.hpp"
#include "services/integrations/calendar_sync.hpp"
#include "utils/crypto.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

namespace google = zoral::integrations::google;
using database::Connection;
using Json = nlohmann::json;

// Turns an edit request into a Google event body, sends it, and mirrors the answer into the local
// table. create_event builds a full body through insert_body, update_event a partial one through
// text_patch and add_time_patch, and both end in store_returned, which writes what Google answered
// rather than what was asked for. Times travel as a Bound, the JSON to send beside the instant to
// compare. delete_event drops the local row once Google has deleted the event or reported it gone.
// The selects share one column list, which query_events turns into records.
auto calendar_events_logger() { return log::get("zoral.integrations.calendar"); }

// Length in characters of the id that meet_request sends; the generated text is cut to it.
constexpr std::size_t kMeetRequestIdLength = 10;

// One start or end as Google takes it, with the moment it names for the order check (an all-day
// date as its local midnight).
struct Bound {
  Json google;
  utils::Instant at;
};

// Takes a bare date or a full date-time, of which only the first ten characters are sent:
// "2024-05-03T18:00:00" becomes 2024-05-03. An offset in the text is not applied, so the date is
// the one written, not the local date of that instant.
Bound all_day_bound(const std::string& text, const char* field) {
  const auto date = utils::iso_date(std::string_view(text).substr(0, 10));
  // Anything after the date must make the whole text a readable date-time; a date followed by
  // stray characters is refused instead of being cut to its date.
  if (!date || (text.size() > 10 && !utils::parse_datetime(text)))
    throw InvalidEventEdit(std::string(field) + " is not a valid date");
  return {{{"date", *date}, {"dateTime", nullptr}}, *utils::calendar_instant(*date)};
}

// A time with an offset is sent as it names its instant; one without is local time and gets the
// local offset in force then.
Bound timed_bound(const std::string& text, const char* field) {
  const auto parsed = utils::parse_datetime(text);
  if (!parsed) throw InvalidEventEdit(std::string(field) + " is not a valid date and time");
  const auto at = utils::to_instant(*parsed);
  // With local time two hours ahead of UTC, "2024-07-01T10:00:00" names 08:00 UTC, and local_at
  // brings it back as 10:00 with +02:00. A text that came with its own offset keeps it.
  const auto sent = parsed->utc_offset ? *parsed : utils::local_at(at);
  return {{{"dateTime", utils::format_iso(sent)}, {"timeZone", utils::local_iana_zone_name()}, {"date", nullptr}},
          at};
}

Bound bound(const std::string& text, bool all_day, const char* field) {
  return all_day ? all_day_bound(text, field) : timed_bound(text, field);
}

// Compares instants, not texts, so mixed offsets work: from 10:00+02:00 to 09:00+00:00 is 08:00 to
// 09:00 UTC and passes. Equal instants are refused, so an all-day event of one day needs the next
// day as its end.
void check_order(const Bound& start, const Bound& end) {
  if (end.at <= start.at) throw InvalidEventEdit("end_time must be after start_time");
}

// The bound of an event as Google holds it, in the form it has now.
std::optional<Bound> current_bound(const Json& event, const char* key, bool all_day) {
  // contains is tested first because operator[] on a const JSON object must not be given a missing
  // key. The conditional yields a temporary copy, which this reference keeps alive until the
  // function returns.
  const Json& value = event.contains(key) && event[key].is_object() ? event[key] : Json::object();
  const auto text = google::text_of(value, all_day ? "date" : "dateTime");
  // Also the way out when the event is now in the other form, since only the key of the form asked
  // for is read.
  if (!text) return std::nullopt;
  try {
    return bound(*text, all_day, key);
  } catch (const InvalidEventEdit&) {
    // A text from Google that does not read is not the caller's mistake, so it counts as unknown
    // and add_time_patch leaves out the order check.
    return std::nullopt;
  }
}

// For inserts, where an empty text says nothing. text_patch does send an empty text, because there
// it has to overwrite the old one.
void put_text_if_not_empty(Json& body, const char* key, const std::optional<std::string>& text) {
  if (text && !text->empty()) body[key] = *text;
}

Json attendee_list(const std::vector<std::string>& emails) {
  Json list = Json::array();
  for (const auto& email : emails) {
    // One empty address refuses the whole edit instead of being skipped. The body is built before
    // the insert call, so no event exists yet at that point.
    if (email.empty()) throw InvalidEventEdit("every attendee needs an email address");
    list.push_back({{"email", email}});
  }
  return list;
}

// The id is drawn anew on each call, because Google uses it to tell a new conference request from
// a repeated one.
Json meet_request() {
  return {{"createRequest",
           {{"requestId", utils::random_urlsafe_base64(kMeetRequestIdLength).substr(0, kMeetRequestIdLength)},
            {"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}}}};
}

// Both times are read and compared before the body is started. Optional keys are left out
// altogether when there is nothing to send.
Json insert_body(const NewCalendarEvent& event) {
  const auto start = bound(event.start_time, event.is_all_day, "start_time");
  const auto end = bound(event.end_time, event.is_all_day, "end_time");
  check_order(start, end);
  Json body = {{"summary", event.title}};
  put_text_if_not_empty(body, "description", event.description);
  put_text_if_not_empty(body, "location", event.location);
  body["start"] = start.google;
  body["end"] = end.google;
  // The braces make an array with one element: recurrence is a list at Google even for a single
  // rule.
  if (event.recurrence_rule && !event.recurrence_rule->empty()) body["recurrence"] = {*event.recurrence_rule};
  if (!event.attendee_emails.empty()) body["attendees"] = attendee_list(event.attendee_emails);
  if (event.add_google_meet) body["conferenceData"] = meet_request();
  return body;
}

// A missing key, null and {} all count as no conference.
bool has_conference_data(const Json& event) {
  const auto found = event.find("conferenceData");
  return found != event.end() && found->is_object() && !found->empty();
}

// Decides whether update_event must fetch the event first. The optionals are tested, not their
// values, so is_all_day set to false counts as a change.
bool changes_times(const CalendarEventChanges& changes) {
  return changes.start_time || changes.end_time || changes.is_all_day;
}

// Adds the patch's start and end, in the form the event has after the change.
void add_time_patch(Json& patch, const CalendarEventChanges& changes, const Json& current) {
  // The form of start tells the kind of event: a "date" text there means all-day, anything else
  // counts as timed.
  const bool all_day_now = current.contains("start") && google::text_of(current["start"], "date").has_value();
  const bool all_day = changes.is_all_day.value_or(all_day_now);
  // A bound left in the old form would not fit the new one: a new start alone would pair a date
  // with the old end's dateTime.
  if (all_day != all_day_now && !(changes.start_time && changes.end_time))
    throw InvalidEventEdit("start_time and end_time are required to change is_all_day");
  // A bound the caller did not give is taken from Google's event for the order check alone. Moving
  // the start to 15:00 on an event that ends at 14:00 is thus refused although no end was given.
  const auto start = changes.start_time ? std::optional(bound(*changes.start_time, all_day, "start_time"))
                                        : current_bound(current, "start", all_day);
  const auto end = changes.end_time ? std::optional(bound(*changes.end_time, all_day, "end_time"))
                                    : current_bound(current, "end", all_day);
  if (start && end) check_order(*start, *end);
  // Only bounds the caller gave are sent. Dereferencing is valid here because a given time either
  // produced a bound above or threw.
  if (changes.start_time) patch["start"] = start->google;
  if (changes.end_time) patch["end"] = end->google;
}

Json text_patch(const CalendarEventChanges& changes) {
  Json patch = Json::object();
  if (changes.title) patch["summary"] = *changes.title;
  if (changes.description) patch["description"] = *changes.description;
  if (changes.location) patch["location"] = *changes.location;
  return patch;
}

// All three keys are needed, since Google's event ids are unique only within a calendar.
std::optional<GoogleCalendarEventWithCalendar> read_event(Connection& connection, const std::string& connection_id,
                                                          const std::string& calendar_id,
                                                          const std::string& google_event_id) {
  return query_event(connection,
                     kEventWithCalendarSelect +
                         " WHERE e.connection_id = ? AND e.calendar_id = ? AND e.google_event_id = ?",
                     {connection_id, calendar_id, google_event_id});
}

// Writes Google's version of the event as the sync would, commits and reads it back.
GoogleCalendarEventWithCalendar store_returned(Connection& connection, const CalendarAccount& account,
                                               const std::string& calendar_id, const Json& returned) {
  // Google has already accepted the edit when this runs, so an exception from here on means a
  // failed local write, not a refused edit.
  database::Transaction transaction(connection);
  upsert_event(connection, account.connection_id, calendar_id, returned, std::chrono::system_clock::now());
  transaction.commit();
  const auto google_id = google::text_of(returned, "id").value_or("");
  auto stored = read_event(connection, account.connection_id, calendar_id, google_id);
  if (!stored) throw std::runtime_error("The event written for Google event " + google_id + " cannot be read back");
  return std::move(*stored);
}

google::CalendarApi calendar_api(const CalendarAccount& account) {
  return google::get_calendar_service(account.connection_id, account.email, account.token_storage);
}

// Google answers 404 for an event it never had and 410 for one deleted before.
bool already_gone(const google::GoogleApiError& error) { return error.status() == 404 || error.status() == 410; }

// "2024-05-03" becomes "2024-05-03T00:00:00", so readers get one shape for both kinds of event; an
// absent text stays absent.
std::optional<std::string> bare_date_as_midnight(std::optional<std::string> text) {
  if (text && utils::iso_date(*text)) *text += "T00:00:00";
  return text;
}

}  // namespace

// A field added to the struct must be added here too, or update_event returns early when it is the
// only change.
bool CalendarEventChanges::empty() const {
  return !title && !description && !location && !start_time && !end_time && !is_all_day;
}

// In the order a GoogleCalendarEventWithCalendar reads them.
const std::string kEventWithCalendarColumns = [] {
  std::string columns;
  // Each name brings its own trailing comma, so the list runs straight into the joined columns:
  // "e.x, e.y, c.name AS calendar_name".
  for (const auto name : models::integrations::GoogleCalendarEvent::stored_columns())
    columns += fmt::format("e.{}, ", name);
  return columns + "c.name AS calendar_name, c.color AS calendar_color, gc.email AS account_email";
}();
// The calendar is matched on connection and id together; on id alone, a calendar known to two
// connections would return its events twice.
const char* const kEventWithCalendarJoins =
    " FROM google_calendar_events AS e"
    " LEFT JOIN google_calendars AS c ON c.connection_id = e.connection_id AND c.id = e.calendar_id"
    " LEFT JOIN google_connections AS gc ON gc.id = e.connection_id";
// Must stay below the column list: objects in one source file are initialised in order of
// definition, and this one reads that text.
const std::string kEventWithCalendarSelect = "SELECT " + kEventWithCalendarColumns + kEventWithCalendarJoins;

std::vector<GoogleCalendarEventWithCalendar> query_events(Connection& connection, std::string_view sql,
                                                          const database::Params& params, std::size_t expected_rows) {
  std::vector<GoogleCalendarEventWithCalendar> events;
  events.reserve(expected_rows);
  connection.for_each_row(sql, params, [&](const database::RowView& row) {
    // The reference is used only within this callback, as a later emplace_back may move the
    // vector's storage.
    auto& event = events.emplace_back(row).event;
    event.start_time = bare_date_as_midnight(std::move(event.start_time));
    event.end_time = bare_date_as_midnight(std::move(event.end_time));
  });
  return events;
}

std::optional<GoogleCalendarEventWithCalendar> query_event(Connection& connection, std::string_view sql,
                                                           const database::Params& params) {
  // The whole select is read, not just its first row.
  auto events = query_events(connection, sql, params);
  if (events.empty()) return std::nullopt;
  return std::move(events.front());
}

GoogleCalendarEventWithCalendar create_event(Connection& connection, const CalendarAccount& account,
                                             const NewCalendarEvent& event) {
  // Built before the Google service is asked for, so a bad time or attendee throws without any
  // call having been made.
  const auto body = insert_body(event);
  auto api = calendar_api(account);
  // Google acts on conferenceData only when the request declares version 1 of it.
  const auto created = api.insert_event(event.calendar_id, body, event.add_google_meet ? 1 : 0);
  // A missing conference is no failure: the event exists at Google by now, so it is stored all the
  // same.
  if (event.add_google_meet && !has_conference_data(created))
    calendar_events_logger()->warn("Google Meet was requested but conferenceData is empty in response");
  return store_returned(connection, account, event.calendar_id, created);
}

std::optional<GoogleCalendarEventWithCalendar> update_event(Connection& connection, const CalendarAccount& account,
                                                            const std::string& calendar_id,
                                                            const std::string& google_event_id,
                                                            const CalendarEventChanges& changes) {
  if (changes.empty()) return read_event(connection, account.connection_id, calendar_id, google_event_id);
  auto api = calendar_api(account);
  auto patch = text_patch(changes);
  // The current bounds come from Google rather than the local row, which may lag behind. A change
  // of texts alone skips this request.
  if (changes_times(changes)) add_time_patch(patch, changes, api.get_event(calendar_id, google_event_id));
  // Reached when the only change is an is_all_day equal to what the event already has: it passes
  // the checks but puts no key into the patch.
  if (patch.empty()) return read_event(connection, account.connection_id, calendar_id, google_event_id);
  return store_returned(connection, account, calendar_id, api.patch_event(calendar_id, google_event_id, patch));
}

bool delete_event(Connection& connection, const CalendarAccount& account, const std::string& calendar_id,
                  const std::string& google_event_id) {
  try {
    calendar_api(account).delete_event(calendar_id, google_event_id);
  } catch (const google::GoogleApiError& error) {
    // Any other error leaves the local row in place, matching the event that may still be at
    // Google.
    if (!already_gone(error)) throw;
    calendar_events_logger()->info("Event {} was already deleted at Google", google_event_id);
  }
  connection.execute(
      "DELETE FROM google_calendar_events WHERE connection_id = ? AND calendar_id = ? AND google_event_id = ?",
      {account.connection_id, calendar_id, google_event_id});
  return true;
}

}  // namespace zoral::services::integrations
