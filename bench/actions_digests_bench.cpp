// Actions and digests benchmark, every figure against the same SQL run directly in the same run:
// build_kg_context and collect_activity_data on a generated store (100,000 notes, 20,000 reads,
// 5,000 finds, 2,000 tags, 50,000 entities); the digest list, unread count and today's list on
// 50,000 digests, in process and over HTTP beside the health round trip; a poll of 200 new
// digests against the fake cloud and resident memory over repeated polls. Touches a temporary folder.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ai/proxy_client.hpp"
#include "app/app.hpp"
#include "app_server.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "database/like.hpp"
#include "fakes/fake_cloud.hpp"
#include "http_bench_support.hpp"
#include "services/ai/action_context.hpp"
#include "services/ai/activity.hpp"
#include "services/ai/digest_polling.hpp"
#include "services/ai/digests.hpp"
#include "services/index/fts.hpp"
#include "services/index/fts_query.hpp"
#include "utils/timezone.hpp"

namespace fs = std::filesystem;
using zoral::database::Connection;
using zoral::bench::percentile;

namespace {

// Fills a store with made-up rows, then times each service call against hand-written SQL for the
// same work and prints whether the ratio or the time stays within its bar. The in-process and HTTP
// figures go through interleaved, which returns a pair of medians with the measured call first.
// The poll section comes last because it adds digests, which would change the row counts behind
// the list and unread figures. One connection serves the fill and the direct SQL, so both sides
// see the same rows. A missed bar is only printed and leaves the exit status at 0.
struct Options {
  // These sizes have no command-line option. If one is changed here, tags must stay above zero
  // while there are notes, and notes while there are entities, because fill_store takes random
  // numbers modulo them.
  int notes = 100'000, reads = 20'000, finds = 5'000, tags = 2'000, entities = 50'000, digests = 50'000;
  int samples = 50, polls = 1000;
  std::string dir;
};

// Items are dated over the year before this day; the activity record is taken on it.
constexpr std::chrono::sys_days kToday{std::chrono::year{2026} / 3 / 10};
// The first three words form the topic that main searches for and the last three are its focus
// areas. None of them can come out of the syllable vocabulary, so matches come only from the
// one-in-a-hundred draw in words().
const std::vector<std::string> kTopicWords = {"garden", "rust", "async", "compost", "market", "design"};

// A vocabulary of made-up words, picked with a skew towards the first ones as in real text; one
// item in a hundred also carries one of the topic words.
class TextMaker {
 public:
  // Twenty first syllables, twenty second ones and four endings give 1,600 entries, starting with
  // "kaka", "kakas", "kakara" and "kakaton". The order matters, since words() prefers low indexes.
  TextMaker() {
    const std::vector<std::string> syllables = {"ka", "lo", "mi", "ter", "van", "sol", "dri", "pen", "bur", "ox",
                                                "qua", "zel", "ni", "por", "shu", "gat", "ven", "rho", "tin", "elm"};
    for (const auto& a : syllables)
      for (const auto& b : syllables)
        for (const auto& c : {"", "s", "ra", "ton"}) vocabulary_.push_back(a + b + c);
  }
  std::string words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      // Cubing the uniform draw makes the skew: u = 0.5 gives 0.125 * 1599, so index 199, and
      // about half of all words come from the first 200 entries. The factor is size minus one,
      // which keeps the index in range even at u = 1.
      const double u = unit_(rng_);
      text += (i ? " " : "") + vocabulary_[static_cast<std::size_t>(u * u * u * double(vocabulary_.size() - 1))];
    }
    // The topic word comes on top of the requested count. A note draws separately for its title
    // and its text, so about two notes in a hundred carry one.
    if (unit_(rng_) < 0.01) text += " " + kTopicWords[rng_() % kTopicWords.size()];
    return text;
  }
  // Counts back i days from kToday and starts again after 365: 0 gives 2026-03-10, 9 gives
  // 2026-03-01 and 365 gives 2026-03-10 again. The zero padding lets dates be compared and sorted
  // as text; tail adds the time of day in whatever form the column needs.
  std::string day(int i, const char* tail = "") {
    const auto date = std::chrono::year_month_day{kToday - std::chrono::days(i % 365)};
    return fmt::format("{:04}-{:02}-{:02}{}", int(date.year()), unsigned(date.month()), unsigned(date.day()), tail);
  }
  // Hands out the generator that words() also draws from, so an extra draw anywhere in fill_store
  // changes all the text and links made after it.
  std::mt19937& rng() { return rng_; }

 private:
  // The fixed seed makes repeated runs of the same build measure the same store.
  std::mt19937 rng_{11};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::vector<std::string> vocabulary_;
};

