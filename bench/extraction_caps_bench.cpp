// Hostile pages against the extractor's caps: deep nesting and 10 MiB of markup of several
// shapes, each timed through extract_from_html and through the whole read road (article_from_html,
// which sanitises the content as well).
// Generates its pages in memory; touches no files.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "extractor/article.hpp"
#include "extractor/extractor.hpp"
#include "extractor/html_document.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Appends whole pieces until the size is reached, so the result can run over by less than one
// piece: a 3-byte piece and a target of 10 give 12 bytes. The reserve leaves room for that. The
// piece must not be empty, or the loop would never end.
std::string repeat_to(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// Sized by count, not by bytes: 200000 times "<div>" is 1,000,000 bytes.
std::string repeat_times(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Holds a recipe and not the markup, so the loop in main builds one page at a time and frees it
// before the next, instead of keeping every large string in memory together.
struct HostilePage {
  const char* name;
  std::function<std::string()> make;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Extraction time of hostile pages (bar: each under 1 s)"};
  CLI11_PARSE(app, argc, argv);

  // The sizes follow the extractor's own limit, while the row names below are fixed text and have
  // to be edited by hand if that limit changes.
  constexpr std::size_t kTenMiB = zoral::extractor::kMaxHtmlBytes;
  const std::string paragraph =
      "<p>Some words of an article, with commas, and <a href=\"/x\">a link</a> inside it.</p>\n";
  // Rows made with repeat_to reach the limit with the repeated part alone, and any opening tags
  // come on top of it. The lambdas that capture by reference use `paragraph`, which therefore has
  // to outlive this list.
  const std::vector<HostilePage> pages = {
      {"200000 nested div", [] { return repeat_times("<div>", 200000) + "text"; }},
      {"200000 nested div, closed",
       [] { return repeat_times("<div>", 200000) + "text" + repeat_times("</div>", 200000); }},
      {"200000 nested span", [] { return repeat_times("<span>", 200000) + "text"; }},
      {"200000 nested b", [] { return repeat_times("<b>", 200000) + "text"; }},
      {"200000 nested table", [] { return repeat_times("<table><tr><td>", 200000) + "text"; }},
      {"10 MiB of paragraphs", [&] { return "<html><body><article>" + repeat_to(paragraph, kTenMiB); }},
      {"20 MiB of paragraphs (capped)", [&] { return "<html><body>" + repeat_to(paragraph, 2 * kTenMiB); }},
      {"10 MiB of divs at depth 500",
       [&] { return repeat_times("<div>", 500) + repeat_to("<p>x</p><div></div>", kTenMiB); }},
      {"10 MiB of links", [] { return "<body>" + repeat_to("<a href=\"/a\">a</a> ", kTenMiB); }},
      {"10 MiB of unclosed a", [] { return "<body>" + repeat_to("<a href=\"/a\">a", kTenMiB); }},
      {"10 MiB of table cells",
       [] { return "<table>" + repeat_to("<tr><td>cell</td><td>cell, two</td></tr>", kTenMiB); }},
      {"10 MiB of list items", [] { return "<ul>" + repeat_to("<li>item", kTenMiB); }},
      {"10 MiB of text", [] { return "<p>" + repeat_to("word, ", kTenMiB); }},
      {"10 MiB of attributes", [] { return "<div " + repeat_to("a=\"b\" ", kTenMiB) + ">x</div>"; }},
      {"10 MiB of open script", [] { return "<p>x</p><script>" + repeat_to("var a = '<div>';", kTenMiB); }},
      {"10 MiB of comments", [] { return repeat_to("<!-- c --><p>x</p>", kTenMiB); }},
      {"10 MiB of meta tags", [] { return "<head>" + repeat_to("<meta name=\"k\" content=\"v\">", kTenMiB); }},
      {"10 MiB of formatting", [] { return "<body>" + repeat_to("<b><i><u>x</b></i></u>", kTenMiB); }},
  };
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double slowest_extraction = 0, slowest_article = 0;
  std::cout << fmt::format("{:<32} {:>8}  {:>12}  {:>12}  {}\n", "page", "MB", "extraction s", "article s", "grade");
  for (const HostilePage& page : pages) {
    // Built before the clock starts, so generating the markup is not part of either time.
    const std::string html = page.make();
    const std::string url = "https://example.com/a";
    auto start = Clock::now();
    const auto extraction = zoral::extractor::extract_from_html(html, url, zoral::extractor::ExtractionOptions{});
    const double extraction_seconds = seconds_since(start);
    // The clock is restarted, so the article time stands for its own call from the raw HTML and
    // does not include the extraction timed above.
    start = Clock::now();
    const auto article = zoral::extractor::article_from_html(html, url, true);
    const double article_seconds = seconds_since(start);
    // The two maxima are kept apart and may come from different pages.
    slowest_extraction = std::max(slowest_extraction, extraction_seconds);
    slowest_article = std::max(slowest_article, article_seconds);
    // MB is the generated length in units of 1,000,000 bytes, before any cap applies: 10,485,760
    // bytes print as 10.5.
    std::cout << fmt::format("{:<32} {:>8.1f}  {:>12.3f}  {:>12.3f}  {}\n", page.name, html.size() / 1e6,
                             extraction_seconds, article_seconds, article.extraction_status);
  }
  // The times are only printed. The exit code is 0 even when a page goes over the bar, so a reader
  // has to compare them.
  std::cout << fmt::format("slowest extraction {:.3f} s, slowest article (extraction and sanitising) {:.3f} s\n",
                           slowest_extraction, slowest_article);
  return 0;
}
