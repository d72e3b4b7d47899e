// Event briefs and the person-summary sweep on a generated store (100,000 notes, 5,000 people
// with 8,000 e-mail contacts and completed summaries, 50,000 entities, 200,000 co-occurrence
// edges, 2,000 threads). Times assemble_event_context for an event of 40 attendees and 10 linked
// notes against the same queries run as raw SQL in the same run, shows the query plan of the
// exact-case e-mail look-up, and times one sweep pass over 20 events of 40 attendees against an
// in-process fake cloud service next to its 10 generations alone plus the raw SQL of its
// look-ups. The store is generated once into a cache folder and reused.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/proxy_client.hpp"
#include "app/app.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "fakes/fake_cloud.hpp"
#include "http_bench_support.hpp"
#include "log/log.hpp"
#include "services/ai/event_briefs.hpp"
#include "services/ai/person_summaries.hpp"
#include "services/index/fts.hpp"
#include "services/index/fts_query.hpp"

namespace {

namespace fs = std::filesystem;
namespace ai = zoral::services::ai;
using namespace zoral::bench;
using nlohmann::json;

// The defaults size both the generated store and the measured calls. The event placement and
// stale_people share one numbering of people: the brief's attendees are 100 to 139 and the sweep's
// are 1000 to 1799, so removing the sweep's summaries leaves the brief's attendees untouched.
struct Shape {
  int notes = 100000;
  int people = 5000;
  int second_emails = 3000;  // people with a second address: 8,000 e-mail contacts
  int entities = 50000;
  int edges = 200000;
  int threads = 2000;
  int entities_per_thread = 10;
  int attendees = 40;
  int linked_notes = 10;
  int sweep_events = 20;
  int stale_people = 10;  // the sweep's generations: the last attendees of the last events
  int interactions_of_stale = 30;
};

// The titles in generate_notes index this array with i % 16, so it has to keep at least 16
// entries. Its first, second and fifth words form the subject that the brief's event is searched
// by.
const char* kWords[] = {"roadmap", "budget", "engines", "launch", "review", "design", "hiring", "garden",
                        "travel",  "report", "rockets", "supply", "market", "research", "pricing", "support"};

// The zero-padded id is rebuilt from the number wherever a table refers to a person, so contacts,
// summaries, entities and interactions match without reading anything back.
std::string person_id(int i) { return fmt::format("person-{:05}", i); }
std::string email(int i) { return fmt::format("person{:05}@corp{}.example.com", i, i % 50); }

// Builds the attendee list of one event from consecutive person numbers starting at first. It
// reads the default Shape rather than taking one from the caller.
json attendees_of(int first) {
  const Shape shape;
  json list = json::array();
  for (int a = 0; a < shape.attendees; ++a) {
    // The remainder wraps past the last person, so any non-negative start gives people that exist:
    // with 5,000 people, a start of 4,990 runs to 4,999 and goes on from 0.
    const int person = (first + a) % shape.people;
    // The first five are unnamed, so the related-content query is the title's words alone.
    list.push_back({{"email", email(person)},
                    {"display_name", a < 5 ? json() : json(fmt::format("Person {}", person))},
                    {"response_status", "accepted"}});
  }
  return list;
}

void generate_people(SQLite::Database& db, const Shape& shape) {
  insert_rows(db, "INSERT INTO people (id, name, company) VALUES (?, ?, ?)", shape.people, [](auto& s, int i) {
    s.bind(1, person_id(i));
    s.bind(2, fmt::format("Person {}", i));
    s.bind(3, fmt::format("Corp {}", i % 50));
  });
  insert_rows(db, "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
                  " VALUES (?, ?, 'email', ?, ?)",
              shape.people + shape.second_emails, [&](auto& s, int i) {
                const bool second = i >= shape.people;
                const int person = second ? i - shape.people : i;
                s.bind(1, fmt::format("contact-{}", i));
                s.bind(2, person_id(person));
                s.bind(3, second ? fmt::format("p{}@home.example.org", person) : email(person));
                s.bind(4, second ? 0 : 1);
              });
  // Everyone starts with a completed summary, refreshed one minute after its updated_at. The stale
  // people lose theirs later, in forget_stale_summaries, not here.
  insert_rows(db, "INSERT INTO person_summaries (id, person_id, status, summary_short, summary_long, key_topics,"
                  " last_meaningful_interaction, interaction_pattern, interaction_count_at_generation,"
                  " last_refreshed, updated_at) VALUES (?, ?, 'completed', 'Key topics: budget. Weekly',"
                  " 'A long relationship summary about budgets and engines.', '[\"budget\", \"engines\"]',"
                  " 'Budget review', 'Weekly', 12, datetime('now'), datetime('now', '-1 minute'))",
              shape.people, [](auto& s, int i) {
                s.bind(1, fmt::format("summary-{}", i));
                s.bind(2, person_id(i));
              });
}

// A vocabulary of pronounceable words, so that a word stands in a realistic share of the notes.
std::vector<std::string> vocabulary(std::mt19937& random, int size) {
  static const char* syllables[] = {"an", "be", "ca", "do", "el", "fi", "ga", "ho", "is", "jo", "ka", "li",
                                    "ma", "ne", "or", "pa", "ri", "sa", "to", "ul", "va", "we", "yo", "zu"};
  // The upper bound 23 is the last index of the 24 syllables and must follow that array. Two to
  // four syllables of two letters give words of four to eight letters.
  std::uniform_int_distribution<int> pick(0, 23), length(2, 4);
  std::vector<std::string> words(std::begin(kWords), std::end(kWords));
  // Repeated words are kept, so the list always reaches the requested size but may hold fewer
  // distinct words. A repeated word is simply drawn more often.
  while (static_cast<int>(words.size()) < size) {
    std::string word;
    for (int i = length(random); i > 0; --i) word += syllables[pick(random)];
    words.push_back(word);
  }
  return words;
}

// One note in 200 is about the brief's subject; the others draw their words from the vocabulary.
void generate_notes(SQLite::Database& db, const Shape& shape, std::mt19937& random) {
  const auto words = vocabulary(random, 5000);
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
  insert_rows(db, "INSERT INTO notes (id, title, text, date, timestamp, linked_event_id) VALUES (?, ?, ?, ?, ?, ?)",
              shape.notes, [&](auto& s, int i) {
                // With 100,000 notes this puts the event's title words together in 500 of them,
                // which gives the full-text search a known group of matches beside the random
                // text.
                std::string text = i % 200 == 0 ? "<p>The roadmap budget review " : "<p>";
                // Sixty words with a break after every twelfth make five lines per note. The
                // markup is part of the stored text, as in a real note body.
                for (int w = 0; w < 60; ++w) text += words[word(random)] + (w % 12 == 11 ? "<br>" : " ");
                s.bind(1, fmt::format("note-{:06}", i));
                s.bind(2, fmt::format("Note {} about {}", i, kWords[i % 16]));
                s.bind(3, text + "</p>");
                // Days stop at 28, so each month and day pair is a valid date: note 30 gets month
                // 1 + 30 % 12 = 7 and day 1 + 30 % 28 = 3, which is 2026-07-03.
                s.bind(4, fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28));
                s.bind(5, fmt::format("2026-{:02}-{:02}T09:00:00Z", 1 + i % 12, 1 + i % 28));
                // The first ten notes belong to the brief's event. For the others, bind with an
                // index alone stores NULL, so they match no event id.
                if (i < shape.linked_notes) s.bind(6, "ev-brief");
                else s.bind(6);
              });
}

