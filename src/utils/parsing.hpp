// Finds the people a note's text mentions: the editor's mention elements in HTML,
// or at-sign mentions in plain text. A pure function over one text; touches nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::utils {

// One parsed mention. Offsets count code points (not bytes) from the start of the text;
// `end` is just past the match.
struct Mention {
  std::string name;                      // editor: the label; plain text: the bracketed name or the word
  std::string text;                      // the whole matched source text
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::string> person_id;  // editor mentions only

  bool operator==(const Mention&) const = default;
};

// The mentions of `text` in text order; empty when there are none. Editor HTML is
// searched only for mention elements, so e-mail addresses in pasted HTML never count;
// at-sign mentions are looked for only in text that holds no HTML.
// Linear in the length of `text` on any input; each invalid UTF-8 byte counts as one character.
std::vector<Mention> parse_mentions(std::string_view text);

}  // namespace zoral::utils
