// Keyword search speed: GET /api/search through the shipped zoral-backend on loopback over the
// search store (bench/search_store.hpp), against the raw FTS5 MATCH ... ORDER BY bm25(...)
// queries of the same expression run directly on the same file in the same run; GET
// /api/search/suggestions for a two-letter prefix; smart search with local_only against the
// statements it issues, run directly.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend_process.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "search_store.hpp"
#include "services/index/fts_query.hpp"
#include "services/search/search.hpp"
#include "services/search/smart.hpp"
#include "services/search/query.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zoral::bench;

// An FTS5 table and its `bm25` column weights, in column order. The weights are kept as text
// because they are spliced into the SQL, not bound.
struct Index {
  const char* table;
  const char* weights;
};
// The first five entries carry the same weights as the table list in `smart_statements`; a change
// to one belongs in the other as well, or the two comparisons rank differently.
constexpr std::array<Index, 6> kIndexes = {{{"notes_fts", "1.0, 0.75, 0.5"},
                                            {"reads_fts", "1.0, 0.75, 0.5"},
                                            {"finds_fts", "1.0, 0.75, 0.5, 1.0"},
                                            {"people_fts", "1.0, 1.0, 1.0, 1.0, 1.0"},
                                            {"events_fts", "1.0, 0.5, 0.25, 0.25, 1.0"},
                                            {"digests_fts", "1.0, 0.5, 0.25"}}};

// The ranked rowids of every index for one expression, as a caller of FTS5 alone would read them.
class RawFts {
 public:
  // Prepares one statement per index up front, so the timed runs pay for binding and stepping but
  // not for parsing SQL. `bm25` gives better matches smaller values, which is why the ascending
  // order puts the best first.
  explicit RawFts(SQLite::Database& db) {
    for (const auto& index : kIndexes)
      statements_.emplace_back(db, fmt::format("SELECT rowid, bm25({0}, {1}) FROM {0} WHERE {0} MATCH ? ORDER BY bm25({0}, {1}) LIMIT 50",
                                               index.table, index.weights));
  }

  // Runs the expression over the six indexes and returns the number of rows read, at most 6 * 50 =
  // 300. Reading the rowid of each row makes the loop fetch results as a caller would.
  std::size_t run(const std::string& expression) {
    std::size_t rows = 0;
    for (auto& statement : statements_) {
      // A statement that has been stepped must be reset before it can be bound and run again.
      statement.reset();
      statement.bind(1, expression);
      while (statement.executeStep()) rows += statement.getColumn(0).getInt64() != 0;
    }
    return rows;
  }

 private:
  // Prepared on the database given to the constructor, which has to outlive them.
  std::vector<SQLite::Statement> statements_;
};

// One row of the keyword table: the label is only printed, while the query goes to the route as
// typed and is turned into an FTS5 expression for the raw run.
struct Case {
  std::string label;
  std::string query;
};

// The round trip of the cheapest route: what HTTP itself costs a request on this machine.
double health_p50(KeepAliveClient& client, int iterations) {
  std::vector<double> samples;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    client.get("/api/health");
    samples.push_back(millis(Clock::now() - start));
  }
  // The median keeps a few slow requests from raising the figure, which is later the fixed part of
  // the HTTP bars.
  return median(samples);
}

// Statements as smart search issues them for one query, prepared once and run directly.
class RawStatements {
 public:
  // Prepares the statement now, outside the timed runs, and stores its parameters at the same
  // index, so the two vectors must grow together.
  void add(SQLite::Database& db, const std::string& sql, std::vector<std::string> params) {
    statements_.emplace_back(db, sql);
    params_.push_back(std::move(params));
  }
  void run() {
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      auto& statement = statements_[i];
      statement.reset();
      // SQLite numbers parameters from 1, hence `p + 1`. The values are bound as text in the order
      // they were pushed, which must match the order of the placeholders in the SQL.
      for (std::size_t p = 0; p < params_[i].size(); ++p) statement.bind(static_cast<int>(p + 1), params_[i][p]);
      // The empty body is intended: stepping to the end makes SQLite produce every row, which is
      // the work being timed.
      while (statement.executeStep()) {
      }
    }
  }

 private:
  std::vector<SQLite::Statement> statements_;
  std::vector<std::vector<std::string>> params_;
};

