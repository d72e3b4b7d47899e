// The calendar screens' reads: the events of a day, of a month's range and the next 10, in process
// next to the same SQL run directly and over HTTP next to the health round trip, on 50,000
// generated events over three years in 6 calendars of 2 accounts (30 % with 5 attendees); and
// the enriched attendees of a 100-attendee event over 5,000 people and 200,000 interactions next
// to the raw SQL of the same look-ups; and the knowledge-graph context of a 40-attendee event over
// a small generated graph and 3,000 notes next to its own statements run directly plus the related
// content retrieval alone. One run, so the ratios compare like with like.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app_server.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/reply_fields.hpp"
#include "services/index/fts.hpp"
#include "services/integrations/calendar_events.hpp"
#include "services/integrations/calendar_views.hpp"
#include "services/integrations/event_context.hpp"
#include "services/search/related.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/timezone.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = zoral::services::integrations;
using namespace zoral::bench;
using zoral::database::Connection;

// The default sizes of the generated store. The attendee numbers used below have to stay under the
// number of people, or the look-ups by email find nobody.
struct Shape {
  int events = 50000;
  int days = 3 * 365;
  int people = 5000;
  int interactions = 200000;
  int big_event_attendees = 100;
};

// Lists persons first to first + count - 1, with the first one as organizer. The addresses are the
// ones generate_people stores as contacts, which is what lets the look-ups match.
std::string attendee_json(int first, int count) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; ++i)
    list.push_back({{"email", fmt::format("person{}@example.com", first + i)},
                    {"display_name", fmt::format("Person {}", first + i)},
                    {"response_status", "accepted"},
                    {"is_organizer", i == 0},
                    {"is_self", false}});
  return list.dump();
}

// Events spread over the three years around today, a few spanning midnight or all day.
void generate_events(Connection& db, const Shape& shape) {
  for (int a = 0; a < 2; ++a)
    db.execute("INSERT INTO google_connections (id, email, created_at) VALUES (?, ?, ?)",
               {fmt::format("conn-{}", a), fmt::format("user{}@example.com", a), fmt::format("2026-01-0{} 00:00:00", a + 1)});
  // Even calendars belong to conn-0 and odd ones to conn-1. Sync is enabled on all six, since the
  // views list only events of calendars that have it.
  for (int c = 0; c < 6; ++c)
    db.execute("INSERT INTO google_calendars (id, connection_id, name, color, sync_enabled) VALUES (?, ?, ?, '#7986CB', 1)",
               {fmt::format("cal-{}", c), fmt::format("conn-{}", c % 2), fmt::format("Calendar {}", c)});
  for (int e = 0; e < shape.events; ++e) {
    // Day offsets run from -547 to 547 around today: event 0 lies 547 days back, event 547 is
    // today's and event 1095 starts over at -547. With 50,000 events each day gets 45 or 46.
    const int day = e % shape.days - shape.days / 2;
    const auto date = *db.query_one("SELECT date('now', ? || ' days') AS d", {day})->text("d");
    // Every 50th event is an all-day one, stored as plain dates with the next day as its end. The
    // others start on the hour from 8:00 to 21:00 and last 90 minutes.
    const bool all_day = e % 50 == 0;
    const int hour = 8 + e % 14;
    const auto start = all_day ? date : fmt::format("{}T{:02}:00:00+01:00", date, hour);
    const auto end = all_day ? *db.query_one("SELECT date(?, '+1 day') AS d", {date})->text("d")
                             : fmt::format("{}T{:02}:30:00+01:00", date, hour + 1);
    // The connection is derived from the calendar by the same % 2 as above, so an event's
    // connection is the one its calendar belongs to. Three of ten events get five attendees, the
    // rest a null.
    const int calendar = e % 6;
    db.execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time,"
        " end_time, is_all_day, attendees, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'google')",
        {fmt::format("event-{}", e), fmt::format("g-{}", e), fmt::format("cal-{}", calendar),
         fmt::format("conn-{}", calendar % 2), fmt::format("Meeting {}", e), start, end, all_day,
         e % 10 < 3 ? zoral::database::Value(attendee_json(e % shape.people, 5)) : zoral::database::Value()});
  }
}

