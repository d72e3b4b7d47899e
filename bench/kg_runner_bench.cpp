// The knowledge-graph runner's item loop on a generated, activated store of 10,000 items of all
// six types (tags, AI tags, mentions, attendees; 2,000 people whose names recur on a Zipf law;
// every item with text enough to be embedded), the fake cloud service answering at once:
// (1) the backlog drained by item cycles without pauses, entities and embeddings (the similarity
//     step left out), in items/s, against a bare SQLite replay in the same run that writes the
//     same rows (entities, associations, edges, chunks with their vectors, the usage) with
//     prepared statements, one transaction per item (bar: at least 1/3 of its rate), with
//     resident memory after 2,000 and 10,000 items (bar: within 32 MB), the time of each step
//     per item and the rows of each table;
// (2) the similarity step over the 10,000 chunk-0 vectors against a bare loop that reads the same
//     blobs from the same file and takes their dot products (bar: at most 2x);
// (3) an idle cycle on the drained store (activation and budget checks, seven polls) against the
//     same statements run raw on the same file (bars: at most 2x, under 2 ms).
// Writes a throw-away store in a temporary folder; no network beyond the loopback fake.
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/VariadicBind.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "app/app.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "cloud_bench_support.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "fakes/fake_cloud.hpp"
#include "kg/associations.hpp"
#include "kg/embedding_text.hpp"
#include "kg/embeddings.hpp"
#include "kg/extraction.hpp"
#include "kg/resolution.hpp"
#include "kg/runner.hpp"
#include "kg/state.hpp"
#include "kg/vectors.hpp"
#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zoral::database::Connection;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size: 25,600 pages of 4,096 bytes are 100 MiB. Both values start at 0, so an unreadable file
// gives 0 MiB. This works on Linux only.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Shape {
  int notes = 4000, reads = 1500, finds = 1000, tasks = 1500, events = 1500, digests = 500;
  int people = 2000, tags = 300;
  int total() const { return notes + reads + finds + tasks + events + digests; }
};

// Deterministic content: syllable names, Zipf-distributed people, uniform tags and domains.
class Generator {
 public:
  // The fixed seed makes each run draw the same sequence, so adding, removing or reordering a draw
  // changes the random content generated after it. zipf_ holds the running sums of 1/k: 1, 1.5,
  // 1.83 and so on, up to about 8.18 for 2,000 people.
  Generator(SQLite::Database& db, const Shape& shape) : db_(db), shape_(shape), random_(24) {
    double sum = 0;
    for (int k = 1; k <= shape.people; ++k) zipf_.push_back(sum += 1.0 / k);
  }

  // people() goes first because later steps look names up in names_, which it fills; tags() comes
  // before the items that refer to tags by id.
  void run() {
    people();
    tags();
    notes();
    links("read", shape_.reads);
    links("find", shape_.finds);
    tasks();
    events();
    digests();
  }

 private:
  std::string word() {
    static const char* syllables[] = {"an", "be", "ca", "do", "el", "fi", "ga", "ho", "is", "jo", "ka", "li",
                                      "ma", "ne", "or", "pa", "ri", "sa", "to", "ul", "va", "we", "yo", "zu"};
    std::string text;
    for (int i = pick(2, 3); i > 0; --i) text += syllables[pick(0, 23)];
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // Draws a point below the last running sum and finds the first sum that reaches it, so a
  // person's chance is the width of their step. A draw of 1.2 lies between 1 and 1.5 and gives
  // index 1; index 0 covers 1 out of about 8.18, some 12 % of the draws.
  int zipf_person() {
    const double at = std::uniform_real_distribution<double>(0, zipf_.back())(random_);
    return static_cast<int>(std::lower_bound(zipf_.begin(), zipf_.end(), at) - zipf_.begin());
  }
  std::string tag_name() { return fmt::format("tag{}", pick(0, shape_.tags - 1)); }
  // Months stop at 11 and days at 28, so the result is a valid date: 100 gives
  // 2026-02-17T04:40:00+00:00.
  std::string stamp(int i) { return fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + i % 11, 1 + i % 28, i % 24, i % 60); }

