// Mention parser speed: a typical 100 KB editor note with 200 mentions (bar: under 2 ms), and
// hostile input (unclosed tags and brackets, about 100,000 at signs per MB) at 100 KB and 1 MB,
// whose times must grow linearly. Fixtures are generated here; nothing is read from disk.
#include <algorithm>
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "scaling_reporter.hpp"
#include "utils/parsing.hpp"

namespace {

constexpr std::size_t kNoteBytes = 100 * 1024;
constexpr int kNoteMentions = 200;

// Paragraphs of mixed-script prose, each with one editor mention, until the note is 100 KB.
std::string typical_editor_note() {
  const std::string prose =
      "Talked through the quarterly plan, the café budget and the Zürich offsite; "
      "next steps are in the shared document. ";
  std::string note;
  for (int i = 0; i < kNoteMentions; ++i) {
    note += "<p>";
    while (note.size() < (i + 1) * kNoteBytes / kNoteMentions - 120) note += prose;
    note += "<span class=\"mention\" data-id=\"person-" + std::to_string(i) + "\" data-label=\"Zoë Müller\">"
            "@Zoë Müller</span></p>";
  }
  return note;
}

// Repeats `unit` to `bytes`; the hostile units below hold about one at sign per ten bytes.
std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

// Unclosed mention tags, mention content that never reaches "</span>", and stray at signs.
std::string hostile_markup(std::size_t bytes) {
  return repeated(
      "<span class=\"mention\" data-id=\"1\" data-label=\"A\" @x @y @[z @w @v @u "
      "<span class=\"mention\" data-id=\"2\" data-label=\"B\">@B @c @d @e @f <p>@g @h ",
      bytes);
}

// Plain text with unclosed brackets after the at signs and no `]` anywhere: a search that
// retried the bracket form at every at sign would read to the end of the text each time.
std::string hostile_plain(std::size_t bytes) { return repeated("@[abcdefg x @abcdef ", bytes); }

void run_parser(benchmark::State& state, const std::string& text) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto mentions = zoral::utils::parse_mentions(text);
    found = mentions.size();
    benchmark::DoNotOptimize(mentions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["mentions"] = static_cast<double>(found);
  state.counters["at_signs"] = static_cast<double>(std::count(text.begin(), text.end(), '@'));
}

void BM_TypicalEditorNote(benchmark::State& state) { run_parser(state, typical_editor_note()); }

void BM_HostileMarkup(benchmark::State& state) {
  run_parser(state, hostile_markup(static_cast<std::size_t>(state.range(0))));
}

void BM_HostilePlain(benchmark::State& state) {
  run_parser(state, hostile_plain(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_TypicalEditorNote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileMarkup)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostilePlain)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zoral::bench::run_with_scaling_report(argc, argv); }