void generate_graph(SQLite::Database& db, const Shape& shape, std::mt19937& random) {
  insert_rows(db, "INSERT INTO kg_entities (id, name, normalised_name, entity_type, zoral_person_id)"
                  " VALUES (?, ?, lower(?), ?, ?)",
              shape.entities, [&](auto& s, int i) {
                // Entity i stands for person i while i is below the number of people; the
                // remaining 45,000 are topics with no person. Both raw look-ups of topics and
                // threads start from this link.
                const bool person = i < shape.people;
                const auto name = person ? fmt::format("Person {}", i) : fmt::format("Topic {}", i);
                s.bind(1, fmt::format("entity-{:05}", i));
                s.bind(2, name);
                s.bind(3, name);
                s.bind(4, person ? "person" : "topic");
                if (person) s.bind(5, person_id(i));
                else s.bind(5);
              });
  std::uniform_int_distribution<int> entity(0, shape.entities - 1), evidence(1, 40);
  // Both ends are drawn at random, so a pair can come up twice. OR IGNORE drops rows that break a
  // uniqueness constraint instead of ending the run, so the table may hold fewer edges than
  // requested.
  insert_rows(db, "INSERT OR IGNORE INTO kg_entity_relationships (source_entity_id, target_entity_id,"
                  " relationship_type, evidence_count) VALUES (?, ?, 'co_occurs', ?)",
              shape.edges, [&](auto& s, int) {
                s.bind(1, fmt::format("entity-{:05}", entity(random)));
                s.bind(2, fmt::format("entity-{:05}", entity(random)));
                s.bind(3, evidence(random));
              });
  // Every fifth thread is dormant, which leaves 1,600 of 2,000 active and gives the status filter
  // of the thread query something to exclude.
  insert_rows(db, "INSERT INTO kg_threads (id, name, status) VALUES (?, ?, ?)", shape.threads, [](auto& s, int i) {
    s.bind(1, fmt::format("thread-{}", i));
    s.bind(2, fmt::format("Thread {}", i));
    s.bind(3, i % 5 == 0 ? "dormant" : "active");
  });
  std::uniform_real_distribution<double> weight(0, 1);
  insert_rows(db, "INSERT OR IGNORE INTO kg_thread_entities (thread_id, entity_id, weight) VALUES (?, ?, ?)",
              shape.threads * shape.entities_per_thread, [&](auto& s, int i) {
                s.bind(1, fmt::format("thread-{}", i / shape.entities_per_thread));
                // Odd rows fold the draw into the person entities, while even rows keep it over
                // all entities. Without this only a tenth of the members would be people; with it
                // a person is drawn into about 2.2 threads on average, so attendees have threads
                // to report.
                s.bind(2, fmt::format("entity-{:05}", entity(random) % (i % 2 ? shape.people : shape.entities)));
                s.bind(3, weight(random));
              });
}

