// AI enrichment costs on a generated store (20,000 notes of 1-4 KB HTML, 300 tags, 40 folders per
// type), each against a baseline of the same run:
// (1) enrich_note, 2,000 in a row against the in-process fake cloud, versus one bare libcurl POST
//     of the same body plus 2x the same reads and writes replayed as raw SQL (bar: at most that sum);
// (2) a backlog of 10,000 attempts scheduled at once with no delay on the retry service, versus
//     the same attempt steps run one after another (bar: at least 0.8x that rate), with resident
//     memory (bar: within 10 MB of its level after 1,000 items) and a 10 ms timer on the same loop
//     (bar: never more than 50 ms late); the fake runs in a child process here, so that what it
//     records of 10,000 requests is not counted as the service's memory;
// (3) accepting a title suggestion with auto_apply_future over 2,000 pending ones, versus the same
//     writes as raw SQL committed as the route commits them (bars: at most 2x, under 2 s).
// Writes a throw-away store in a temporary folder; the only network use is loopback.
#include <asio/steady_timer.hpp>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ai/proxy_client.hpp"
#include "bench_store.hpp"
#include "cloud_bench_support.hpp"
#include "config/resources.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "fakes/fake_cloud.hpp"
#include "models/content/tag.hpp"
#include "runtime/event_loop.hpp"
#include "services/ai/enrichment_retry.hpp"
#include "services/ai/suggestions.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/timezone.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using zoral::database::Connection;

// The three parts work on separate stretches of these notes. With the default options, part 1
// takes notes 0 to 1,999, the sequential half of part 2 takes 2,000 to 2,999, its backlog 3,000 to
// 12,999, and part 3 takes 13,000 to 15,000.
constexpr int kNotes = 20'000;
constexpr int kTags = 300;
constexpr int kFoldersPerType = 40;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Numbers start at 0 while SQLite rowids start at 1, so note-0 is row 1; summarised() depends on
// that shift.
std::string note_id(int i) { return "note-" + std::to_string(i); }

void verdict(const char* what, bool met) { std::printf("  %s: %s\n", what, met ? "met" : "MISSED"); }

// ---- the store ----

