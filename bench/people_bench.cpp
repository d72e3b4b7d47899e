// People views and merging: GET /api/people/search (the mention picker's per-keystroke call, with
// and without for_mentions), /recent?limit=50 and /by-organization through an in-process server
// on loopback, next to the health round trip and the same service SQL run on an open connection
// to the file in the same run; then one merge of two heavily linked people, with the time it
// holds the write lock. The store is generated once into a cache folder and reused.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "app_server.hpp"
#include "bench_store.hpp"
#include "log/log.hpp"
#include "services/index/fts.hpp"
#include "services/people/directory.hpp"
#include "services/people/merging.hpp"
#include "sync/push_buffer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zoral::bench;

// Sizes of the generated store. The merge pair links to notes up to number 1.5 x merge_links - 1,
// so `notes` must be at least 7,500 with the default 5,000 links for each link to name a generated
// note.
struct Shape {
  int people = 2000;
  int stamped = 300;  // within the last 30 days
  int google_contacts = 10000;
  int notes = 100000;
  int mentions_per_note = 3;
  int merge_links = 5000;  // mentions and interactions of each merged person
  int merge_edges = 1000;  // graph edges of each merged person
};

// Pronounceable names from syllables, so two-letter queries hit a realistic share of them.
class Names {
 public:
  // A fixed seed repeats the same sequence of names. The generators share one object, so an extra
  // word() call in one of them shifts the names that follow.
  explicit Names(unsigned seed) : random_(seed) {}
  std::string word() {
    static const char* syllables[] = {"an", "be", "ca", "do", "el", "fi", "ga", "ho", "is", "jo", "ka", "li",
                                      "ma", "ne", "or", "pa", "ri", "sa", "to", "ul", "va", "we", "yo", "zu"};
    // The upper bound 23 is the last index of the 24 syllables and must move with the table. Two
    // to four syllables give words of four to eight letters.
    std::uniform_int_distribution<int> pick(0, 23), length(2, 4);
    std::string text;
    for (int i = length(random_); i > 0; --i) text += syllables[pick(random_)];
    // Plain ASCII arithmetic: it works because each syllable starts with a lower-case letter, as
    // in "ma" + "ri" giving "Mari".
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  }

 private:
  std::mt19937 random_;
};

// The generators index this with i % 8, so its length and that divisor must change together.
const char* kCompanies[] = {"Acme", "Initech", "Globex", "Umbrella", "Hooli", "Stark", "Wayne", "Tyrell"};

void generate_people(SQLite::Database& db, const Shape& shape, Names& names) {
  insert_rows(db,
              "INSERT INTO people (id, name, company, role, last_interaction_at, last_interaction_type)"
              " VALUES (?, ?, ?, ?, CASE WHEN ? THEN datetime('now', ?) END, 'mention')",
              shape.people, [&](SQLite::Statement& s, int i) {
                s.bind(1, fmt::format("person-{}", i));
                s.bind(2, names.word() + " " + names.word());
                s.bind(3, kCompanies[i % 8]);
                s.bind(4, names.word());
                s.bind(5, i < shape.stamped);
                // Chooses the branch of the CASE: the first `stamped` people get a time, the
                // others get NULL because the CASE has no ELSE.
                s.bind(6, fmt::format("-{} hours", 1 + i % (29 * 24)));
              });
  insert_rows(db,
              "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
              " VALUES (?, ?, ?, ?, ?)",
              shape.people * 2, [&](SQLite::Statement& s, int i) {
                // Each person gets two consecutive rows, an email and then a phone: rows 4 and 5
                // both belong to person 2. Only the email is marked primary.
                const int person = i / 2;
                const bool email = i % 2 == 0;
                s.bind(1, fmt::format("contact-{}", i));
                s.bind(2, fmt::format("person-{}", person));
                s.bind(3, email ? "email" : "phone");
                // Two thirds of the addresses use a public mail domain. People whose number
                // divides by 3 get one of 40 work domains instead, so several of them share each
                // one: persons 0 and 120 both get work0.
                s.bind(4, email ? fmt::format("p{}@{}.com", person, person % 3 ? "gmail" : "work" + std::to_string(person % 40))
                                : fmt::format("+1 555 {:04}", person));
                s.bind(5, email);
              });
}