// All rows go in under one transaction, which spares a commit per row. The full-text indexes are
// rebuilt once after the commit, and the search timings depend on that.
void fill_store(Connection& db, const Options& o) {
  TextMaker make;
  auto& rng = make.rng();
  zoral::database::Transaction transaction(db);
  // Values in a braced list are evaluated from left to right, so the title always takes its random
  // draws before the text and the content stays repeatable.
  for (int i = 0; i < o.notes; ++i)
    db.execute("INSERT INTO notes (id, title, text, created_at) VALUES (?, ?, ?, ?)",
               {fmt::format("n{}", i), make.words(4), make.words(60), make.day(i, "T10:00:00+00:00")});
  for (int i = 0; i < o.reads; ++i)
    db.execute("INSERT INTO reads (id, url, title, summary, date_added) VALUES (?, ?, ?, ?, ?)",
               {fmt::format("r{}", i), fmt::format("https://site{}.example/a", i % 97), make.words(6), make.words(40),
                make.day(i, "T09:00:00+00:00")});
  for (int i = 0; i < o.finds; ++i)
    db.execute("INSERT INTO finds (id, name, description, url, created_at) VALUES (?, ?, ?, ?, ?)",
               {fmt::format("f{}", i), make.words(2), make.words(20), fmt::format("https://tool{}.example", i),
                make.day(i, "T08:00:00+00:00")});
  // The number at the end keeps names distinct although the skewed draw repeats words often.
  // Around 20 of the 2,000 tags gain a topic word, and about half of those match the three LIKE
  // patterns of context_sql_directly.
  for (int i = 0; i < o.tags; ++i)
    db.execute("INSERT OR IGNORE INTO tags (id, name, display_name) VALUES (?, ?, 't')",
               {fmt::format("t{}", i), fmt::format("{}-{}", make.words(1), i)});
  // Only the first half of the notes get a tag, one each, dated on the same day as the note.
  for (int i = 0; i < o.notes / 2; ++i)
    db.execute("INSERT OR IGNORE INTO entity_tags (tag_id, entity_type, entity_id, created_at) VALUES (?, 'note', ?, ?)",
               {fmt::format("t{}", rng() % o.tags), fmt::format("n{}", i), make.day(i, "T10:00:00.000Z")});
  for (int i = 0; i < o.entities; ++i)
    db.execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type) VALUES (?, ?, ?, 'topic')",
               {fmt::format("e{}", i), make.words(2), "x"});
  // Both ends of a link are drawn at random, so a pair can come up twice; OR IGNORE drops a repeat
  // that breaks a uniqueness rule, which makes 200,000 an upper limit for the rows.
  for (int i = 0; i < o.entities * 4; ++i)
    db.execute("INSERT OR IGNORE INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
               " VALUES ('note', ?, ?, 'mentions')",
               {fmt::format("n{}", rng() % o.notes), fmt::format("e{}", rng() % o.entities)});
  // Dividing i by 3 puts three digests in a row on one day, and after the yearly wrap a day holds
  // about 137. Every tenth one is "delivered", which gives the unread count 5,000 rows to find. No
  // action is inserted for 'a1' here, but the LEFT JOINs in main keep such digests in the results.
  for (int i = 0; i < o.digests; ++i)
    db.execute("INSERT INTO digests (id, action_id, headline, content, status, generated_at, delivered_at)"
               " VALUES (?, 'a1', ?, ?, ?, ?, ?)",
               {fmt::format("d{}", i), make.words(6), make.words(120), i % 10 == 0 ? "delivered" : "read",
                make.day(i / 3, "T08:00:00Z"), make.day(i / 3, " 09:00:00")});
  transaction.commit();
  zoral::services::index::rebuild_all_fts(db);
}

