// The MCP text conversions at 1 MB and 10 MB of note text (Markdown with headings, lists,
// emphasis, links and code; its HTML; the sanitised HTML read back): the scaling report after
// the table gives each function's time ratio (bar: 10 MB at most 12x 1 MB). Then one pass of
// each over 50 MB, which must finish without a crash.
#include <chrono>
#include <cstdio>
#include <string>

#include "mcp/text.hpp"
#include "scaling_reporter.hpp"

namespace {

constexpr std::int64_t kMegabyte = 1 << 20;

// Note-like Markdown of at least `bytes` bytes.
std::string markdown_of(std::int64_t bytes) {
  static const std::string block =
      "## Weekly planning\n"
      "Met with the team about the **launch** and the _pricing_ page; see [the brief](https://example.com/brief).\n"
      "- follow up with `finance` on the numbers\n"
      "- draft the announcement & share it\n"
      "\n"
      "```\nlet total = items.map(x => x.price * 2);\n```\n"
      "Plain paragraph with \"quotes\", <angle brackets> and an @Ann Lee mention.\n";
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes) + block.size());
  while (static_cast<std::int64_t>(text.size()) < bytes) text += block;
  return text;
}

void BM_markdown_to_html(benchmark::State& state) {
  const std::string markdown = markdown_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zoral::mcp::markdown_to_html(markdown));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sanitize_html(benchmark::State& state) {
  const std::string html = zoral::mcp::markdown_to_html(markdown_of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zoral::mcp::sanitize_html(html));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

void BM_html_to_markdown(benchmark::State& state) {
  const std::string html = zoral::mcp::format_note_content(markdown_of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zoral::mcp::html_to_markdown(html));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

BENCHMARK(BM_markdown_to_html)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sanitize_html)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_html_to_markdown)->Arg(kMegabyte)->Arg(10 * kMegabyte)->Unit(benchmark::kMillisecond);

// One pass of each conversion over 50 MB, timed.
void convert_fifty_megabytes() {
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const std::string markdown = markdown_of(50 * kMegabyte);
  auto start = Clock::now();
  const std::string html = zoral::mcp::markdown_to_html(markdown);
  std::printf("50 MB: markdown_to_html %.2f s", seconds_since(start));
  start = Clock::now();
  const std::string clean = zoral::mcp::sanitize_html(html);
  std::printf(", sanitize_html %.2f s", seconds_since(start));
  start = Clock::now();
  const std::string back = zoral::mcp::html_to_markdown(clean);
  std::printf(", html_to_markdown %.2f s (%zu bytes of Markdown back)\n", seconds_since(start), back.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int status = zoral::bench::run_with_scaling_report(argc, argv);
  if (status == 0) convert_fifty_megabytes();
  return status;
}