std::string start_in_hours(double hours) {
  // Rounding down to whole seconds keeps fractions out of the formatted text, since fmt prints the
  // subseconds of a finer clock. A negative argument gives a time in the past.
  const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                             std::chrono::duration<double, std::ratio<3600>>(hours));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", when);
}

// The brief's event and the sweep's 20 events, placed relative to now at every run.
void place_events(zoral::database::Connection& connection, const Shape& shape) {
  // Clearing the table first lets the fixed event ids be inserted again on a cached store, and
  // removes events whose times belong to an earlier run.
  connection.execute("DELETE FROM google_calendar_events");
  const auto insert = [&](const std::string& id, const std::string& title, const std::string& start,
                          const json& attendees) {
    connection.execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time,"
                       " end_time, attendees) VALUES (?, ?, 'cal', ?, ?, ?, ?)",
                       {id, "g-" + id, title, start, start, attendees.dump()});
  };
  insert("ev-brief", "Roadmap budget review", start_in_hours(-30), attendees_of(100));
  // Events start 1 to 20 hours ahead, and each takes the next 40 people: event 0 has 1000 to 1039
  // and event 1 has 1040 to 1079. No person attends two of them, so a pass meets 800 different
  // people.
  for (int e = 0; e < shape.sweep_events; ++e)
    insert(fmt::format("ev-sweep-{}", e), "Sweep event", start_in_hours(1 + e), attendees_of(1000 + e * shape.attendees));
}

