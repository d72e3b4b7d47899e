// The write path's bars: notes created through the shipped zoral-backend over HTTP at 16
// connections against bare SQLite transactions that insert the same rows with one commit each
// from 16 threads on the same disk, and the data syncs the back end makes per created note
// (counted with strace when it is installed): while they are posted, and over their whole life
// with the graph on (their enrichment attempts, their graph item, checkpoints counted). Then
// the p99 of one connection's posts on a store of 100,000 notes with the graph working through
// them against the same with the graph switched off. Works in a temporary home of its own.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "backend_process.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "http_bench_support.hpp"
#include "note_bodies.hpp"
#include "utils/ids.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zoral::bench;

constexpr const char* kDay = "2026-06-15";

struct Load {
  long notes = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
  double rate() const { return static_cast<double>(notes) / seconds; }
};

// `connections` keep-alive clients each posting notes one after another for `seconds`.
Load post_notes(std::uint16_t port, const std::string& body, int connections, double seconds) {
  Load load;
  std::mutex mutex;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i)
    clients.emplace_back([&] {
      KeepAliveClient client(port);
      std::vector<double> mine;
      while (Clock::now() < deadline) {
        const auto sent = Clock::now();
        if (client.request("POST", "/api/notes", body) != 201) throw std::runtime_error("POST failed: " + client.body());
        mine.push_back(millis(Clock::now() - sent));
      }
      std::lock_guard lock(mutex);
      load.latencies_ms.insert(load.latencies_ms.end(), mine.begin(), mine.end());
    });
  for (auto& client : clients) client.join();
  load.seconds = millis(Clock::now() - start) / 1000;
  load.notes = static_cast<long>(load.latencies_ms.size());
  return load;
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error(fmt::format("{}: {}", sql, text));
  }
}

// A prepared statement run once with text parameters.
void run(sqlite3* db, const char* sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  for (std::size_t i = 0; i < texts.size(); ++i)
    sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].data(), static_cast<int>(texts[i].size()),
                      SQLITE_TRANSIENT);
  const int code = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE && code != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The rows one created note leaves (the note, its two links, its people's stamps, their
// interaction rows, its full-text row, its queue row for device sync), in one transaction.
void bare_note(sqlite3* db, const std::string& html, const std::vector<std::string>& people) {
  const std::string id = zoral::utils::new_id();
  exec(db, "BEGIN IMMEDIATE");
  run(db, "INSERT INTO notes (id, text, date, timestamp, created_at) VALUES (?, ?, ?, ?, ?)",
      {id, html, kDay, "2026-06-15T10:00:00+00:00", "2026-06-15T10:00:00+00:00"});
  for (const auto& person : people) {
    run(db, "INSERT INTO note_people (note_id, person_id, mention_text, position) VALUES (?, ?, '@x', 10)", {id, person});
    run(db, "UPDATE people SET last_interaction_at = datetime('now'), last_interaction_type = 'mention' WHERE id = ?",
        {person});
    run(db,
        "INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id, interaction_type,"
        " interaction_date) VALUES (?, ?, 'P', 'note', ?, 'mention', ?)",
        {zoral::utils::new_id(), person, id, kDay});
  }
  run(db, "INSERT INTO notes_fts (rowid, title, text, summary) SELECT rowid, title, text, summary FROM notes WHERE id = ?",
      {id});
  exec(db, "COMMIT");
}

// Notes per second that `threads` bare connections reach, each with SQLite's own busy wait.
double bare_rate(const fs::path& file, const std::string& html, const std::vector<std::string>& people, int threads,
                 double seconds) {
  std::atomic<long> written{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> writers;
  for (int i = 0; i < threads; ++i)
    writers.emplace_back([&] {
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      zoral::database::register_sql_functions(db);  // the schema's indexes call them
      sqlite3_busy_timeout(db, 30000);
      exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON");
      long mine = 0;
      while (Clock::now() < deadline) bare_note(db, html, people), ++mine;
      sqlite3_close(db);
      written += mine;
    });
  for (auto& writer : writers) writer.join();
  return static_cast<double>(written) / (millis(Clock::now() - start) / 1000);
}

// The data syncs of the back end during a run, by file: each commit syncs the WAL once; each
// checkpoint syncs the WAL, then the database file, and the WAL's new header once the log
// starts over.
struct Syncs {
  long wal = 0, database = 0, other = 0;
  long commits() const { return wal - 2 * database; }
  long total() const { return wal + database + other; }
};

// strace recording the data syncs of a running process and all its threads, until stop().
class SyncCounter {
 public:
  static std::optional<SyncCounter> attach(pid_t pid, const fs::path& output) {
    if (!fs::exists("/usr/bin/strace")) return std::nullopt;
    SyncCounter counter(output);
    const std::string target = std::to_string(pid);
    std::vector<std::string> args{"/usr/bin/strace", "-f",     "-y", "-e", "trace=fsync,fdatasync",
                                  "-o",              output.string(), "-p", target};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&counter.pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    // Traced once every thread of the target names a tracer.
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      if (all_traced(pid)) return counter;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Detaches and answers the syncs recorded, one line per call naming the synced file.
  Syncs stop() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::ifstream trace(output_);
    Syncs syncs;
    for (std::string line; std::getline(trace, line);) {
      if (line.find("sync(") == std::string::npos) continue;
      if (line.find("-wal>") != std::string::npos) ++syncs.wal;
      else if (line.find("zoral.db>") != std::string::npos) ++syncs.database;
      else ++syncs.other;
    }
    return syncs;
  }

 private:
  explicit SyncCounter(fs::path output) : output_(std::move(output)) {}

  static bool all_traced(pid_t pid) {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("TracerPid:") && std::stol(line.substr(10)) == 0) return false;
    }
    return true;
  }

  fs::path output_;
  pid_t pid_ = -1;
};

