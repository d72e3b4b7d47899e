// E-mail domain anonymisation speed: a meeting transcript of 20,000 and of 200,000 characters,
// anonymised and restored; the time must grow linearly with the length. Fixtures generated here.
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "ai/anonymizer.hpp"
#include "scaling_reporter.hpp"

namespace {

// Speaker lines with addresses of 40 organisations, stray at signs and bare host names.
std::string transcript(std::size_t chars) {
  std::string text;
  for (int line = 0; text.size() < chars; ++line) {
    text += "speaker" + std::to_string(line % 23) + "@Team" + std::to_string(line % 40) +
            ".example.org: see www.example.org, ping @ops or (lead" + std::to_string(line) +
            "@partner.io).\n";
  }
  text.resize(chars);
  return text;
}

void BM_TranscriptRoundTrip(benchmark::State& state) {
  const nlohmann::ordered_json payload = {{"transcript", transcript(static_cast<std::size_t>(state.range(0)))}};
  for (auto _ : state) {
    auto [anonymized, anonymizer] = zoral::ai::anonymize_payload(payload);
    benchmark::DoNotOptimize(zoral::ai::deanonymize_response(anonymized, anonymizer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_TranscriptRoundTrip)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zoral::bench::run_with_scaling_report(argc, argv); }