  void people() {
    zoral::bench::insert_rows(db_, "INSERT INTO people (id, name) VALUES (?, ?)", shape_.people,
                              [&](SQLite::Statement& s, int i) {
                                // The position in names_ equals the number in the person's id,
                                // which is how interaction() and events() get from a drawn index
                                // to a name.
                                names_.push_back(word() + " " + word());
                                s.bind(1, fmt::format("p{}", i));
                                s.bind(2, names_.back());
                              });
  }
  void tags() {
    zoral::bench::insert_rows(db_, "INSERT INTO tags (id, name, display_name) VALUES (?1, ?1, ?1)", shape_.tags,
                              [](SQLite::Statement& s, int i) { s.bind(1, fmt::format("tag{}", i)); });
  }
  // Tags are drawn independently, so one can come up twice for the same item. OR IGNORE skips such
  // a row where a unique key forbids it, which makes the two counts upper limits.
  void tag_item(const std::string& type, const std::string& id, int user_tags, int ai_tags) {
    for (int i = 0; i < user_tags; ++i)
      db_.exec(fmt::format("INSERT OR IGNORE INTO entity_tags (tag_id, entity_type, entity_id) VALUES ('{}', '{}', '{}')",
                           tag_name(), type, id));
    for (int i = 0; i < ai_tags; ++i)
      db_.exec(fmt::format("INSERT OR IGNORE INTO ai_tags (entity_type, entity_id, tag) VALUES ('{}', '{}', '{}')",
                           type, id, tag_name()));
  }
  // The running number keeps the ids unique across notes and events. The e-mail is built from the
  // person's index just as events() builds it for the attendee list, so a person has the same
  // address in both places.
  void interaction(const std::string& type, const std::string& id, int person, const std::string& kind) {
    SQLite::Statement s(db_,
                        "INSERT OR IGNORE INTO person_interactions (id, person_id, person_name, person_email,"
                        " content_type, content_id, interaction_type) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, fmt::format("pi{}", ++interactions_));
    s.bind(2, fmt::format("p{}", person));
    s.bind(3, names_[person]);
    s.bind(4, fmt::format("p{}@example.org", person));
    s.bind(5, type);
    s.bind(6, id);
    s.bind(7, kind);
    s.exec();
  }
  void notes() {
    for (int i = 0; i < shape_.notes; ++i) {
      const auto id = fmt::format("n{}", i);
      db_.exec(fmt::format("INSERT INTO notes (id, text, date, updated_at, location) VALUES ('{}', '{}',"
                           " date('now', '-{} days'), '{}', {})",
                           id, zoral::bench::prose(200 + 100 * (i % 12), i), i % 365, stamp(i),
                           i % 10 == 0 ? "'Lisbon'" : "NULL"));
      for (int m = pick(1, 3); m > 0; --m) interaction("note", id, zipf_person(), "mention");
      tag_item("note", id, pick(1, 3), pick(0, 2));
    }
  }
  // The type does three jobs: its first letter starts the id (r0, f0), it chooses the table, and
  // it labels the tags. Every third read gets an author drawn like the mentioned people, so the
  // same names recur there. Those names hold only letters and a space, so plain quotes around them
  // suffice in the SQL text.
  void links(const std::string& type, int count) {
    static const char* domains[] = {"acme.io", "youtube.com", "initech.com", "github.com", "globex.net",
                                    "umbrella.org", "medium.com", "hooli.xyz"};
    for (int i = 0; i < count; ++i) {
      const auto id = fmt::format("{}{}", type[0], i);
      const auto url = fmt::format("https://www.{}/{}", domains[i % 8], id);
      if (type == "read")
        db_.exec(fmt::format("INSERT INTO reads (id, url, title, content, summary, author, date_added) VALUES ('{}',"
                             " '{}', 'Read {}', 'Body', '{}', {}, date('now', '-{} days'))",
                             id, url, i, zoral::bench::prose(300, i), i % 3 == 0 ? "'" + names_[zipf_person()] + "'" : "NULL",
                             i % 365));
      else
        db_.exec(fmt::format("INSERT INTO finds (id, name, url, description, summary) VALUES ('{}', 'Find {}', '{}',"
                             " 'About', '{}')",
                             id, i, url, zoral::bench::prose(120, i)));
      tag_item(type, id, pick(0, 2), pick(0, 3));
    }
  }
  void tasks() {
    for (int i = 0; i < shape_.tasks; ++i) {
      const auto id = fmt::format("t{}", i);
      db_.exec(fmt::format("INSERT INTO tasks (id, text) VALUES ('{}', 'A task that is long enough {}')", id, i));
      tag_item("task", id, pick(0, 2), 0);
    }
  }
  // Each event draws two to five attendees, and one person can be drawn twice. All of them go into
  // the attendees JSON, but only even-numbered events also write interaction rows, so the odd ones
  // name their people through the JSON alone.
  void events() {
    for (int i = 0; i < shape_.events; ++i) {
      const auto id = fmt::format("e{}", i);
      std::vector<std::string> attendees;
      for (int a = pick(2, 5); a > 0; --a) {
        const int person = zipf_person();
        attendees.push_back(fmt::format(R"({{"email": "p{}@example.org", "display_name": "{}", "is_self": false}})",
                                        person, names_[person]));
        if (i % 2 == 0) interaction("event", id, person, "participant");
      }
      SQLite::Statement s(db_,
                          "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, description,"
                          " start_time, attendees, location) VALUES (?, ?, 'cal', 'Meeting ' || ?1, ?6, date('now', ?3),"
                          " ?4, ?5)");
      s.bind(1, id);
      s.bind(2, "g" + id);
      s.bind(3, fmt::format("-{} days", i % 365));
      s.bind(4, "[" + fmt::format("{}", fmt::join(attendees, ", ")) + "]");
      // A parameter left unbound is NULL in SQLite, so two events in three have no location. The
      // statement is made anew for each event, so no earlier value lingers in it.
      if (i % 3 == 0) s.bind(5, "Room " + std::to_string(i % 7));
      s.bind(6, zoral::bench::prose(80, i));
      s.exec();
    }
  }
  // Delivery times step back one minute per digest, so the 500 digests span 499 minutes. The
  // doubled braces are fmt's escape for the braces of the JSON.
  void digests() {
    for (int i = 0; i < shape_.digests; ++i)
      db_.exec(fmt::format(
          "INSERT INTO digests (id, headline, content, key_topics, sources, status, generated_at, delivered_at)"
          " VALUES ('d{}', 'Digest', '<p>{}</p>', '[\"{}\", \"{}\"]', '[{{\"url\": \"https://globex.net/{}\"}}]',"
          " 'delivered', datetime('now', 'localtime'), datetime('now', 'localtime', '-{} minutes'))",
          i, zoral::bench::prose(400, i), tag_name(), tag_name(), i, i));
  }

  SQLite::Database& db_;
  Shape shape_;
  std::mt19937 random_;
  std::vector<double> zipf_;
  std::vector<std::string> names_;
  long interactions_ = 0;
};

// What the drained store holds: each entity with its aliases, and each item's associations and
// pair weights, to be written again by the bare replay.
struct Replay {
  // The optional fields stand for columns that may be NULL, so that the replay writes NULL back
  // and not an empty string.
  struct Association {
    std::string entity_id, relationship, method;
    double confidence;
    std::optional<std::string> snippet, date;
  };
  struct Pair {
    std::string source, target;
    double weight;
  };
  struct Chunk {
    std::int64_t index;
    std::string text, hash;
    zoral::database::Blob embedding;
  };
  struct Item {
    std::vector<Association> associations;
    std::vector<Pair> pairs;
    std::vector<Chunk> chunks;
  };
  struct EntityRow {
    std::string name, normalised, type, source;
    double confidence;
    std::optional<std::string> person;
    std::vector<std::pair<std::string, std::string>> aliases;
  };
  std::map<std::string, EntityRow> entities;
  // Holds only items that left at least one association, pair or chunk. The number of items in the
  // store is therefore kept separately in item_count.
  std::map<std::pair<std::string, std::string>, Item> items;
  std::size_t item_count = 0;
};

// Reads the whole result into memory before anything is timed, so the replay measures writes
// alone. Call it after the drain, which is what fills these tables.
Replay load_replay(Connection& connection, std::size_t item_count) {
  Replay replay;
  replay.item_count = item_count;
  for (const auto& row : connection.query(
           "SELECT id, name, normalised_name, entity_type, source, confidence, zoral_person_id FROM kg_entities"))
    replay.entities[row["id"].as_text()] = {row["name"].as_text(), row["normalised_name"].as_text(),
                                            row["entity_type"].as_text(), row.text("source").value_or(""),
                                            row["confidence"].as_double(), row.text("zoral_person_id"), {}};
  // The entities must be loaded before their aliases: the loop above assigns whole rows with an
  // empty alias list and would wipe out any alias added earlier.
  for (const auto& row : connection.query("SELECT entity_id, alias, alias_type FROM kg_entity_aliases"))
    replay.entities[row["entity_id"].as_text()].aliases.emplace_back(row["alias"].as_text(), row["alias_type"].as_text());
  for (const auto& row : connection.query(
           "SELECT content_type, content_id, entity_id, relationship, extraction_method, confidence, context_snippet,"
           " content_date FROM kg_content_entities"))
    replay.items[{row["content_type"].as_text(), row["content_id"].as_text()}].associations.push_back(
        {row["entity_id"].as_text(), row["relationship"].as_text(), row["extraction_method"].as_text(),
         row["confidence"].as_double(), row.text("context_snippet"), row.text("content_date")});
  for (const auto& row : connection.query(
           "SELECT content_type, content_id, source_entity_id, target_entity_id, weight FROM kg_item_pair_weights"))
    replay.items[{row["content_type"].as_text(), row["content_id"].as_text()}].pairs.push_back(
        {row["source_entity_id"].as_text(), row["target_entity_id"].as_text(), row["weight"].as_double()});
  for (const auto& row : connection.query(
           "SELECT content_type, content_id, chunk_index, chunk_text, text_hash, embedding FROM kg_embeddings"))
    replay.items[{row["content_type"].as_text(), row["content_id"].as_text()}].chunks.push_back(
        {row["chunk_index"].as_int(), row["chunk_text"].as_text(), row["text_hash"].as_text(),
         row["embedding"].as_blob()});
  return replay;
}

// The else branch binds NULL on purpose. The statements are reused and SQLite keeps bindings
// across a reset, so skipping it would write the previous row's value again.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, *value);
  else statement.bind(index);
}

