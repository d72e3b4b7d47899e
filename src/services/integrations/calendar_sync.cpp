// Calendar-list sync, event listings and the event upsert with its attendee step. A listing
// follows Google's pages to the last one (the only one that carries the next sync token) and
// writes each page in its own transaction, so a listing of any length holds one page in memory;
// a complete full listing also drops the stored future events of the window it did not return.
#include "services/integrations/calendar_sync.hpp"

#include <algorithm>
#include <unordered_set>

#include "config/config.hpp"
#include "integrations/google/calendar_api.hpp"
#include "log/log.hpp"
#include "services/integrations/calendar_mapping.hpp"
#include "services/people/people.hpp"
#include "services/people/person_interactions.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

namespace google = zoral::integrations::google;
using database::Connection;
using database::Transaction;
using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

auto calendar_sync_logger() { return log::get("zoral.integrations.calendar"); }

// UTC as the sync stamps rows: YYYY-MM-DD HH:MM:SS.
std::string utc_stamp(TimePoint now) { return utils::format_local_seconds(utils::utc_datetime(now)); }

// RFC 3339 in UTC, whole seconds, as Google's window parameters take it.
std::string rfc3339(TimePoint instant) {
  // Flooring drops the fraction before formatting: 10:15:30.987 UTC is written with the time
  // 10:15:30 and a closing Z.
  return utils::format_iso(utils::utc_datetime(std::chrono::floor<std::chrono::seconds>(instant)),
                           utils::ZeroOffset::z);
}

// Both bounds are RFC 3339 texts in UTC. They go to Google as the listing's limits, and time_max
// also bounds the clean-up query in delete_unlisted_future_events.
struct Window {
  std::string time_min, time_max;
};

Window listing_window(TimePoint now) {
  using days = std::chrono::days;
  return {rfc3339(now - days(config::GOOGLE_EVENTS_SYNC_DAYS_PAST)),
          rfc3339(now + days(config::GOOGLE_EVENTS_SYNC_DAYS_FUTURE))};
}

// ---- calendar list ----

std::unordered_set<std::string> stored_calendar_ids(Connection& connection, const std::string& connection_id) {
  // write_calendar_list uses this set as its work list: ids are struck off as Google names them,
  // and what is left over gets deleted.
  std::unordered_set<std::string> ids;
  for (const auto& row : connection.query("SELECT id FROM google_calendars WHERE connection_id = ?", {connection_id}))
    ids.insert(row["id"].as_text());
  return ids;
}

// One calendar entry reduced to the columns stored for it. An empty id marks an entry without one,
// which write_calendar_list skips.
struct CalendarValues {
  std::string id, name, color;
  std::optional<std::string> description, access_role, time_zone;
  bool is_primary = false;
};

// Missing fields get defaults here, so the row writers need no checks. The fallback colour goes by
// place in Google's list and wraps round the 11 entries of the palette: position 13 takes index 2,
// "#8E24AA". Only a JSON boolean true makes a calendar primary; an absent flag or another type
// counts as false.
CalendarValues calendar_values(const Json& entry, std::size_t position) {
  const auto flag = entry.find("primary");
  return {google::text_of(entry, "id").value_or(""),
          google::text_of(entry, "summary").value_or("Untitled"),
          google::text_of(entry, "backgroundColor")
              .value_or(std::string(CALENDAR_COLORS[position % CALENDAR_COLORS.size()])),
          google::text_of(entry, "description"),
          google::text_of(entry, "accessRole"),
          google::text_of(entry, "timeZone"),
          flag != entry.end() && flag->is_boolean() && flag->get<bool>()};
}

// The key is the connection together with the calendar id, because the same calendar can be stored
// under several connections. The values must stay in the order of the placeholders, with the two
// key values last.
void update_calendar_row(Connection& connection, const std::string& connection_id, const CalendarValues& values,
                         const std::string& now) {
  connection.execute(
      "UPDATE google_calendars SET name = ?, description = ?, color = ?, is_primary = ?, access_role = ?,"
      " time_zone = ?, updated_at = ? WHERE connection_id = ? AND id = ?",
      {values.name, values.description, values.color, values.is_primary, values.access_role, values.time_zone, now,
       connection_id, values.id});
}

