// Cloud client costs, each against a baseline of the same run: (1) enrich_content against the
// in-process fake cloud versus a bare libcurl POST of the same signed body to the same endpoint,
// a new connection per call (bar: p50 at most 1.5x); (2) anonymising and restoring a person
// summary body and a 200,000-character transcript versus one dump() + parse() of the same body
// (bar: at most 2x); (3) the fake's answer to 100 texts of 2,000 characters at 768 dimensions
// (bar: under 20 ms). Fixtures are generated here; the only network use is loopback.
#include <curl/curl.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ai/anonymizer.hpp"
#include "cloud_bench_support.hpp"
#include "ai/proxy_client.hpp"
#include "fakes/fake_cloud.hpp"
#include "utils/json.hpp"

namespace {

using zoral::bench::bare_post;
using zoral::bench::make_temp_folder;
using zoral::bench::prose;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Fractional milliseconds from a steady clock, so calls shorter than a millisecond keep their
// value and a change of the wall clock cannot distort a timing.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `runs` timings of `work`, in milliseconds.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  times.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(milliseconds_since(start));
  }
  std::sort(times.begin(), times.end());
  // For an even number of runs this is the upper of the two middle timings: 50 runs give index 25,
  // the 26th smallest. At least one run is needed, which the option check in main ensures.
  return times[times.size() / 2];
}

// The bar is inclusive and compares the unrounded ratio: 3.0 ms against 2.0 ms is 1.50 and still
// meets a bar of 1.5.
void verdict(const char* what, double ours, double baseline, double bar) {
  std::printf("%s: ours %.3f ms, baseline %.3f ms, ratio %.2f (bar %.1fx: %s)\n", what, ours, baseline, ours / baseline,
              bar, ours / baseline <= bar ? "met" : "MISSED");
}

// Lets the client send one real request, reads it back from the fake's record, then times client
// calls and bare repeats of that request in turn.
void bench_client_overhead(int calls) {
  const auto folder = make_temp_folder();
  {
    // The inner scope ends the client, the instance and the fake before the folder holding
    // instance.json is removed. The fake is declared first, so it outlives the client, whose
    // address callback refers to it.
    zoral::test::FakeCloud fake;
    zoral::ai::InstanceManager instance(folder / "instance.json");
    zoral::ai::ProxyClient client(instance,
                                  [&](const std::string&) -> std::optional<std::string> { return fake.base_url(); });
    // Registration and the warm-up call both happen before any timing, so their cost stays out of
    // the samples.
    client.register_instance();
    const zoral::ai::EnrichmentRequest request{.content_type = "note",
                                               .content_text = prose(20'000, 1),
                                               .content_title = "Plans",
                                               .existing_tags = {},
                                               .all_user_tags = {"garden", "work"},
                                               .existing_folders = {"Home", "Work"},
                                               .features = {"title", "summary", "tags", "folder"}};
    client.enrich_content(request);  // warm-up; also what the bare POST sends again
    // The last recorded request is the warm-up just sent. It is copied, so the body and headers
    // stay valid through the timed loop, whatever the fake records meanwhile.
    const auto sent = fake.requests_to("/api/enrich").back();
    curl_slist* headers = nullptr;
    // Content-Type and the X- headers are carried over; libcurl writes the others it needs, such
    // as Host and Content-Length, itself. curl_slist_append copies the string, so the temporary
    // may go.
    for (const auto& [name, value] : sent.headers)
      if (name == "Content-Type" || name.starts_with("X-"))
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    const std::string url = fake.base_url() + "/api/enrich";
    // An untimed trial that the repeated body and headers are still accepted. A refusal is
    // printed, since timing refused POSTs would give a meaningless baseline, but the run goes on.
    if (bare_post(url, sent.body, headers) != 200) std::printf("the bare POST was refused\n");

    // Interleaved, so both see the same machine load.
    std::vector<double> ours, bare;
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      client.enrich_content(request);
      ours.push_back(milliseconds_since(start));
      start = Clock::now();
      bare_post(url, sent.body, headers);
      bare.push_back(milliseconds_since(start));
    }
    // Each bare_post only borrows the list, so it is freed after the last one.
    curl_slist_free_all(headers);
    // The percentiles below are read by position and need sorted samples: with 1,000 calls, p50 is
    // index 500 and p90 index 900.
    std::sort(ours.begin(), ours.end());
    std::sort(bare.begin(), bare.end());
    std::printf("enrich_content, 20,000-character note, %d calls each: p90 ours %.3f ms, bare %.3f ms\n", calls,
                ours[calls * 9 / 10], bare[calls * 9 / 10]);
    verdict("enrich_content p50 versus a bare libcurl POST", ours[calls / 2], bare[calls / 2], 1.5);
  }
  std::filesystem::remove_all(folder);
}