// Without the reset, the next bind on the statement would fail.
void run(SQLite::Statement& statement) {
  statement.exec();
  statement.reset();
}

// The same rows written with prepared statements, one transaction per item; answers the seconds.
double replay_writes(SQLite::Database& db, const Replay& replay) {
  SQLite::Statement entity(db,
                           "INSERT OR IGNORE INTO kg_entities (id, name, normalised_name, entity_type, source,"
                           " confidence, zoral_person_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement alias(db, "INSERT OR IGNORE INTO kg_entity_aliases (id, entity_id, alias, alias_type)"
                              " VALUES (lower(hex(randomblob(11))), ?, ?, ?)");
  SQLite::Statement mention(db, "UPDATE kg_entities SET mention_count = mention_count + 1 WHERE id = ?");
  SQLite::Statement association(db,
                                "INSERT INTO kg_content_entities (id, content_type, content_id, entity_id,"
                                " relationship, extraction_method, confidence, context_snippet, content_date)"
                                " VALUES (lower(hex(randomblob(11))), ?, ?, ?, ?, ?, ?, ?, ?)");
  // The first item with a pair inserts the edge and later ones add to it: weights 0.5 and 0.25 end
  // as strength 0.75 with evidence_count 2.
  SQLite::Statement edge(db,
                         "INSERT INTO kg_entity_relationships (id, source_entity_id, target_entity_id,"
                         " relationship_type, strength, evidence_count) VALUES (lower(hex(randomblob(11))), ?, ?,"
                         " 'co_occurs', ?, 1) ON CONFLICT DO UPDATE SET strength = strength + excluded.strength,"
                         " evidence_count = evidence_count + 1");
  SQLite::Statement pair(db, "INSERT INTO kg_item_pair_weights (content_type, content_id, source_entity_id,"
                             " target_entity_id, weight) VALUES (?, ?, ?, ?, ?)");
  SQLite::Statement chunk(db, "INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding,"
                              " text_hash) VALUES (?, ?, ?, ?, ?, ?)");
  SQLite::Statement usage(db, "INSERT INTO kg_api_budget (date, tokens_used, calls_count) VALUES (date('now'), 1, 1)"
                              " ON CONFLICT (date) DO UPDATE SET tokens_used = tokens_used + 1,"
                              " calls_count = calls_count + 1");
  std::set<std::string> written;
  const auto start = Clock::now();
  std::size_t done = 0;
  for (const auto& [key, item] : replay.items) {
    SQLite::Transaction transaction(db);
    for (const auto& a : item.associations) {
      // An entity and its aliases are written with the first association that names it, so they
      // precede the mention update and the rows that refer to them. at() throws if an association
      // names an entity that was not loaded.
      if (written.insert(a.entity_id).second) {
        const auto& e = replay.entities.at(a.entity_id);
        SQLite::bind(entity, a.entity_id, e.name, e.normalised, e.type, e.source, e.confidence);
        bind_optional(entity, 7, e.person);
        run(entity);
        for (const auto& [text, type] : e.aliases) {
          SQLite::bind(alias, a.entity_id, text, type);
          run(alias);
        }
      }
      mention.bind(1, a.entity_id);
      run(mention);
      SQLite::bind(association, key.first, key.second, a.entity_id, a.relationship, a.method, a.confidence);
      bind_optional(association, 7, a.snippet);
      bind_optional(association, 8, a.date);
      run(association);
    }
    for (const auto& p : item.pairs) {
      SQLite::bind(edge, p.source, p.target, p.weight);
      run(edge);
      SQLite::bind(pair, key.first, key.second, p.source, p.target, p.weight);
      run(pair);
    }
    // Counts one call per item that has chunks, however many chunks there are.
    if (!item.chunks.empty()) run(usage);
    for (const auto& c : item.chunks) {
      // The variadic bind fills parameters 1 to 4 from the left; the blob needs a pointer and a
      // length, so 5 and 6 are bound one by one.
      SQLite::bind(chunk, key.first, key.second, c.index, c.text);
      chunk.bind(5, c.embedding.data(), static_cast<int>(c.embedding.size()));
      chunk.bind(6, c.hash);
      run(chunk);
    }
    transaction.commit();
    ++done;
  }
  // Items without entities commit an empty transaction in the runner too.
  for (; done < replay.item_count; ++done) SQLite::Transaction(db).commit();
  return millis(Clock::now() - start) / 1000;
}