void generate_people(Connection& db, const Shape& shape) {
  for (int p = 0; p < shape.people; ++p) {
    db.execute("INSERT INTO people (id, name) VALUES (?, ?)", {fmt::format("p-{}", p), fmt::format("Person {}", p)});
    db.execute("INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
               " VALUES (?, ?, 'email', ?, 1)",
               {fmt::format("pc-{}", p), fmt::format("p-{}", p), fmt::format("person{}@example.com", p)});
  }
  // With the defaults each person gets 40 interactions, on days within 900 of 2024-01-01. Person 0
  // has numbers 0, 5000, 10000 and so on, which fall on days 0, 500, 100 and onward, so the latest
  // is day 800, 2026-03-11.
  for (int i = 0; i < shape.interactions; ++i)
    db.execute("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id,"
               " interaction_type, interaction_date) VALUES (?, ?, 'x', 'note', ?, 'mention', date('2024-01-01', ? || ' days'))",
               {fmt::format("pi-{}", i), fmt::format("p-{}", i % shape.people), fmt::format("note-{}", i), i % 900});
  // Only every third person has a completed summary, so the attendees' look-ups meet both
  // outcomes.
  for (int p = 0; p < shape.people; p += 3)
    db.execute("INSERT INTO person_summaries (id, person_id, status) VALUES (?, ?, 'completed')",
               {fmt::format("s-{}", p), fmt::format("p-{}", p)});
  // Attendees are persons 100 to 199 by default. The event refers to cal-0 and conn-0, so
  // generate_events has to run first.
  db.execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time,"
             " end_time, attendees) VALUES ('big', 'g-big', 'cal-0', 'conn-0', 'All hands', '2026-06-01T10:00:00+01:00',"
             " '2026-06-01T11:00:00+01:00', ?)",
             {attendee_json(100, shape.big_event_attendees)});
}

// The entities made below link to p-0 up to p-39, so at least this many people must have been
// generated.
constexpr int kContextAttendees = 40;
constexpr int kNotes = 3000;

// Each of the first 40 people has an entity in 6 threads and co-occurs with 10 topics; the notes
// talk about those topics, so the related content has something to find.
void generate_graph(Connection& db) {
  for (int t = 0; t < 100; ++t)
    db.execute("INSERT INTO kg_threads (id, name, status) VALUES (?, ?, 'active')",
               {fmt::format("t-{}", t), fmt::format("Thread {}", t)});
  for (int k = 0; k < 200; ++k)
    db.execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type) VALUES (?, ?, ?, 'topic')",
               {fmt::format("topic-{}", k), fmt::format("Topic {}", k), fmt::format("topic {}", k)});
  for (int p = 0; p < kContextAttendees; ++p) {
    const auto entity = fmt::format("ent-{}", p);
    db.execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type, zoral_person_id)"
               " VALUES (?, ?, ?, 'person', ?)",
               {entity, fmt::format("Person {}", p), fmt::format("person {}", p), fmt::format("p-{}", p)});
    // Person 0 is in threads 0, 7, 14, 21, 28 and 35 with weights from 0.1 to 0.6. That is one
    // more than the context's statement keeps, so its order and limit have something to cut.
    for (int t = 0; t < 6; ++t)
      db.execute("INSERT INTO kg_thread_entities (thread_id, entity_id, weight) VALUES (?, ?, ?)",
                 {fmt::format("t-{}", (p + t * 7) % 100), entity, 0.1 * (t + 1)});
    // Person 0 gets topics 0 to 9 and person 1 topics 5 to 14, so neighbours share five; person 39
    // wraps from topic 199 to 0. The evidence runs from 1 to 10, and a limit of 8 drops the two
    // weakest.
    for (int k = 0; k < 10; ++k)
      db.execute("INSERT INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type,"
                 " evidence_count) VALUES (?, ?, 'co_occurs', ?)",
                 {entity, fmt::format("topic-{}", (p * 5 + k) % 200), k + 1});
  }
  for (int n = 0; n < kNotes; ++n) {
    const auto id = fmt::format("note-{}", n);
    db.execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, ?, '2026-01-05', '2026-01-05T09:00:00Z')",
               {id, fmt::format("Review {}", n % 50), fmt::format("Topic {} with Person {} and quarterly planning", n % 200, n % 40)});
    // Brings the full-text index up to date for the note just inserted, within the caller's
    // transaction. The related content search needs the notes to be indexed.
    zoral::services::index::sync_note_fts(db, id);
  }
  // The attendees are persons 0 to 39, exactly those that have an entity, which raw_context relies
  // on.
  db.execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time,"
             " end_time, attendees) VALUES ('kg', 'g-kg', 'cal-0', 'conn-0', 'Quarterly planning review',"
             " '2026-06-02T10:00:00+01:00', '2026-06-02T11:00:00+01:00', ?)",
             {attendee_json(0, kContextAttendees)});
}

