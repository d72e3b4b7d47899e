// Imported and pulled HTML through the sanitiser's import and note profiles.
#include "extractor/sanitizer.hpp"
#include "fuzz_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral::extractor;
  const auto html = zoral::fuzz::text_of(data, size);
  sanitize_html(html, "https://example.com/", SanitizeProfile::import);
  sanitize_html(html, {}, SanitizeProfile::note);
  return 0;
}