// `folders` holds the folder names offered to the local parser, which can then recognise one of
// them in the query.
struct SmartCase {
  std::string label;
  std::string query;
  std::vector<std::string> folders;
};

// The content statements (ranked by BM25 with an expression, newest first without one) and the
// folder, tag and domain statements of the dimension search, for what the local parse read.
RawStatements smart_statements(SQLite::Database& db, const SmartCase& c, const std::string& to_do_folder) {
  using zoral::models::search::SearchEntityType;
  // The same parser input as the in-process request uses, so the statements below follow from the
  // same reading of the query.
  const auto intent = zoral::services::search::parse_intent_local(c.query, c.folders);
  std::string text;
  for (const auto& term : intent.terms) text += (text.empty() ? "" : " ") + term;
  const bool filtered = !intent.types.empty() || !intent.folders.empty() || intent.date_range.after || intent.date_range.before;
  // With no terms and no filter the whole query becomes the search text. With a filter alone the
  // text stays empty, and the content statements list rows by filter and sort column instead of
  // matching words.
  if (intent.terms.empty() && !filtered) text = c.query;
  // Several terms are joined with OR, so a row needs only one of them to match; a single term or
  // the fallback text goes through the ordinary query builder.
  const std::string expression = intent.terms.size() > 1 ? zoral::services::index::build_fts5_or_query(intent.terms)
                                                         : zoral::services::index::build_fts5_query(text);
  // A query that names no type searches these five; digests are not among them, unlike in
  // `kIndexes`.
  auto types = intent.types;
  if (types.empty())
    types = {SearchEntityType::note, SearchEntityType::read, SearchEntityType::find, SearchEntityType::person,
             SearchEntityType::event};
  // The folder restricts the content statements only when there is no text left to search for.
  const bool in_folder = !intent.folders.empty() && text.empty();
  // `day` is the SQL expression compared with the date bounds, empty for a type without a date;
  // `order` is the column sorted on when there is no expression to rank by.
  struct Table {
    SearchEntityType type;
    const char *table, *index, *weights, *day, *order;
  };
  const Table tables[] = {{SearchEntityType::note, "notes", "notes_fts", "1.0, 0.75, 0.5", "c.date", "timestamp"},
                          {SearchEntityType::read, "reads", "reads_fts", "1.0, 0.75, 0.5", "c.date_added", "created_at"},
                          {SearchEntityType::find, "finds", "finds_fts", "1.0, 0.75, 0.5, 1.0", "c.date_added", "created_at"},
                          {SearchEntityType::person, "people", "people_fts", "1.0, 1.0, 1.0, 1.0, 1.0", "", "name"},
                          {SearchEntityType::event, "google_calendar_events", "events_fts", "1.0, 0.5, 0.25, 0.25, 1.0",
                           "substr(c.start_time, 1, 10)", "start_time"}};
  RawStatements raw;
  for (const auto& t : tables) {
    if (std::find(types.begin(), types.end(), t.type) == types.end()) continue;
    // People and events take no folder condition, so a search restricted to a folder skips them.
    const bool foldered = t.type != SearchEntityType::person && t.type != SearchEntityType::event;
    if (in_folder && !foldered) continue;
    std::string conditions = t.type == SearchEntityType::event ? "c.status <> 'cancelled'" : "c.is_deleted = 0";
    std::vector<std::string> params;
    // The MATCH condition goes in front and its value is pushed first. Parameters are positional,
    // so the order has to stay expression, folder id, lower date, upper date.
    if (!expression.empty()) {
      conditions = fmt::format("{} MATCH ? AND ", t.index) + conditions;
      params.push_back(expression);
    } else if (*t.day == '\0' && (intent.date_range.after || intent.date_range.before)) {
      // Without text, a date range is all that selects rows, and people have no date to compare,
      // so they are left out. With text they are still searched, just without the date condition.
      continue;
    }
    if (in_folder) {
      conditions += " AND c.folder_id = ?";
      params.push_back(to_do_folder);
    }
    // Both bounds are inclusive and compare text, which works because year-month-day strings sort
    // by date. Events are cut to their first 10 characters: 2026-01-06T15:30:00 compares as
    // 2026-01-06, so an event late on the last day still counts.
    for (const auto& [bound, op] : {std::pair{intent.date_range.after, ">="}, std::pair{intent.date_range.before, "<="}})
      if (bound && *t.day) conditions += fmt::format(" AND {} {} ?", t.day, op), params.push_back(*bound);
    // The index row and its content row share a rowid. Without an expression the FTS table is left
    // out, as there is nothing to match or rank.
    const std::string source = expression.empty() ? fmt::format("{} AS c", t.table)
                                                  : fmt::format("{0} JOIN {1} AS c ON c.rowid = {0}.rowid", t.index, t.table);
    const std::string order = expression.empty() ? fmt::format("c.{} DESC", t.order) : fmt::format("bm25({}, {})", t.index, t.weights);
    raw.add(db, fmt::format("SELECT c.rowid FROM {} WHERE {} ORDER BY {} LIMIT 50", source, conditions, order), params);
  }
  // The folder, tag and domain statements look for the text inside names, so without text only the
  // content statements remain.
  if (text.empty()) return raw;
  // Matches the text anywhere in a name: the terms budget and review look for names containing
  // "budget review" as one piece, not either word alone.
  const std::string pattern = "%" + text + "%";
  // The dimension statements take the same date bounds as the service binds.
  auto dated = [&](const char* day, std::vector<std::string> params, std::string& sql) {
    // Appends the conditions to the caller's SQL and the values to the returned list in the same
    // order. The new placeholders follow those already in the SQL, so the caller's own parameters
    // must come first.
    for (const auto& [bound, op] : {std::pair{intent.date_range.after, ">="}, std::pair{intent.date_range.before, "<="}})
      if (bound) sql += fmt::format(" AND {} {} ?", day, op), params.push_back(*bound);
    return params;
  };
  for (const auto& t : tables) {
    if (std::find(types.begin(), types.end(), t.type) == types.end()) continue;
    // Only notes, reads and finds get folder, tag and domain statements; people and events are
    // covered by their content statements above.
    if (t.type != SearchEntityType::note && t.type != SearchEntityType::read && t.type != SearchEntityType::find) continue;
    const std::string type(zoral::models::search::to_string(t.type));
    const std::string order = fmt::format(" ORDER BY c.{} DESC LIMIT 30", t.order);
    // As the service does: the matching folders first, the items only when there are some.
    raw.add(db, "SELECT id FROM folders WHERE lower_unicode(name) LIKE +?", {pattern});
    // This lookup runs once here, untimed, because its result decides the shape of the next
    // statement. The copy added to `raw` repeats it within each timed run, so its cost is still
    // counted.
    std::vector<std::string> folder_ids;
    SQLite::Statement folders(db, "SELECT id FROM folders WHERE lower_unicode(name) LIKE +?");
    folders.bind(1, pattern);
    while (folders.executeStep()) folder_ids.push_back(folders.getColumn(0).getString());
    // Without a matching folder no item statement is added, which also avoids building an empty IN
    // list.
    if (!folder_ids.empty()) {
      std::string folder = fmt::format("SELECT c.rowid FROM {} AS c WHERE c.is_deleted = 0 AND c.folder_id IN ({})",
                                       t.table, zoral::database::placeholders(folder_ids.size()));
      raw.add(db, folder + order, dated(t.day, folder_ids, folder));
    }
    // Tags of all types share `entity_tags`, so the type is bound first to keep ids of other types
    // out, then the name pattern.
    std::string tag = fmt::format("SELECT c.rowid FROM {} AS c WHERE c.is_deleted = 0 AND c.id IN (SELECT et.entity_id"
                                  " FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id WHERE et.entity_type = ?"
                                  " AND lower_unicode(t.name) LIKE +?)", t.table);
    // Called before the ORDER BY is appended, because it adds the date conditions to the end of
    // `tag`.
    auto tag_params = dated(t.day, {type, pattern}, tag);
    raw.add(db, tag + order, tag_params);
    // Notes stop here; the domain statement reads `source_domain`, which is used for reads and
    // finds only.
    if (t.type == SearchEntityType::note) continue;
    std::string domain = fmt::format("SELECT c.rowid FROM {} AS c WHERE c.is_deleted = 0 AND"
                                     " lower_unicode(c.source_domain) LIKE +?", t.table);
    auto domain_params = dated(t.day, {pattern}, domain);
    raw.add(db, domain + order, domain_params);
  }
  return raw;
}

