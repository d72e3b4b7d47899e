// An imported note's title (the input's first line) and HTML body (the rest): the title taken off
// the body's start, then the import's sanitising and white-space steps.
#include "fuzz_store.hpp"
#include "services/imports/import_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral::services::imports;
  const auto input = zoral::fuzz::text_of(data, size);
  const auto line_end = std::min(input.find('\n'), input.size());
  const auto title = input.substr(0, line_end);
  const auto html = input.substr(std::min(line_end + 1, input.size()));
  strip_title_from_body(html, title);
  sanitize_import_html(html, title);
  return 0;
}