template <typename F>
double milliseconds_for(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// p50 of both calls, alternated so the shared machine's load falls on both alike.
std::pair<double, double> interleaved(int samples, const std::function<void()>& ours,
                                      const std::function<void()>& direct) {
  // Three untimed rounds warm the caches for both sides, so first-call costs stay out of the
  // medians.
  for (int i = 0; i < 3; ++i) ours(), direct();
  std::vector<double> a, b;
  for (int i = 0; i < samples; ++i) {
    a.push_back(milliseconds_for(ours));
    b.push_back(milliseconds_for(direct));
  }
  return {percentile(a, 0.5), percentile(b, 0.5)};
}

// The ratio is our median over the SQL median: 3 ms against 2 ms gives 1.50, which meets a bar of
// 2.0. A ratio equal to the bar also counts as met.
void report(const char* what, std::pair<double, double> p50, double bar_ratio) {
  const double ratio = p50.first / p50.second;
  std::printf("%-28s ours p50 %8.3f ms   raw SQL p50 %8.3f ms   ratio %5.2f (bar %.1f) %s\n", what, p50.first,
              p50.second, ratio, bar_ratio, ratio <= bar_ratio ? "met" : "MISSED");
}

// The statements build_kg_context runs for the topic and its focus areas.
void context_sql_directly(Connection& db, const std::string& topic, const std::vector<std::string>& areas) {
  // Table and column names cannot be bound as parameters, so they are formatted into the statement
  // and must come from literals as below; the search text and limit are bound. Ascending rank puts
  // the best match first in FTS5.
  const auto search = [&](const char* table, const char* columns, const std::string& text, int limit) {
    db.query(fmt::format("SELECT {} FROM {}_fts JOIN {} AS t ON t.rowid = {}_fts.rowid WHERE {}_fts MATCH ?"
                         " AND t.is_deleted = 0 ORDER BY {}_fts.rank LIMIT ?",
                         columns, table, table, table, table, table),
             {zoral::services::index::build_fts5_query(text), limit});
  };
  search("reads", "t.id, t.title, t.summary, t.url", topic, 20);
  search("notes", "t.id, t.title, t.text", topic, 10);
  search("finds", "t.id, t.description, t.url", topic, 5);
  // Each area costs two searches, so with three areas the function runs nine full-text and two
  // LIKE statements.
  for (const auto& area : areas) {
    search("reads", "t.id, t.title, t.summary, t.url", area, 5);
    search("notes", "t.id, t.title, t.text", area, 5);
  }
  // Written out for the words of main's topic rather than derived from the argument. Another topic
  // needs new patterns here, and another number of words also needs a matching number of
  // placeholders in both conditions.
  const zoral::database::Params patterns = {"%garden%", "%rust%", "%async%"};
  const char* any_tag = "(t.name LIKE ? ESCAPE '\\' OR t.name LIKE ? ESCAPE '\\' OR t.name LIKE ? ESCAPE '\\')";
  const char* any_entity = "(e.name LIKE ? ESCAPE '\\' OR e.name LIKE ? ESCAPE '\\' OR e.name LIKE ? ESCAPE '\\')";
  // COUNT over the joined column skips nulls, so a matching tag that nothing uses is still listed,
  // with 0 uses.
  db.query(fmt::format("SELECT t.name, COUNT(et.tag_id) AS uses FROM tags AS t LEFT JOIN entity_tags AS et"
                       " ON et.tag_id = t.id WHERE {} GROUP BY t.name ORDER BY uses DESC, t.name LIMIT 10",
                       any_tag),
           patterns);
  // Grouping by name and type adds up the uses of entities that share both, though their ids
  // differ.
  db.query(fmt::format("SELECT e.name, e.entity_type, COUNT(ce.entity_id) AS uses FROM kg_entities AS e"
                       " LEFT JOIN kg_content_entities AS ce ON ce.entity_id = e.id WHERE {}"
                       " GROUP BY e.name, e.entity_type ORDER BY uses DESC, e.name LIMIT 10",
                       any_entity),
           patterns);
}

void activity_sql_directly(Connection& db) {
  // Seven days before kToday, matching the 7 that main passes to collect_activity_data; the three
  // must change together. The comparison is on text, and "2026-03-03T09:00:00+00:00" sorts after
  // the bare date, so the whole first day counts.
  const std::string cut_off = "2026-03-03";
  db.query("SELECT id, title FROM reads WHERE is_deleted = 0 AND date_added >= ? ORDER BY date_added DESC LIMIT 15", {cut_off});
  db.query("SELECT id, title FROM notes WHERE is_deleted = 0 AND created_at >= ? ORDER BY created_at DESC LIMIT 10", {cut_off});
  db.query("SELECT id FROM finds WHERE is_deleted = 0 AND created_at >= ? ORDER BY created_at DESC LIMIT 10", {cut_off});
  db.query("SELECT t.name, COUNT(*) AS uses FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
           " WHERE et.created_at >= ? GROUP BY t.name ORDER BY uses DESC, t.name LIMIT 5", {cut_off});
  // This one has no LIMIT: the eight dates from the cut-off to kToday hold 138 digests each, so
  // 1,104 headlines are read.
  db.query("SELECT headline FROM digests WHERE generated_at >= ? ORDER BY generated_at DESC", {cut_off});
  db.query("SELECT (SELECT COUNT(*) FROM reads WHERE is_deleted = 0) + (SELECT COUNT(*) FROM notes WHERE is_deleted = 0)"
           " + (SELECT COUNT(*) FROM finds WHERE is_deleted = 0)");
}

// Skips the six characters of "VmRSS:" and lets atol pass over the padding and stop before the
// unit. Returns 0 if the field is not found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The ids run from first to first + count - 1, so pending(200, 200) gives p200 to p399. Callers
// choose the range to get either new digests or repeats.
nlohmann::ordered_json pending(int first, int count) {
  nlohmann::ordered_json digests = nlohmann::ordered_json::array();
  for (int i = first; i < first + count; ++i)
    digests.push_back({{"id", fmt::format("p{}", i)}, {"action_id", "a1"}, {"headline", fmt::format("Poll digest {}", i)},
                       {"content", "<p>Digest body with <b>some</b> words about rust and gardens.</p>"},
                       {"sequence_number", i}, {"generated_at", "2026-03-10T08:00:00Z"}, {"key_topics", {"rust"}}});
  return digests;
}

// The upserts and index refreshes of one poll written as plain SQL in one transaction.
void poll_sql_directly(Connection& db, const nlohmann::ordered_json& digests) {
  zoral::database::Transaction transaction(db);
  for (const auto& d : digests) {
    // The "raw-" prefix keeps these rows apart from the ids the timed poll has just received, so
    // this side inserts new rows too instead of taking the conflict branch.
    db.execute("INSERT INTO digests (id, action_id, headline, content, sequence_number, sources, key_topics, generated_at,"
               " delivered_at, status) VALUES (?, 'a1', ?, ?, ?, '[]', '[\"rust\"]', ?, '2026-03-10 09:00:00', 'delivered')"
               " ON CONFLICT (id) DO UPDATE SET headline = excluded.headline, content = excluded.content",
               {"raw-" + d["id"].get<std::string>(), d["headline"].get<std::string>(), d["content"].get<std::string>(),
                d["sequence_number"].get<std::int64_t>(), d["generated_at"].get<std::string>()});
    zoral::services::index::sync_digest_fts(db, "raw-" + d["id"].get<std::string>());
  }
  transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"Actions and digests against the same SQL run directly"};
  cli.add_option("--samples", o.samples, "Timed calls of each kind");
  cli.add_option("--polls", o.polls, "Polls for the resident-memory figure");
  cli.add_option("--dir", o.dir, "Folder for the data home, kept afterwards (default: a new temporary one)");
  CLI11_PARSE(cli, argc, argv);

  const fs::path home = o.dir.empty() ? zoral::bench::fresh_home("actions-digests") : fs::path(o.dir);
  fs::create_directories(home);
  // The store is found through the home folders, so this has to come before init_db and
  // get_connection.
  zoral::bench::use_home(home);
  zoral::database::init_db(zoral::app::migrations_folder());
  auto db = zoral::database::get_connection();
  const double fill_ms = milliseconds_for([&] { fill_store(*db, o); });
  std::printf("store filled in %.0f ms\n", fill_ms);

  const std::string topic = "garden rust async";
  const std::vector<std::string> areas = {"compost", "market", "design"};
  const auto context = interleaved(o.samples, [&] { zoral::services::ai::build_kg_context(*db, topic, areas); },
                                   [&] { context_sql_directly(*db, topic, areas); });
  report("build_kg_context", context, 2.0);
  std::printf("%-28s %s (bar 150 ms)\n", "", context.first < 150 ? "under 150 ms: met" : "150 ms: MISSED");

  // Midday on the fixed day, not the clock's time, keeps the seven-day window in step with the
  // generated dates and the cut-off in the direct SQL.
  const auto activity = interleaved(o.samples,
                                    [&] { zoral::services::ai::collect_activity_data(*db, 7, kToday + std::chrono::hours(12)); },
                                    [&] { activity_sql_directly(*db); });
  report("collect_activity_data", activity, 2.0);
  std::printf("%-28s %s (bar 50 ms)\n", "", activity.first < 50 ? "under 50 ms: met" : "50 ms: MISSED");

  const zoral::models::ai::DigestFilter page{std::nullopt, std::nullopt, 20, 0};
  const char* kListSql =
      "SELECT d.*, COALESCE(a.topic_label, '') AS topic_label, COALESCE(a.type, '') AS action_type FROM digests AS d"
      " LEFT JOIN actions AS a ON a.id = d.action_id WHERE d.status <> 'scheduled' ORDER BY d.generated_at DESC LIMIT 20";
  // The total and the page are both part of the direct cost. This lambda and the two below serve
  // again as the SQL side of the HTTP figures.
  const auto list_direct = [&] {
    db->query("SELECT COUNT(*) FROM digests AS d WHERE d.status <> 'scheduled'");
    db->query(kListSql);
  };
  const auto count_direct = [&] { db->query("SELECT COUNT(*) FROM digests WHERE status = 'delivered'"); };
  const auto today_direct = [&] {
    db->query("SELECT d.* FROM digests AS d LEFT JOIN actions AS a ON a.id = d.action_id"
              " WHERE d.status <> 'scheduled' AND DATE(d.generated_at) = ? ORDER BY d.generated_at DESC",
              {zoral::utils::today_date()});
  };
  const auto list = interleaved(o.samples, [&] { zoral::services::ai::list_digests(*db, page); }, list_direct);
  report("list_digests limit 20", list, 2.0);
  const auto unread = interleaved(o.samples, [&] { zoral::services::ai::count_unread_digests(*db); }, count_direct);
  report("count_unread_digests", unread, 2.0);
  const auto today = interleaved(o.samples, [&] { zoral::services::ai::list_today_digests(*db); }, today_direct);
  report("list_today_digests", today, 2.0);

  {
    zoral::bench::AppServer server;
    zoral::bench::KeepAliveClient client(server.port());
    struct Route {
      const char* path;
      std::function<void()> direct;
    };
    const std::vector<Route> routes = {{"/api/digests?limit=20", list_direct},
                                       {"/api/digests/unread/count", count_direct},
                                       {"/api/digests/today", today_direct}};
    for (const auto& route : routes) {
      const auto over_http = interleaved(o.samples, [&] { client.get(route.path); }, route.direct);
      const auto health = interleaved(o.samples, [&] { client.get("/api/health"); }, route.direct);
      // The health median stands for the bare HTTP cost, and the route may add twice its SQL: 0.2
      // ms and 1.0 ms give a bar of 2.2 ms. The SQL timed beside the health call only keeps the
      // alternation alike, and its median is not used.
      const double bar = health.first + 2 * over_http.second;
      std::printf("HTTP %-26s p50 %8.3f ms   health p50 %.3f ms + 2 x SQL %.3f ms = %.3f ms %s\n", route.path,
                  over_http.first, health.first, over_http.second, bar, over_http.first <= bar ? "met" : "MISSED");
    }
    server.stop();
  }

  zoral::test::FakeCloud fake;
  zoral::ai::InstanceManager instance(home / "instance.json");
  // The lookup answers for the proxy address alone and reports other names as unset, which directs
  // the client to the fake cloud. The address is copied into the closure.
  zoral::ai::ProxyClient cloud(instance, [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
    if (name == "ZORAL_PROXY_URL") return url;
    return std::nullopt;
  });
  std::set<std::string> warned;
  const auto factory = [] { return zoral::database::get_connection(); };
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  fake.update_state([](zoral::test::FakeCloudState& state) { state.pending_digests = pending(0, 200); });
  zoral::services::ai::poll_digests(factory, cloud, now, warned);  // registers the installation
  std::vector<double> poll_ms, raw_ms, trip_ms;
  for (int round = 1; round <= 5; ++round) {
    // Rounds 1 to 5 use p200 to p1199 in steps of 200, so no timed batch repeats an id from
    // another round or from the first poll.
    const auto batch = pending(round * 200, 200);
    fake.update_state([&](zoral::test::FakeCloudState& state) { state.pending_digests = batch; });
    poll_ms.push_back(milliseconds_for([&] { zoral::services::ai::poll_digests(factory, cloud, now, warned); }));
    raw_ms.push_back(milliseconds_for([&] { poll_sql_directly(*db, batch); }));
    // With nothing pending, the next timing covers just a fetch and a confirmation, the two round
    // trips allowed for in the bar.
    fake.update_state([&](zoral::test::FakeCloudState& state) { state.pending_digests = nlohmann::ordered_json::array(); });
    trip_ms.push_back(milliseconds_for([&] {
      cloud.get_pending_digests();
      cloud.confirm_digests({"none"});
    }));
  }
  const double poll_bar = percentile(trip_ms, 0.5) + 2 * percentile(raw_ms, 0.5);
  std::printf("poll of 200 new digests      p50 %8.3f ms   round trips %.3f ms + 2 x raw SQL %.3f ms = %.3f ms %s\n",
              percentile(poll_ms, 0.5), percentile(trip_ms, 0.5), percentile(raw_ms, 0.5), poll_bar,
              percentile(poll_ms, 0.5) <= poll_bar ? "met" : "MISSED");

  // These ids were already sent in the first poll, so the repeated polls bring no new digests and
  // the memory figure is not mixed with a growing table.
  const auto same_batch = pending(0, 200);
  // Fifty polls go by before the first reading, so that memory taken once and then reused is not
  // counted as growth.
  for (int i = 0; i < 50; ++i) {
    fake.update_state([&](zoral::test::FakeCloudState& state) { state.pending_digests = same_batch; });
    zoral::services::ai::poll_digests(factory, cloud, now, warned);
  }
  const long before = resident_kib();
  for (int i = 0; i < o.polls; ++i) {
    fake.update_state([&](zoral::test::FakeCloudState& state) { state.pending_digests = same_batch; });
    zoral::services::ai::poll_digests(factory, cloud, now, warned);
  }
  // Resident memory can also shrink, hence the signed format; a negative figure meets the bar.
  const long growth = resident_kib() - before;
  std::printf("resident memory over %d polls: %+ld KiB (bar < 5120 KiB) %s\n", o.polls, growth,
              growth < 5120 ? "met" : "MISSED");
  // Lets go of the connection before its database folder is removed. A folder given with --dir is
  // left in place.
  db.reset();
  if (o.dir.empty()) fs::remove_all(home);
  return 0;
}