// A "To Do" folder holding a few notes, added to the cached store when it has none.
std::string ensure_to_do_folder(zoral::database::Connection& connection) {
  // The fixed id makes this repeatable: on a store kept from an earlier run the row exists and the
  // insert is ignored.
  connection.execute("INSERT OR IGNORE INTO folders (id, name, entity_type) VALUES ('bench-to-do', 'To Do', 'note')");
  // Picks one note in a thousand: rowids 7, 1007, 2007 and so on, about 100 of 100,000. Notes
  // already in a folder are left alone, so a second run changes nothing.
  connection.execute("UPDATE notes SET folder_id = 'bench-to-do' WHERE rowid % 1000 = 7 AND folder_id IS NULL");
  return "bench-to-do";
}

// Times each query three ways, in process, as raw SQL and over HTTP, and prints the medians beside
// the bars. The three take turns within each iteration, so a slow spell of the machine falls on
// all of them rather than on one.
void measure_smart(KeepAliveClient& client, zoral::database::Connection& open, const std::string& to_do_folder,
                   const std::vector<SmartCase>& cases, double health, int iterations) {
  std::printf("\nsmart search, local_only (health round trip p50 %.3f ms)\n", health);
  std::printf("%-26s %6s %10s %10s %10s %8s %8s\n", "query", "hits", "in-proc", "raw SQL", "HTTP p50", "in/raw",
              "HTTP bar");
  for (const auto& c : cases) {
    // Built before the loop, so neither parsing the query nor preparing the statements counts as
    // raw time.
    auto raw = smart_statements(open.raw(), c, to_do_folder);
    zoral::services::search::SmartSearchRequest request;
    request.query = c.query;
    request.folders = c.folders;
    request.local_only = true;
    // The request carries only the query text and the flag; the folder names in the case go to the
    // in-process search and the raw statements.
    const std::string path = "/api/search?local_only=true&q=" + client.escape(c.query);
    // An untimed first search supplies the hit count and also warms the connection for the loop.
    const auto total = zoral::services::search::smart_search(open, request).total;
    std::vector<double> in_process, raw_ms, http_ms;
    for (int i = 0; i < iterations; ++i) {
      auto start = Clock::now();
      zoral::services::search::smart_search(open, request);
      in_process.push_back(millis(Clock::now() - start));
      start = Clock::now();
      raw.run();
      raw_ms.push_back(millis(Clock::now() - start));
      start = Clock::now();
      client.get(path);
      http_ms.push_back(millis(Clock::now() - start));
    }
    const double raw_p50 = median(raw_ms);
    // HTTP is allowed one bare round trip on top of three times the raw time: with health at 0.2
    // ms and raw at 1.5 ms the bar is 0.2 + 4.5 = 4.7 ms. The in-process search gets no such
    // allowance, and "met" needs both conditions.
    const double http_bar = health + 3 * raw_p50;
    std::printf("%-26s %6lld %7.3f ms %7.3f ms %7.3f ms %7.2fx %5.3f ms %s (bars: in/raw <= 3x, HTTP <= health + 3x raw)\n",
                c.label.c_str(), static_cast<long long>(total), median(in_process), raw_p50, median(http_ms),
                median(in_process) / raw_p50, http_bar,
                median(in_process) <= 3 * raw_p50 && median(http_ms) <= http_bar ? "met" : "MISSED");
  }
}