// The environment of a back end whose store lives in `home`.
Environment home_of(const fs::path& home) {
  return {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()}};
}

fs::path store_in(const fs::path& home) { return home / "data" / "zoral" / "zoral.db"; }

// The back end's store in `home`, made (or migrated again) before it starts, with `old_notes`
// more notes (the graph's backlog) and the graph activated, or switched off when `graph_on` is
// false.
void prepare_store(const fs::path& home, int old_notes, bool graph_on) {
  fs::create_directories(store_in(home).parent_path());
  auto connection = zoral::database::open_connection(store_in(home));
  zoral::database::run_migrations(*connection, zoral::app::migrations_folder());
  auto& db = connection->raw();
  SQLite::Transaction transaction(db);
  insert_rows(db, "INSERT INTO notes (id, title, text, date) VALUES (?, ?, ?, ?)", old_notes,
              [](SQLite::Statement& s, int i) {
                s.bind(1, "old-" + std::to_string(i));
                s.bind(2, "Note " + std::to_string(i));
                s.bind(3, "<p>Plans for the harbour project, part " + std::to_string(i) + ", with Ada and Bo.</p>");
                s.bind(4, kDay);
              });
  if (graph_on) {
    db.exec("UPDATE kg_processing_state SET value = 'true' WHERE key = 'kg_activated'");
    db.exec("DELETE FROM ai_settings WHERE setting_key = 'kg_enabled'");
  } else {
    db.exec("UPDATE kg_processing_state SET value = 'false' WHERE key = 'kg_activated'");
    db.exec("INSERT OR REPLACE INTO ai_settings (setting_key, setting_value) VALUES ('kg_enabled', 'false')");
  }
  transaction.commit();
}

// The body of a note that mentions two people made through the back end.
std::string body_with_people(KeepAliveClient& client) {
  std::vector<std::string> people;
  for (const char* name : {"Ada", "Bo"}) {
    client.request("POST", "/api/people", nlohmann::json({{"name", name}}).dump());
    people.push_back(nlohmann::json::parse(client.body())["id"].get<std::string>());
  }
  return nlohmann::json({{"text", editor_html(people[0], people[1])}, {"date", kDay}}).dump();
}

// Whether every note posted has ended its life: its enrichment chain over (the cloud is a
// closed port, so each attempt fails and the chain runs to its last) and its graph item taken.
bool lives_ended(const fs::path& store, int notes) {
  auto connection = zoral::database::open_connection(store);
  const auto count = [&](const char* sql) { return connection->query_one(sql)->operator[]("n").as_int(); };
  return count("SELECT count(*) AS n FROM notes WHERE enrichment_retry_count >= 3") >= notes &&
         count("SELECT count(*) AS n FROM kg_embedding_debts WHERE content_type = 'note'") >= notes;
}

// The data syncs per note over the whole life of `notes` notes posted one after another, or
// nothing without strace or when their lives did not end within two minutes.
std::optional<double> syncs_per_note_life(const fs::path& home, int notes) {
  prepare_store(home, 0, true);
  BackendProcess backend(built_backend(), home, home_of(home));
  KeepAliveClient client(backend.port());
  const std::string body = body_with_people(client);
  auto counter = SyncCounter::attach(backend.pid(), home / "life-strace.txt");
  if (!counter) return std::nullopt;
  for (int i = 0; i < notes; ++i)
    if (client.request("POST", "/api/notes", body) != 201) throw std::runtime_error("POST failed: " + client.body());
  bool ended = false;
  for (const auto until = Clock::now() + std::chrono::minutes(2); !ended && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ended = lives_ended(store_in(home), notes);
  }
  const Syncs syncs = counter->stop();
  if (!ended) return std::nullopt;
  return static_cast<double>(syncs.total()) / notes;
}

