// What hostile or merely large input costs: keyword search with highlights over notes of 4,000,
// 16,000 and 64,000 repeated sentences (time must follow the preview, not the note), a
// 5,000-letter query and 40,000 repeated terms against a 3.9 MB note, the refusal of a body
// nested 100,000 levels deep (time, and resident memory before and after), and the readers of
// outside input at 1 and 10 MB of their worst known shape: stray HTML end tags, names that a
// meeting note does not hold, ordered JSON objects of many keys read and de-anonymised,
// ProseMirror text under many marks, a listing bound of nothing but "Z", one type and one folder
// filter repeated in the search text and in the parameters, and imported notes' titles (many
// small notes, one long title). Their bar: at most one second per MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ai/anonymizer.hpp"
#include "app/app.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "extractor/sanitizer.hpp"
#include "http/http.hpp"
#include "integrations/granola/prosemirror.hpp"
#include "routers/granola.hpp"
#include "routers/search.hpp"
#include "scaling_reporter.hpp"
#include "services/imports/import_html.hpp"
#include "services/index/fts.hpp"
#include "services/search/keyword.hpp"
#include "services/meetings/note_html.hpp"
#include "services/search/query.hpp"
#include "utils/outside_json.hpp"

namespace {

using namespace zoral;

constexpr std::string_view kSentence = "The budget for April plans. ";  // 28 bytes, "budget" in each

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// One note per size, in a database of its own in a temporary data folder.
database::Connection& store() {
  static const auto connection = [] {
    bench::use_home(bench::fresh_home("hostile"));
    database::init_db(app::migrations_folder());
    return database::get_connection();
  }();
  return *connection;
}

std::string add_note(std::size_t sentences) {
  const std::string id = fmt::format("note-{}", sentences);
  store().execute("INSERT OR IGNORE INTO notes (id, text, date, timestamp) VALUES (?, ?, '2026-01-05', ?)",
                  {id, repeated(kSentence, sentences), "2026-01-05T09:00:00+00:00"});
  services::index::sync_note_fts(store(), id);
  return id;
}

void run_search(benchmark::State& state, const std::string& note_id, const std::string& text) {
  auto query = services::search::parse_query_string(text);
  query.types = {models::search::SearchEntityType::note};
  std::size_t hits = 0;
  for (auto _ : state) {
    auto response = services::search::search(store(), query);
    hits = response.results.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(note_id);
}

// Leaves the store without notes, so that each size is searched on its own.
void remove_notes() {
  for (const auto& row : store().query("SELECT rowid FROM notes"))
    services::index::delete_note_fts(store(), row["rowid"].as_int());
  store().execute("DELETE FROM notes");
}

// The argument is the note's size in bytes, for the scaling report.
void BM_SearchWithHighlight(benchmark::State& state) {
  const auto sentences = static_cast<std::size_t>(state.range(0)) / kSentence.size();
  remove_notes();
  run_search(state, add_note(sentences), "budget");
}

// About 5,000 letters of distinct words joined by OR, the first one found in the note.
std::string long_query() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter(0, 25), length(4, 8);
  std::string query = "budget";
  while (query.size() < 5000) {
    query += " OR ";
    for (int i = length(random); i > 0; --i) query += static_cast<char>('a' + letter(random));
  }
  return query;
}

void BM_LongQueryOnLargeNote(benchmark::State& state) { run_search(state, add_note(140000), long_query()); }

void BM_RepeatedTermsOnLargeNote(benchmark::State& state) {
  run_search(state, add_note(140000), repeated("budget ", 40000));
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

void BM_NestedBodyRefusal(benchmark::State& state) {
  http::Request request;
  request.body = repeated("{\"a\":", static_cast<std::size_t>(state.range(0))) + "1";
  const long before = resident_kib();
  std::size_t refused = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(request.json_body());
    } catch (const http::ValidationError&) {
      ++refused;
    }
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
}

constexpr std::int64_t kMegabyte = 1 << 20;

std::size_t input_bytes(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

// Seconds per MB of input, the figure the bar reads.
template <class Run>
void per_megabyte(benchmark::State& state, std::size_t bytes, Run&& run) {
  for (auto _ : state) run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / kMegabyte,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// End tags that close nothing, through the note profile of the sanitiser (pulled notes, MCP notes).
void BM_StrayEndTagsInANote(benchmark::State& state) {
  const std::string html = repeated("<div></b>", input_bytes(state) / 9) + "x";
  per_megabyte(state, html.size(), [&] {
    benchmark::DoNotOptimize(extractor::sanitize_html(html, {}, extractor::SanitizeProfile::note));
  });
}

// 1,000 names, none of them in the note's text.
void BM_MentionsThatAreNotThere(benchmark::State& state) {
  const std::string html = "<p>" + repeated("The budget for April plans. ", input_bytes(state) / 28) + "</p>";
  std::vector<services::meetings::MentionName> names;
  for (int i = 0; i < 1000; ++i) names.push_back({fmt::format("Person {}", i), fmt::format("Person {}", i), "p"});
  per_megabyte(state, html.size(), [&] { benchmark::DoNotOptimize(services::meetings::insert_mentions(html, names)); });
}

std::string object_of_many_keys(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < bytes; ++i) text += fmt::format("{}\"k{}@example.com\":{}", i ? "," : "", i, i);
  return text + "}";
}

void BM_OrderedReplyOfManyKeys(benchmark::State& state) {
  const std::string text = object_of_many_keys(input_bytes(state));
  per_megabyte(state, text.size(), [&] {
    benchmark::DoNotOptimize(utils::parse_outside_json<nlohmann::ordered_json>(text));
  });
}

void BM_DeanonymisedReplyOfManyKeys(benchmark::State& state) {
  const std::string text = object_of_many_keys(input_bytes(state));
  const auto [reply, anonymizer] = ai::anonymize_payload(utils::parse_outside_json<nlohmann::ordered_json>(text));
  per_megabyte(state, text.size(), [&] { benchmark::DoNotOptimize(ai::deanonymize_response(reply, anonymizer)); });
}

// One text node under as many bold marks as fit.
void BM_ProseMirrorMarks(benchmark::State& state) {
  const std::string mark = R"({"type":"bold"},)";
  const std::size_t marks = input_bytes(state) / mark.size();
  const auto document = nlohmann::json::parse(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x","marks":[)" +
      repeated(mark, marks) + R"({"type":"italic"}]}]}]})");
  per_megabyte(state, input_bytes(state), [&] {
    benchmark::DoNotOptimize(integrations::granola::prosemirror_to_html(document));
  });
}

// One GET request through the route set that `add_routes` registers, answered in process.
template <class AddRoutes>
void dispatch_per_megabyte(benchmark::State& state, AddRoutes add_routes, std::string path,
                           std::vector<std::pair<std::string, std::string>> query, int expected_status) {
  store();  // the data folder the routes' connections open
  http::Router router;
  add_routes(router);
  std::size_t bytes = 0;
  for (const auto& [name, value] : query) bytes += name.size() + value.size() + 2;
  per_megabyte(state, bytes, [&] {
    http::Request request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    const auto response = router.dispatch(request);
    if (response.status != expected_status) state.SkipWithError(("status " + std::to_string(response.status)).c_str());
  });
}

// A listing bound of nothing but "Z": refused as no time.
void BM_GranolaBoundOfZs(benchmark::State& state) {
  dispatch_per_megabyte(state, routers::add_granola_routes, "/api/granola/meetings",
                        {{"since", std::string(input_bytes(state), 'Z')}}, 422);
}

// The search box's text of one type and one folder filter repeated: the set of one each is searched.
void BM_RepeatedSearchFiltersInTheText(benchmark::State& state) {
  dispatch_per_megabyte(state, routers::add_search_routes, "/api/search",
                        {{"smart", "false"}, {"q", repeated("type:note folder:x ", input_bytes(state) / 19)}}, 200);
}

// The `types` and `folders` parameters, each the same value repeated.
void BM_RepeatedSearchParameters(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> query{{"smart", "false"}};
  for (std::size_t bytes = 0; bytes < input_bytes(state); bytes += 20) {
    query.emplace_back("types", "note");
    query.emplace_back("folders", "x");
  }
  dispatch_per_megabyte(state, routers::add_search_routes, "/api/search", std::move(query), 200);
}

// Many small imported notes, each opening with its own title.
void BM_ImportedTitlesStripped(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> notes;
  std::size_t bytes = 0;
  for (int i = 0; bytes < input_bytes(state); ++i) {
    auto title = fmt::format("Weekly plan {}", i);
    auto html = fmt::format("<div><b>{}</b></div><div>Milk, eggs and bread for the week.</div>", title);
    bytes += title.size() + html.size();
    notes.emplace_back(std::move(title), std::move(html));
  }
  per_megabyte(state, bytes, [&] {
    for (const auto& [title, html] : notes) benchmark::DoNotOptimize(services::imports::strip_title_from_body(html, title));
  });
}

// One note whose title is the whole input.
void BM_ImportedLongTitleStripped(benchmark::State& state) {
  const std::string title = repeated("Plan ", input_bytes(state) / 5);
  const std::string html = "<p>" + title + "</p><p>rest</p>";
  per_megabyte(state, html.size() + title.size(),
               [&] { benchmark::DoNotOptimize(services::imports::strip_title_from_body(html, title)); });
}

BENCHMARK(BM_SearchWithHighlight)
    ->Arg(4000 * kSentence.size())
    ->Arg(16000 * kSentence.size())
    ->Arg(64000 * kSentence.size())
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongQueryOnLargeNote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedTermsOnLargeNote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedBodyRefusal)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrayEndTagsInANote)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MentionsThatAreNotThere)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedReplyOfManyKeys)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeanonymisedReplyOfManyKeys)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProseMirrorMarks)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GranolaBoundOfZs)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedSearchFiltersInTheText)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedSearchParameters)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportedTitlesStripped)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportedLongTitleStripped)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) { return zoral::bench::run_with_scaling_report(argc, argv); }
