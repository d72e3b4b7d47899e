// In-process cost of the activity, task, calendar and knowledge lookup tools on a large store
// (100,000 notes, 20,000 tasks, 5,000 events, 50,000 entities with 500,000 associations, edges
// and threads), each call as the program makes it. --generate builds the store; --memory gives
// the bar of the resident size's growth from 1,000 to 10,000 calls of the whole tool mix (its own
// benchmark, bench/mcp_lookup_memory_bench.sh, for the time it takes); otherwise prints one JSON
// object of the cases and their p50s in microseconds, served whole and by the handler alone (and
// the six raw activity queries' p50 on the handler's connection), for
// bench/mcp/lookup_bench.mjs to compare with the same calls through the client. Times are
// generated relative to today, so the store serves the real clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"
#include "mcp/clock.hpp"
#include "mcp/server.hpp"
#include "services/mcp/access.hpp"

namespace {

using zoral::database::Connection;
using nlohmann::json;

constexpr int kNotes = 100000;
constexpr int kTasks = 20000;
constexpr int kEvents = 5000;
constexpr int kEntities = 50000;
constexpr int kAssociations = 500000;
constexpr int kEdges = 500000;
constexpr int kThreads = 500;
constexpr int kSpanDays = 60;  // every generated time lies in the 60 days up to today

std::unique_ptr<Connection> open_store(const std::string& path) {
  return zoral::database::open_connection(path, Connection::Mode::read_write_existing);
}

// `days` before today, as YYYY-MM-DD.
std::string day_back(int days) {
  const auto today = std::chrono::floor<std::chrono::days>(zoral::mcp::local_now().local);
  const std::chrono::year_month_day date{today - std::chrono::days(days)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// Day `i` of the span before today, at an hour and minute depending on `salt`.
std::string time_back(int i, int salt) {
  char time[16];
  std::snprintf(time, sizeof time, "T%02d:%02d:00", salt % 24, salt % 60);
  return day_back(i % kSpanDays) + time;
}

void generate(const std::string& path) {
  auto connection = zoral::database::open_connection(path);
  zoral::database::run_migrations(*connection, zoral::app::migrations_folder());
  zoral::services::mcp::write_key(*connection, zoral::services::mcp::kEnabledKey, true);
  auto& db = connection->raw();
  SQLite::Transaction transaction(db);
  using zoral::bench::insert_rows;
  insert_rows(db, "INSERT INTO notes (id, title, text, summary, created_at) VALUES (?, ?, '<p>x</p>', ?, ?)", kNotes,
              [](SQLite::Statement& s, int i) {
                s.bind(1, "n" + std::to_string(i));
                s.bind(2, "Note " + std::to_string(i));
                s.bind(3, "Summary of note " + std::to_string(i) + " about planning and budgets");
                s.bind(4, time_back(i, i));
              });
  insert_rows(db, "INSERT INTO tasks (id, text, description, due_date, is_completed, created_at) VALUES (?, ?, ?, ?, ?, ?)",
              kTasks, [](SQLite::Statement& s, int i) {
                s.bind(1, "t" + std::to_string(i));
                s.bind(2, (i % 10 == 0 ? "Review budget " : "Task ") + std::to_string(i));
                s.bind(3, "Details of task " + std::to_string(i));
                s.bind(4, time_back(i * 7, 0).substr(0, 10));
                s.bind(5, i % 3 == 0 ? 1 : 0);
                s.bind(6, time_back(i, i));
              });
  insert_rows(db, "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time, end_time)"
                  " VALUES (?, ?, 'c1', ?, ?, ?)",
              kEvents, [](SQLite::Statement& s, int i) {
                // 5,000 events over 60 days: about 80 a day, the busiest month holds half of them.
                s.bind(1, "e" + std::to_string(i));
                s.bind(2, "g" + std::to_string(i));
                s.bind(3, "Meeting " + std::to_string(i));
                s.bind(4, time_back(i, i));
                s.bind(5, time_back(i, i + 1));
              });
  insert_rows(db, "INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES (?, ?, ?, 'topic', ?)",
              kEntities, [](SQLite::Statement& s, int i) {
                s.bind(1, "k" + std::to_string(i));
                s.bind(2, "Topic " + std::to_string(i));
                s.bind(3, "topic " + std::to_string(i));
                s.bind(4, i == 0 ? 100000 : 10 + i % 50);
              });
  // Entity k0 is mentioned by 5 % of the associations; the rest spread evenly.
  insert_rows(db, "INSERT OR IGNORE INTO kg_content_entities (content_type, content_id, entity_id, relationship, content_date)"
                  " VALUES ('note', ?, ?, 'mentions', ?)",
              kAssociations, [](SQLite::Statement& s, int i) {
                s.bind(1, "n" + std::to_string(i % kNotes));
                s.bind(2, "k" + std::to_string(i % 20 == 0 ? 0 : (i * 7 + i / kNotes) % kEntities));
                s.bind(3, time_back(i, i));
              });
  insert_rows(db, "INSERT OR IGNORE INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type,"
                  " evidence_count) VALUES (?, ?, 'co_occurs', ?)",
              kEdges, [](SQLite::Statement& s, int i) {
                s.bind(1, "k" + std::to_string(i % kEntities));
                s.bind(2, "k" + std::to_string((i * 13 + 1) % kEntities));
                s.bind(3, 1 + i % 20);
              });
  insert_rows(db, "INSERT INTO kg_content_similarities (source_type, source_id, target_type, target_id, similarity)"
                  " VALUES ('note', ?, 'note', ?, ?)",
              kAssociations, [](SQLite::Statement& s, int i) {
                s.bind(1, "n" + std::to_string(i % kNotes));
                s.bind(2, "n" + std::to_string((i * 31 + 5) % kNotes));
                s.bind(3, 0.5 + (i % 50) / 100.0);
              });
  insert_rows(db, "INSERT INTO kg_threads (id, name) VALUES (?, ?)", kThreads, [](SQLite::Statement& s, int i) {
    s.bind(1, "th" + std::to_string(i));
    s.bind(2, "Thread " + std::to_string(i));
  });
  insert_rows(db, "INSERT INTO kg_thread_entities (thread_id, entity_id, weight) VALUES (?, ?, ?)", kEntities,
              [](SQLite::Statement& s, int i) {
                s.bind(1, "th" + std::to_string(i % kThreads));
                s.bind(2, "k" + std::to_string(i));
                s.bind(3, (i % 10) / 10.0);
              });
  insert_rows(db, "INSERT INTO kg_thread_content (thread_id, content_type, content_id, relevance_score) VALUES (?, 'note', ?, ?)",
              kNotes, [](SQLite::Statement& s, int i) {
                s.bind(1, "th" + std::to_string(i % kThreads));
                s.bind(2, "n" + std::to_string(i));
                s.bind(3, (i % 100) / 100.0);
              });
  transaction.commit();
  db.exec("ANALYZE");
}

struct Case {
  const char* key;
  const char* tool;
  json arguments;
};

std::vector<Case> timed_cases() {
  return {{"get_recent_activity", "get_recent_activity", {{"days", 30}}},
          {"get_tasks", "get_tasks", {{"status", "all"}, {"topic", "budget"}}},
          {"get_calendar", "get_calendar", {{"date_from", day_back(30)}, {"date_to", day_back(0)}}},
          {"get_entity_context", "get_entity_context", {{"name", "Topic 0"}}},
          {"get_related_content", "get_related_content", {{"content_type", "note"}, {"content_id", "n20"}}}};
}

// The whole mix: the cases above and every other tool once, searches beyond the rate limit
// answered by its refusal.
std::vector<Case> tool_mix() {
  auto mix = timed_cases();
  mix.push_back({"search", "search", {{"query", "budget"}}});
  mix.push_back({"get_note", "get_note", {{"note_id", "n5"}}});
  mix.push_back({"discover", "discover", json::object()});
  mix.push_back({"get_context", "get_context", {{"topic", "planning"}}});
  mix.push_back({"get_person_context", "get_person_context", {{"name", "Ann"}}});
  return mix;
}

double p50(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

template <class Run>
double timed_p50(Run run, int calls) {
  std::vector<double> micros;
  for (int i = 0; i < calls + 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
    if (i >= 3) micros.push_back(took.count());  // the first calls warm the page cache
  }
  return p50(std::move(micros));
}

// The activity tool's six queries as it runs them, without the tool around.
double raw_activity_p50(Connection& db, int calls) {
  const char* queries[] = {
      "SELECT id, generated_at, headline, substr(content, 1, 200) FROM digests WHERE generated_at >= ? ORDER BY generated_at DESC LIMIT 20",
      "SELECT id, start_time, title, end_time, location FROM google_calendar_events WHERE start_time >= ? ORDER BY start_time DESC LIMIT 20",
      "SELECT id, created_at, name, url, substr(description, 1, 200) FROM finds WHERE is_deleted = 0 AND created_at >= ? ORDER BY created_at DESC LIMIT 20",
      "SELECT id, created_at, title, date, substr(summary, 1, 200) FROM notes WHERE is_deleted = 0 AND created_at >= ? ORDER BY created_at DESC LIMIT 20",
      "SELECT id, created_at, title, source_domain, substr(summary, 1, 200) FROM reads WHERE is_deleted = 0 AND created_at >= ? ORDER BY created_at DESC LIMIT 20",
      "SELECT id, created_at, text, due_date, priority, is_completed, substr(description, 1, 200) FROM tasks"
      " WHERE is_deleted = 0 AND is_current = 1 AND created_at >= ? ORDER BY created_at DESC LIMIT 20"};
  const std::string since = day_back(30) + "T12:00:00.000000";
  return timed_p50(
      [&] {
        for (const char* sql : queries) db.query(sql, {since});
      },
      calls);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The resident size's growth from the 1,000th to the 10,000th call of the tool mix, against the
// larger of 5 % and 2 MiB.
void report_memory(zoral::mcp::Server& server) {
  const auto mix = tool_mix();
  long after_1000 = 0;
  for (int i = 1; i <= 10000; ++i) {
    const auto& call = mix[static_cast<std::size_t>(i) % mix.size()];
    server.call_tool(call.tool, call.arguments);
    if (i == 1000) after_1000 = resident_kib();
  }
  const long grown = resident_kib() - after_1000;
  const long allowed = std::max(after_1000 / 20, 2048L);
  std::printf("resident after 1,000 calls of the tool mix: %ld KiB\n", after_1000);
  zoral::bench::report_bar("mcp_lookup", "resident growth from 1,000 to 10,000 calls of the tool mix",
                           std::to_string(grown) + " KiB", "<= " + std::to_string(allowed) + " KiB", grown <= allowed);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"activity, task, calendar and knowledge lookup tools called in process"};
  std::string db_path;
  int calls = 30;
  bool generate_only = false;
  bool memory = false;
  cli.add_option("--db", db_path, "The bench's database file")->required();
  cli.add_option("--calls", calls, "Timed calls per case");
  cli.add_flag("--generate", generate_only, "Build the store");
  cli.add_flag("--memory", memory, "The bar of the resident size's growth over 10,000 calls of the tool mix");
  CLI11_PARSE(cli, argc, argv);
  zoral::log::configure(zoral::log::Format::mcp);
  spdlog::set_level(spdlog::level::err);
  if (generate_only) {
    generate(db_path);
    return 0;
  }
  zoral::mcp::Server server("claude-desktop", [&] { return open_store(db_path); });
  server.start();
  if (memory) {
    report_memory(server);
    return 0;
  }
  // Each case twice: as the program serves a call (the call's connection, the rights, the
  // handler, the counter), and the handler alone on one open connection, as the dispatcher
  // calls it.
  auto db = open_store(db_path);
  const auto permissions = zoral::mcp::load_permissions(*db, "claude-desktop");
  zoral::mcp::ToolContext context{db.get(), permissions, ""};
  json result = {{"cases", json::object()}, {"p50", json::object()}, {"handler_p50", json::object()}};
  for (const auto& c : timed_cases()) {
    result["cases"][c.key] = {{"name", c.tool}, {"arguments", c.arguments}};
    result["p50"][c.key] = timed_p50([&] { server.call_tool(c.tool, c.arguments); }, calls);
    result["handler_p50"][c.key] = timed_p50(
        [&] { zoral::mcp::handle_tool_call(zoral::mcp::tool_registry(), c.tool, c.arguments, context, [](auto) {}); }, calls);
  }
  result["handler_p50"]["raw_activity_sql"] = raw_activity_p50(*db, calls);
  std::printf("%s\n", result.dump().c_str());
}