void print_rows(Connection& connection) {
  for (const auto* table : {"kg_entities", "kg_entity_aliases", "kg_content_entities", "kg_entity_relationships",
                            "kg_item_pair_weights", "kg_embeddings", "kg_embedding_debts"})
    std::printf("  %-24s %8lld rows\n", table,
                static_cast<long long>(
                    (*connection.query_one(fmt::format("SELECT count(*) AS n FROM {}", table)))["n"].as_int()));
}

// rss_2000 stays 0 until its sample is taken, and drain() reads that 0 as the sign that it is
// still due.
struct Drain {
  std::size_t items = 0;
  double seconds = 0;
  double rss_start = 0, rss_2000 = 0, rss_end = 0;
};

// Runs item cycles until one visits nothing. Failed items count as visits, so a cycle in which
// everything fails does not end the loop. An item can be visited more than once, so the total may
// exceed the size of the store.
Drain drain(zoral::kg::KGTaskRunner& runner, Connection& connection) {
  Drain result;
  result.rss_start = resident_mib();
  const auto start = Clock::now();
  for (;;) {
    const auto report = runner.run_item_cycle(connection, zoral::kg::ITEMS_PER_CYCLE_PLUGGED, false);
    connection.execute("DELETE FROM kg_api_budget");  // the backlog needs more than a day's budget
    const auto visited = static_cast<std::size_t>(report.items_done + report.items_failed);
    if (visited == 0) break;
    result.items += visited;
    // Taken after the first cycle that brings the total to 2,000, so the actual count at that
    // moment can be somewhat higher.
    if (!result.rss_2000 && result.items >= 2000) result.rss_2000 = resident_mib();
  }
  result.seconds = millis(Clock::now() - start) / 1000;
  result.rss_end = resident_mib();
  return result;
}