void insert_calendar_row(Connection& connection, const std::string& connection_id, const CalendarValues& values,
                         const std::string& now) {
  // is_primary is bound twice on purpose: the second one fills sync_enabled, which is how a new
  // calendar's initial selection is decided.
  connection.execute(
      "INSERT INTO google_calendars (id, connection_id, name, description, color, is_primary, sync_enabled,"
      " access_role, time_zone, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {values.id, connection_id, values.name, values.description, values.color, values.is_primary, values.is_primary,
       values.access_role, values.time_zone, now, now});
}

// Reconciles the stored list with Google's in one transaction. With A and B stored and B and C
// listed, B is updated, C is inserted and A is deleted. An empty list therefore removes every
// stored calendar of the connection.
void write_calendar_list(Connection& connection, const std::string& connection_id, const std::vector<Json>& calendars,
                         const std::string& now, SyncResult& result) {
  auto stored = stored_calendar_ids(connection, connection_id);
  std::unordered_set<std::string> listed;
  Transaction transaction(connection);
  std::size_t position = 0;
  for (const auto& entry : calendars) {
    // The position advances for skipped entries too, so a fallback colour depends on the place in
    // Google's reply, not on the number of rows written.
    const auto values = calendar_values(entry, position++);
    if (values.id.empty()) continue;
    // A calendar listed twice in one reply is taken once, as first listed.
    if (!listed.insert(values.id).second) {
      calendar_sync_logger()->warn("Calendar {} is listed twice; the repeat is ignored", values.id);
      continue;
    }
    // erase() answers both questions at once: whether the row exists, and that it must survive the
    // deletion loop below.
    if (stored.erase(values.id)) {
      update_calendar_row(connection, connection_id, values, now);
      ++result.calendars_updated;
    } else {
      insert_calendar_row(connection, connection_id, values, now);
      ++result.calendars_added;
    }
  }
  // Only ids that no entry of the reply struck off are still in the set.
  for (const auto& gone : stored) {
    connection.execute("DELETE FROM google_calendars WHERE connection_id = ? AND id = ?", {connection_id, gone});
    ++result.calendars_removed;
  }
  transaction.commit();
}

// ---- event listings ----

struct Listing {
  std::optional<std::string> next_sync_token;
  bool complete = false;  // the last page was read
  bool full = false;      // listed over the window, without a token
  std::size_t fetched = 0;
};

using PageHandler = std::function<void(const Json& items)>;

// Reads pages until one has no successor or the cap is reached, handing each page to on_page
// before the next is requested. An exception from the API or from on_page ends the listing, but
// pages handled before it have already been passed on.
Listing list_pages(google::CalendarApi& api, const std::string& calendar_id, const Window& window,
                   const std::optional<std::string>& sync_token, std::size_t cap, const PageHandler& on_page) {
  google::EventsRequest request;
  request.sync_token = sync_token;
  request.time_min = window.time_min;
  request.time_max = window.time_max;
  Listing listing;
  // Without a token the reply covers the whole window, and the caller may then read an event's
  // absence as a deletion.
  listing.full = !sync_token;
  while (true) {
    // The last request shrinks to what the cap still allows: with a cap of 25000 and 24900
    // fetched, it asks for at most 100. The unsigned subtraction cannot wrap here, because the
    // loop returns once fetched reaches the cap.
    request.max_results = static_cast<int>(std::min<std::size_t>(google::kEventsPageSize, cap - listing.fetched));
    const auto page = api.list_events(calendar_id, request);
    listing.fetched += page.items.size();
    on_page(page.items);
    // This test comes before the cap test, so a listing that ends exactly at the cap still counts
    // as complete and keeps its token.
    if (!page.next_page_token) {
      listing.next_sync_token = page.next_sync_token;
      listing.complete = true;
      return listing;
    }
    // Returns with complete still false and no token, which is how the caller recognises a capped
    // listing.
    if (listing.fetched >= cap) return listing;
    request.page_token = page.next_page_token;
  }
}

bool is_expired_token(const google::GoogleApiError& error) {
  return std::string_view(error.what()).find("410") != std::string_view::npos;
}

// The listing by token, or over the window when there is none or Google has expired it.
Listing fetch_events(google::CalendarApi& api, const std::string& calendar_id, const Window& window,
                     const std::optional<std::string>& sync_token, std::size_t cap, const PageHandler& on_page) {
  Listing listing;
  try {
    listing = list_pages(api, calendar_id, window, sync_token, cap, on_page);
  } catch (const google::GoogleApiError& error) {
    // Only an expired token has a fallback. Other errors, and errors of a listing that already ran
    // without a token, go on to the caller.
    if (!sync_token || !is_expired_token(error)) throw;
    calendar_sync_logger()->warn("Sync token expired, doing full sync");
    // The new listing replaces the old one whole: full becomes true and fetched starts again from
    // zero, so the cap applies afresh.
    listing = list_pages(api, calendar_id, window, std::nullopt, cap, on_page);
  }
  calendar_sync_logger()->info("Fetched {} events from calendar {}", listing.fetched, calendar_id);
  return listing;
}