// Times are in milliseconds; `warm_p50` is the search on an already open connection, and `total`
// is the hit count the route reported. `measure` fills the fields by position, so their order
// matters.
struct Figures {
  double http_p50, http_p95, raw_p50, warm_p50;
  std::int64_t total;
};

// The route's work without HTTP and without opening a connection per request: what the search
// itself costs once connections are reused.
double search_on_open_connection(zoral::database::Connection& connection, const std::string& text) {
  // Parsing the query string is part of the timed work, as it is for a request; the result is
  // dropped.
  const auto start = Clock::now();
  zoral::services::search::search_with_graph(connection, zoral::services::search::parse_query_string(text));
  return millis(Clock::now() - start);
}

Figures measure(KeepAliveClient& client, RawFts& raw, zoral::database::Connection& open, const Case& c,
                int iterations) {
  // `smart=false` asks for the keyword search, the one the raw FTS5 queries are compared with.
  const std::string path = "/api/search?smart=false&q=" + client.escape(c.query);
  const std::string expression = zoral::services::index::build_fts5_query(c.query);
  // This request is not timed; it only supplies the hit count for the table.
  const auto total = nlohmann::json::parse(client.get(path))["total"].get<std::int64_t>();
  // Three untimed rounds let caches fill on both sides, so the first samples do not carry the cost
  // of cold reads.
  for (int i = 0; i < 3; ++i) client.get(path), raw.run(expression);
  std::vector<double> http_ms, raw_ms, warm_ms;
  // One sample of each kind per iteration keeps the series comparable when the load on the machine
  // changes during the run.
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    client.get(path);
    http_ms.push_back(millis(Clock::now() - start));
    start = Clock::now();
    raw.run(expression);
    raw_ms.push_back(millis(Clock::now() - start));
    warm_ms.push_back(search_on_open_connection(open, c.query));
  }
  return {median(http_ms), percentile(http_ms, 0.95), median(raw_ms), median(warm_ms), total};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"GET /api/search against raw FTS5 queries of the same terms"};
  Shape shape;
  int iterations = 100;
  std::string cache = fs::temp_directory_path().string();
  std::string only;
  fs::path backend = built_backend();
  app.add_option("--backend", backend, "The zoral-backend binary to measure")->capture_default_str();
  app.add_option("--notes", shape.notes, "Notes in the store");
  app.add_option("--iterations", iterations, "Timed requests (and raw queries) per query");
  app.add_option("--cache", cache, "Folder that keeps the generated store between runs");
  app.add_option("--only", only, "Time only this query text (for profiling)");
  CLI11_PARSE(app, argc, argv);

  // The word list depends only on the vocabulary size and the seed, not on how much text was
  // drawn. A store kept from an earlier run therefore still contains the words picked by rank
  // below; another seed would need a new store.
  Prose prose(shape.vocabulary, 7);
  // Has to come before the server and the direct connection: it points this process at the store's
  // home and closes its own connections when the store is ready.
  const fs::path home = cached_store(shape, prose, cache);
  spdlog::set_level(spdlog::level::err);

  BackendProcess server(backend, home);
  KeepAliveClient client(server.port());
  // A second way into the same database, used by the raw statements and the in-process searches
  // while the server answers the HTTP requests.
  auto direct = zoral::database::get_connection();
  RawFts raw(direct->raw());

  // Word weights are 1/rank, so rank 3 is drawn 10,000 times as often as rank 30,000. Generated
  // words have at least three letters, so a two-letter prefix can be cut from any of them. The
  // ranks must not exceed the vocabulary, 40,000 by default.
  std::vector<Case> cases = {
      {"rare word", prose.word(30000)},
      {"common word", prose.word(3)},
      {"two-letter prefix", prose.word(40).substr(0, 2)},
      {"two-word AND", prose.word(150) + " " + prose.word(300)},
      {"quoted phrase", "\"" + prose.word(1) + " " + prose.word(2) + "\""},
  };
  // Replaces the whole list, so a profile shows a single query; the run then ends after the
  // keyword table.
  if (!only.empty()) cases = {{"only", only}};
  std::printf("%d notes, %d reads, %d finds, %d people; %d requests per query\n", shape.notes, shape.reads,
              shape.finds, shape.people, iterations);
  // Measured once and reused in the bars of both tables, so they share the same HTTP cost.
  const double health = health_p50(client, iterations);
  std::printf("GET /api/health round trip p50 %.3f ms\n", health);
  std::printf("%-18s %-24s %6s %10s %10s %10s %7s %14s %10s\n", "query", "text", "hits", "HTTP p50", "HTTP p95",
              "raw p50", "ratio", "open-conn p50", "bar");
  for (const auto& c : cases) {
    const auto f = measure(client, raw, *direct, c, iterations);
    // The same rule as for smart search: with health at 0.2 ms and a raw median of 2 ms, the route
    // may take 6.2 ms.
    const double bar = health + 3 * f.raw_p50;
    std::printf("%-18s %-24s %6lld %7.2f ms %7.2f ms %7.2f ms %6.2fx %11.2f ms %7.2f ms %s (bar: HTTP p50 <= health + 3x raw)\n",
                c.label.c_str(), c.query.c_str(), static_cast<long long>(f.total), f.http_p50, f.http_p95, f.raw_p50,
                f.http_p50 / f.raw_p50, f.warm_p50, bar, f.http_p50 <= bar ? "met" : "MISSED");
  }
  if (!only.empty()) return 0;
  // The folder must exist before the smart cases are prepared, since their statements look it up
  // by name and bind its id.
  const std::string to_do_folder = ensure_to_do_folder(*direct);
  measure_smart(client, *direct, to_do_folder,
                {{"budget review notes this week", "budget review notes this week", {}},
                 {"to do (To Do folder)", "to do", {"To Do"}},
                 {"what did I do yesterday", "what did I do yesterday", {}},
                 {"rare word", prose.word(30000), {}}},
                health, iterations);
  const Case one_letter{"one-letter prefix", prose.word(1).substr(0, 1)};
  // A fifth of the iterations, but at least 10: 100 becomes 20, while 30 would give 6 and is
  // raised to 10.
  const auto f = measure(client, raw, *direct, one_letter, std::max(10, iterations / 5));
  // This case is held to a fixed limit instead of a multiple of the raw time, so its ratio column
  // is printed blank to keep the table aligned.
  constexpr double kOneLetterBarMs = 150;
  std::printf("%-18s %-24s %6lld %7.2f ms %7.2f ms %7.2f ms %7s %11.2f ms %7.2f ms %s (bar: HTTP p50 under 150 ms)\n",
              one_letter.label.c_str(), one_letter.query.c_str(), static_cast<long long>(f.total), f.http_p50,
              f.http_p95, f.raw_p50, "", f.warm_p50, kOneLetterBarMs, f.http_p50 < kOneLetterBarMs ? "met" : "MISSED");
  std::printf("open-conn: the same search called in-process on an already open connection (no HTTP, no\n"
              "connection opened for the request)\n");

  // The same prefix as the two-letter case in the keyword table, so the two routes can be compared
  // on equal input.
  const std::string prefix = prose.word(40).substr(0, 2);
  const std::string suggestions = "/api/search/suggestions?q=" + client.escape(prefix);
  std::vector<double> suggestion_ms;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    client.get(suggestions);
    suggestion_ms.push_back(millis(Clock::now() - start));
  }
  std::printf("GET /api/search/suggestions?q=%s: p50 %.2f ms, p95 %.2f ms (bar: p50 under 20 ms)\n", prefix.c_str(),
              median(suggestion_ms), percentile(suggestion_ms, 0.95));
  // The exit code stays 0 when a bar is missed; the verdicts appear only in the printed output.
  return 0;
}