// Per-step times over a sample of items, inside a transaction that is rolled back.
void time_steps(Connection& connection, std::size_t sample) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& row : connection.query(
           "SELECT DISTINCT content_type, content_id FROM kg_content_entities ORDER BY content_id LIMIT ?",
           {static_cast<std::int64_t>(sample)}))
    items.emplace_back(row["content_type"].as_text(), row["content_id"].as_text());
  Clock::duration extract{}, resolve{}, associate{}, edges{};
  // This transaction is not committed, so its destructor rolls the changes back and the later
  // timings find the store as the drain left it.
  zoral::database::Transaction transaction(connection);
  zoral::kg::PeopleSnapshot people;
  for (const auto& [type, id] : items) {
    auto at = Clock::now();
    // The item was already processed by the drain, so its old contribution is withdrawn before it
    // is stored again. That time is reported together with the extraction.
    zoral::kg::retract_item_contribution(connection, type, id);
    const auto raws = zoral::kg::extract_entities(connection, type, id);
    extract += Clock::now() - at;
    std::vector<zoral::kg::EntityEntry> entries;
    for (const auto& raw : raws) {
      at = Clock::now();
      auto resolved = zoral::kg::resolve_entity(connection, raw, people);
      resolve += Clock::now() - at;
      at = Clock::now();
      zoral::kg::store_association(connection, type, id, raw, resolved, std::nullopt);
      associate += Clock::now() - at;
      // Each raw entity is stored as an association, but the edge step gets a resolved entity only
      // once: two raw names that resolve to the same id leave a single entry, the first.
      if (std::ranges::none_of(entries, [&](const auto& e) { return e.second.entity_id == resolved.entity_id; }))
        entries.emplace_back(raw, resolved);
    }
    at = Clock::now();
    zoral::kg::update_cooccurrence_edges(connection, type, id, entries, std::nullopt);
    edges += Clock::now() - at;
  }
  Clock::duration compose{};
  for (const auto& [type, id] : items) {
    const auto at = Clock::now();
    zoral::kg::compose_chunks(connection, type, id);
    compose += Clock::now() - at;
  }
  const double n = static_cast<double>(items.size());
  std::printf("ms per item, by step (%zu items): retract + extract %.3f, resolve %.3f, associate %.3f, edges %.3f,"
              " compose chunks %.3f\n",
              items.size(), millis(extract) / n, millis(resolve) / n, millis(associate) / n, millis(edges) / n,
              millis(compose) / n);
}