// The sweep's generations: the last attendees of the last event, with interactions and no summary.
std::vector<std::string> stale_people(const Shape& shape) {
  std::vector<std::string> ids;
  // The last event starts at 1000 + 19 * 40 = 1760, so the ids are 1790 to 1799. The start and
  // step must match those in place_events, and the range must stay below the number of people
  // because nothing wraps here.
  const int last_event_first = 1000 + (shape.sweep_events - 1) * shape.attendees;
  for (int a = shape.attendees - shape.stale_people; a < shape.attendees; ++a) ids.push_back(person_id(last_event_first + a));
  return ids;
}

// Fills an empty, migrated store. The rows go in as one transaction, which rolls back if an insert
// throws; indexing, statistics and the checkpoint follow the commit because they work on the
// finished rows.
void generate(zoral::database::Connection& connection, const Shape& shape) {
  SQLite::Database& db = connection.raw();
  // The fixed seed repeats the same draws with the same standard library. The generator is shared
  // by notes and graph, so an extra draw in the notes changes every edge after it.
  std::mt19937 random(7);
  SQLite::Transaction transaction(db);
  generate_people(db, shape);
  generate_notes(db, shape, random);
  generate_graph(db, shape, random);
  int n = 0;
  // Ten people get 30 interactions each, and n runs on across them from 0 to 299, which keeps the
  // row ids unique and points each interaction at a different note.
  for (const auto& id : stale_people(shape))
    for (int i = 0; i < shape.interactions_of_stale; ++i, ++n)
      db.exec(fmt::format("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id,"
                          " interaction_type, interaction_date, context_snippet) VALUES ('pi-{0}', '{1}', 'P',"
                          " 'note', 'note-{2:06}', 'mention', '2026-01-{3:02}', 'Talked about the budget')",
                          n, id, n, 1 + i % 28));
  transaction.commit();
  zoral::services::index::rebuild_all_fts(connection);
  // ANALYZE stores the statistics that SQLite's planner uses to choose indexes, so it has to see
  // the filled tables.
  db.exec("ANALYZE");
  // Moves the write-ahead log into the database file and empties it, so the timed runs do not
  // start with the whole generation still in the log.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

fs::path prepare_store(const Shape& shape, const fs::path& cache_root) {
  // Only three sizes are in the name. After any other change to the generated data the version in
  // it has to change too, or an existing folder is reused with the old rows.
  const fs::path folder = cache_root / fmt::format("zoral-event-brief-bench-v2-{}-{}-{}", shape.notes, shape.people,
                                                   shape.edges);
  const fs::path path = folder / "zoral.db";
  // The marker is written last, so a folder without it comes from an interrupted generation and is
  // deleted and built again.
  if (!fs::exists(folder / "complete")) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto connection = zoral::database::open_connection(path);
    zoral::database::run_migrations(*connection, zoral::app::migrations_folder());
    const auto start = Clock::now();
    generate(*connection, shape);
    std::FILE* marker = std::fopen((folder / "complete").c_str(), "w");
    if (marker) std::fclose(marker);
    std::printf("store generated in %.1f s\n", millis(Clock::now() - start) / 1000);
  }
  // Migrations run on a reused store as well, which brings a cached database up to the current
  // schema before the events are placed.
  auto connection = zoral::database::open_connection(path);
  zoral::database::run_migrations(*connection, zoral::app::migrations_folder());
  place_events(*connection, shape);
  return path;
}