// The p99 of one connection's posts for `seconds` on the store in `home`, once the graph has
// started on it when it is on.
double post_p99(const fs::path& home, bool graph_on, double seconds) {
  BackendProcess backend(built_backend(), home, home_of(home));
  KeepAliveClient client(backend.port());
  const std::string body = body_with_people(client);
  if (graph_on) {
    for (const auto until = Clock::now() + std::chrono::minutes(1); Clock::now() < until;) {
      const auto row = zoral::database::open_connection(store_in(home))
                           ->query_one("SELECT value FROM kg_processing_state WHERE key = 'content_hwm'");
      if (row && !(*row)["value"].as_optional_text().value_or("").empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return percentile(post_notes(backend.port(), body, 1, seconds).latencies_ms, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Notes created over HTTP against bare SQLite transactions, and the syncs per note"};
  double seconds = 3;
  int connections = 16;
  app.add_option("--seconds", seconds, "Length of each run");
  app.add_option("--connections", connections, "Concurrent clients and bare writers");
  int life_notes = 100, large_notes = 100000;
  app.add_option("--life-notes", life_notes, "Notes whose whole life is traced");
  app.add_option("--large-notes", large_notes, "Notes of the store the graph works through");
  CLI11_PARSE(app, argc, argv);

  const fs::path home = fresh_home("write-path");
  use_home(home);
  const fs::path file = home / "data" / "zoral" / "zoral.db";

  Load http;
  std::optional<Syncs> syncs;
  long traced_notes = 0;
  std::vector<std::string> people;
  {
    BackendProcess backend(built_backend(), home);
    KeepAliveClient client(backend.port());
    for (const char* name : {"Ada", "Bo"}) {
      client.request("POST", "/api/people", nlohmann::json({{"name", name}}).dump());
      people.push_back(nlohmann::json::parse(client.body())["id"].get<std::string>());
    }
    const std::string body = nlohmann::json({{"text", editor_html(people[0], people[1])}, {"date", kDay}}).dump();
    post_notes(backend.port(), body, connections, 0.5);  // warm-up
    http = post_notes(backend.port(), body, connections, seconds);
    // Counted in a run of its own: tracing slows every thread of the back end.
    if (auto counter = SyncCounter::attach(backend.pid(), home / "strace.txt")) {
      traced_notes = post_notes(backend.port(), body, connections, seconds).notes;
      syncs = counter->stop();
    }
  }
  const double bare = bare_rate(file, editor_html(people[0], people[1]), people, connections, seconds);

  const double ratio = http.rate() / bare;
  const double p99 = percentile(http.latencies_ms, 0.99);
  fmt::print("POST /api/notes at {} connections: {:.0f} notes/s (p50 {:.1f} ms, p99 {:.1f} ms); bare SQLite from {} "
             "threads: {:.0f} notes/s\n",
             connections, http.rate(), median(http.latencies_ms), p99, connections, bare);
  report_bar("write_path", "notes over HTTP vs bare transactions", fmt::format("{:.2f}x", ratio), ">= 0.80x",
             ratio >= 0.8);
  if (syncs) {
    const double notes = static_cast<double>(traced_notes);
    fmt::print("data syncs during the HTTP run for {} notes: {} of the WAL, {} of the database file (checkpoints),"
               " {} others; {:.2f} in all per note\n",
               traced_notes, syncs->wal, syncs->database, syncs->other, static_cast<double>(syncs->total()) / notes);
    const double per_note = static_cast<double>(syncs->commits()) / notes;
    report_bar("write_path", "commit syncs per created note (checkpoints' own left out)",
               fmt::format("{:.3f}", per_note), "<= 1.01", per_note <= 1.01);
  } else {
    report_bar("write_path", "commit syncs per created note", "strace unavailable", "<= 1.01", false);
  }

  const auto life = syncs_per_note_life(home / "life", life_notes);
  report_bar("write_path", fmt::format("syncs per note over the life of {} notes, graph on (all syncs)", life_notes),
             life ? fmt::format("{:.2f}", *life) : "strace unavailable or lives not ended in 2 min", "<= 1.5",
             life && *life <= 1.5);

  const fs::path large = home / "large";
  prepare_store(large, large_notes, false);
  const double idle_p99 = post_p99(large, false, seconds * 2);
  prepare_store(large, 0, true);
  const double working_p99 = post_p99(large, true, seconds * 2);
  fmt::print("POST /api/notes p99 at 1 connection on {} notes: {:.2f} ms with the graph off, {:.2f} ms with it"
             " working through them\n",
             large_notes, idle_p99, working_p99);
  report_bar("write_path", fmt::format("POST p99 at 1 connection, {} notes, graph backlog vs graph off", large_notes),
             fmt::format("{:.2f}x", working_p99 / idle_p99), "<= 2x", working_p99 <= 2 * idle_p99);
  fs::remove_all(home);
  return 0;
}