void generate_store(const fs::path& db_path) {
  auto connection = zoral::database::open_connection(db_path);
  zoral::database::run_migrations(*connection, zoral::config::project_root() / "migrations");
  auto& db = connection->raw();
  // One transaction around all the inserts, since a commit per row would dominate the set-up. An
  // exception before commit() rolls everything back.
  SQLite::Transaction transaction(db);
  zoral::bench::insert_rows(db, "INSERT INTO tags (id, name, display_name, usage_count) VALUES (?, ?, ?, ?)", kTags,
                            [](SQLite::Statement& s, int i) {
                              const std::string name = "topic-" + std::to_string(i);
                              s.bind(1, "tag-" + std::to_string(i));
                              s.bind(2, name);
                              s.bind(3, name);
                              // Spreads the counts over 0 to 100: tag 3 gets 111 % 101 = 10. With
                              // 300 tags each count occurs two or three times, so ordering by
                              // usage also has ties to settle by name.
                              s.bind(4, (i * 37) % 101);
                            });
  for (const char* type : {"note", "read", "find"})
    zoral::bench::insert_rows(db, "INSERT INTO folders (id, name, entity_type) VALUES (?, ?, ?)", kFoldersPerType,
                              [type](SQLite::Statement& s, int i) {
                                // The type is part of the id because the 40 folder names repeat
                                // for each of the three types.
                                s.bind(1, std::string(type) + "-folder-" + std::to_string(i));
                                s.bind(2, "Folder " + std::to_string(i));
                                s.bind(3, type);
                              });
  const std::string created = zoral::utils::now_iso();
  zoral::bench::insert_rows(db, "INSERT INTO notes (id, text, title, created_at) VALUES (?, ?, ?, ?)", kNotes,
                            [&](SQLite::Statement& s, int i) {
                              s.bind(1, note_id(i));
                              // Lengths run from 1,000 to 3,999 characters before the paragraph
                              // tags: note 5 gets 1,000 + 3,065 % 3,000 = 1,065.
                              s.bind(2, "<p>" + zoral::bench::prose(1'000 + (i * 613) % 3'000, i) + "</p>");
                              // Odd notes get a title and even ones NULL, which is what bind()
                              // without a value sets, so both kinds are enriched.
                              if (i % 2)
                                s.bind(3, "Note " + std::to_string(i));
                              else
                                s.bind(3);
                              s.bind(4, created);
                            });
  // The index is filled in one statement after the notes. Its rowid equals the note's, and the
  // later index updates find their row through it.
  db.exec("INSERT INTO notes_fts (rowid, title, text, summary) SELECT rowid, title, text, summary FROM notes");
  transaction.commit();
  // Runs after the commit, because SQLite refuses a checkpoint inside a write transaction. It
  // moves the log into the main file and empties it.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A copy of the store as it is now, for a raw SQL replay of what the next step writes.
fs::path snapshot(const fs::path& db_path, const std::string& name) {
  // Only the main database file is copied, so whatever still sits in the write-ahead log must be
  // moved into it first, or the copy would lack the latest commits.
  zoral::database::open_connection(db_path)->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  const fs::path copy = db_path.parent_path() / name;
  // Nothing else may write to the store during the copy. An older copy of the same name is
  // replaced.
  fs::copy_file(db_path, copy, fs::copy_options::overwrite_existing);
  return copy;
}

// ---- (1) enrich_note against a bare POST and the raw SQL replay ----

// The reads and writes of one enrichment of `id` with `reply`, as plain prepared statements.
class RawEnrichment {
 public:
  // Keeps a reference only, so the database must outlive this object.
  explicit RawEnrichment(SQLite::Database& db) : db_(db) {}

  // Seven reads, one transaction with the content writes, then a second one for the search index.
  // The two commits are part of the cost being compared, so merging them would make the baseline
  // cheaper.
  void replay(const std::string& id, const Json& reply) {
    read_all("SELECT setting_key, setting_value FROM ai_settings");
    read_all("SELECT summary FROM notes WHERE id = ?", id);
    read_all("SELECT text, title FROM notes WHERE id = ? AND is_deleted = 0", id);
    read_all("SELECT suggestion_type FROM ai_suggestions WHERE entity_type = 'note' AND entity_id = ?", id);
    read_all(
        "SELECT t.name FROM tags t JOIN entity_tags et ON et.tag_id = t.id"
        " WHERE et.entity_type = 'note' AND et.entity_id = ? ORDER BY t.name",
        id);
    read_all("SELECT name FROM tags ORDER BY usage_count DESC, name LIMIT 200");
    read_all("SELECT DISTINCT name FROM folders WHERE entity_type = 'note' AND is_deleted = 0 ORDER BY name");
    store(id, reply);
    SQLite::Transaction fts(db_);
    // The old index row goes before the new one is inserted, since both carry the note's rowid.
    write("DELETE FROM notes_fts WHERE rowid = (SELECT rowid FROM notes WHERE id = ?)", {id});
    write(
        "INSERT INTO notes_fts (rowid, title, text, summary) SELECT rowid, title, text, summary FROM notes"
        " WHERE id = ? AND is_deleted = 0",
        {id});
    fts.commit();
  }

 private:
  void store(const std::string& id, const Json& reply) {
    SQLite::Transaction transaction(db_);
    // Title and folder are left as pending suggestions, while summary and tags are written to the
    // note's data at once and recorded as auto_applied.
    if (reply.contains("title") && reply["title"].is_string()) suggestion(id, "title", reply["title"], "pending");
    const std::string short_text = reply.value("summary_short", ""), long_text = reply.value("summary_long", "");
    write(
        "INSERT OR REPLACE INTO ai_summaries (entity_type, entity_id, summary_short, summary_long)"
        " VALUES ('note', ?, ?, ?)",
        {id, short_text, long_text});
    write("UPDATE notes SET ai_summary_short = ?, summary = ? WHERE id = ?", {short_text, long_text, id});
    suggestion(id, "summary", Json{{"short", short_text}, {"long", long_text}}.dump(), "auto_applied");
    for (const auto& tag : reply.value("suggested_tags", Json::array())) {
      const std::string name = zoral::models::content::normalize_tag_name(tag.get<std::string>());
      write("INSERT OR IGNORE INTO tags (id, name, display_name) VALUES (?, ?, ?)", {"t-" + name, name, name});
      // The tag's id is looked up by name, not taken from the insert above. If that insert was
      // ignored because the tag exists, the link still gets the id of the existing row.
      write(
          "INSERT OR IGNORE INTO entity_tags (tag_id, entity_type, entity_id)"
          " SELECT id, 'note', ? FROM tags WHERE name = ?",
          {id, name});
    }
    suggestion(id, "tags", reply.value("suggested_tags", Json::array()).dump(), "auto_applied");
    for (const auto& tag : reply.value("hidden_tags", Json::array()))
      write("INSERT OR IGNORE INTO ai_tags (entity_type, entity_id, tag) VALUES ('note', ?, ?)",
            {id, tag.get<std::string>()});
    if (reply.contains("folder_suggestion") && reply["folder_suggestion"].is_string())
      suggestion(id, "folder", reply["folder_suggestion"], "pending");
    transaction.commit();
  }

  // The id joins note and kind, so note-7 with title becomes note-7title. A second suggestion of
  // the same kind for the same note replaces value and status and keeps the first row's id.
  void suggestion(const std::string& id, const std::string& kind, const std::string& value, const char* status) {
    write(
        "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value, status)"
        " VALUES (?, 'note', ?, ?, ?, ?) ON CONFLICT (entity_type, entity_id, suggestion_type)"
        " DO UPDATE SET suggestion_value = excluded.suggestion_value, status = excluded.status",
        {id + kind, id, kind, value, status});
  }

  // Each SQL text is prepared once and kept, so the replay pays for preparation on first use only.
  // References into the map stay valid as it grows. The reset makes a statement that has already
  // run ready for new values.
  SQLite::Statement& prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) found = statements_.emplace(sql, SQLite::Statement(db_, sql)).first;
    found->second.reset();
    return found->second;
  }

  void read_all(const std::string& sql, const std::optional<std::string>& id = std::nullopt) {
    auto& statement = prepared(sql);
    if (id) statement.bind(1, *id);
    // Steps to the end so that every row is really fetched and the SELECT finishes; one left half
    // read would keep its read transaction open.
    while (statement.executeStep()) {
    }
  }

  void write(const std::string& sql, const std::vector<std::string>& values) {
    auto& statement = prepared(sql);
    // SQLite numbers parameters from 1, so values[0] goes to the first question mark. The values
    // must come in the order of the placeholders.
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    statement.exec();
  }

  SQLite::Database& db_;
  // The statements must be finalised before their connection closes. The caller ensures this by
  // declaring the connection before this object, which is then destroyed first.
  std::map<std::string, SQLite::Statement> statements_;
};

