// Meeting figures, each against its own baseline in the same run: the list and one meeting with
// details over HTTP on 5,000 meetings x 10 participants x 20 suggestions (bar: HTTP p50 at most
// the health round trip + 3x the same SQL run directly, under 10 ms); the store steps of one
// processed meeting (10 attendees, 20 suggestions, 30 KB minutes, two linked notes of 20 KB)
// against its writes replayed as raw SQL plus the HTML build (bar: 2x, under 100 ms); Markdown and
// mentions over 1 MB and 2 MB of minutes with 50 names (bar: 2 MB at most 2.2x); the start-up
// re-plan and the sweep over 10,000 queue rows against their SQL (bar: 2x, under 50 ms).
#include <SQLiteCpp/SQLiteCpp.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app_server.hpp"
#include "bench_store.hpp"
#include "cloud_bench_support.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/reply_fields.hpp"
#include "runtime/event_loop.hpp"
#include "services/content/notes.hpp"
#include "services/meetings/meetings.hpp"
#include "services/meetings/note_html.hpp"
#include "services/meetings/processing.hpp"
#include "services/meetings/transcript_retry.hpp"

namespace {

using namespace zoral;
using bench::median;
using bench::timed;
using nlohmann::json;
using nlohmann::ordered_json;

// Direct-SQL baseline for the /api/meetings route in bench_routes. It reads one page of 50
// meetings, but the sort still ranges over every meeting that is not deleted.
constexpr const char* kListSql = "SELECT * FROM meetings WHERE is_deleted = 0 ORDER BY started_at DESC LIMIT 50 OFFSET 0";

// Fills the three meeting tables in one transaction. Child rows find their parent by integer
// division of the row number, so the default 5,000 meetings get 50,000 participants and 100,000
// suggestions without any lookup.
void generate_store(SQLite::Database& db, int meetings) {
  SQLite::Transaction transaction(db);
  bench::insert_rows(db,
                     "INSERT INTO meetings (id, title, started_at, processing_status, executive_summary,"
                     " detailed_minutes) VALUES (?, ?, ?, 'completed', ?, ?)",
                     meetings, [](SQLite::Statement& s, int i) {
                       s.bind(1, "m" + std::to_string(i));
                       s.bind(2, "Meeting " + std::to_string(i));
                       // Only the last digit varies, so 5,000 meetings share ten start times, 500
                       // each. The list's ORDER BY therefore meets many ties, and its first 50
                       // rows all come from the meetings ending in +9.
                       s.bind(3, "2026-01-01T09:00:00+" + std::to_string(i % 10));
                       s.bind(4, bench::prose(300, i));
                       s.bind(5, bench::prose(2000, i));
                     });
  bench::insert_rows(db, "INSERT INTO meeting_participants (meeting_id, email, name) VALUES (?, ?, ?)", meetings * 10,
                     [](SQLite::Statement& s, int i) {
                       // Ten consecutive rows share a meeting while the remainder tells the people
                       // apart: rows 25000 to 25009 become person0 to person9 of m2500.
                       s.bind(1, "m" + std::to_string(i / 10));
                       s.bind(2, "person" + std::to_string(i % 10) + "@example.com");
                       s.bind(3, "Person " + std::to_string(i % 10));
                     });
  bench::insert_rows(db,
                     "INSERT INTO meeting_suggestions (id, meeting_id, suggestion_type, content, confidence)"
                     " VALUES (?, ?, 'task', ?, 70)",
                     meetings * 20, [](SQLite::Statement& s, int i) {
                       s.bind(1, "s" + std::to_string(i));
                       // Twenty consecutive rows per meeting: rows 50000 to 50019 all belong to
                       // m2500.
                       s.bind(2, "m" + std::to_string(i / 20));
                       s.bind(3, json({{"text", bench::prose(80, i)}}).dump());
                     });
  transaction.commit();
  // Gathers planner statistics once the tables are full, so the routes and their SQL baselines are
  // both planned from the real row counts.
  db.exec("ANALYZE");
}

// Runs one query to its end and reads each column as text, so the baseline pays for fetching the
// values and not just for finding the rows. The statement is prepared anew on each call. An empty
// param means nothing is bound, so a query with a placeholder needs a non-empty one.
std::size_t step_all(SQLite::Database& db, const std::string& sql, const std::string& param = {}) {
  SQLite::Statement statement(db, sql);
  if (!param.empty()) statement.bind(1, param);
  std::size_t bytes = 0;
  while (statement.executeStep())
    for (int c = 0; c < statement.getColumnCount(); ++c) bytes += statement.getColumn(c).getString().size();
  return bytes;
}

// Both conditions must hold: the ratio bar and the absolute cap. With a bar of 2 and a cap of 100,
// 120 ms against a baseline of 100 ms has a ratio of only 1.20x and is still MISSED. The verdict
// is only printed; it does not change the exit status.
void report_ratio(const char* what, double ours, double baseline, double ratio_bar, double cap_ms) {
  std::printf("%s: %.3f ms, baseline %.3f ms, ratio %.2fx (bar %.1fx, under %g ms): %s\n", what, ours, baseline,
              ours / baseline, ratio_bar, cap_ms, ours <= ratio_bar * baseline && ours < cap_ms ? "met" : "MISSED");
}

void bench_routes(int iterations) {
  auto connection = database::get_connection();
  bench::AppServer server;
  bench::KeepAliveClient client(server.port());
  // Measured first because report_routes takes it as the transport share of a request, apart from
  // the SQL baselines.
  const double health = median(timed(iterations, [&] { client.get("/api/health"); }));
  bench::report_routes(
      client,
      {{"/api/meetings", [&] { step_all(connection->raw(), kListSql); }},
       {"/api/meetings/m2500",
        [&] {
          // The three statements together stand for one meeting with its details. The id m2500
          // exists only if the store was generated with at least 2,501 meetings, so a smaller
          // --meetings leaves this case without a row to read.
          step_all(connection->raw(), "SELECT * FROM meetings WHERE id = ?", "m2500");
          step_all(connection->raw(), "SELECT * FROM meeting_participants WHERE meeting_id = ? ORDER BY id", "m2500");
          step_all(connection->raw(),
                   "SELECT * FROM meeting_suggestions WHERE meeting_id = ? ORDER BY created_at DESC, rowid DESC", "m2500");
        }}},
      health, iterations, 10);
  // Where the list's time goes, in-process and as the route runs it: the service (SQL and records),
  // then the reply text written from its records. The rest of the HTTP figure is the transport.
  const double service = median(timed(iterations, [&] { services::meetings::list_meetings(*connection, {}); }));
  // Fetched once outside the timing, so the next figure holds only the writing of the text.
  const auto meetings = services::meetings::list_meetings(*connection, {});
  const double reply = median(timed(iterations, [&] { models::records_text(meetings); }));
  std::printf("  /api/meetings in-process: service p50 %.3f ms + reply text p50 %.3f ms; health round trip %.3f ms\n",
              service, reply, health);
  server.stop();
}

std::string minutes_of(std::size_t bytes, const std::vector<services::meetings::MentionName>& names) {
  std::string minutes;
  for (std::size_t line = 0; minutes.size() < bytes; ++line)
    minutes += (line % 7 == 0 ? "## " : line % 3 == 0 ? "- " : "") + names[line % names.size()].find + " said " +
               bench::prose(120, static_cast<int>(line)) + " **noted** _x_\n";
  return minutes;
}

// Checks growth rather than speed: doubled input should take about twice as long, so 2.2x leaves
// 10 % over linear, while quadratic work would show near 4x.
void bench_markdown() {
  std::vector<services::meetings::MentionName> names;
  for (int i = 0; i < 50; ++i)
    names.push_back({"Person" + std::to_string(i) + " Surname", "Person" + std::to_string(i), "p" + std::to_string(i)});
  // The minutes are built before the call, so only the conversion and the mention pass are timed.
  const auto run = [&names](const std::string& minutes) {
    return median(timed(5, [&] { services::meetings::insert_mentions(services::meetings::markdown_to_html(minutes), names); }));
  };
  const double one = run(minutes_of(1 << 20, names)), two = run(minutes_of(2 << 20, names));
  std::printf("Markdown and mentions, 50 names: 1 MB %.1f ms, 2 MB %.1f ms, ratio %.2fx (bar 2.2x): %s\n", one, two,
              two / one, two <= 2.2 * one ? "met" : "MISSED");
}

// The reply of one processed meeting and the raw writes that storing it amounts to.
void bench_processing(int iterations) {
  auto connection = database::get_connection();
  models::meetings::MeetingCreate create;
  // This id ties together the job, the two notes and the raw statements below; they must all use
  // the same one.
  create.id = "job";
  create.title = "Planning";
  create.started_at = "2026-03-02T10:00:00";
  // The addresses a0 to a9 are the key by which both the reply's speakers and the raw participant
  // update name an attendee.
  for (int i = 0; i < 10; ++i) create.attendees.push_back({"a" + std::to_string(i) + "@example.com", "Attendee" + std::to_string(i) + " Last", false});
  services::meetings::create_meeting(*connection, create);
  for (int n = 0; n < 2; ++n) {
    models::content::NoteCreate note;
    note.text = "<p>" + bench::prose(20000, n) + "</p>";
    note.meeting_id = "job";
    services::content::create_note(*connection, note);
  }
  ordered_json suggestions = ordered_json::array(), speakers = ordered_json::array();
  for (int i = 0; i < 20; ++i)
    suggestions.push_back({{"type", i % 2 ? "task" : "calendar_event"}, {"content", {{"text", bench::prose(80, i)}}}, {"confidence", 70}});
  for (int i = 0; i < 10; ++i)
    speakers.push_back({{"speaker_label", std::to_string(i)}, {"attendee_email", "a" + std::to_string(i) + "@example.com"}});
  std::string minutes;
  // Every line carries an attendee's full name, so the mention pass has work to do on each of
  // them.
  for (int line = 0; minutes.size() < 30000; ++line)
    minutes += "- Attendee" + std::to_string(line % 10) + " Last " + bench::prose(100, line) + "\n";
  const ordered_json reply = {{"summary", {{"executive_summary", bench::prose(400, 1)}, {"detailed_minutes", minutes}}},
                              {"speakers", speakers},
                              {"suggestions", suggestions}};
  services::meetings::MeetingJob job;
  job.meeting_id = "job";
  job.transcript = "t";
  // The store steps receive a factory and not the open connection, so any connection they ask for
  // counts in their time. The raw baseline reuses the one opened above.
  const database::ConnectionFactory connect = [] { return database::get_connection(); };
  // The same reply is stored for the same meeting on each run, so runs after the first meet a
  // meeting that has already been processed.
  const double ours = median(timed(iterations, [&] { services::meetings::store_processing_reply(connect, job, reply); }));

  std::vector<services::meetings::MentionName> names;
  for (int i = 0; i < 10; ++i) names.push_back({"Attendee" + std::to_string(i) + " Last", "Attendee" + std::to_string(i), "p"});
  // The baseline does its writes and the HTML build in a single transaction, all of it timed.
  const auto raw = [&] {
    auto& db = connection->raw();
    SQLite::Transaction transaction(db);
    SQLite::Statement meeting(db, "UPDATE meetings SET executive_summary = ?, detailed_minutes = ?, processing_status = 'completed' WHERE id = 'job'");
    meeting.bind(1, bench::prose(400, 1));
    meeting.bind(2, minutes);
    meeting.exec();
    bench::insert_rows(db, "UPDATE meeting_participants SET speaker_label = ? WHERE meeting_id = 'job' AND email = ?", 10,
                       [](SQLite::Statement& s, int i) {
                         s.bind(1, std::to_string(i));
                         s.bind(2, "a" + std::to_string(i) + "@example.com");
                       });
    // Declared inside the lambda so that each run starts empty; otherwise the note text would gain
    // 20 cards per run.
    std::vector<services::meetings::NoteCard> cards;
    // The ids raw0 to raw19 repeat on every run, so REPLACE is what lets the second run succeed
    // and keeps the table from growing. The binder also collects the cards, which are complete
    // only once insert_rows has returned.
    bench::insert_rows(db, "INSERT OR REPLACE INTO meeting_suggestions (id, meeting_id, suggestion_type, content, confidence) VALUES (?, 'job', 'task', ?, 70)", 20,
                       [&](SQLite::Statement& s, int i) {
                         s.bind(1, "raw" + std::to_string(i));
                         s.bind(2, suggestions[static_cast<std::size_t>(i)]["content"].dump());
                         cards.push_back({"raw" + std::to_string(i), "task", json(suggestions[static_cast<std::size_t>(i)]["content"]), 70});
                       });
    const auto html = services::meetings::insert_mentions(services::meetings::build_note_text("<p>x</p>", cards, "job", minutes), names);
    // Runs with 0 and then 1, which together cover every rowid; two notes with neighbouring rowids
    // are each written once, by separate executions.
    bench::insert_rows(db, "UPDATE notes SET text = ? WHERE meeting_id = 'job' AND rowid % 2 = ?", 2,
                       [&html](SQLite::Statement& s, int i) {
                         s.bind(1, html);
                         s.bind(2, i);
                       });
    // Without the commit the transaction would roll back on leaving the lambda, and the baseline
    // would miss the cost of making the writes durable.
    transaction.commit();
  };
  report_ratio("Processing store steps (no cloud call)", ours, median(timed(iterations, raw)), 2, 100);
}

// The re-plan and the sweep, each against the statements it runs, on a loop that serves the
// attempts they schedule (which fail at once: the cloud address is a closed local port).
void bench_queue(int rows, int iterations) {
  auto connection = database::get_connection();
  {
    // The block ends the seeding transaction before the loop and the service start using the
    // database.
    SQLite::Transaction transaction(connection->raw());
    bench::insert_rows(connection->raw(),
                       "INSERT INTO transcript_retry_queue (id, queue_type, entity_id, transcript, retry_count)"
                       " VALUES (?, 'voice', ?, 't', ?)",
                       rows, [](SQLite::Statement& s, int i) {
                         s.bind(1, "q" + std::to_string(i));
                         s.bind(2, "e" + std::to_string(i));
                         // Splits the rows evenly between the two figures: 5,000 of 10,000 start
                         // below the limit of 3 that the re-plan selects, and 5,000 start at it,
                         // where the sweep looks.
                         s.bind(3, i % 2 ? 3 : 1);
                       });
    transaction.commit();
  }
  runtime::EventLoop loop;
  loop.start();
  auto service = std::make_shared<services::meetings::TranscriptRetryService>(
      [] { return database::get_connection(); }, services::meetings::TranscriptRetryService::Options{});
  // The service needs the running loop's context before the re-plan and the sweep can schedule
  // attempts on it.
  loop.run_sync([&] { service->start(loop.context()); });
  const double replan = median(timed(iterations, [&] { service->replan_unfinished(); }));
  const double replan_sql = median(timed(iterations, [&] {
    SQLite::Transaction transaction(connection->raw());
    // The generated meetings are stored as completed and the seeded queue rows are all of type
    // voice, so this mostly measures the search, not the update.
    connection->raw().exec(
        "UPDATE meetings SET processing_status = 'failed' WHERE processing_status = 'processing' AND id NOT IN"
        " (SELECT entity_id FROM transcript_retry_queue WHERE queue_type = 'meeting' AND completed_at IS NULL)");
    transaction.commit();
    step_all(connection->raw(),
             "SELECT entity_id FROM transcript_retry_queue WHERE completed_at IS NULL AND"
             " created_at >= datetime('now', '-7 days') AND retry_count < 3 ORDER BY rowid");
  }));
  const double sweep = median(timed(iterations, [&] { service->run_sweep(); }));
  const double sweep_sql = median(timed(iterations, [&] {
    SQLite::Statement select(connection->raw(),
                             "SELECT id, entity_id FROM transcript_retry_queue WHERE completed_at IS NULL AND"
                             " created_at >= datetime('now', '-7 days') AND retry_count >= 3 ORDER BY rowid LIMIT 50");
    // The ids are read to the end before any update, because the update changes retry_count, which
    // the select filters on. Rows reset to 0 no longer match, so each run takes a fresh 50; 20
    // runs use up 1,000.
    std::vector<std::string> ids;
    while (select.executeStep()) ids.push_back(select.getColumn(0).getString());
    SQLite::Transaction transaction(connection->raw());
    SQLite::Statement reset(connection->raw(),
                            "UPDATE transcript_retry_queue SET retry_count = 0, last_error = NULL WHERE id = ?");
    for (const auto& id : ids) {
      reset.bind(1, id);
      reset.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      reset.reset();
    }
    transaction.commit();
  }));
  // The service stops first, since run_sync needs the loop still running.
  loop.run_sync([&] { service->stop(); });
  loop.stop();
  // The 10,000 in both labels is fixed text and must follow the row count that main passes.
  report_ratio("Start-up re-plan over 10,000 queue rows", replan, replan_sql, 2, 50);
  report_ratio("Sweep over 10,000 queue rows", sweep, sweep_sql, 2, 50);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Meeting store, processing, Markdown and retry queue figures"};
  int meetings = 5000, iterations = 200;
  app.add_option("--meetings", meetings, "Meetings in the generated store");
  app.add_option("--iterations", iterations, "Measured runs per figure");
  CLI11_PARSE(app, argc, argv);
  const auto home = bench::make_temp_folder();
  // Set before any service is created, and it overrides a value already in the environment, so the
  // scheduled attempts stay on this machine.
  setenv("ZORAL_PROXY_URL", "http://127.0.0.1:9", 1);
  // Must come before init_db and the first get_connection, which take no path of their own; the
  // temporary folder then holds the database.
  bench::use_home(home);
  app::init_db(app::migrations_folder());
  // The attempts the queue figures schedule fail and log; only the figures are printed.
  spdlog::set_level(spdlog::level::off);
  generate_store(database::get_connection()->raw(), meetings);
  // The routes run before the processing figures, which add a meeting dated March 2026 that would
  // sort to the head of the list.
  bench_routes(iterations);
  // A tenth of the iterations but at least 10: the default 200 gives 20, and 50 gives 10.
  bench_processing(std::max(10, iterations / 10));
  bench_markdown();
  bench_queue(10000, 20);
  std::filesystem::remove_all(home);
  return 0;
}
