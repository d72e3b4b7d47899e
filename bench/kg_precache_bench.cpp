// The entity-context pre-cache on a generated store (60 topic entities, each in 40 of 2,000
// titled notes with snippets, persons among them, in threads), the fake cloud service answering
// at once: one pass from a fresh community run, its cloud calls counted (bar: at most 20), timed
// against the same run's 20 summary round trips through the client plus the pass's SQL run raw
// on the same file (bar: at most 2x their sum). Medians of --samples passes, each after the
// cache is emptied. Writes a throw-away store in a temporary folder; no network beyond the fake.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "app/app.hpp"
#include "bench_store.hpp"
#include "cloud_bench_support.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "fakes/fake_cloud.hpp"
#include "log/log.hpp"
#include "services/graph/entity_context.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Picks the pass's requests out of the fake's log and is also the address they are sent to again,
// so it has to be the path the pass calls; otherwise the call count and the replay come out empty.
constexpr const char* kSummaryPath = "/api/kg/summarize-entity";

constexpr int kNotes = 2000;
constexpr int kTopics = 60;
constexpr int kItemsPerTopic = 40;
constexpr int kPersons = 20;

struct Options {
  int samples = 7;
  std::string dir;
};

template <class Run>
double millis_of(Run run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's vector keeps its order. The list must not be empty; seven
// values give index 3, the middle one, and an even count gives the upper of the two middle values.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

void fill_store(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  zoral::database::register_sql_functions(db.getHandle());  // the schema's indexes call them
  SQLite::Transaction transaction(db);
  zoral::bench::insert_rows(db, "INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, ?, ?, ?)", kNotes,
                            [](SQLite::Statement& s, int i) {
                              // Days stop at 28 so that they exist in every month; note 13 is
                              // dated 2026-02-14.
                              const auto date = fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
                              s.bind(1, fmt::format("n{}", i));
                              s.bind(2, fmt::format("Note {}", i));
                              s.bind(3, zoral::bench::prose(400, i));
                              s.bind(4, date);
                              s.bind(5, date + "T09:00:00Z");
                            });
  zoral::bench::insert_rows(
      db, "INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES (?, ?, ?, ?, ?)",
      kTopics + kPersons, [](SQLite::Statement& s, int i) {
        const bool person = i >= kTopics;
        s.bind(1, fmt::format("e{}", i));
        s.bind(2, fmt::format("Entity {}", i));
        s.bind(3, fmt::format("entity {}", i));
        s.bind(4, person ? "person" : "topic");
        s.bind(5, kItemsPerTopic);
      });
  zoral::bench::insert_rows(
      db,
      "INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship, context_snippet,"
      " content_date) VALUES ('note', ?, ?, 'mentions', ?, ?)",
      (kTopics + kPersons) * kItemsPerTopic, [](SQLite::Statement& s, int i) {
        const int entity = i / kItemsPerTopic;
        // Steps of 11 keep the 40 notes of an entity distinct, since 39 * 11 = 429 stays below
        // 2,000, and the offset of 37 lets entities meet on some notes. Row 85 is entity 2 at
        // position 5: 74 + 55 gives n129.
        const int note = (entity * 37 + (i % kItemsPerTopic) * 11) % kNotes;
        s.bind(1, fmt::format("n{}", note));
        s.bind(2, fmt::format("e{}", entity));
        s.bind(3, "<p>" + zoral::bench::prose(240, i) + "</p>");
        // Repeats the date formula of the notes insert, so an association carries the date of its
        // note: n129 gets 2026-10-18 in both tables.
        s.bind(4, fmt::format("2026-{:02}-{:02}", 1 + note % 12, 1 + note % 28));
      });
  zoral::bench::insert_rows(db, "INSERT INTO kg_threads (id, name, status) VALUES (?, ?, 'active')", kTopics / 3,
                            [](SQLite::Statement& s, int i) {
                              s.bind(1, fmt::format("t{}", i));
                              s.bind(2, fmt::format("Thread {}", i));
                            });
  zoral::bench::insert_rows(db, "INSERT INTO kg_thread_entities (thread_id, entity_id, weight) VALUES (?, ?, ?)",
                            kTopics, [](SQLite::Statement& s, int i) {
                              // Three topics share a thread, weighted 1, 1/2 and 1/3: e4 joins t1
                              // with weight 0.5.
                              s.bind(1, fmt::format("t{}", i / 3));
                              s.bind(2, fmt::format("e{}", i));
                              s.bind(3, 1.0 / (1 + i % 3));
                            });
  // An UPDATE changes nothing when its row is absent, so the leiden_last_run key has to exist once
  // init_db is done.
  db.exec("UPDATE kg_processing_state SET value = '2026-02-01 10:00:00' WHERE key = 'leiden_last_run'");
  transaction.commit();
}

// The pass's statements, prepared once and run raw on the same file for the 20 entities summarised.
double raw_sql_ms(const fs::path& file, const std::vector<std::string>& entity_ids) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  // Opening the file stays outside the clock, while preparing the nine statements counts towards
  // the raw time.
  return millis_of([&] {
    SQLite::Statement budget(db, "SELECT tokens_used FROM kg_api_budget WHERE date = date('now')");
    SQLite::Statement state(db, "SELECT value FROM kg_processing_state WHERE key = 'leiden_last_run'");
    // The inner DISTINCT counts an item once per entity even if several relationships link the
    // two. The topics have 40 items each, so all 60 pass the threshold of 3 and tie, and the order
    // falls to the id.
    SQLite::Statement candidates(
        db,
        "SELECT e.id, e.name, e.entity_type, e.mention_count, e.zoral_person_id, COUNT(*) AS items FROM kg_entities e"
        " JOIN (SELECT DISTINCT entity_id, content_type, content_id FROM kg_content_entities) ce ON ce.entity_id = e.id"
        " WHERE e.entity_type != 'person' GROUP BY e.id HAVING items >= 3 ORDER BY items DESC, e.id LIMIT 20");
    SQLite::Statement cached(db, "SELECT entity_id FROM kg_entity_context_cache WHERE leiden_run_id = ?");
    SQLite::Statement items(db,
                            "SELECT content_type, content_id, content_date, context_snippet FROM kg_content_entities"
                            " WHERE entity_id = ? ORDER BY content_date DESC LIMIT 30");
    SQLite::Statement title(db, "SELECT title FROM notes WHERE id = ?");
    SQLite::Statement threads(db,
                              "SELECT t.name FROM kg_thread_entities te JOIN kg_threads t ON t.id = te.thread_id"
                              " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC LIMIT 5");
    SQLite::Statement usage(db,
                            "INSERT INTO kg_api_budget (date, tokens_used, calls_count) VALUES (date('now'), 1, 1)"
                            " ON CONFLICT (date) DO UPDATE SET tokens_used = tokens_used + 1");
    SQLite::Statement upsert(db,
                             "INSERT INTO kg_entity_context_cache (entity_id, relationship_summary, key_topics,"
                             " leiden_run_id) VALUES (?, 's', '[]', 'raw') ON CONFLICT (entity_id) DO UPDATE SET"
                             " relationship_summary = 's', updated_at = CURRENT_TIMESTAMP");
    // Steps through to the last row, because SQLite produces rows as they are stepped and a single
    // step would leave out part of the work. The reset is needed before the next bind.
    const auto run = [](SQLite::Statement& statement) {
      while (statement.executeStep()) {
      }
      statement.reset();
    };
    run(budget);
    run(state);
    run(candidates);
    cached.bind(1, "raw");
    run(cached);
    for (const auto& id : entity_ids) {
      run(budget);
      items.bind(1, id);
      // The titles are fetched while this cursor is still open, which works because they use a
      // statement of their own. At 30 rows per entity, 20 entities need 600 lookups.
      while (items.executeStep()) {
        title.bind(1, items.getColumn(1).getString());
        run(title);
      }
      items.reset();
      threads.bind(1, id);
      run(threads);
      // Usage and summary are committed together for each entity, so 20 entities cost 20 commits;
      // one transaction around the whole loop would make the raw side cheaper and the bar
      // stricter.
      SQLite::Transaction transaction(db);
      usage.exec();
      usage.reset();
      upsert.bind(1, id);
      upsert.exec();
      upsert.reset();
      transaction.commit();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"The entity-context pre-cache against its cloud round trips and raw SQL"};
  cli.add_option("--samples", o.samples, "Timed passes");
  cli.add_option("--dir", o.dir, "Folder for the data home, kept afterwards (default: a new temporary one)");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);

  const fs::path home = o.dir.empty() ? zoral::bench::make_temp_folder() : fs::path(o.dir);
  fs::create_directories(home);
  // The home has to be set before init_db creates the store.
  zoral::bench::use_home(home);
  zoral::database::init_db(zoral::app::migrations_folder());
  // Asking the connection for its path makes fill_store and the raw side open the very file the
  // pass works on.
  const fs::path file = zoral::database::get_connection()->filename();
  fill_store(file);

  zoral::test::FakeCloud fake;
  zoral::ai::InstanceManager instance(home / "instance.json");
  zoral::ai::ProxyClient client(instance,
                                [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
                                  if (name == "ZORAL_PROXY_URL") return url;
                                  return std::nullopt;
                                });
  zoral::ai::install_proxy_client(&client);
  // Registering here keeps that exchange out of the first timed pass.
  client.ensure_registered();
  const auto factory = [] { return zoral::database::get_connection(); };

  std::vector<double> passes, round_trips, raw;
  std::size_t calls = 0, summarised = 0;
  for (int i = 0; i < o.samples; ++i) {
    // Done outside the clock. Cache rows left by the last sample could spare the pass its
    // summaries, and the usage already booked would count against its budget.
    zoral::database::get_connection()->exec_script("DELETE FROM kg_entity_context_cache; DELETE FROM kg_api_budget;");
    // The fake keeps the requests of earlier samples, replays included. With 20 calls per pass the
    // second sample starts at 40, and only what follows that mark belongs to it.
    const auto before = fake.requests_to(kSummaryPath).size();
    passes.push_back(millis_of([&] { summarised = zoral::services::graph::_pre_cache_entity_contexts(factory); }));
    const auto sent = fake.requests_to(kSummaryPath);
    calls = sent.size() - before;

    // The same bodies again, straight through the client: the pass's cloud share.
    std::vector<nlohmann::json> bodies;
    std::vector<std::string> entity_ids;
    for (auto request = sent.begin() + static_cast<long>(before); request != sent.end(); ++request)
      bodies.push_back(nlohmann::json::parse(request->body));
    // With 20 bodies the ids are e0 to e19. Each topic has 40 associations and one thread, so the
    // statements read the same number of rows whichever topics they name.
    for (std::size_t e = 0; e < bodies.size(); ++e) entity_ids.push_back(fmt::format("e{}", e));
    zoral::ai::CloudOperation summary;
    summary.method = "POST";
    summary.path = kSummaryPath;
    summary.timeout = std::chrono::seconds(30);
    // The bodies are parsed beforehand, so the clock covers only the calls, made one after
    // another.
    round_trips.push_back(millis_of([&] {
      for (const auto& body : bodies) client.call(summary, body);
    }));
    raw.push_back(raw_sql_ms(file, entity_ids));
  }
  // Taken out before the client, a local of main, is destroyed.
  zoral::ai::install_proxy_client(nullptr);

  const double pass = median(passes), trips = median(round_trips), sql = median(raw);
  // Both counts come from the last sample, whereas the times are medians over all samples.
  std::printf("pre-cache pass: %zu entities summarised, %zu cloud calls (bar <= 20: %s)\n", summarised, calls,
              calls <= 20 ? "met" : "MISSED");
  std::printf("pass p50 %.2f ms   vs %zu round trips %.2f ms + raw SQL %.2f ms = %.2f ms   ratio %.2f (bar <= 2: %s)\n",
              pass, calls, trips, sql, trips + sql, pass / (trips + sql), pass <= 2 * (trips + sql) ? "met" : "MISSED");
  // A folder named with --dir is kept. A missed bar shows only in the output, since the exit code
  // is 0 either way.
  if (o.dir.empty()) fs::remove_all(home);
  return 0;
}