// ---- event rows ----

struct EventKey {
  const std::string& connection_id;
  const std::string& calendar_id;
};

// The result is added straight to events_removed by write_page.
int delete_event_row(Connection& connection, const EventKey& key, const std::string& google_event_id) {
  return connection.execute(
      "DELETE FROM google_calendar_events WHERE connection_id = ? AND calendar_id = ? AND google_event_id = ?",
      {key.connection_id, key.calendar_id, google_event_id});
}

// The order of these 19 values is a contract with kMappedColumns and with the SET list in
// update_event_row. A column added or moved in one place must change in all three, or values land
// in the wrong columns.
database::Params mapped_params(const EventColumns& c) {
  return {c.title,
          c.description,
          c.location,
          c.start_time,
          c.end_time,
          c.start_timezone,
          c.end_timezone,
          c.is_all_day,
          c.recurring_event_id,
          c.recurrence_rule,
          c.meeting.meeting_type,
          c.meeting.meeting_link,
          c.attendees,
          c.organizer_email,
          c.organizer_name,
          c.status,
          c.visibility,
          c.etag,
          c.html_link};
}

// Used by the insert only; the update spells out the same columns in the same order.
constexpr const char* kMappedColumns =
    "title, description, location, start_time, end_time, start_timezone, end_timezone, is_all_day,"
    " recurring_event_id, recurrence_rule, meeting_type, meeting_link, attendees, organizer_email, organizer_name,"
    " status, visibility, etag, html_link";

void update_event_row(Connection& connection, const std::string& id, const EventColumns& columns,
                      const std::string& now) {
  auto params = mapped_params(columns);
  // These fill the tail of the statement: synced_at, updated_at and the row id of the WHERE
  // clause.
  params.insert(params.end(), {now, now, id});
  try {
    connection.execute(
        "UPDATE google_calendar_events SET title = ?, description = ?, location = ?, start_time = ?, end_time = ?,"
        " start_timezone = ?, end_timezone = ?, is_all_day = ?, recurring_event_id = ?, recurrence_rule = ?,"
        " meeting_type = ?, meeting_link = ?, attendees = ?, organizer_email = ?, organizer_name = ?, status = ?,"
        " visibility = ?, etag = ?, html_link = ?, synced_at = ?, updated_at = ? WHERE id = ?",
        params);
  } catch (const std::exception& error) {
    // Logs the times of the event that failed, then rethrows, so the caller does not go on as if
    // the row had been written.
    calendar_sync_logger()->error("Failed to update event {} (start {}, end {}): {}", columns.google_event_id,
                    columns.start_time.value_or(""), columns.end_time.value_or(""), error.what());
    throw;
  }
}

// Builds the parameters in column order: 4 keys, 19 mapped values and 3 stamps, 26 in all. The
// literal 'google' stands between the mapped values and the stamps, so placeholders() makes the
// first 23 marks and the last three are written by hand.
void insert_event_row(Connection& connection, const std::string& id, const EventKey& key, const EventColumns& columns,
                      const std::string& now) {
  database::Params params = {id, columns.google_event_id, key.calendar_id, key.connection_id};
  const auto mapped = mapped_params(columns);
  params.insert(params.end(), mapped.begin(), mapped.end());
  params.insert(params.end(), {now, now, now});
  connection.execute(
      std::string("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, ") +
          kMappedColumns + ", source, synced_at, created_at, updated_at) VALUES (" +
          database::placeholders(params.size() - 3) + ", 'google', ?, ?, ?)",
      params);
}

// Adds the event's id to the log, then lets the error continue, since upsert_event promises it to
// its callers.
EventColumns mapped_or_logged(const Json& entry) {
  try {
    return parse_google_event(entry);
  } catch (const EventMappingError& error) {
    calendar_sync_logger()->error("Failed to map event {}: {}", google::text_of(entry, "id").value_or("(no id)"), error.what());
    throw;
  }
}

// ---- attendee step ----