// The brief's queries, prepared once and stepped directly: the baseline of the context.
class RawBriefQueries {
 public:
  // The unary plus keeps SQLite from using an index on the bare column, so the address search can
  // go through lower() while the plus term still demands the exact case. On the notes it likewise
  // keeps the sort off a timestamp index. The topic query reads edges in both directions, because
  // a person may be either end of a pair.
  explicit RawBriefQueries(SQLite::Database& db)
      : event_(db, "SELECT id, title, start_time, end_time, is_all_day, attendees, source_event_id"
                   " FROM google_calendar_events WHERE id = ?"),
        summary_(db, "SELECT p.name, s.summary_long, s.key_topics, s.last_meaningful_interaction"
                     " FROM people_contacts c JOIN people p ON p.id = c.person_id"
                     " JOIN person_summaries s ON s.person_id = p.id AND s.status = 'completed'"
                     " WHERE c.contact_type = 'email' AND lower(c.contact_value) = lower(?1) AND +c.contact_value = ?1"
                     " ORDER BY c.rowid LIMIT 1"),
        entity_(db, "SELECT e.id FROM people_contacts c JOIN people p ON p.id = c.person_id AND p.is_deleted = 0"
                    " JOIN kg_entities e ON e.zoral_person_id = p.id AND e.entity_type = 'person'"
                    " WHERE c.contact_type = 'email' AND lower(c.contact_value) = lower(?1) AND +c.contact_value = ?1"
                    " ORDER BY c.rowid, e.rowid LIMIT 1"),
        threads_(db, "SELECT t.name FROM kg_thread_entities te JOIN kg_threads t ON t.id = te.thread_id"
                     " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC LIMIT 5"),
        topics_(db, "SELECT e.name FROM (SELECT target_entity_id AS other, evidence_count"
                    " FROM kg_entity_relationships WHERE source_entity_id = ?1 AND relationship_type = 'co_occurs'"
                    " UNION ALL SELECT source_entity_id, evidence_count FROM kg_entity_relationships"
                    " WHERE target_entity_id = ?1 AND relationship_type = 'co_occurs') AS edge"
                    " JOIN kg_entities e ON e.id = edge.other AND e.entity_type <> 'person'"
                    " ORDER BY edge.evidence_count DESC LIMIT 8"),
        notes_(db, "SELECT id, title, ai_summary_short, summary, text, timestamp FROM notes"
                   " WHERE linked_event_id = ? AND is_deleted = 0 ORDER BY +timestamp DESC LIMIT 10") {
    // A table name cannot be a bound parameter, so each index gets its own statement. bm25 gives
    // better matches lower values, so ascending order puts the best 15 first.
    for (const char* index : {"notes_fts", "reads_fts", "finds_fts"})
      fts_.emplace_back(db, fmt::format("SELECT rowid, bm25({0}) FROM {0} WHERE {0} MATCH ? ORDER BY 2 LIMIT 15", index));
  }

  // Walks the brief's look-ups in turn and returns the number of rows read, not counting the event
  // and entity rows. The event must exist: an unknown id leaves the attendee text empty, and
  // parsing that throws.
  std::size_t run(const std::string& event_id, const std::string& match) {
    std::size_t rows = 0;
    std::string attendees;
    event_.bind(1, event_id);
    if (event_.executeStep()) attendees = event_.getColumn(5).getString();
    event_.reset();
    for (const auto& attendee : json::parse(attendees)) {
      const std::string address = attendee["email"];
      rows += steps(summary_, address);
      entity_.bind(1, address);
      // An address without a person entity skips threads and topics. The id is copied out before
      // the other statements run, and entity_ is reset for the next attendee on both paths.
      if (entity_.executeStep()) {
        const std::string entity = entity_.getColumn(0).getString();
        rows += steps(threads_, entity) + steps(topics_, entity);
      }
      entity_.reset();
    }
    rows += steps(notes_, event_id);
    for (auto& query : fts_) rows += steps(query, match);
    return rows;
  }

 private:
  // Reads a one-parameter query to its end. The reset matters because SQLite refuses to bind a
  // statement that is still being stepped, and an unfinished read would keep its snapshot open.
  static std::size_t steps(SQLite::Statement& statement, const std::string& value) {
    statement.bind(1, value);
    std::size_t rows = 0;
    while (statement.executeStep()) ++rows;
    statement.reset();
    return rows;
  }
  SQLite::Statement event_, summary_, entity_, threads_, topics_, notes_;
  std::vector<SQLite::Statement> fts_;
};

void print_email_plan(SQLite::Database& db) {
  SQLite::Statement plan(db, "EXPLAIN QUERY PLAN SELECT person_id FROM people_contacts c WHERE c.contact_type = 'email'"
                             " AND lower(c.contact_value) = lower(?1) AND +c.contact_value = ?1");
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which shows whether the look-up
  // searches an index or scans the table.
  plan.bind(1, email(1));
  while (plan.executeStep()) std::printf("  e-mail look-up plan: %s\n", plan.getColumn(3).getText());
}