// Picks the headers the bare POST has to repeat and leaves the rest to libcurl. The caller frees
// the list, which is null if no header matches.
curl_slist* headers_of(const zoral::test::ReceivedRequest& request) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    if (name == "Content-Type" || name.starts_with("X-"))
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
  return headers;
}

void bench_throughput(const fs::path& db_path, const fs::path& folder, int items) {
  std::printf("(1) enrich_note, %d items in a row\n", items);
  // Copied before the first enrichment, so the raw SQL starts from the same rows as the service
  // did.
  const fs::path replay_path = snapshot(db_path, "replay.db");
  zoral::test::FakeCloud fake;
  zoral::ai::InstanceManager instance(folder / "instance.json");
  zoral::ai::ProxyClient client(instance,
                                [&](const std::string&) -> std::optional<std::string> { return fake.base_url(); });
  client.register_instance();
  // enrich_note takes no client argument; the client has to be installed first, and is removed
  // again after the loop because it is a local of this function.
  zoral::ai::install_proxy_client(&client);

  auto connection = zoral::database::open_connection(db_path);
  auto start = Clock::now();
  for (int i = 0; i < items; ++i) zoral::services::ai::enrich_note(*connection, note_id(i));
  const double ours = seconds_since(start);
  zoral::ai::install_proxy_client(nullptr);

  // Taken before the bare POSTs, which the fake receives as well, so the list holds one request
  // for each enriched note as long as each call sent exactly one.
  const auto requests = fake.requests_to("/api/enrich");
  const std::string url = fake.base_url() + "/api/enrich";
  start = Clock::now();
  for (const auto& request : requests) {
    // Built and freed inside the timing, so the header list counts towards the bare POST's cost.
    curl_slist* headers = headers_of(request);
    zoral::bench::bare_post(url, request.body, headers);
    curl_slist_free_all(headers);
  }
  const double bare = seconds_since(start);

  // The same replies, computed by the fake's own handler outside the timing.
  const auto endpoint = zoral::test::find_fake_endpoint("POST", "/api/enrich");
  // A fresh state, separate from that of the running fake.
  zoral::test::FakeCloudState state;
  std::vector<Json> replies;
  for (const auto& request : requests)
    replies.push_back(Json::parse(zoral::test::answer_fake_endpoint(*endpoint->first, "", request, state).body));
  auto replay_connection = zoral::database::open_connection(replay_path);
  RawEnrichment raw(replay_connection->raw());
  start = Clock::now();
  // Reply i is applied to note i. That holds because notes were enriched one at a time from 0, so
  // the requests were recorded in the same order.
  for (std::size_t i = 0; i < replies.size(); ++i) raw.replay(note_id(static_cast<int>(i)), replies[i]);
  const double sql = seconds_since(start);

  std::printf("  enrich_note %.0f items/s; bare POST %.0f items/s; raw SQL replay %.0f items/s\n", items / ours,
              items / bare, items / sql);
  std::printf("  per item: ours %.3f ms, bare POST + 2x raw SQL %.3f ms\n", ours / items * 1e3,
              (bare + 2 * sql) / items * 1e3);
  // Compares totals, which is the same as comparing per item since the three loops cover the same
  // items. For 2,000 items, 4 s against 1 s of POSTs and 1 s of SQL is 2.0 ms against 1.5 ms each,
  // and misses.
  verdict("at most one bare POST + 2x the raw SQL per item", ours <= bare + 2 * sql);
}