// Thirty summaries of 1,920 generated characters, each with two addresses worked in, so the
// anonymiser meets many different addresses in running text.
Json person_summary_body() {
  Json interactions = Json::array();
  for (int i = 0; i < 30; ++i) {
    std::string text = prose(2'000 - 80, i);
    for (int a = 0; a < 2; ++a) {
      // Interaction 7 gets addresses 14 and 15, which fall to company14 and company0. The person's
      // own address is at company0 too, so it shares a domain with some of them.
      const int address = i * 2 + a;  // 60 addresses over 15 domains
      // The first address goes in at the middle, the second at a third of the grown text. The
      // second therefore lands before the first and cannot split it.
      text.insert(text.size() / (a + 2),
                  " person" + std::to_string(address) + "@company" + std::to_string(address % 15) + ".example.com ");
    }
    interactions.push_back({{"type", "meeting"}, {"date", "2026-01-01"}, {"summary", text}});
  }
  return {{"person_name", "Ada"},
          {"person_email", "ada@company0.example.com"},
          {"person_company", nullptr},
          {"person_role", nullptr},
          {"interactions", interactions},
          {"interaction_count", 30},
          {"first_interaction_date", nullptr},
          {"last_interaction_date", nullptr}};
}

// The speaker number repeats every 9 lines and the team every 15, so the pair repeats every 45:
// the transcript has 45 different addresses, each met many times.
Json transcript_body() {
  std::string text;
  for (int line = 0; text.size() < 200'000; ++line)
    text += "speaker" + std::to_string(line % 9) + "@team" + std::to_string(line % 15) + ".example.org said " +
            prose(120, line) + "\n";
  // The loop stops at the first line that reaches the length, so the surplus is cut off here,
  // possibly in the middle of a line.
  text.resize(200'000);
  return {{"transcript", text}};
}

void bench_anonymisation(int runs) {
  // Both bodies are built once, before the timing, and each run starts from the same unchanged
  // body.
  const std::vector<std::pair<const char*, Json>> bodies = {{"person summary body", person_summary_body()},
                                                            {"200,000-character transcript", transcript_body()}};
  for (const auto& [name, body] : bodies) {
    const double ours = median_ms(runs, [&] {
      // The anonymizer returned with the body is what restores it, so each run uses its own and
      // carries nothing over from the run before.
      auto [anonymised, anonymizer] = zoral::ai::anonymize_payload(body);
      const Json restored = zoral::ai::deanonymize_response(anonymised, anonymizer);
      // Compares the number of top-level members only, 8 for the person summary and 1 for the
      // transcript; it does not compare their contents.
      if (restored.size() != body.size()) std::printf("restoring lost members\n");
    });
    const double baseline = median_ms(runs, [&] {
      const Json parsed = Json::parse(zoral::utils::dump_spaced_ascii(body));
      if (parsed.size() != body.size()) std::printf("parsing lost members\n");
    });
    verdict((std::string("anonymise + restore, ") + name + " versus dump + parse").c_str(), ours, baseline, 2.0);
  }
}

// Calls the fake's handler directly with a request built beforehand, so neither HTTP nor the dump
// of the texts is part of the figure.
void bench_fake_embeddings(int runs) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back(prose(2'000, i));
  zoral::test::ReceivedRequest request{
      "POST", "/api/embed", {}, zoral::utils::dump_spaced_ascii(Json{{"texts", texts}, {"dimensions", 768}})};
  const auto endpoint = zoral::test::find_fake_endpoint("POST", "/api/embed");
  // One state serves all the runs.
  zoral::test::FakeCloudState state;
  const double ms = median_ms(runs, [&] {
    const auto reply = zoral::test::answer_fake_endpoint(*endpoint->first, endpoint->second, request, state);
    if (reply.status != 200) std::printf("the fake refused the texts\n");
  });
  // Unlike the ratio bars, this one is exclusive: exactly 20 ms counts as missed.
  std::printf("fake /api/embed, 100 texts of 2,000 characters at 768 dimensions: %.3f ms (bar 20 ms: %s)\n", ms,
              ms < 20 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Cloud client, anonymisation and fake embedding costs"};
  int calls = 1'000;
  int runs = 50;
  // Zero must be refused, because the percentiles index into the samples and would read from an
  // empty vector.
  app.add_option("--calls", calls, "enrich_content calls (and as many bare POSTs)")->check(CLI::PositiveNumber);
  app.add_option("--runs", runs, "Runs of the anonymisation and embedding timings")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  // Done once, before the first client or bare handle exists; the matching cleanup follows when
  // the benchmarks have returned and their clients are gone.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench_client_overhead(calls);
  bench_anonymisation(runs);
  bench_fake_embeddings(runs);
  curl_global_cleanup();
  return 0;
}