// The sweep's look-ups as raw SQL: the events of the window, then per attendee the person by
// address and the staleness row.
class RawSweepQueries {
 public:
  // Unlike the brief's queries, the person look-up here ignores case altogether and takes the
  // oldest matching contact.
  explicit RawSweepQueries(SQLite::Database& db)
      : events_(db, "SELECT start_time, attendees FROM google_calendar_events"
                    " WHERE attendees IS NOT NULL AND start_time >= ? AND start_time < ?"),
        person_(db, "SELECT person_id FROM people_contacts WHERE contact_type = 'email'"
                    " AND lower(contact_value) = lower(?) ORDER BY rowid LIMIT 1"),
        stale_(db, "SELECT status, last_refreshed, updated_at,"
                   " (SELECT MAX(created_at) FROM person_interactions WHERE person_id = ?1) AS newest"
                   " FROM person_summaries WHERE person_id = ?1") {}

  // Reads all attendee lists before the per-person look-ups and stops after the given number of
  // attendees, so the amount of work stays fixed even if the window holds further events.
  void run(const std::string& from, const std::string& to, std::size_t attendees_looked_at) {
    std::vector<std::string> lists;
    events_.bind(1, from);
    events_.bind(2, to);
    while (events_.executeStep()) lists.push_back(events_.getColumn(1).getString());
    events_.reset();
    std::size_t looked_at = 0;
    for (const auto& text : lists)
      for (const auto& attendee : json::parse(text)) {
        // Returning here is clean for the next run, since both per-attendee statements were reset
        // at the end of the previous turn.
        if (looked_at++ == attendees_looked_at) return;
        person_.bind(1, attendee["email"].get<std::string>());
        if (person_.executeStep()) {
          stale_.bind(1, person_.getColumn(0).getString());
          // The row is stepped only so that SQLite does the work, including the newest-interaction
          // subquery; its values are not used.
          while (stale_.executeStep()) {
          }
          stale_.reset();
        }
        person_.reset();
      }
  }

 private:
  SQLite::Statement events_, person_, stale_;
};

std::string utc_day(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(when));
}

// Has to run before each timed repetition, because a generation leaves a summary behind and the
// next pass would find less to do.
void forget_stale_summaries(zoral::database::Connection& connection, const Shape& shape) {
  for (const auto& id : stale_people(shape)) connection.execute("DELETE FROM person_summaries WHERE person_id = ?", {id});
}

}  // namespace

