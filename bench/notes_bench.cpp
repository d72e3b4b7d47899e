// The notes bars: POST /api/notes against the same statements on raw SQLite, GET /api/notes for
// one day in a large store, and the interaction-index population with its peak memory.
// Works in a temporary data folder of its own; requests go through the application's router.
#include <fmt/format.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bench_store.hpp"
#include "note_bodies.hpp"
#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "services/people/person_interactions_population.hpp"
#include "utils/ids.hpp"

namespace {

using namespace zoral;
using Clock = std::chrono::steady_clock;

// Date shared by the timed list and the created notes. The bulk notes are dated in 2025, so when
// measure_day_list runs, its own 200 notes are the whole of this day.
constexpr const char* kDay = "2026-06-15";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ru_maxrss counts kilobytes on Linux, hence the division. It is a high-water mark for the whole
// process and does not fall again, so the figure printed after the second population also covers
// all that ran before it.
long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Notes with three mentions each, written straight into the tables (ids ordered by number).
void add_notes_with_mentions(database::Connection& db, int from, int to, const std::vector<std::string>& people) {
  // One transaction covers the half-open range from `from` up to but not including `to`, so the
  // next call can start at the previous `to` without repeating an id.
  database::Transaction transaction(db);
  for (int i = from; i < to; ++i) {
    // Padding to nine digits makes text order equal number order; without it note-10 would sort
    // before note-9.
    const std::string id = fmt::format("note-{:09}", i);
    // Days stop at 28 so that they exist in every month: i = 40 gives month 1 + 4 and day 1 + 12,
    // which is 2025-05-13.
    db.execute("INSERT INTO notes (id, text, date, timestamp) VALUES (?, ?, ?, ?)",
               {id, fmt::format("Met @P{} and @P{} and @P{} about item {} and more words here", i % 7, i % 11, i % 13, i),
                fmt::format("2025-{:02}-{:02}", 1 + i % 12, 1 + i % 28), fmt::format("2025-01-01T10:{:02}:00+00:00", i % 60)});
    // People are picked by list index with wrap-around, not from the names in the text: with 50
    // people, note 49 links to 49, 0 and 1. The list needs at least three entries for the links of
    // one note to differ.
    for (int k = 0; k < 3; ++k)
      db.execute("INSERT INTO note_people (note_id, person_id, mention_text, position) VALUES (?, ?, ?, ?)",
                 {id, people[static_cast<std::size_t>((i + k) % static_cast<int>(people.size()))], "@P", 4 + 9 * k});
  }
  transaction.commit();
}

void measure_population(database::Connection& db, int notes) {
  // Emptying the index and resetting its flag happens before the clock starts, so each call
  // measures a population from nothing and the cost of deleting the previous rows is left out.
  db.exec_script("DELETE FROM person_interactions; UPDATE settings SET value = 'false' WHERE key = 'person_interactions_populated'");
  const auto start = Clock::now();
  const auto result = services::people::run_full_population(db);
  fmt::print("run_full_population over {} notes ({} mentions): {:.2f} s, status {}, peak RSS {} MB\n", notes,
             result["note_mentions"].get<long>(), seconds_since(start), result["status"].get<std::string>(),
             peak_rss_mb());
}

// Builds the request by hand and passes it straight to the router, so no socket time is measured.
// Query values are taken literally, without percent-decoding, so callers must pass targets that
// need none.
http::Response dispatch(const http::Router& router, std::string method, std::string target, std::string body = {}) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  const auto query = target.find('?');
  request.path = target.substr(0, query);
  if (query != std::string::npos) {
    const std::string pairs = target.substr(query + 1);
    // For "date=2026-06-15&limit=200" the first pass ends at the `&` at 15 and the next starts at
    // 16; there find returns npos, min turns it into the size 25, and start becomes 26, which ends
    // the loop.
    for (std::size_t start = 0; start < pairs.size();) {
      const auto end = std::min(pairs.find('&', start), pairs.size());
      const auto pair = pairs.substr(start, end - start);
      const auto eq = pair.find('=');
      // A pair without `=` becomes a name with an empty value, since substr(0, npos) keeps the
      // whole pair.
      request.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      start = end + 1;
    }
  }
  request.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  return router.dispatch(request);
}

void measure_day_list(const http::Router& router, database::Connection& db) {
  {
    // The inner block commits the busy day and ends the transaction's scope before the first timed
    // request.
    database::Transaction transaction(db);
    for (int i = 0; i < 200; ++i)
      db.execute("INSERT INTO notes (id, text, date, timestamp) VALUES (?, ?, ?, ?)",
                 {utils::new_id(), "A note of the busy day", kDay, fmt::format("{}T{:02}:{:02}:00+00:00", kDay, i / 60, i % 60)});
    transaction.commit();
  }
  std::vector<double> times;
  for (int run = 0; run < 200; ++run) {
    const auto start = Clock::now();
    const auto reply = dispatch(router, "GET", fmt::format("/api/notes?date={}&limit=200", kDay));
    // The time is taken before the status check, so the check is not part of it; a failed request
    // ends the benchmark instead of lowering the figures.
    times.push_back(seconds_since(start) * 1000);
    if (reply.status != 200) throw std::runtime_error("GET failed: " + reply.body);
  }
  std::sort(times.begin(), times.end());
  const auto total = (*db.query_one("SELECT COUNT(*) AS n FROM notes"))["n"].as_int();
  // The fixed indexes fit the 200 sorted runs: 100 is the middle and 180 has nine tenths of the
  // runs below it. Change them together with the run count.
  fmt::print("GET /api/notes one day of 200 in {} notes: p50 {:.2f} ms, p90 {:.2f} ms\n", total, times[100], times[180]);
}