void generate_google(SQLite::Database& db, const Shape& shape, Names& names) {
  // The connection comes first because each contact row below refers to conn-1.
  db.exec("INSERT INTO google_connections (id, email) VALUES ('conn-1', 'me@example.com')");
  insert_rows(db,
              "INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name, given_name,"
              " family_name, organization, emails) VALUES (?, ?, 'conn-1', ?, ?, ?, ?, ?)",
              shape.google_contacts, [&](SQLite::Statement& s, int i) {
                // Both names are kept in variables so that the display name, the name parts and
                // the email of one contact agree.
                const auto given = names.word(), family = names.word();
                s.bind(1, fmt::format("g-{}", i));
                s.bind(2, fmt::format("people/c{}", i));
                s.bind(3, given + " " + family);
                s.bind(4, given);
                s.bind(5, family);
                s.bind(6, kCompanies[i % 8]);
                // Doubled braces are fmt's escape for a literal brace. The names hold only
                // letters, so the JSON needs no further escaping.
                s.bind(7, fmt::format(R"([{{"value": "{}.{}@mail.com", "type": "other"}}])", given, family));
              });
}

void generate_notes(SQLite::Database& db, const Shape& shape, Names& names) {
  insert_rows(db, "INSERT INTO notes (id, title, text, date, timestamp, created_at) VALUES (?, ?, 'text', ?, ?, ?)",
              shape.notes, [&](SQLite::Statement& s, int i) {
                // Date, timestamp and created_at all derive from this one string, so they cannot
                // disagree; its first ten characters are the date.
                const auto created = fmt::format("2026-{:02}-{:02}T09:00:00+00:00", 1 + i % 12, 1 + i % 28);
                s.bind(1, fmt::format("note-{}", i));
                s.bind(2, names.word() + " " + names.word());
                s.bind(3, created.substr(0, 10));
                s.bind(4, created);
                s.bind(5, created);
              });
  // The mentions of one note name different people, spread over everyone.
  insert_rows(db, "INSERT INTO note_people (note_id, person_id) VALUES (?, ?)", shape.notes * shape.mentions_per_note,
              [&](SQLite::Statement& s, int i) {
                // Row 5 is mention 2 of note 1 and names person (7 + 1354) % 2000 = 1361. The
                // three mentions of a note lie 677 apart, so they differ for 2,000 people; a
                // people count that divides 677 or 1354 would make them collide. Since 7 shares no
                // factor with 2,000, successive notes reach everyone.
                const int note = i / shape.mentions_per_note, mention = i % shape.mentions_per_note;
                s.bind(1, fmt::format("note-{}", note));
                s.bind(2, fmt::format("person-{}", (note * 7 + mention * 677) % shape.people));
              });
}

// Two people "merge-a" and "merge-b" whose mentions, interactions and graph edges overlap by half.
void generate_merge_pair(SQLite::Database& db, const Shape& shape) {
  db.exec("INSERT INTO people (id, name) VALUES ('merge-a', 'Merge A'), ('merge-b', 'Merge B')");
  // The entities are tied to the two people by zoral_person_id, so the merge has graph edges to
  // deal with as well as links.
  db.exec("INSERT INTO kg_entities (id, name, normalised_name, entity_type, zoral_person_id) VALUES"
          " ('ent-a', 'Merge A', 'merge a', 'person', 'merge-a'), ('ent-b', 'Merge B', 'merge b', 'person', 'merge-b')");
  // With 5,000 links, both people share notes 0 to 2,499; merge-a also has 2,500 to 4,999 and
  // merge-b 5,000 to 7,499. The shared half gives the merge duplicates to resolve, the rest gives
  // it rows to move.
  const int half = shape.merge_links / 2;
  for (const char* person : {"merge-a", "merge-b"}) {
    const int offset = person[6] == 'a' ? 0 : half;  // b's own half starts where a's ends
    insert_rows(db, "INSERT INTO note_people (note_id, person_id) VALUES (?, ?)", shape.merge_links,
                [&](SQLite::Statement& s, int i) {
                  s.bind(1, fmt::format("note-{}", i < half ? i : i + offset));
                  s.bind(2, person);
                });
    insert_rows(db,
                "INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id,"
                " interaction_type) VALUES (?, ?, 'Merge', 'note', ?, 'mention')",
                shape.merge_links, [&](SQLite::Statement& s, int i) {
                  // The person's id is part of the row id, which keeps the ids of the two sets
                  // apart although half of them concern the same notes.
                  s.bind(1, fmt::format("{}-{}", person, i));
                  s.bind(2, person);
                  s.bind(3, fmt::format("note-{}", i < half ? i : i + offset));
                });
  }
  // One and a half times the edge count is exactly what the two edge sets below use: topics 0 to
  // 499 shared, 500 to 999 for ent-a and 1,000 to 1,499 for ent-b.
  insert_rows(db, "INSERT INTO kg_entities (id, name, normalised_name, entity_type) VALUES (?, 'Topic', 'topic', 'topic')",
              shape.merge_edges * 3 / 2, [&](SQLite::Statement& s, int i) { s.bind(1, fmt::format("topic-{:05}", i)); });
  const int shared_edges = shape.merge_edges / 2;
  for (const char* entity : {"ent-a", "ent-b"}) {
    // The character at index 4 tells "ent-a" from "ent-b", as index 6 does for the people above; a
    // renamed id must keep its letter there.
    const int offset = entity[4] == 'a' ? 0 : shared_edges;
    insert_rows(db,
                "INSERT INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type,"
                " strength, evidence_count) VALUES (?, ?, 'co_occurs', 1.0, 1)",
                shape.merge_edges, [&](SQLite::Statement& s, int i) {
                  s.bind(1, entity);
                  s.bind(2, fmt::format("topic-{:05}", i < shared_edges ? i : i + offset));
                });
  }
}