bool is_true(const Json& attendee, const char* key) {
  // The checks run in this order because a const JSON lookup needs the key to exist. Only a
  // boolean true matches; the text "true" or the number 1 does not.
  return attendee.is_object() && attendee.contains(key) && attendee[key] == true;
}

// The local date of the stored start: its first ten characters, when the start reads.
std::optional<std::string> interaction_date(const std::optional<std::string>& start_time) {
  if (!start_time) return std::nullopt;
  // A text with a time part must parse as a whole, or it gives no date; a bare date skips this
  // test.
  if (start_time->find('T') != std::string::npos && !utils::parse_datetime(*start_time)) return std::nullopt;
  // The date is the one written, not converted to UTC: 2025-03-01T23:30:00-05:00 gives 2025-03-01,
  // though it is already 2 March in UTC. A text shorter than ten characters does not throw here,
  // as substr starts at 0.
  return utils::iso_date(std::string_view(*start_time).substr(0, 10));
}

// ---- one calendar ----

struct CalendarRow {
  std::string id;
  std::optional<std::string> sync_token;
};

// The outcome of one calendar. A capped listing has its own flag because it is neither a success
// nor an exception, and sync_events reports it differently from a failure.
struct CalendarPass {
  SyncResult counts;
  bool capped = false;
};

// Events of the calendar that start after now and before the window's end and that the complete
// full listing did not return: Google deleted them while no token reported it. Past events stay,
// with the notes and interactions that refer to them.
int delete_unlisted_future_events(Connection& connection, const EventKey& key,
                                  const std::unordered_set<std::string>& listed, TimePoint now, const Window& window) {
  // All-day rows hold dates, not instants, so they compare with the local date and must start
  // after today. At the far end a day is left as margin: with time_max on 2025-03-20, the last
  // all-day start considered is 2025-03-18. Timed rows compare through julianday, which honours
  // their offsets.
  const std::string today =
      utils::format_iso(utils::local_at(std::chrono::floor<std::chrono::microseconds>(now))).substr(0, 10);
  // The ids to delete are gathered first and the transaction opens afterwards, so the deletions do
  // not touch the table while its rows are being gone through.
  std::vector<std::string> unlisted;
  for (const auto& row : connection.query(
           "SELECT id, google_event_id FROM google_calendar_events WHERE connection_id = ? AND calendar_id = ? AND"
           " ((is_all_day = 1 AND substr(start_time, 1, 10) > ? AND substr(start_time, 1, 10) < date(?, '-1 day'))"
           " OR (is_all_day = 0 AND julianday(start_time) > julianday(?) AND julianday(start_time) < julianday(?)))",
           {key.connection_id, key.calendar_id, today, window.time_max, rfc3339(now), window.time_max}))
    if (!listed.contains(row["google_event_id"].as_text())) unlisted.push_back(row["id"].as_text());
  Transaction transaction(connection);
  for (const auto& id : unlisted) connection.execute("DELETE FROM google_calendar_events WHERE id = ?", {id});
  transaction.commit();
  return static_cast<int>(unlisted.size());
}

// Applies one page in one transaction. `listed` grows across the pages of a listing, since the
// later clean-up needs the ids of all of them. An entry that cannot be mapped throws out of here
// before the commit and ends the calendar's pass.
void write_page(Connection& connection, const EventKey& key, const Json& items, TimePoint now,
                std::unordered_set<std::string>& listed, SyncResult& counts) {
  Transaction transaction(connection);
  for (const auto& entry : items) {
    const auto google_id = google::text_of(entry, "id").value_or("");
    // Tested before mapping, because Google may send a cancelled event with little more than its
    // id. It is not put in `listed` either, as its row is deleted here.
    if (google::text_of(entry, "status") == "cancelled") {
      counts.events_removed += delete_event_row(connection, key, google_id);
      continue;
    }
    listed.insert(google_id);
    // The text that upsert_event returns decides which counter moves, so changing its wording
    // would miscount without any error.
    if (upsert_event(connection, key.connection_id, key.calendar_id, entry, now) == "added")
      ++counts.events_added;
    else
      ++counts.events_updated;
  }
  transaction.commit();
}

