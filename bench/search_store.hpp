// The search benchmarks' store: 100,000 notes (most naming a few people), 20,000 reads, 5,000
// finds and 2,000 people with Zipf-like word frequencies, generated once into a cache folder
// (kept between runs) and only read afterwards. Bench programs only.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "http_bench_support.hpp"
#include "services/index/fts.hpp"

namespace zoral::bench {

struct Shape {
  int notes = 100000;
  int reads = 20000;
  int finds = 5000;
  int people = 2000;
  int vocabulary = 40000;
};

// Words of 3 to 10 letters whose frequencies follow Zipf's law (exponent 1.0), as in prose:
// a few words appear in nearly every text, most in a handful.
class Prose {
 public:
  Prose(int vocabulary, unsigned seed) : random_(seed) {
    std::mt19937 letters(seed + 1);
    std::uniform_int_distribution<int> letter(0, 25), length(3, 10);
    std::vector<double> weights;
    while (static_cast<int>(words_.size()) < vocabulary) {
      std::string word;
      for (int i = length(letters); i > 0; --i) word += static_cast<char>('a' + letter(letters));
      words_.push_back(word);
      weights.push_back(1.0 / static_cast<double>(words_.size()));
    }
    pick_ = std::discrete_distribution<int>(weights.begin(), weights.end());
  }

  // The word of rank `rank` (1: the most frequent).
  const std::string& word(int rank) const { return words_[static_cast<std::size_t>(rank - 1)]; }

  std::string words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i) text += ' ';
      text += words_[static_cast<std::size_t>(pick_(random_))];
    }
    return text;
  }

  // About 1 KB of editor HTML.
  std::string note_html() { return "<p>" + words(60) + "</p><p><strong>" + words(8) + "</strong> " + words(60) + "</p>"; }

 private:
  std::mt19937 random_;
  std::vector<std::string> words_;
  std::discrete_distribution<int> pick_;
};

inline std::string day_of(int i) { return fmt::format("20{:02}-{:02}-{:02}", 24 + i % 3, 1 + i % 12, 1 + i % 28); }

// Note i names i % 4 people (none, one, two or three), spread over the whole directory.
inline void link_people(SQLite::Database& db, const Shape& shape) {
  SQLite::Statement link(db, "INSERT INTO note_people (note_id, person_id, mention_text, position) VALUES (?, ?, ?, ?)");
  for (int i = 0; i < shape.notes; ++i)
    for (int k = 0; k < i % 4; ++k) {
      link.bind(1, fmt::format("note-{}", i));
      link.bind(2, fmt::format("person-{}", (i * 13 + k * 577) % shape.people));
      link.bind(3, "@someone");
      link.bind(4, 10 * k);
      link.exec();
      link.reset();
    }
}

inline void generate(zoral::database::Connection& connection, const Shape& shape, Prose& prose) {
  SQLite::Database& db = connection.raw();
  SQLite::Transaction transaction(db);
  insert_rows(db, "INSERT INTO notes (id, title, text, date, timestamp, created_at) VALUES (?, ?, ?, ?, ?, ?)",
              shape.notes, [&](SQLite::Statement& s, int i) {
                const std::string day = day_of(i);
                s.bind(1, fmt::format("note-{}", i));
                s.bind(2, prose.words(4));
                s.bind(3, prose.note_html());
                s.bind(4, day);
                s.bind(5, day + "T09:00:00+00:00");
                s.bind(6, day + "T09:00:00+00:00");
              });
  insert_rows(db, "INSERT INTO reads (id, url, title, summary, notes, date_added, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              shape.reads, [&](SQLite::Statement& s, int i) {
                s.bind(1, fmt::format("read-{}", i));
                s.bind(2, fmt::format("https://example.com/articles/{}", i));
                s.bind(3, prose.words(6));
                s.bind(4, prose.words(60));
                s.bind(5, prose.words(15));
                s.bind(6, day_of(i));
                s.bind(7, day_of(i) + "T10:00:00+00:00");
              });
  insert_rows(db,
              "INSERT INTO finds (id, name, url, description, why_interesting, date_added, created_at)"
              " VALUES (?, ?, ?, ?, ?, ?, ?)",
              shape.finds, [&](SQLite::Statement& s, int i) {
                s.bind(1, fmt::format("find-{}", i));
                s.bind(2, prose.words(2));
                s.bind(3, fmt::format("https://tools.example.com/{}", i));
                s.bind(4, prose.words(30));
                s.bind(5, prose.words(10));
                s.bind(6, day_of(i));
                s.bind(7, day_of(i) + "T11:00:00+00:00");
              });
  insert_rows(db, "INSERT INTO people (id, name, company, role, notes) VALUES (?, ?, ?, ?, ?)", shape.people,
              [&](SQLite::Statement& s, int i) {
                s.bind(1, fmt::format("person-{}", i));
                s.bind(2, prose.words(2));
                s.bind(3, prose.words(1));
                s.bind(4, prose.words(1));
                s.bind(5, prose.words(20));
              });
  link_people(db, shape);
  transaction.commit();
  zoral::services::index::rebuild_all_fts(connection);
  db.exec("ANALYZE");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The data home of this shape, generated when it is not there yet. HOME and the XDG folders of
// this process point at it afterwards, and its connections are closed as at a clean shut-down,
// so a zoral-backend started from here opens it as it would after its own run.
inline std::filesystem::path cached_store(const Shape& shape, Prose& prose, const std::filesystem::path& cache_root) {
  namespace fs = std::filesystem;
  const fs::path home = cache_root / fmt::format("zoral-search-bench-v2-{}-{}-{}-{}-{}", shape.notes, shape.reads,
                                                 shape.finds, shape.people, shape.vocabulary);
  use_home(home);
  const bool exists = fs::exists(home / "complete");
  zoral::database::init_db(zoral::app::migrations_folder());
  if (!exists) {
    const auto start = Clock::now();
    generate(*zoral::database::get_connection(), shape, prose);
    std::FILE* marker = std::fopen((home / "complete").c_str(), "w");
    if (marker) std::fclose(marker);
    std::printf("store generated in %.1f s\n", millis(Clock::now() - start) / 1000);
  }
  zoral::database::close_db();
  return home;
}

}  // namespace zoral::bench