void generate(zoral::database::Connection& connection, const Shape& shape) {
  SQLite::Database& db = connection.raw();
  Names names(11);
  // All rows go into one transaction, which spares a commit per row. People and notes are written
  // before the merge pair, whose links refer to the notes.
  SQLite::Transaction transaction(db);
  generate_people(db, shape, names);
  generate_google(db, shape, names);
  generate_notes(db, shape, names);
  generate_merge_pair(db, shape);
  transaction.commit();
  // Run after the commit, so the full-text indexes are built from the finished tables.
  zoral::services::index::rebuild_all_fts(connection);
  // Gives SQLite's query planner statistics about the generated data, so it can choose plans that
  // suit the real table sizes.
  db.exec("ANALYZE");
  // Moves the write-ahead log into the database file and cuts the log to zero length, so the
  // content sits in the main file when the folder is copied.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The data home of this shape, generated when it is not there yet; the merge changes the store,
// so each run starts from a copy of the generated file.
void prepare_store(const Shape& shape, const fs::path& cache_root) {
  // The three counts in the name keep stores of different sizes apart, so changing one of them
  // leads to a new folder and a new generation.
  const fs::path pristine = cache_root / fmt::format("zoral-people-bench-{}-{}-{}", shape.people,
                                                     shape.google_contacts, shape.notes);
  const fs::path home = pristine.string() + "-run";
  // The marker is written as the last step, so a generation that was interrupted leaves a folder
  // without it; the next run deletes that folder and starts again.
  if (!fs::exists(pristine / "complete")) {
    fs::remove_all(pristine);
    use_home(pristine);
    zoral::database::init_db(zoral::app::migrations_folder());
    const auto start = Clock::now();
    generate(*zoral::database::get_connection(), shape);
    // The connection used by generate was a temporary and is already released here, so it can be
    // closed before the files are copied.
    zoral::database::close_idle_connections();
    std::FILE* marker = std::fopen((pristine / "complete").c_str(), "w");
    if (marker) std::fclose(marker);
    std::printf("store generated in %.1f s\n", millis(Clock::now() - start) / 1000);
  }
  // The previous run's copy holds an already merged pair, so it is dropped and replaced.
  fs::remove_all(home);
  fs::create_directories(home);
  // The parent folder must exist by now, because a recursive copy creates the target folder itself
  // but not its parents.
  fs::copy(pristine / "data", home / "data", fs::copy_options::recursive);
  // From here on the program works on the copy, which leaves the generated store unchanged for
  // later runs.
  use_home(home);
  zoral::database::init_db(zoral::app::migrations_folder());
}

// One row of the table: `path` is requested over HTTP and `direct` runs the matching service
// function, so both must ask for the same result. `bar_ms` is an absolute ceiling for the HTTP
// median.
struct Case {
  std::string label, path;
  std::function<void(zoral::database::Connection&)> direct;
  double bar_ms;
};

// Records when the first change handed to the buffer commits: right after the merge's commit and
// the target's index resync, the end of the merge's hold on the write lock.
class FirstPushClock : public zoral::sync::PushBuffer {
 public:
  FirstPushClock() : PushBuffer(nullptr) {}
  // Ignores the change itself and only registers a callback. One merge may enqueue several
  // changes; the check for an empty `first` keeps the time of the earliest callback.
  void enqueue(zoral::database::Connection& connection, const std::string&, std::string_view,
               std::string_view) override {
    connection.after_commit([this] {
      if (!first) first = Clock::now();
    });
  }
  // Stays empty when nothing is enqueued or the commit does not happen.
  std::optional<Clock::time_point> first;
};

void time_merge() {
  auto connection = zoral::database::get_connection();
  auto clock = std::make_shared<FirstPushClock>();
  // The clock must be installed before the merge starts and is removed after it, so it sees the
  // merge's changes only.
  zoral::sync::install_push_buffer(clock);
  const auto start = Clock::now();
  const bool merged = zoral::services::people::merge_people(*connection, "merge-a", "merge-b").has_value();
  const auto end = Clock::now();
  zoral::sync::install_push_buffer(nullptr);
  // The counts in this text are fixed and match the defaults of Shape, so change them together.
  // Without a recorded push, value_or(end) reports the whole duration as the time the lock was
  // held.
  std::printf("merge of two people with 5,000 mentions, 5,000 interactions and 1,000 edges each (half shared): %s,"
              " %.1f ms in all, write lock held %.1f ms (bar: under 1 s)\n",
              merged ? "merged" : "REFUSED", millis(end - start), millis(clock->first.value_or(end) - start));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"People views over HTTP against their SQL on an open connection, and one merge"};
  Shape shape;
  int iterations = 200;
  std::string cache = fs::temp_directory_path().string();
  app.add_option("--iterations", iterations, "Timed requests (and direct runs) per case");
  app.add_option("--cache", cache, "Folder that keeps the generated store between runs");
  CLI11_PARSE(app, argc, argv);

  prepare_store(shape, cache);
  zoral::log::get("zoral.http");
  // Limits logging to errors so that lower levels do not add output during the timed requests.
  spdlog::set_level(spdlog::level::err);

  AppServer server;
  KeepAliveClient client(server.port());
  // Opened once outside the timed runs, so the SQL figures contain no cost of opening a
  // connection.
  auto direct = zoral::database::get_connection();
  namespace people = zoral::services::people;

  // The cheapest round trip serves as the baseline for HTTP overhead in the bar of each case
  // below.
  const auto health = median(timed(iterations, [&] { client.get("/api/health"); }));
  const std::vector<Case> cases = {
      {"search 'ma'", "/api/people/search?q=ma", [](auto& c) { people::search_unified(c, "ma"); }, 20},
      {"search 'ma' mentions", "/api/people/search?q=ma&for_mentions=true",
       [](auto& c) { people::search_unified(c, "ma", 20, true); }, 20},
      {"recent limit=50", "/api/people/recent?limit=50", [](auto& c) { people::get_recent_people(c, 50); }, 50},
      {"by-organization", "/api/people/by-organization", [](auto& c) { people::get_people_by_organization(c); }, 50},
  };
  std::printf("%d people (%d stamped), %d Google contacts, %d notes with %d mentions; %d requests per case\n",
              shape.people, shape.stamped, shape.google_contacts, shape.notes, shape.notes * shape.mentions_per_note,
              iterations);
  std::printf("health round trip p50 %.3f ms\n", health);
  std::printf("%-22s %10s %10s %10s %16s\n", "case", "HTTP p50", "HTTP p95", "SQL p50", "health + 3x SQL");
  for (const auto& c : cases) {
    const auto http_ms = timed(iterations, [&] { client.get(c.path); });
    const auto direct_ms = timed(iterations, [&] { c.direct(*direct); });
    // With a health median of 0.2 ms and 8 ms of SQL the allowance is 24.2 ms. A search at 22 ms
    // is within it but still prints MISSED, because it must also be under its own ceiling of 20
    // ms.
    const double http_p50 = median(http_ms), sql_p50 = median(direct_ms), allowed = health + 3 * sql_p50;
    std::printf("%-22s %7.2f ms %7.2f ms %7.2f ms %13.2f ms  %s (bar: HTTP p50 within health + 3x SQL, under %.0f ms)\n",
                c.label.c_str(), http_p50, percentile(http_ms, 0.95), sql_p50, allowed,
                http_p50 <= allowed && http_p50 < c.bar_ms ? "met" : "MISSED", c.bar_ms);
  }
  std::printf("SQL: the route's service function on an already open connection to the same file (no HTTP)\n");
  direct.reset();
  // Comes last because it changes the store: the cases above have to be measured with both people
  // still present.
  time_merge();
  // The verdicts are only printed; a missed bar or a refused merge does not change the exit code.
  return 0;
}
