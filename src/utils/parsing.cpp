// Mention parsing: RE2 patterns for the editor's mention elements and the HTML test, and a
// hand-written scanner for plain-text mentions (repeated regex searches would re-read the rest
// of the text at every at sign followed by an unclosed bracket). Reads only its argument.
#include "utils/parsing.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

namespace zoral::utils {
namespace {

// `[^"\pL\pN_]` is a non-word character inside a quoted value: the class must hold
// "mention" as a whole word, alone or joined to other words by such a character.
LazyRE2 HTML_MENTION_PATTERN = {
    R"re(<span[^>]*class="(?:[^"]*[^"\pL\pN_])?mention(?:[^"\pL\pN_][^"]*)?"[^>]*)re"
    R"re(data-id="[^"]+"[^>]*data-label="[^"]*"[^>]*>@[^<]*</span>)re"};

// Takes the id and label out of an element that HTML_MENTION_PATTERN matched. Capturing with
// that pattern costs several times its search (its Unicode classes slow RE2's capture engine);
// this byte-wise one gives the same values on such an element: both take the last data-id that
// has a data-label after it, then the last such data-label, and on a matched element the last
// data-id after any class attribute is also after the whole-word one.
LazyRE2 MENTION_ATTRIBUTES_PATTERN = {
    R"re(<span[^>]*class="[^"]*"[^>]*data-id="([^"]+)"[^>]*data-label="([^"]*)"[^>]*>@[^<]*</span>)re",
    RE2::Latin1};

LazyRE2 HTML_CONTENT_PATTERN = {
    R"re((?i)<(?:p|div|span|br|ul|ol|li|h[1-6]|a|strong|em|blockquote)(?:[^\pL\pN_]|$))re"};

constexpr std::size_t npos = std::string_view::npos;

// A mention located by byte offsets into the text.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view name;
  std::optional<std::string_view> person_id;
};

struct CodePoint {
  utf8proc_int32_t value;  // -1 for a byte that starts no valid sequence
  std::size_t size;
};

CodePoint decode_at(std::string_view text, std::size_t pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return {first, 1};  // most note text is ASCII: skip the library call
  utf8proc_int32_t value = -1;
  const auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                     static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
  if (size <= 0) return {-1, 1};
  return {value, static_cast<std::size_t>(size)};
}

bool is_word_char(utf8proc_int32_t cp) {
  if (cp == '_') return true;
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// ASCII controls that separate text count as white space, as do the Unicode separators.
bool is_space(utf8proc_int32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85) return true;
  if (cp < 0) return false;
  const auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

std::string_view piece(std::string_view text, std::size_t start, std::size_t end) {
  return text.substr(start, end - start);
}

std::vector<Match> find_editor_mentions(std::string_view text) {
  std::vector<Match> found;
  re2::StringPiece element;
  re2::StringPiece attributes[3];
  for (std::size_t pos = 0;
       HTML_MENTION_PATTERN->Match(text, pos, text.size(), RE2::UNANCHORED, &element, 1);) {
    // Always matches: the element has the shape this pattern asks for.
    MENTION_ATTRIBUTES_PATTERN->Match(element, 0, element.size(), RE2::ANCHOR_BOTH, attributes, 3);
    const auto start = static_cast<std::size_t>(element.data() - text.data());
    pos = start + element.size();
    found.push_back({start, pos, {attributes[2].data(), attributes[2].size()},
                     std::string_view{attributes[1].data(), attributes[1].size()}});
  }
  return found;
}

bool looks_like_html(std::string_view text) { return RE2::PartialMatch(text, *HTML_CONTENT_PATTERN); }

// Answers "where is the next `]` at or after `from`" for non-decreasing `from`, reading each
// byte at most once: a text full of unclosed brackets would otherwise be re-read per at sign.
class BracketCloser {
 public:
  explicit BracketCloser(std::string_view text) : text_(text) {}

  std::size_t at_or_after(std::size_t from) {
    if (!searched_ || (next_ != npos && next_ < from)) {
      next_ = text_.find(']', from);
      searched_ = true;
    }
    return next_;
  }

 private:
  std::string_view text_;
  std::size_t next_ = npos;
  bool searched_ = false;
};

// "@[name]": at least one character between the brackets, taken as it stands.
std::optional<Match> match_bracket_form(std::string_view text, std::size_t at, BracketCloser& closer) {
  if (at + 1 >= text.size() || text[at + 1] != '[') return std::nullopt;
  const std::size_t close = closer.at_or_after(at + 2);
  if (close == npos || close == at + 2) return std::nullopt;
  return Match{at, close + 1, piece(text, at + 2, close), std::nullopt};
}

// "@word": the run of word characters after the at sign.
std::optional<Match> match_word_form(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size()) {
    const CodePoint cp = decode_at(text, end);
    if (!is_word_char(cp.value)) break;
    end += cp.size;
  }
  if (end == at + 1) return std::nullopt;
  return Match{at, end, piece(text, at + 1, end), std::nullopt};
}

std::vector<Match> find_plain_mentions(std::string_view text) {
  std::vector<Match> found;
  BracketCloser closer(text);
  bool may_start_mention = true;  // at the start of the text or just after white space
  for (std::size_t pos = 0; pos < text.size();) {
    if (may_start_mention && text[pos] == '@') {
      auto match = match_bracket_form(text, pos, closer);
      if (!match) match = match_word_form(text, pos);
      if (match) {
        found.push_back(*match);
        pos = match->end;
        may_start_mention = false;  // a match ends in `]` or a word character
        continue;
      }
    }
    const CodePoint cp = decode_at(text, pos);
    may_start_mention = is_space(cp.value);
    pos += cp.size;
  }
  return found;
}

// Turns increasing byte offsets into code-point offsets in one pass over the text.
class CodePointCounter {
 public:
  explicit CodePointCounter(std::string_view text) : text_(text) {}

  std::size_t at(std::size_t byte_offset) {
    while (byte_ < byte_offset) {
      byte_ += decode_at(text_, byte_).size;
      ++count_;
    }
    return count_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t count_ = 0;
};

std::vector<Mention> to_mentions(std::string_view text, const std::vector<Match>& matches) {
  std::vector<Mention> mentions;
  mentions.reserve(matches.size());
  CodePointCounter counter(text);
  for (const Match& match : matches) {
    Mention mention{std::string(match.name), std::string(piece(text, match.start, match.end)),
                    counter.at(match.start), counter.at(match.end), std::nullopt};
    if (match.person_id) mention.person_id = std::string(*match.person_id);
    mentions.push_back(std::move(mention));
  }
  return mentions;
}

}  // namespace

std::vector<Mention> parse_mentions(std::string_view text) {
  std::vector<Match> matches = find_editor_mentions(text);
  if (matches.empty() && !looks_like_html(text)) matches = find_plain_mentions(text);
  return to_mentions(text, matches);
}

}  // namespace zoral::utils
