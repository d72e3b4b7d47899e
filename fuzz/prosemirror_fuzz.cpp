// A ProseMirror document rendered as HTML and as Markdown.
#include "fuzz_store.hpp"
#include "integrations/granola/prosemirror.hpp"
#include "utils/outside_json.hpp"

// Parses the bytes once and gives the same document to both renderers, whose results are dropped.
// Input nested too deep ends the run before either.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  nlohmann::json document;
  try {
    document = utils::parse_outside_json<nlohmann::json>(fuzz::text_of(data, size));
  } catch (const utils::JsonTooDeep&) {
    return 0;
  }
  integrations::granola::prosemirror_to_html(document);
  integrations::granola::prosemirror_to_markdown(document);
  return 0;
}