// The context's own statements for each attendee, then the retrieval alone.
void raw_context(Connection& db) {
  // Each attendee goes from email to person to entity, then to its threads and topics. The results
  // are dereferenced without a check, which holds only because the generator gives each of these
  // attendees a person and an entity.
  const auto event = db.query_one("SELECT title, attendees FROM google_calendar_events WHERE id = 'kg'");
  const auto attendees = nlohmann::json::parse(*event->text("attendees"));
  for (const auto& attendee : attendees) {
    const auto person = db.query_one(
        "SELECT p.id FROM people AS p JOIN people_contacts AS pc ON pc.person_id = p.id"
        " WHERE pc.contact_type = 'email' AND pc.contact_value = ? AND p.is_deleted = 0 LIMIT 1",
        {attendee["email"].get<std::string>()});
    const auto entity = db.query_one(
        "SELECT id FROM kg_entities WHERE zoral_person_id = ? AND entity_type = 'person' LIMIT 1",
        {(*person)["id"].as_text()});
    const auto id = (*entity)["id"].as_text();
    db.query("SELECT t.name, te.weight FROM kg_thread_entities AS te JOIN kg_threads AS t ON t.id = te.thread_id"
             " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC LIMIT 5",
             {id});
    // A relationship can name the entity on either side, so the CASE picks the opposite end. The
    // id is bound once as ?1 and used in all places.
    db.query("SELECT other.name, r.evidence_count FROM kg_entity_relationships AS r JOIN kg_entities AS other"
             " ON other.id = CASE WHEN r.source_entity_id = ?1 THEN r.target_entity_id ELSE r.source_entity_id END"
             " WHERE (r.source_entity_id = ?1 OR r.target_entity_id = ?1) AND r.relationship_type = 'co_occurs'"
             " AND other.entity_type != 'person' ORDER BY r.evidence_count DESC LIMIT 8",
             {id});
  }
  // The search text is the event's title followed by the names of its first five attendees.
  zoral::services::search::retrieve_related_content(
      db, std::string("Quarterly planning review Person 0 Person 1 Person 2 Person 3 Person 4"), std::nullopt,
      std::nullopt, 8, "meeting");
}

// The views' statement as the service runs it, for the direct comparison: the columns that the
// records are read from, no more (e.* would add the rowid and keys that no reply shows).
std::string listed_events_select() {
  // The bare ? takes parameter number 1, so whatever is appended has to number its own from ?2.
  // Bound to false it asks for is_active of at least 1; bound to true it lets inactive ones
  // through as well. The ifnull calls make a null flag count as off.
  return service::kEventWithCalendarSelect +
         " WHERE ifnull(c.sync_enabled, 0) = 1 AND e.status != 'cancelled'"
         " AND ifnull(gc.is_active, 0) >= (CASE WHEN ? THEN 0 ELSE 1 END)";
}

void raw_attendee_lookups(Connection& db) {
  const auto attendees = nlohmann::json::parse(
      *db.query_one("SELECT attendees FROM google_calendar_events WHERE id = 'big'")->text("attendees"));
  for (const auto& attendee : attendees) {
    // Compares the addresses without regard to case and takes the oldest row when several contacts
    // share one. An attendee without a contact is skipped below.
    const auto person = db.query_one(
        "SELECT person_id FROM people_contacts WHERE contact_type = 'email' AND lower(contact_value) = lower(?)"
        " ORDER BY rowid LIMIT 1",
        {attendee["email"].get<std::string>()});
    if (!person) continue;
    // MAX over no rows is null, so a person without interactions still yields one row. The substr
    // keeps the first 10 characters, the date as YYYY-MM-DD.
    db.query_one(
        "SELECT (SELECT substr(MAX(interaction_date), 1, 10) FROM person_interactions WHERE person_id = ?1) AS last,"
        " EXISTS (SELECT 1 FROM person_summaries WHERE person_id = ?1 AND status = 'completed') AS has_summary",
        {(*person)["person_id"].as_text()});
  }
}

