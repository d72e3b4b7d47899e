// Full-text check and rebuild on a large store (default 100,000 notes of about 1 KB of editor
// HTML and 20,000 reads): the count check when the indexes are in step (bar: under 50 ms), and
// rebuild_all_fts against the bare INSERT ... SELECT statements run by the sqlite3 shell on the
// same file (bar: at most 1.5x). The store is generated into a temporary folder and removed.
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/resources.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "services/index/fts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zoral::database::Connection;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Words drawn from a fixed vocabulary, so the index has realistic term lists.
class ProseGenerator {
 public:
  ProseGenerator() : random_(42) {
    for (int i = 0; i < 20000; ++i) vocabulary_.push_back("w" + std::to_string(i * 7919 % 100003));
  }

  std::string words(std::size_t bytes) {
    std::string text;
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary_.size() - 1);
    while (text.size() < bytes) text += vocabulary_[pick(random_)] + ' ';
    return text;
  }

  // About 1 KB of editor HTML: paragraphs, emphasis and a list.
  std::string note_html() {
    return "<h2>" + words(30) + "</h2><p>" + words(300) + "<strong>" + words(40) + "</strong></p><ul><li>" +
           words(120) + "</li><li>" + words(120) + "</li></ul><p>" + words(300) + "</p>";
  }

 private:
  std::mt19937 random_;
  std::vector<std::string> vocabulary_;
};

void fill_store(Connection& connection, int notes, int reads) {
  ProseGenerator prose;
  zoral::database::Transaction transaction(connection);
  SQLite::Statement note(connection.raw(), "INSERT INTO notes (id, text, title, date, timestamp) VALUES (?, ?, ?, ?, ?)");
  for (int i = 0; i < notes; ++i) {
    note.bind(1, "note-" + std::to_string(i));
    note.bind(2, prose.note_html());
    note.bind(3, prose.words(30));
    note.bind(4, "2026-01-01");
    note.bind(5, "2026-01-01T09:00:00+00:00");
    note.exec();
    note.reset();
  }
  SQLite::Statement read(connection.raw(), "INSERT INTO reads (id, url, title, summary, notes) VALUES (?, ?, ?, ?, ?)");
  for (int i = 0; i < reads; ++i) {
    read.bind(1, "read-" + std::to_string(i));
    read.bind(2, "https://example.com/articles/" + std::to_string(i));
    read.bind(3, prose.words(50));
    read.bind(4, prose.words(300));
    read.bind(5, prose.words(80));
    read.exec();
    read.reset();
  }
  transaction.commit();
}

void checkpoint(const std::filesystem::path& db) {
  zoral::database::open_connection(db)->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The work a rebuild does for notes and reads, as plain statements for the shell.
constexpr const char* kBareInserts =
    "INSERT INTO notes_fts (rowid, title, text, summary) SELECT rowid, title, text, summary FROM notes "
    "WHERE is_deleted = 0;\n"
    "INSERT INTO reads_fts (rowid, title, summary, notes) SELECT rowid, title, summary, notes FROM reads "
    "WHERE is_deleted = 0;\n";

double time_shell_inserts(const std::filesystem::path& db, const std::filesystem::path& script) {
  const std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlite3 shell failed");
  return elapsed_ms(start);
}

// Includes opening and closing the connection, as the shell's time includes its own.
double time_rebuild(const std::filesystem::path& db) {
  const auto start = Clock::now();
  zoral::services::index::rebuild_all_fts(*zoral::database::open_connection(db));
  return elapsed_ms(start);
}

double time_count_check(const std::filesystem::path& db) {
  const auto start = Clock::now();
  if (zoral::services::index::ensure_fts_sync(*zoral::database::open_connection(db)))
    throw std::runtime_error("indexes were not in step");
  return elapsed_ms(start);
}

// Fresh, empty tables from their stored definitions, so the shell starts from what a rebuild
// starts its inserts from.
void empty_note_and_read_indexes(const std::filesystem::path& db) {
  auto connection = zoral::database::open_connection(db);
  for (const char* table : {"notes_fts", "reads_fts"}) {
    const auto definition = connection->query_one("SELECT sql FROM sqlite_schema WHERE name = ?", {table});
    connection->exec_script(std::string("DROP TABLE ") + table);
    connection->exec_script((*definition)["sql"].as_text());
  }
  connection->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Full-text check and rebuild benchmark"};
  int notes = 100000, reads = 20000, rounds = 3, checks = 20;
  app.add_option("--notes", notes, "Notes in the store");
  app.add_option("--reads", reads, "Reads in the store");
  app.add_option("--rounds", rounds, "Rebuild and shell runs, alternating");
  app.add_option("--checks", checks, "Count checks to time");
  CLI11_PARSE(app, argc, argv);

  const auto dir = std::filesystem::temp_directory_path() / ("zoral_fts_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto db = dir / "zoral.db";
  const auto script = dir / "bare_inserts.sql";
  std::ofstream(script) << kBareInserts;
  {
    auto connection = zoral::database::open_connection(db);
    zoral::database::run_migrations(*connection, zoral::config::project_root() / "migrations");
    const auto start = Clock::now();
    fill_store(*connection, notes, reads);
    std::printf("store: %d notes, %d reads generated in %.0f ms\n", notes, reads, elapsed_ms(start));
    zoral::services::index::rebuild_all_fts(*connection);  // every timed rebuild starts from full indexes
  }

  std::vector<double> rebuild_ms, shell_ms;
  for (int round = 0; round < rounds; ++round) {
    checkpoint(db);
    rebuild_ms.push_back(time_rebuild(db));
    empty_note_and_read_indexes(db);
    shell_ms.push_back(time_shell_inserts(db, script));
    std::printf("round %d: rebuild_all_fts %.0f ms, sqlite3 shell bare inserts %.0f ms\n", round + 1,
                rebuild_ms.back(), shell_ms.back());
  }

  std::vector<double> check_ms;
  for (int i = 0; i < checks; ++i) check_ms.push_back(time_count_check(db));

  std::printf("rebuild_all_fts: median %.0f ms; sqlite3 shell: median %.0f ms; ratio %.2f (bar: at most 1.5)\n",
              median(rebuild_ms), median(shell_ms), median(rebuild_ms) / median(shell_ms));
  std::printf("count check in step (fresh connection each): median %.1f ms, max %.1f ms (bar: under 50 ms)\n",
              median(check_ms), *std::max_element(check_ms.begin(), check_ms.end()));
  std::filesystem::remove_all(dir);
  return 0;
}
