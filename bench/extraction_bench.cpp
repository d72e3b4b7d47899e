// Main-content extraction over a folder of gzipped pages: writes the plain text of each page's
// main content as JSON for the scorer and prints the speed (single thread, no network).
// Reads DIR/<id>.html.gz and an optional id -> {"url": ...} file; writes only --out.
#include <fmt/format.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "extractor/charset.hpp"
#include "extractor/extractor.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Picks the files to load and is cut off again to give the id: "a1.html.gz" becomes "a1".
constexpr std::string_view kPageSuffix = ".html.gz";

// Inflates the whole file into memory, 64 KiB at a time. gzread returns the bytes it produced, 0
// at the end and a negative number on an error, so the loop ends on both and the sign tells them
// apart.
std::string read_gzip(const fs::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) throw std::runtime_error("cannot open " + path.string());
  std::string data;
  char buffer[1 << 16];
  int read = 0;
  while ((read = gzread(file, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(read));
  // The outcome is kept first and thrown only after gzclose, so the handle is released on the
  // error path too.
  const bool failed = read < 0;
  gzclose(file);
  if (failed) throw std::runtime_error("cannot decompress " + path.string());
  return data;
}

struct Page {
  std::string id;
  std::string bytes;
};

// Looks at the folder's own entries only, not at subfolders. Each page is inflated here, ahead of
// any timing, so disk and gzip cost stay out of the figures.
std::vector<Page> load_pages(const fs::path& dir) {
  std::vector<Page> pages;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kPageSuffix)) continue;
    pages.push_back({name.substr(0, name.size() - kPageSuffix.size()), read_gzip(entry.path())});
  }
  // directory_iterator gives no fixed order; sorting by id makes runs over the same folder take
  // the pages in the same order.
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.id < b.id; });
  return pages;
}

// Without --urls the path is empty and an empty object comes back, so each look-up in page_url
// misses. Malformed JSON throws and ends in main's catch.
nlohmann::json load_urls(const std::string& path) {
  if (path.empty()) return nlohmann::json::object();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return nlohmann::json::parse(in);
}

// An id that is missing, an entry that is not an object and an entry without "url" all give an
// empty string.
std::string page_url(const nlohmann::json& urls, const std::string& id) {
  const auto it = urls.find(id);
  if (it == urls.end() || !it->is_object()) return {};
  return it->value("url", std::string());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Main-content extraction benchmark"};
  std::string pages_dir, out_path, urls_path;
  int rounds = 3;
  app.add_option("--pages", pages_dir, "folder of <id>.html.gz pages")->required()->check(CLI::ExistingDirectory);
  app.add_option("--out", out_path, "JSON file to write: {id: {\"articleBody\": text}}")->required();
  app.add_option("--urls", urls_path, "JSON file mapping ids to {\"url\": ...}")->check(CLI::ExistingFile);
  // Shared machines stall a process now and then; the fastest of a few rounds is the figure of
  // the code rather than of the neighbours.
  app.add_option("--rounds", rounds, "extractions per page; each page's fastest counts")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  try {
    const std::vector<Page> pages = load_pages(pages_dir);
    const nlohmann::json urls = load_urls(urls_path);
    // The options of the finds road: text of the main content, tables kept, fallback allowed.
    const zoral::extractor::ExtractionOptions options{true, false, false, true};
    nlohmann::json out = nlohmann::json::object();
    std::size_t total_bytes = 0;
    double total_seconds = 0, slowest_seconds = 0;
    std::string slowest_id;
    for (const Page& page : pages) {
      double seconds = 0;
      for (int round = 0; round < rounds; ++round) {
        // The clock covers charset decoding, the URL look-up and the extraction. It is read again
        // before the text is copied into the JSON, so that copy is not timed.
        const auto start = Clock::now();
        const std::string html = zoral::extractor::decode_html(page.bytes);
        const auto result = zoral::extractor::extract_from_html(html, page_url(urls, page.id), options);
        const double round_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The first round has to set the value, because a minimum taken against the initial 0
        // would stay 0. Rounds of 12, 9 and 10 ms give 9 ms.
        seconds = round == 0 ? round_seconds : std::min(seconds, round_seconds);
        if (round == 0) out[page.id] = {{"articleBody", result.content_text}};
      }
      // Inflated bytes, counted once per page whatever the number of rounds, to match the single
      // fastest time added below: 2,000,000 bytes in 0.5 s print as 4.0 MB/s.
      total_bytes += page.bytes.size();
      total_seconds += seconds;
      if (seconds > slowest_seconds) {
        slowest_seconds = seconds;
        slowest_id = page.id;
      }
    }
    // With the replace handler, invalid UTF-8 in a page's text becomes U+FFFD; the default handler
    // would throw and lose the output of the whole run.
    std::ofstream(out_path) << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cout << fmt::format("pages        {} (fastest of {} rounds each)\n", pages.size(), rounds)
              << fmt::format("html         {:.2f} MB\n", total_bytes / 1e6)
              << fmt::format("seconds      {:.3f}\n", total_seconds)
              << fmt::format("MB/s         {:.1f}\n", total_bytes / 1e6 / total_seconds)
              << fmt::format("pages/s      {:.1f}\n", pages.size() / total_seconds)
              << fmt::format("slowest page {} ({:.1f} ms)\n", slowest_id, slowest_seconds * 1e3);
  } catch (const std::exception& error) {
    std::cerr << "extraction_bench: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