// Runs one calendar from listing to stored token, and turns an exception into an error in the
// result so that the caller's loop reaches the next calendar. The steps depend on their order:
// pages are written first, then unlisted events go, and the token is stored last.
CalendarPass sync_calendar_events(Connection& connection, google::CalendarApi& api, const std::string& connection_id,
                                  const CalendarRow& calendar, bool full_sync, const SyncSettings& settings) {
  CalendarPass pass;
  const EventKey key{connection_id, calendar.id};
  try {
    // One reading of the clock serves the window, the row stamps and the clean-up, so they agree
    // on what counts as future even when the listing takes long.
    const auto now = settings.clock();
    const auto window = listing_window(now);
    std::unordered_set<std::string> listed;
    const auto listing =
        fetch_events(api, calendar.id, window, full_sync ? std::nullopt : calendar.sync_token, settings.listing_cap,
                     [&](const Json& items) { write_page(connection, key, items, now, listed, pass.counts); });
    // Leaves before the clean-up, because events past the cap were never seen and would look
    // deleted. Pages already written stay, and the stored token is not touched.
    if (!listing.complete) {
      pass.capped = true;
      calendar_sync_logger()->warn("Event listing of calendar {} stopped at {} events; no sync token stored", calendar.id,
                     listing.fetched);
      return pass;
    }
    // A listing by token returns only changes, so an event missing from it is merely unchanged.
    // Absence means deletion only after a full listing read to its end.
    if (listing.full) pass.counts.events_removed += delete_unlisted_future_events(connection, key, listed, now, window);
    // Stored only once everything it covers has been written. If an earlier step throws, the old
    // token remains and the next pass asks for the same changes again; an upsert of an event
    // already written just updates it.
    if (listing.next_sync_token)
      connection.execute("UPDATE google_calendars SET sync_token = ? WHERE connection_id = ? AND id = ?",
                         {*listing.next_sync_token, connection_id, calendar.id});
    pass.counts.success = true;
  } catch (const std::exception& error) {
    calendar_sync_logger()->error("Failed to sync events for calendar {}: {}", calendar.id, error.what());
    pass.counts.error = error.what();
  }
  return pass;
}

// An empty calendar_id binds NULL, which makes the second condition true for every row. The id is
// bound twice, once for the NULL test and once for the comparison.
std::vector<CalendarRow> enabled_calendars(Connection& connection, const std::string& connection_id,
                                           const std::optional<std::string>& calendar_id) {
  std::vector<CalendarRow> calendars;
  for (const auto& row :
       connection.query("SELECT id, sync_token FROM google_calendars WHERE connection_id = ? AND sync_enabled = 1"
                        " AND (? IS NULL OR id = ?) ORDER BY rowid",
                        {connection_id, calendar_id, calendar_id}))
    calendars.push_back({row["id"].as_text(), row.text("sync_token")});
  return calendars;
}

// Adds up the event counters alone. The success flag and error text of a single calendar are not
// carried into the total.
void add_event_counts(SyncResult& total, const SyncResult& part) {
  total.events_added += part.events_added;
  total.events_updated += part.events_updated;
  total.events_removed += part.events_removed;
}

// Starts from a fresh result, so counts gathered before the exception are not reported.
// `telemetry_type` is the short label for telemetry, `what` the sentence for the log.
SyncResult failed(const char* telemetry_type, const std::string& what, const std::exception& error) {
  calendar_sync_logger()->error("{}: {}", what, error.what());
  telemetry::report_integration_error("calendar", telemetry_type);
  SyncResult result;
  result.error = error.what();
  return result;
}

}  // namespace

SyncResult sync_calendars(Connection& connection, const std::string& connection_id, const std::string& email,
                          const SyncSettings& settings) {
  SyncResult result;
  try {
    auto api = google::get_calendar_service(connection_id, email, settings.token_storage);
    const auto calendars = api.fetch_calendar_list();
    // Fills the counters of `result` as it goes. If it throws, the catch below answers with a new
    // result, so counts of an uncommitted list are not returned.
    write_calendar_list(connection, connection_id, calendars, utc_stamp(settings.clock()), result);
    calendar_sync_logger()->info("Calendar sync for {}: {} added, {} updated, {} removed", email, result.calendars_added,
                   result.calendars_updated, result.calendars_removed);
    result.success = true;
    return result;
  } catch (const std::exception& error) {
    return failed("sync_calendars_failed", "Failed to sync calendars", error);
  }
}