using zoral::bench::editor_html;

// The statements one creation needs, run directly: note row, people look-up, links, stamps,
// interaction rows and the full-text row, in one transaction.
void raw_note(database::Connection& db, const std::string& html, const std::vector<std::string>& people) {
  const std::string id = utils::new_id();
  // One transaction per note, so the raw rate includes a commit for each note.
  database::Transaction transaction(db);
  db.execute("INSERT INTO notes (id, text, date, timestamp, created_at) VALUES (?, ?, ?, ?, ?)",
             {id, html, kDay, "2026-06-15T10:00:00+00:00", "2026-06-15T10:00:00+00:00"});
  for (const auto& person : people) {
    const auto name = (*db.query_one("SELECT name FROM people WHERE id = ?", {person}))["name"].as_text();
    db.execute("INSERT INTO note_people (note_id, person_id, mention_text, position) VALUES (?, ?, ?, ?)",
               {id, person, "@x", 10});
    db.execute("UPDATE people SET last_interaction_at = datetime('now'), last_interaction_type = 'mention' WHERE id = ?",
               {person});
    db.execute("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id, interaction_type,"
               " interaction_date) VALUES (?, ?, ?, 'note', ?, 'mention', ?)",
               {utils::new_id(), person, name, id, kDay});
  }
  // The full-text row is stored under the rowid of its note, so this look-up has to follow the
  // insert into notes.
  const auto rowid = (*db.query_one("SELECT rowid FROM notes WHERE id = ?", {id}))["rowid"].as_int();
  db.execute("INSERT INTO notes_fts (rowid, title, text, summary) VALUES (?, NULL, ?, NULL)", {rowid, html});
  transaction.commit();
}

void measure_creation(const http::Router& router, database::Connection& db, int count) {
  // Needs at least two stored people; main inserts 50 before this runs.
  const auto people = db.query("SELECT id FROM people ORDER BY rowid LIMIT 2");
  const std::vector<std::string> ids{people[0]["id"].as_text(), people[1]["id"].as_text()};
  // The body is serialised once, outside the clock, and reused for each request.
  const std::string body = nlohmann::json({{"text", editor_html(ids[0], ids[1])}, {"date", kDay}}).dump();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (dispatch(router, "POST", "/api/notes", body).status != 201) throw std::runtime_error("POST failed");
  const double route_rate = count / seconds_since(start);
  const std::string html = editor_html(ids[0], ids[1]);
  start = Clock::now();
  for (int i = 0; i < count; ++i) raw_note(db, html, ids);
  // The ratio says how many times longer the route takes: 3000 raw and 1500 routed notes per
  // second print 2.00x.
  const double raw_rate = count / seconds_since(start);
  fmt::print("POST /api/notes (1 KB HTML, 2 mentions): {:.0f} notes/s; same statements on raw SQLite: {:.0f} notes/s;"
             " ratio {:.2f}x\n",
             route_rate, raw_rate, raw_rate / route_rate);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Notes benchmarks"};
  int notes = 100000, posts = 2000;
  app.add_option("--notes", notes, "Notes in the large store");
  app.add_option("--posts", posts, "Notes created through the route");
  CLI11_PARSE(app, argc, argv);

  const auto home = bench::fresh_home("notes");
  bench::use_home(home);
  database::init_db(zoral::app::migrations_folder());
  auto db = database::get_connection();

  std::vector<std::string> people;
  for (int i = 0; i < 50; ++i) {
    people.push_back(utils::new_id());
    db->execute("INSERT INTO people (id, name) VALUES (?, ?)", {people.back(), fmt::format("P{}", i)});
  }
  // Population is measured at two sizes to show how it scales: by default after notes 0 to 9,999
  // and again after 10,000 to 99,999 are added. With --notes at 10,000 or less the second range is
  // empty and both runs cover the same notes.
  const int small = std::min(10000, notes);
  add_notes_with_mentions(*db, 0, small, people);
  measure_population(*db, small);
  add_notes_with_mentions(*db, small, notes, people);
  measure_population(*db, notes);

  const auto router = zoral::app::build_router(false);
  // Has to run before measure_creation, which adds its notes to the same day and would make the
  // day larger than the 200 notes the list is timed on.
  measure_day_list(*router, *db);
  measure_creation(*router, *db, posts);
  std::filesystem::remove_all(home);
  return 0;
}