// The embedding step as the drain runs it: the similarity step left out, its time summed.
struct TimedEmbedding {
  // Adds up the time of whole calls, from which main works out the time per visit. A call that
  // throws changes neither counter.
  Clock::duration spent{};
  std::size_t calls = 0;
  zoral::kg::EmbeddingResult operator()(Connection& connection, const zoral::kg::ContentItem& item) {
    const auto at = Clock::now();
    auto result = zoral::kg::generate_embeddings_for_item(connection, item.content_type, item.content_id);
    spent += Clock::now() - at;
    ++calls;
    return result;
  }
};

// A read-only handle of its own on the connection's file, for the raw side of a comparison; with
// the system's SQL functions, which statements copied from its connections call.
SQLite::Database open_raw_reader(const Connection& connection) {
  SQLite::Database raw(connection.filename(), SQLite::OPEN_READONLY);
  // Registered before any statement is prepared, since SQLite refuses to prepare one that calls an
  // unknown function.
  zoral::database::register_sql_functions(raw.getHandle());
  return raw;
}

// A plain dot product over one stored blob, the bare loop's whole work per row.
double dot(const float* probe, const unsigned char* blob, std::size_t size) {
  double sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    float component;
    // Copied byte by byte because the address of a blob need not be aligned for float. Summing in
    // double keeps the rounding error small over many components.
    std::memcpy(&component, blob + i * sizeof(float), sizeof(float));
    sum += static_cast<double>(probe[i]) * component;
  }
  return sum;
}

// The similarity step for `sample` items against a bare loop over the same chunk-0 blobs.
void time_similarities(Connection& connection, std::size_t sample) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& row : connection.query(
           "SELECT content_type, content_id FROM kg_embeddings WHERE chunk_index = 0 ORDER BY rowid LIMIT ?",
           {static_cast<std::int64_t>(sample)}))
    items.emplace_back(row["content_type"].as_text(), row["content_id"].as_text());
  const auto vectors = (*connection.query_one("SELECT count(*) AS n FROM kg_embeddings WHERE chunk_index = 0"))["n"].as_int();
  std::size_t stored = 0;
  const auto start = Clock::now();
  // Unlike time_steps, this opens no transaction to roll back, so rows the step stores are not
  // undone here.
  for (const auto& [type, id] : items) stored += zoral::kg::compute_similarities_for_item(connection, type, id);
  const double ours = millis(Clock::now() - start) / static_cast<double>(items.size());

  SQLite::Database raw = open_raw_reader(connection);
  SQLite::Statement scan(raw, "SELECT embedding FROM kg_embeddings WHERE chunk_index = 0");
  // The values of the probe do not matter, as the work per row is the same for any ordinary
  // numbers; its length sets how many components dot() reads.
  std::vector<float> probe(zoral::kg::EMBEDDING_DIMENSIONS, 0.5F);
  double checksum = 0;
  const auto raw_start = Clock::now();
  // One full scan per sampled item: 50 items over 10,000 vectors read 500,000 blobs.
  for (std::size_t i = 0; i < items.size(); ++i) {
    while (scan.executeStep()) {
      const auto column = scan.getColumn(0);
      // A blob of another length is left out, because dot() would read past the end of a shorter
      // one.
      if (static_cast<std::size_t>(column.getBytes()) == zoral::kg::EMBEDDING_BYTES)
        checksum += dot(probe.data(), static_cast<const unsigned char*>(column.getBlob()), probe.size());
    }
    scan.reset();
  }
  const double bare = millis(Clock::now() - raw_start) / static_cast<double>(items.size());
  // The bare loop's sum is printed, so none of its work can be left out.
  std::printf("similarity step over %lld chunk-0 vectors: %.2f ms per item (%.1f rows stored each), bare read and dot"
              " %.2f ms (sum %.3g): %.2fx (bar: <= 2x)\n",
              static_cast<long long>(vectors), ours, static_cast<double>(stored) / static_cast<double>(items.size()), bare,
              checksum, ours / bare);
  zoral::bench::report_bar("kg_runner_bench", "similarity step vs bare read and dot", fmt::format("{:.2f}x", ours / bare),
                           "<= 2x", ours <= 2 * bare);
}