// Prepares the store, then measures the brief and the sweep in turn, each against its raw
// baseline. A missed bar only changes the printed word; the exit code stays 0.
int main(int argc, char** argv) {
  CLI::App app{"Event brief context against raw SQL, and one person-summary sweep pass"};
  Shape shape;
  int iterations = 50;
  int sweep_iterations = 10;
  std::string cache = fs::temp_directory_path().string();
  app.add_option("--iterations", iterations, "Timed context assemblies (and raw runs)");
  app.add_option("--sweep-iterations", sweep_iterations, "Timed sweep passes");
  app.add_option("--cache", cache, "Folder that keeps the generated store between runs");
  CLI11_PARSE(app, argc, argv);

  const fs::path path = prepare_store(shape, cache);
  // Set after the store is ready, so that log output below error level does not add to the
  // timings.
  spdlog::set_level(spdlog::level::err);
  auto connection = zoral::database::open_connection(path);
  SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);

  zoral::test::FakeCloud fake;
  const fs::path identity = path.parent_path() / "instance.json";
  fs::remove(identity);  // a new fake knows no earlier registration
  zoral::ai::InstanceManager instance(identity);
  // Answers only for the proxy address and reports every other name as unset, so the client is
  // pointed at the in-process fake.
  zoral::ai::ProxyClient client(instance, [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
    if (name == "ZORAL_PROXY_URL") return url;
    return std::nullopt;
  });
  client.register_instance();
  zoral::ai::install_proxy_client(&client);  // related content's embedding call goes to the fake
  std::printf("%d notes, %d people with %d e-mail contacts and completed summaries, %d entities, %d edges, %d threads\n",
              shape.notes, shape.people, shape.people + shape.second_emails, shape.entities, shape.edges, shape.threads);
  const auto context = ai::assemble_event_context(*connection, "ev-brief");
  std::printf("brief context: %zu attendees, %zu participant summaries, %zu linked notes, %zu related items\n",
              (*context)["attendees"].size(), (*context)["participant_summaries"].size(),
              (*context)["linked_notes"].size(), (*context)["related_content"].size());
  print_email_plan(raw);

  RawBriefQueries brief_sql(raw);
  const auto in_process = timed(iterations, [&] { ai::assemble_event_context(*connection, "ev-brief"); });
  // Built once outside the timed loop, so the raw side pays for running the full-text match but
  // not for composing it. The text must equal the title of ev-brief for both sides to search for
  // the same thing.
  const std::string match = zoral::services::index::build_fts5_query("Roadmap budget review");
  // The raw side makes the one embedding call of the text query too.
  const auto direct = timed(iterations, [&] {
    brief_sql.run("ev-brief", match);
    client.embed_texts({"Roadmap budget review"});
  });
  const double brief_p50 = median(in_process), sql_p50 = median(direct);
  std::printf("assemble_event_context p50 %.2f ms (p95 %.2f), raw SQL p50 %.2f ms: %.2fx  %s (bar: at most 2x and under 50 ms)\n",
              brief_p50, percentile(in_process, 0.95), sql_p50, brief_p50 / sql_p50,
              brief_p50 <= 2 * sql_p50 && brief_p50 < 50 ? "met" : "MISSED");

  // Clearing the summaries is timed here and in the sweep passes alike, so its cost stands on both
  // sides of the ratio.
  const auto generations = timed(sweep_iterations, [&] {
    forget_stale_summaries(*connection, shape);
    for (const auto& id : stale_people(shape)) ai::enrich_person(*connection, id, client);
  });
  RawSweepQueries sweep_sql(raw);
  const auto now = std::chrono::system_clock::now();
  const std::size_t looked_at = static_cast<std::size_t>(shape.sweep_events * shape.attendees);
  const auto lookups = timed(sweep_iterations, [&] {
    // Plain days compare correctly with full timestamps as text, because a prefix sorts before the
    // longer string. At noon on the 10th the window runs from the 9th up to, but not including,
    // the 13th, which holds all sweep events. The brief's event, 30 hours back, can fall inside
    // too; the cap of 800 attendees absorbs it.
    sweep_sql.run(utc_day(now - std::chrono::hours(24)), utc_day(now + std::chrono::hours(72)), looked_at);
  });
  int generated = 0;
  const auto passes = timed(sweep_iterations, [&] {
    forget_stale_summaries(*connection, shape);
    // Keeps the count of the last pass for the printed line, where it should be read against the
    // ten generations of the baseline.
    generated = ai::pre_generate_for_upcoming_events(*connection, {}, client)["pre_generated"];
  });
  // The baseline adds two separately measured medians: ten direct generations and one round of
  // look-ups. What a pass takes beyond that sum is the sweep's own overhead.
  const double pass_p50 = median(passes), alone = median(generations) + median(lookups);
  std::printf("sweep pass p50 %.2f ms (%d generated over %d events of %d attendees); 10 generations alone %.2f ms"
              " + raw look-ups %.2f ms = %.2f ms: %.2fx  %s (bar: at most 1.5x)\n",
              pass_p50, generated, shape.sweep_events, shape.attendees, median(generations), median(lookups), alone,
              pass_p50 / alone, pass_p50 <= 1.5 * alone ? "met" : "MISSED");
  std::printf("raw SQL: the same statements prepared once on a second connection, stepped without building replies"
              " (the brief's with the query's embedding call)\n");
  // The installed pointer refers to a local client, so it is cleared before main returns and the
  // client is destroyed.
  zoral::ai::install_proxy_client(nullptr);
  return 0;
}
