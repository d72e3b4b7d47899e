// A search whose hits include one very large note (an import of 30 MB) against the same search
// whose hits are all ordinary notes, in one store and one run: the search route's service
// (search_with_graph) called in-process on an open connection. Bar: each search with the large
// note among its 20 hits at most 2x the search without it, whether the large note holds its word
// near its start, in its middle or near its end. The store lives in a temporary home.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "app_server.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "search_store.hpp"
#include "services/index/fts.hpp"
#include "services/search/query.hpp"
#include "services/search/search.hpp"

namespace {

using namespace zoral::bench;

constexpr int kOrdinaryNotes = 2000;
constexpr int kHits = 20;
constexpr std::size_t kLargeNoteBytes = 30u << 20;

// A searched word and where the large note holds it (npos: the large note does not hold it).
struct Case {
  std::string label;
  std::string word;
  double at;  // fraction of the large note's length
};

const Case kWithout{"20 ordinary hits", "ledgerbase", -1};
const std::vector<Case> kWith = {{"large note, match near its start", "ledgerstart", 0.0},
                                 {"large note, match in its middle", "ledgermiddle", 0.5},
                                 {"large note, match near its end", "ledgerend", 0.9999}};

// Imported text as a file would hold it: lines of prose, blank lines between paragraphs, each
// searched word of kWith once, at its place.
std::string large_note_text(Prose& prose) {
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 64; ++i) paragraphs.push_back(prose.words(50) + "\n" + prose.words(40) + "\n\n");
  std::string text;
  text.reserve(kLargeNoteBytes + 4096);
  std::size_t next_word = 0;
  for (std::size_t i = 0; text.size() < kLargeNoteBytes; ++i) {
    while (next_word < kWith.size() && text.size() >= kWith[next_word].at * kLargeNoteBytes)
      text += "The " + kWith[next_word++].word + " figures. ";
    text += paragraphs[i % paragraphs.size()];
  }
  return text;
}

// Ordinary notes of about 1 KB; each searched word in kHits of them, but the words the large note
// holds in one fewer, so that every search answers kHits notes.
void generate(Prose& prose) {
  auto connection = zoral::database::get_connection();
  SQLite::Database& db = connection->raw();
  SQLite::Transaction transaction(db);
  std::vector<const Case*> cases = {&kWithout};
  for (const auto& c : kWith) cases.push_back(&c);
  const std::string sql = "INSERT INTO notes (id, title, text, date, timestamp, created_at) VALUES (?, ?, ?, ?, ?, ?)";
  insert_rows(db, sql, kOrdinaryNotes, [&](SQLite::Statement& s, int i) {
    std::string text = prose.note_html();
    const auto& c = *cases[static_cast<std::size_t>(i) % cases.size()];
    const int holders = c.at < 0 ? kHits : kHits - 1;
    if (i / static_cast<int>(cases.size()) < holders) text += "<p>The " + c.word + " figures.</p>";
    const std::string day = day_of(i);
    s.bind(1, fmt::format("note-{}", i));
    s.bind(2, prose.words(4));
    s.bind(3, text);
    s.bind(4, day);
    s.bind(5, day + "T09:00:00+00:00");
    s.bind(6, day + "T09:00:00+00:00");
  });
  insert_rows(db, sql, 1, [&](SQLite::Statement& s, int) {
    s.bind(1, "note-large");
    s.bind(2, "Imported ledger");
    s.bind(3, large_note_text(prose));
    s.bind(4, "2025-06-01");
    s.bind(5, "2025-06-01T09:00:00+00:00");
    s.bind(6, "2025-06-01T09:00:00+00:00");
  });
  transaction.commit();
  zoral::services::index::rebuild_all_fts(*connection);
  db.exec("ANALYZE");
}

double search_ms(zoral::database::Connection& connection, const std::string& word) {
  const auto start = Clock::now();
  zoral::services::search::search_with_graph(connection, zoral::services::search::parse_query_string(word));
  return millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Search with a 30 MB note among its hits against the same search without it"};
  int iterations = 30;
  app.add_option("--iterations", iterations, "Timed searches per case");
  CLI11_PARSE(app, argc, argv);

  BenchHome home("large-note-search");
  Prose prose(5000, 11);
  generate(prose);
  auto connection = zoral::database::get_connection();
  for (const Case* c : {&kWithout, &kWith[0], &kWith[1], &kWith[2]}) {
    const auto hits = zoral::services::search::search_with_graph(
                          *connection, zoral::services::search::parse_query_string(c->word))
                          .total;
    if (hits != kHits) {
      std::printf("NOT RUN | '%s' finds %lld notes, not %d\n", c->word.c_str(), static_cast<long long>(hits), kHits);
      return 1;
    }
  }
  // Interleaved, so that the machine's load falls on every case alike.
  std::vector<double> without;
  std::vector<std::vector<double>> with(kWith.size());
  for (int i = 0; i < iterations; ++i) {
    without.push_back(search_ms(*connection, kWithout.word));
    for (std::size_t c = 0; c < kWith.size(); ++c) with[c].push_back(search_ms(*connection, kWith[c].word));
  }
  // What SQLite alone pays to read any column stored after the text of the large note: it walks
  // the text's chain of overflow pages. Every search that finds the note reads such columns.
  SQLite::Statement title(connection->raw(), "SELECT title FROM notes WHERE id = 'note-large'");
  const double row_read = median(timed(iterations, [&] {
    title.executeStep();
    title.reset();
  }));
  const double base = median(without);
  std::printf("%d ordinary notes and one of %zu MB; %d hits per search; %d searches per case\n", kOrdinaryNotes,
              kLargeNoteBytes >> 20, kHits, iterations);
  std::printf("%-36s p50 %8.3f ms\n", kWithout.label.c_str(), base);
  std::printf("%-36s p50 %8.3f ms  (raw SQLite, the large note's title)\n", "one column after the large text", row_read);
  for (std::size_t c = 0; c < kWith.size(); ++c) {
    const double p50 = median(with[c]);
    std::printf("%-36s p50 %8.3f ms  %.2fx\n", kWith[c].label.c_str(), p50, p50 / base);
    report_bar("large_note_search", kWith[c].label + " vs without it", fmt::format("{:.2f}x", p50 / base), "<= 2x",
               p50 <= 2 * base);
  }
  return 0;
}