// Both conditions must hold: 0.8 ms against 0.5 ms of SQL is a ratio of 1.6 and meets a 10 ms cap,
// while 12 ms against 11 ms misses it despite the better ratio.
void report_in_process(const char* what, int iterations, const std::function<void()>& service_call,
                       const std::function<void()>& raw, double cap_ms) {
  const double ours = median(timed(iterations, service_call));
  const double sql = median(timed(iterations, raw));
  std::printf("%s: service p50 %.3f ms, same SQL p50 %.3f ms, ratio %.2f; bar 2x and under %g ms: %s\n", what, ours,
              sql, ours / sql, cap_ms, ours <= 2 * sql && ours < cap_ms ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Calendar views and enriched attendees against the same SQL run directly"};
  Shape shape;
  int iterations = 200;
  cli.add_option("--iterations", iterations)->capture_default_str();
  cli.add_option("--events", shape.events)->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  // Has to come before the first connection, because the store's path is resolved once per
  // process.
  const BenchHome home("calendar");
  {
    auto db = zoral::database::get_connection();
    // One transaction around all the inserts; otherwise each of the several hundred thousand would
    // commit on its own. The enclosing block gives the connection up before the server starts.
    zoral::database::Transaction transaction(*db);
    generate_events(*db, shape);
    generate_people(*db, shape);
    generate_graph(*db);
    transaction.commit();
    // The retrieval's cloud embedding is off: the bench reaches nothing outside loopback.
    zoral::services::settings::update_ai_setting(*db, "ai_enabled", false);
    // Gathers statistics for SQLite's query planner, which is of use only once the rows are in.
    db->execute("ANALYZE");
  }

  AppServer server;
  KeepAliveClient client(server.port());
  auto direct = zoral::database::get_connection();
  const auto today = zoral::utils::today_date();
  const auto month_end = *direct->query_one("SELECT date(?, '+30 days') AS d", {today})->text("d");
  const auto now = zoral::utils::now_utc_iso();
  // The SQL text is put together once, here, and copied into the returned function with its
  // parameters, so building it is not timed. The function refers to direct, which therefore has to
  // stay open as long as any of these are called.
  const auto run_sql = [&](const std::string& tail, const zoral::database::Params& params) {
    return [&, sql = listed_events_select() + tail, params] { direct->query(sql, params); };
  };
  // The first branch takes events that start on the day, the second those that started earlier and
  // reach the next day or beyond. They can't overlap, so UNION ALL gives no duplicates.
  // Yesterday's all-day event ends on today's date, which is before tomorrow's, and stays out.
  const auto day_sql = run_sql(
      " AND e.rowid IN (SELECT rowid FROM google_calendar_events WHERE start_time >= ?2 AND start_time <"
      " date(?2, '+1 day') UNION ALL SELECT rowid FROM google_calendar_events WHERE start_time < ?2 AND"
      " end_time >= date(?2, '+1 day')) ORDER BY e.is_all_day DESC, e.start_time ASC",
      {false, today});
  // The last day counts in full: the limit is the midnight after it, so today plus 30 days covers
  // 31 dates.
  const auto range_sql = run_sql(" AND e.start_time >= ?2 AND e.start_time < date(?3, '+1 day') ORDER BY e.start_time",
                                 {false, today, month_end});
  // The plain text comparison with two days of margin narrows the rows, then the CASE decides
  // exactly. Timed events go through julianday because their text carries an offset: an end of
  // 11:00+01:00 is 10:00 UTC, so it is over at 10:30 UTC although its text sorts later.
  const auto upcoming_sql = run_sql(
      " AND e.end_time >= date(?2, '-2 days') AND CASE WHEN e.is_all_day = 1 THEN e.end_time > ?2"
      " ELSE julianday(e.end_time) > julianday(?3) END"
      " ORDER BY e.start_time LIMIT ?4",
      {false, today, now, 10});

  report_in_process("events of a day", iterations, [&] { service::get_events_for_date(*direct, today); }, day_sql, 10);
  report_in_process("events of a month", iterations, [&] { service::get_events_range(*direct, today, month_end); },
                    range_sql, 10);
  report_in_process("next 10 events", iterations, [&] { service::get_upcoming_events(*direct, 10); }, upcoming_sql, 10);
  report_in_process("enriched attendees of 100", iterations, [&] { service::get_enriched_attendees(*direct, "big"); },
                    [&] { raw_attendee_lookups(*direct); }, 20);
  // A cap of 1e9 ms leaves just the ratio to decide here, as this context has no absolute limit.
  report_in_process("knowledge-graph context of 40", iterations,
                    [&] { service::get_event_kg_context(*direct, "kg"); }, [&] { raw_context(*direct); }, 1e9);

  const double health = median(timed(iterations, [&] { client.get("/api/health"); }));
  std::printf("health round trip: p50 %.3f ms\n", health);
  // Named strings, since the c_str() pointers in the cases below are valid only as long as these
  // live unchanged.
  const std::string day_path = "/api/integrations/google/events?date=" + today;
  const std::string range_path = "/api/integrations/google/events?start=" + today + "&end=" + month_end;
  const std::vector<RouteCase> cases = {
      {day_path.c_str(), day_sql},
      {range_path.c_str(), range_sql},
      {"/api/integrations/google/events/upcoming?limit=10", upcoming_sql},
  };
  report_routes(client, cases, health, iterations, 10);
  // Where the month's HTTP time goes besides the service above: the reply text written from its
  // records. The rest of the HTTP figure is the transport.
  const auto month = service::get_events_range(*direct, today, month_end);
  // The month's records were fetched once beforehand, so this times only the writing of the text.
  const double reply = median(timed(iterations, [&] { zoral::models::records_text(month); }));
  std::printf("month's reply text in process: p50 %.3f ms for %zu events, %zu bytes\n", reply, month.size(),
              zoral::models::records_text(month).size());
  // The server is stopped before the direct connection closes. The exit code is 0 whether or not a
  // bar was missed.
  server.stop();
  direct.reset();
  return 0;
}