// ---- (2) the backlog ----

std::size_t resident_bytes() {
  // The kernel reports sizes in pages, the second number being the resident ones: 5,000 pages of
  // 4,096 bytes give 20,480,000. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The attempt's steps, without the service: row read, switches, enrich, count.
void sequential_attempt(Connection& connection, const std::string& id) {
  // The row and the settings below are read for their cost alone; their results are dropped.
  connection.query_one("SELECT id, text, summary, enrichment_retry_count FROM notes WHERE id = ? AND is_deleted = 0",
                       {id});
  zoral::services::settings::get_ai_settings(connection);
  zoral::services::ai::enrich_note(connection, id);
  // The counter is cleared in a commit of its own after the enrichment, so the sequential baseline
  // pays for that write too.
  zoral::database::Transaction transaction(connection);
  connection.execute(
      "UPDATE notes SET enrichment_retry_count = 0, enrichment_last_error = NULL,"
      " enrichment_next_retry_at = NULL WHERE id = ?",
      {id});
  transaction.commit();
}

// Measures how late a 10 ms timer on the loop fires while it runs.
class LatenessProbe {
 public:
  // The timer starts with construction, so the probe is created on the loop, where its handler
  // will run.
  explicit LatenessProbe(asio::io_context& loop) : timer_(loop) { arm(); }
  // Only sets a flag and cancels nothing: the next firing sees it and does not arm the timer
  // again.
  void stop() { loop_stop_ = true; }
  // Both on the loop.
  double worst_ms() const { return worst_ms_; }
  void reset() { worst_ms_ = 0; }

 private:
  // Each deadline is counted from the moment of arming, not from the previous deadline, so one
  // long block shows up as one late firing and not as a series of them.
  void arm() {
    due_ = Clock::now() + 10ms;
    timer_.expires_at(due_);
    timer_.async_wait([this](const std::error_code& error) {
      // The error is tested first. Destroying the timer cancels the wait, and the handler may then
      // run when the probe is gone, so it must return without touching a member.
      if (error || loop_stop_) return;
      // A timer due at 10 ms whose handler runs at 14.2 ms counts as 4.2 ms late; the largest
      // value since the last reset is kept.
      worst_ms_ = std::max(worst_ms_, std::chrono::duration<double, std::milli>(Clock::now() - due_).count());
      arm();
    });
  }

  asio::steady_timer timer_;
  Clock::time_point due_;
  std::atomic<bool> loop_stop_ = false;
  double worst_ms_ = 0;
};

// Counts finished notes by rowid, which is the note number plus one because generate_store inserts
// them in order. For first 3,000 and count 10,000 it looks at rows 3,001 to 13,000. Notes are
// generated without a summary, so the count shows how far the backlog has come.
std::int64_t summarised(Connection& connection, int first, int count) {
  return connection
      .query_one("SELECT COUNT(*) AS n FROM notes WHERE rowid BETWEEN ? AND ? AND summary IS NOT NULL",
                 {static_cast<std::int64_t>(first + 1), static_cast<std::int64_t>(first + count)})
      ->
      operator[]("n")
      .as_int();
}

// Drains a backlog through the retry service while polling progress and memory from this thread
// and timing a timer on the service's loop, with the sequential rate taken on either side.
void bench_backlog(const fs::path& folder, const std::string& cloud_url, int first, int sequential_items, int backlog,
                   std::size_t workers) {
  std::printf("(2) a backlog of %d attempts with no delay\n", backlog);
  // A separate instance file, because this part registers with the fake in the child process and
  // not with the one of part 1.
  zoral::ai::InstanceManager instance(folder / "backlog-instance.json");
  zoral::ai::ProxyClient client(instance, [&](const std::string&) -> std::optional<std::string> { return cloud_url; });
  client.register_instance();
  zoral::ai::install_proxy_client(&client);

  // The sequential rate is taken before and after the drain, half the items each time: the
  // machine is shared, and its load changes over the minute the drain takes.
  auto connection = zoral::database::get_connection();
  const auto sequential_rate = [&](int from, int count) {
    const auto start = Clock::now();
    for (int i = from; i < from + count; ++i) sequential_attempt(*connection, note_id(i));
    return count / seconds_since(start);
  };
  // With 1,000 items from note 2,000 on, 2,000 to 2,499 run before the drain and 2,500 to 2,999
  // after it, so no note is enriched twice. An odd item goes to the second half.
  const int half = sequential_items / 2;
  const double rate_before = sequential_rate(first, half);

  zoral::runtime::EventLoop loop;
  loop.start();
  zoral::services::ai::EnrichmentRetryService::Options options;
  // Longer than the benchmark runs, so that the attempts measured are those scheduled below.
  options.catch_up_delay = 24h;
  options.workers = workers;
  auto service = std::make_shared<zoral::services::ai::EnrichmentRetryService>(
      [] { return zoral::database::get_connection(); }, options);
  // Declared after the loop and so destroyed before it: the timer inside must not outlive the
  // context it belongs to.
  std::unique_ptr<LatenessProbe> probe;
  loop.run_sync([&] {
    service->start(loop.context());
    probe = std::make_unique<LatenessProbe>(loop.context());
  });

  // What the machine alone does to the timer: the loop idle for a few seconds, before the drain.
  std::this_thread::sleep_for(3s);
  double idle_worst_ms = 0;
  // Reading and resetting happen in one step on the loop, so no firing can fall between them and
  // the idle figure stays apart from the figure under load.
  loop.run_sync([&] {
    idle_worst_ms = probe->worst_ms();
    probe->reset();
  });

  const int backlog_first = first + sequential_items;
  auto start = Clock::now();
  // The clock is already running, so the time to schedule the attempts counts towards the drain.
  for (int i = backlog_first; i < backlog_first + backlog; ++i) service->schedule_enrichment(note_id(i), "note", 0s);
  std::size_t rss_after_1000 = 0, rss_peak = 0;
  // Progress is read from the database rather than from the service. The first pass sleeps before
  // anything is counted, since done starts at 0.
  for (std::int64_t done = 0; done < backlog; done = summarised(*connection, backlog_first, backlog)) {
    if (done >= 1'000) {
      // The level is fixed at the first poll that sees 1,000 or more notes done, so it may be
      // taken somewhat later than the thousandth. The peak is updated from that same poll on.
      if (!rss_after_1000) rss_after_1000 = resident_bytes();
      rss_peak = std::max(rss_peak, resident_bytes());
    }
    std::this_thread::sleep_for(20ms);
  }
  while (service->get_pending_count() > 0) std::this_thread::sleep_for(5ms);
  // Taken when the pending count has also reached zero. Summaries alone would stop the clock
  // early, because an attempt still updates its retry columns after the enrichment has stored the
  // summary.
  const double drain_rate = backlog / seconds_since(start);
  // Probe and service are stopped on the loop they work on, and the service is released while the
  // loop still runs; only then does the loop end.
  loop.run_sync([&] {
    probe->stop();
    service->stop();
  });
  service.reset();
  loop.stop();
  // This second half still needs the installed client, so the client is removed only afterwards.
  const double rate_after = sequential_rate(first + half, sequential_items - half);
  zoral::ai::install_proxy_client(nullptr);

  const double sequential = (rate_before + rate_after) / 2;
  std::printf("  sequential %.0f items/s (%.0f before, %.0f after), drained %.0f items/s (ratio %.2f)\n", sequential,
              rate_before, rate_after, drain_rate, drain_rate / sequential);
  verdict("at least 0.8x the sequential rate", drain_rate >= 0.8 * sequential);
  // Both are converted before the subtraction. The peak can be a slightly lower reading than the
  // first level, and unsigned values would then wrap to a huge growth.
  const double growth_mb = (static_cast<double>(rss_peak) - static_cast<double>(rss_after_1000)) / (1 << 20);
  std::printf("  resident memory after 1,000 items %.1f MB, peak after %.1f MB (growth %.1f MB)\n",
              rss_after_1000 / double(1 << 20), rss_peak / double(1 << 20), growth_mb);
  verdict("within 10 MB of the level after 1,000 items", growth_mb <= 10);
  // The loop has stopped by now, so this thread can read the probe without racing its handler.
  std::printf("  a 10 ms timer on the loop was at most %.1f ms late (%.1f ms on the idle loop before)\n",
              probe->worst_ms(), idle_worst_ms);
  verdict("never more than 50 ms late", probe->worst_ms() <= 50);
}

// ---- (3) accepting with auto_apply_future ----

void add_title_suggestions(Connection& connection, int first, int count) {
  // The notes must have no title suggestion yet, because the table holds one per note and kind and
  // this plain INSERT would fail on a second. No status is given, so the rows take the column's
  // default, while raw_accept_all looks for pending ones.
  zoral::database::Transaction transaction(connection);
  for (int i = first; i < first + count; ++i)
    connection.execute(
        "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value)"
        " VALUES (?, 'note', ?, 'title', ?)",
        {"title-" + std::to_string(i), note_id(i), "Suggested title " + std::to_string(i)});
  transaction.commit();
}

// The route's writes as raw SQL, in its four commits: the accepted one applied, its status, the
// switch, and the retroactive run over every pending title.
void raw_accept_all(SQLite::Database& db, const std::string& accepted_id) {
  // Prepared once and reused for each note, so preparation hardly counts over thousands of rows.
  SQLite::Statement title(db, "UPDATE notes SET title = ? WHERE id = ?");
  SQLite::Statement unindex(db, "DELETE FROM notes_fts WHERE rowid = (SELECT rowid FROM notes WHERE id = ?)");
  SQLite::Statement index(db,
                          "INSERT INTO notes_fts (rowid, title, text, summary) SELECT rowid, title, text, summary"
                          " FROM notes WHERE id = ? AND is_deleted = 0");
  SQLite::Statement status(db, "UPDATE ai_suggestions SET status = ?, resolved_at = datetime('now') WHERE id = ?");
  const auto set_status = [&](const std::string& suggestion_id, const char* new_status) {
    status.bind(1, new_status);
    status.bind(2, suggestion_id);
    status.exec();
    // A statement that has run must be reset before it can take new values, hence a reset after
    // each execution here and in apply.
    status.reset();
  };
  const auto apply = [&](const std::string& note, const std::string& value) {
    title.bind(1, value);
    title.bind(2, note);
    title.exec();
    title.reset();
    // Runs after the title update, since the new index row is read from the notes table; the old
    // index row is removed first.
    for (auto* statement : {&unindex, &index}) {
      statement->bind(1, note);
      statement->exec();
      statement->reset();
    }
  };
  SQLite::Statement accepted(db, "SELECT entity_id, suggestion_value FROM ai_suggestions WHERE id = ?");
  accepted.bind(1, accepted_id);
  // Moves to the one row expected for this id. The columns are read from it below, so the
  // statement must not be reset before that.
  accepted.executeStep();
  {
    SQLite::Transaction applied(db);
    apply(accepted.getColumn(0).getString(), accepted.getColumn(1).getString());
    applied.commit();
  }
  {
    SQLite::Transaction resolved(db);
    // Must come before the pending rows are selected, or the accepted title would be picked up and
    // applied a second time.
    set_status(accepted_id, "accepted");
    resolved.commit();
  }
  // Executed outside a transaction, so SQLite commits it by itself: the third of the four commits.
  db.exec(
      "INSERT INTO ai_settings (setting_key, setting_value) VALUES ('notes_title_auto_apply', 'true')"
      " ON CONFLICT (setting_key) DO UPDATE SET setting_value = excluded.setting_value");
  SQLite::Statement pending(db,
                            "SELECT id, entity_id, suggestion_value FROM ai_suggestions"
                            " WHERE entity_type = 'note' AND suggestion_type = 'title' AND status = 'pending'");
  // The rows are copied out before any is changed, because the loop below updates the status
  // column that the SELECT filters on.
  std::vector<std::array<std::string, 3>> rows;
  while (pending.executeStep())
    rows.push_back(
        {pending.getColumn(0).getString(), pending.getColumn(1).getString(), pending.getColumn(2).getString()});
  // One transaction for the whole retroactive run, however many titles are pending, so its cost is
  // in the updates and not in commits.
  SQLite::Transaction retroactive(db);
  for (const auto& [suggestion_id, note, value] : rows) {
    apply(note, value);
    set_status(suggestion_id, "auto_applied");
  }
  retroactive.commit();
}

void bench_accept(const fs::path& db_path, int first, int pending) {
  std::printf("(3) accepting a title with auto_apply_future over %d pending ones\n", pending);
  auto connection = zoral::database::open_connection(db_path);
  // The earlier steps left title suggestions of their own; only this step's are to wait.
  connection->execute("UPDATE ai_suggestions SET status = 'dismissed' WHERE status = 'pending'");
  // One more than asked for: the first is accepted by hand and the remaining ones are the pending
  // titles. With 2,000 from note 13,000 on, title-13000 is accepted and 13,001 to 15,000 follow.
  add_title_suggestions(*connection, first, pending + 1);
  // Copied after the suggestions are in and before the service acts, so both sides start from the
  // same rows.
  const fs::path replay_path = snapshot(db_path, "accept.db");
  auto start = Clock::now();
  zoral::services::ai::act_on_suggestion(*connection, "title-" + std::to_string(first), {true, true});
  const double ours = seconds_since(start);
  // Opened outside the timing, as the service's connection was.
  auto replay = zoral::database::open_connection(replay_path);
  start = Clock::now();
  raw_accept_all(replay->raw(), "title-" + std::to_string(first));
  const double raw = seconds_since(start);
  std::printf("  ours %.3f s, raw SQL %.3f s (ratio %.2f)\n", ours, raw, ours / raw);
  verdict("at most 2x the raw SQL", ours <= 2 * raw);
  verdict("under 2 s", ours < 2);
}

// ---- the fake in a child process ----

struct ChildCloud {
  // Needed to wait for the child, which would otherwise stay behind as a zombie while this process
  // runs.
  pid_t pid;
  int keep_alive;  // the child ends when this pipe closes
  std::string url;
};

// Forked before any thread exists; the child serves until the parent closes its end of the pipe.
ChildCloud fork_fake_cloud() {
  // The port travels from child to parent through the first pipe. Nothing is sent through the
  // second; only its closing matters.
  int port_pipe[2], alive_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(alive_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    // Without this the child would hold a write end of the pipe itself, and its read below would
    // never report the end.
    close(alive_pipe[1]);
    {
      zoral::test::FakeCloud fake;
      const std::uint16_t port = fake.port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      // Blocks until the parent's end closes, which also happens if the parent dies, so the child
      // does not outlive it.
      while (read(alive_pipe[0], &byte, 1) > 0) {
      }
    }
    // Leaves without running the exit handlers or flushing the output buffers inherited from the
    // parent. Since _exit runs no destructors either, the inner scope has ended the fake
    // beforehand.
    _exit(0);
  }
  // Closed before the read, so that a child that dies early gives the parent a short read and an
  // exception; with this end open the read would wait forever.
  close(port_pipe[1]);
  close(alive_pipe[0]);
  std::uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("the fake cloud did not start");
  close(port_pipe[0]);
  // The write end of the second pipe stays open and goes to the caller, which decides when the
  // child ends.
  return {pid, alive_pipe[1], "http://127.0.0.1:" + std::to_string(port)};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"AI enrichment costs"};
  int items = 2'000;
  int backlog = 10'000;
  int pending = 2'000;
  // The default is the service's own, so a plain run measures the service as it is configured.
  std::size_t workers = zoral::services::ai::EnrichmentRetryService::Options{}.workers;
  app.add_option("--items", items, "enrich_note calls in a row")->check(CLI::Range(1, 5'000));
  // At least 1,000, because the memory level that later growth is compared with is taken after
  // 1,000 items.
  app.add_option("--backlog", backlog, "attempts scheduled at once")->check(CLI::Range(1'000, 12'000));
  app.add_option("--pending", pending, "pending title suggestions")->check(CLI::Range(1, 2'500));
  app.add_option("--workers", workers, "enrich calls the retry service runs at once")->check(CLI::Range(1, 8));
  CLI11_PARSE(app, argc, argv);

  // Comes before curl, the database and the first thread, because fork copies only the calling
  // thread and a lock held by another would stay locked in the child.
  const ChildCloud child = fork_fake_cloud();
  const fs::path folder = zoral::bench::make_temp_folder();
  // Set before the first pooled connection is asked for. Part 2 takes its connections from the
  // pool, so db_path below has to be the file the pool opens under this home.
  zoral::bench::use_home(folder);  // the connection pool's store
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path db_path = folder / "data" / "zoral" / "zoral.db";
  fs::create_directories(db_path.parent_path());
  const auto start = Clock::now();
  generate_store(db_path);
  std::printf("store of %d notes generated in %.1f s\n", kNotes, seconds_since(start));

  bench_throughput(db_path, folder, items);
  // Starts where part 1 ended, and part 3 starts after the sequential items and the backlog, so no
  // part meets notes another has enriched.
  bench_backlog(folder, child.url, items, 1'000, backlog, workers);
  bench_accept(db_path, items + 1'000 + backlog, pending);

  // This ends the child's read. It has to precede waitpid, which would otherwise wait for a child
  // that is itself waiting.
  close(child.keep_alive);
  waitpid(child.pid, nullptr, 0);
  // The pool still holds connections to the store, so they are closed before the folder is
  // deleted.
  zoral::database::close_idle_connections();
  curl_global_cleanup();
  fs::remove_all(folder);
  return 0;
}