// The statements one idle cycle runs, caught by the connection's trace.
int catch_statement(unsigned, void* context, void* statement, void*) {
  auto* caught = static_cast<std::vector<std::string>*>(context);
  // The expanded text has the bound values written in, so it can be prepared again later without
  // binding anything. SQLite allocates it, hence the sqlite3_free once the vector holds its own
  // copy; a null result is skipped.
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
    caught->push_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

// A null vector switches tracing off. While tracing is on, SQLite holds the bare pointer, so the
// vector must live until the trace is cleared or replaced.
void trace(Connection& connection, std::vector<std::string>* caught) {
  sqlite3_trace_v2(connection.raw().getHandle(), caught ? SQLITE_TRACE_STMT : 0, caught ? catch_statement : nullptr,
                   caught);
}

// Where the statements of the connections the runner opens go while an idle cycle is traced.
std::vector<std::string>* traced = nullptr;

std::unique_ptr<Connection> runner_connection() {
  auto connection = zoral::database::get_connection();
  // Applied to each connection handed out, even when traced is null: a reused one could still
  // carry the trace of an earlier cycle, and this clears it.
  trace(*connection, traced);
  return connection;
}

// Expects a drained store; with work left, a cycle would do that work and the statements caught
// would not be those of an idle one. rounds must be at least 1, as the times are divided by it.
void time_idle_cycle(zoral::kg::KGTaskRunner& runner, Connection& connection, int rounds) {
  const auto idle_cycle = [&] {
    zoral::kg::is_kg_activated(connection);
    runner.run_item_cycle(connection, zoral::kg::ITEMS_PER_CYCLE_PLUGGED, false);
  };
  std::vector<std::string> statements;
  traced = &statements;
  trace(connection, traced);
  // This cycle runs only to collect statements, from the given connection and from those opened
  // through runner_connection. Tracing is switched off again before the timed rounds, so its cost
  // does not count.
  idle_cycle();
  traced = nullptr;
  trace(connection, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) idle_cycle();
  const double ours = millis(Clock::now() - start) / rounds;

  // The handle is read-only, so this comparison works only as long as an idle cycle issues no
  // writes.
  SQLite::Database raw = open_raw_reader(connection);
  std::vector<std::unique_ptr<SQLite::Statement>> prepared;
  for (const auto& sql : statements) prepared.push_back(std::make_unique<SQLite::Statement>(raw, sql));
  const auto raw_start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    for (auto& statement : prepared) {
      while (statement->executeStep()) {
      }
      statement->reset();
    }
  const double bare = millis(Clock::now() - raw_start) / rounds;
  std::printf("idle cycle: %.3f ms (%zu statements), raw %.3f ms: %.2fx (bars: <= 2x, < 2 ms)\n", ours,
              statements.size(), bare, ours / bare);
  zoral::bench::report_bar("kg_runner_bench", "idle cycle vs its statements run raw", fmt::format("{:.2f}x", ours / bare),
                           "<= 2x", ours <= 2 * bare);
  zoral::bench::report_bar("kg_runner_bench", "idle cycle", fmt::format("{:.3f} ms", ours), "< 2 ms", ours < 2.0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Knowledge-graph runner item loop benchmark"};
  Shape shape;
  int rounds = 500;
  app.add_option("--rounds", rounds, "idle cycles timed");
  std::size_t similarity_sample = 50;
  app.add_option("--similarity-sample", similarity_sample, "items whose similarity step is timed");
  CLI11_PARSE(app, argc, argv);
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);

  const auto home = zoral::bench::fresh_home("kg-runner");
  zoral::bench::use_home(home);
  zoral::database::init_db(zoral::app::migrations_folder());
  {
    auto connection = zoral::database::get_connection();
    SQLite::Transaction transaction(connection->raw());
    Generator(connection->raw(), shape).run();
    transaction.commit();
    // Statistics are gathered before the file is copied, so the drained store and the replay's
    // copy start with the same planner information.
    connection->raw().exec("ANALYZE");
  }
  zoral::database::close_idle_connections();
  const auto db_file = home / "data" / "zoral" / "zoral.db";
  const auto replay_file = home / "replay.db";
  {
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    // Moves the write-ahead log into the main file and empties it. The copy below takes the main
    // file alone, so rows still in the log would be missing from it; the idle connections are
    // closed first so that they cannot hold the checkpoint up.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Copied before the drain, so the replay starts from the same content without the rows the drain
  // is about to write.
  fs::copy_file(db_file, replay_file);

  zoral::test::FakeCloud fake;
  zoral::ai::InstanceManager instance{home / "instance.json"};
  zoral::ai::ProxyClient client{instance, [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
                                  if (name == "ZORAL_PROXY_URL") return url;
                                  return std::nullopt;
                                }};
  zoral::ai::install_proxy_client(&client);

  auto connection = zoral::database::get_connection();
  zoral::kg::RunnerOptions options;
  // A fixed answer, so the result does not depend on the machine's power supply.
  options.power_probe = [] { return false; };
  // Shared, because the runner's options hold the lambda while main reads the totals after the
  // drain; a functor captured by value would count in its own copy.
  auto embedding = std::make_shared<TimedEmbedding>();
  options.embed = [embedding](Connection& c, const zoral::kg::ContentItem& item) { return (*embedding)(c, item); };
  auto runner = std::make_shared<zoral::kg::KGTaskRunner>(runner_connection, options);
  // The generator writes no activation flag itself, so this checks that the store counts as
  // activated before anything is measured.
  if (!zoral::kg::is_kg_activated(*connection)) {
    std::printf("store did not activate\n");
    return 1;
  }
  const auto drained = drain(*runner, *connection);
  const double ours = static_cast<double>(drained.items) / drained.seconds;
  std::printf("store: %d items (%d notes, %d reads, %d finds, %d tasks, %d events, %d digests), %d people\n",
              shape.total(), shape.notes, shape.reads, shape.finds, shape.tasks, shape.events, shape.digests,
              shape.people);
  print_rows(*connection);

  const auto replay = load_replay(*connection, static_cast<std::size_t>(shape.total()));
  auto replay_connection = zoral::database::open_connection(replay_file);
  const double replay_seconds = replay_writes(replay_connection->raw(), replay);
  const double bare = static_cast<double>(replay.item_count) / replay_seconds;
  std::printf("drain: %zu item visits (%d items, some found again by the enriched poll) in %.2f s: %.0f items/s;"
              " bare replay %.0f items/s: %.2f of it (bar: >= 0.33)\n",
              drained.items, shape.total(), drained.seconds, ours, bare, ours / bare);
  zoral::bench::report_bar("kg_runner_bench", "drain rate vs bare replay", fmt::format("{:.2f}", ours / bare), ">= 0.33",
                           ours >= 0.33 * bare);
  std::printf("embedding step (compose, cloud call, store): %.3f ms per visit over %zu visits\n",
              millis(embedding->spent) / static_cast<double>(embedding->calls), embedding->calls);
  std::printf("resident: %.1f MiB before, %.1f MiB after 2,000 items, %.1f MiB after %zu (%.1f MiB apart; bar:"
              " within 32 MB)\n",
              drained.rss_start, drained.rss_2000, drained.rss_end, drained.items, drained.rss_end - drained.rss_2000);
  // The growth is turned from MiB into bytes and held against 32,000,000: 30 MiB is 31,457,280
  // bytes and passes, 31 MiB is 32,505,856 and misses.
  zoral::bench::report_bar("kg_runner_bench", "resident growth from 2,000 items to the end",
                           fmt::format("{:.1f} MiB", drained.rss_end - drained.rss_2000), "within 32 MB",
                           (drained.rss_end - drained.rss_2000) * 1024 * 1024 <= 32e6);
  time_steps(*connection, 500);
  time_similarities(*connection, similarity_sample);
  time_idle_cycle(*runner, *connection, rounds);
  zoral::ai::install_proxy_client(nullptr);

  // The handles are let go before the folder is deleted: the two connections held here, then the
  // runner, then whatever connections are left idle.
  connection.reset();
  replay_connection.reset();
  runner.reset();
  zoral::database::close_idle_connections();
  fs::remove_all(home);
  return 0;
}