// Two levels of failure meet here. An exception within one calendar is caught in
// sync_calendar_events and the loop goes on; one raised outside it, such as while getting the API
// client or reading the calendars, ends the whole call through failed().
SyncResult sync_events(Connection& connection, const std::string& connection_id, const std::string& email,
                       const SyncSettings& settings, const std::optional<std::string>& calendar_id, bool full_sync) {
  SyncResult result;
  try {
    auto api = google::get_calendar_service(connection_id, email, settings.token_storage);
    std::vector<std::string> capped;
    for (const auto& calendar : enabled_calendars(connection, connection_id, calendar_id)) {
      const auto pass = sync_calendar_events(connection, api, connection_id, calendar, full_sync, settings);
      add_event_counts(result, pass.counts);
      if (pass.capped) capped.push_back(calendar.id);
    }
    // Stamped after the loop whatever the single calendars did, so it tells when a pass last got
    // this far, not that each calendar succeeded.
    connection.execute("UPDATE google_connections SET last_calendar_sync = ? WHERE id = ?",
                       {utils::format_iso(utils::utc_datetime(settings.clock())), connection_id});
    calendar_sync_logger()->info("Event sync for {}: {} added, {} updated, {} removed", email, result.events_added,
                   result.events_updated, result.events_removed);
    // Depends on capped listings alone. The message names the first one: if A, B and C were
    // capped, it ends with "for calendar A and others".
    result.success = capped.empty();
    if (!capped.empty())
      result.error = "Event listing stopped at " + std::to_string(settings.listing_cap) + " events for calendar " +
                     capped.front() + (capped.size() > 1 ? " and others" : "");
    return result;
  } catch (const std::exception& error) {
    return failed("sync_events_failed", "Failed to sync events", error);
  }
}

std::string upsert_event(Connection& connection, const std::string& connection_id, const std::string& calendar_id,
                         const Json& entry, TimePoint now) {
  // Mapping comes before any statement, so an entry that cannot be mapped leaves the database as
  // it was.
  const auto columns = mapped_or_logged(entry);
  const EventKey key{connection_id, calendar_id};
  const std::string stamp = utc_stamp(now);
  const auto existing = connection.query_one(
      "SELECT id FROM google_calendar_events WHERE connection_id = ? AND calendar_id = ? AND google_event_id = ?",
      {connection_id, calendar_id, columns.google_event_id});
  // An existing row keeps its id, so interactions and other records that refer to the event stay
  // attached across updates.
  std::string id = existing ? (*existing)["id"].as_text() : utils::new_id();
  if (existing)
    update_event_row(connection, id, columns, stamp);
  else
    insert_event_row(connection, id, key, columns, stamp);
  // Runs for new and updated rows alike, after the row is written, and takes the mapped columns
  // rather than the raw entry.
  process_event_attendees(connection, id, columns.attendees, columns.start_time, columns.title);
  return existing ? "updated" : "added";
}

void process_event_attendees(Connection& connection, const std::string& event_id,
                             const std::optional<std::string>& attendees, const std::optional<std::string>& start_time,
                             const std::string& title) {
  // Must come before the early returns: an event that has lost its attendees then ends up without
  // interactions, and a repeated sync does not pile up duplicates.
  people::remove_interactions_for_content(connection, "event", event_id);
  if (!attendees || attendees->empty()) return;
  // With exceptions off, unreadable text gives a discarded value, which is not an array, so the
  // next line returns instead of failing the sync.
  const auto list = Json::parse(*attendees, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array() || list.empty()) return;
  const auto date = interaction_date(start_time);
  const auto summary = people::get_content_summary(connection, "event", event_id);
  const std::optional<std::string> snippet = title.empty() ? std::nullopt : std::optional("Event: " + title);
  for (const auto& attendee : list) {
    const auto email = google::text_of(attendee, "email");
    // The account's own entry is no contact, and without an email there is nothing to resolve a
    // person by.
    if (!email || email->empty() || is_true(attendee, "is_self")) continue;
    const auto person_id = people::resolve_person_by_email(connection, *email);
    // Written even when no person matches the email; person_id is then empty and the email still
    // identifies the attendee. The name falls back to the email.
    people::add_interaction(connection, {google::text_of(attendee, "display_name").value_or(*email), "event", event_id,
                                         is_true(attendee, "is_organizer") ? "organizer" : "participant", person_id,
                                         email, date, snippet, summary});
    // The two calls below update records of a known person, so an unresolved attendee stops here.
    if (!person_id) continue;
    people::mark_summary_stale(connection, *person_id);
    people::update_interaction(connection, *person_id, "event");
  }
}

}  // namespace zoral::services::integrations
