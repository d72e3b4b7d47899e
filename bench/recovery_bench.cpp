// Recovery benchmark: builds a database of notes with a full-text index (~50 MB by default),
// damages pages in its middle, and times the integrity check and the rebuild from dump.
// Touches only a temporary folder of its own (or --dir). Baseline: VACUUM INTO of the same file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/recovery.hpp"

namespace fs = std::filesystem;
using zoral::database::Connection;

namespace {

// Runs `work` exactly once and returns its wall time in seconds. The steady clock cannot jump when
// the system time is adjusted, and results are handed back through variables the callable captures
// by reference.
template <typename F>
double seconds_taken(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t scalar(Connection& conn, const std::string& sql) { return conn.query_one(sql)->begin()->second.as_int(); }

// Appends whole words, each with a trailing space, until the text holds at least `bytes`
// characters. The longest word has 7 letters, so a request for 900 returns 900 to 907.
std::string random_words(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"meeting", "design", "budget", "travel", "garden", "review", "launch", "coffee",
                                "quarter", "sprint", "family", "reading", "invoice", "concert", "recipe", "project"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string text;
  while (text.size() < bytes) text += std::string(words[pick(rng)]) + " ";
  return text;
}

// Inserts notes in batches of 1000 until the page count times the page size reaches the target.
// The size is tested only between batches, so the file overshoots by up to one batch, and a target
// of zero leaves the tables empty.
void build_database(const fs::path& db, std::int64_t target_bytes) {
  auto conn = zoral::database::open_connection(db);
  // The FTS table has external content: it keeps the index but reads the text from `notes` through
  // `pk`. FTS5 does not follow that table by itself, so the trigger has to be in place before the
  // first insert.
  conn->exec_script(R"(
    CREATE TABLE notes(pk INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, body TEXT, created_at TEXT);
    CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='pk');
    CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN
      INSERT INTO notes_fts(rowid, body) VALUES (new.pk, new.body);
    END;
  )");
  // A fixed seed gives the same note texts on each run, so timings of different runs compare equal
  // data.
  std::mt19937 rng(42);
  for (int batch = 0; scalar(*conn, "PRAGMA page_count") * scalar(*conn, "PRAGMA page_size") < target_bytes; ++batch) {
    zoral::database::Transaction tx(*conn);
    // The batch number is part of the id because `i` starts again at 0 in each batch and `id` is
    // UNIQUE: n0_999 is followed by n1_0.
    for (int i = 0; i < 1000; ++i)
      conn->execute("INSERT INTO notes(id, body, created_at) VALUES(?, ?, '2026-01-06T15:30:00+05:30')",
                    {fmt::format("n{}_{}", batch, i), random_words(rng, 900)});
    tx.commit();
  }
  // Moves what is still in the write-ahead log into the main file and empties the log. The later
  // steps measure and overwrite the main file alone, and a page left in the log would hide the
  // damage done to its copy there.
  conn->query("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Overwrites `count` consecutive pages starting at the middle page of the file.
void damage_middle(const fs::path& db, std::int64_t page_size, std::int64_t count) {
  // For a file of 12,800 pages of 4096 bytes, writing starts at offset 6400 * 4096 = 26,214,400,
  // and 16 pages cover 65,536 bytes. Multiplying whole pages keeps the damage on page boundaries.
  const auto pages = static_cast<std::int64_t>(fs::file_size(db)) / page_size;
  // Opening for both input and output keeps the existing content; output alone would truncate the
  // database.
  std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((pages / 2) * page_size);
  file << std::string(count * page_size, '\xA5');
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times the integrity check and rebuild of a damaged database"};
  std::int64_t megabytes = 50;
  std::int64_t damaged_pages = 16;
  app.add_option("--megabytes", megabytes, "Size of the database to build");
  app.add_option("--damaged-pages", damaged_pages, "Consecutive pages overwritten in the middle");
  CLI11_PARSE(app, argc, argv);

  // `mkdtemp` replaces the six X characters inside this string, so `dir` may be taken from it only
  // after the call.
  std::string pattern = (fs::temp_directory_path() / "zoral-recovery-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const fs::path db = dir / "zoral.db";

  const double build_s = seconds_taken([&] { build_database(db, megabytes * 1024 * 1024); });
  std::int64_t rows_before = 0, page_size = 0;
  {
    // The inner scope ends this connection before the file is copied and damaged.
    auto conn = zoral::database::open_connection(db);
    rows_before = scalar(*conn, "SELECT count(*) FROM notes");
    page_size = scalar(*conn, "PRAGMA page_size");
  }
  // The baseline has to run before the damage, since it reads the whole database. Its time
  // includes opening the connection.
  const double vacuum_s = seconds_taken([&] {
    Connection conn(db);
    conn.execute("VACUUM INTO ?", {(dir / "baseline.db").string()});
  });
  fs::remove(dir / "baseline.db");
  const double size_mb = static_cast<double>(fs::file_size(db)) / (1024 * 1024);

  damage_middle(db, page_size, damaged_pages);
  zoral::database::IntegrityResult check;
  // The check comes before the rebuild, which works on the same path, so that it sees the damaged
  // file.
  const double check_s = seconds_taken([&] { check = zoral::database::check_database_integrity(db); });
  bool rebuilt = false;
  const double rebuild_s = seconds_taken([&] { rebuilt = zoral::database::backup_and_rebuild_database(db); });
  // Counted outside the timed call. After a failed rebuild the database is not opened and the
  // count is 0.
  const std::int64_t rows_kept = rebuilt ? scalar(*zoral::database::open_connection(db), "SELECT count(*) FROM notes") : 0;

  std::printf("database: %.1f MB, %lld rows, built in %.2f s\n", size_mb, static_cast<long long>(rows_before), build_s);
  std::printf("damaged: %lld pages of %lld bytes in the middle; check ok=%d in %.3f s\n",
              static_cast<long long>(damaged_pages), static_cast<long long>(page_size), check.ok, check_s);
  std::printf("rebuild: %s in %.3f s; rows before %lld, rows kept %lld (%.2f%%)\n", rebuilt ? "succeeded" : "FAILED",
              rebuild_s, static_cast<long long>(rows_before), static_cast<long long>(rows_kept),
              100.0 * static_cast<double>(rows_kept) / static_cast<double>(rows_before));
  std::printf("baseline VACUUM INTO of the undamaged file: %.3f s; rebuild / baseline = %.1fx\n", vacuum_s,
              rebuild_s / vacuum_s);
  fs::remove_all(dir);
  return rebuilt ? 0 : 1;
}
