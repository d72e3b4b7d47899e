// Tag name normalisation (utf8proc for case and white space), parsing of tag bodies and the
// JSON of stored tags. Pure conversions; no database access.
#include "models/content/tag.hpp"

#include <utf8proc.h>

#include "models/base.hpp"
#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::content {
namespace {

// White space as Unicode defines it for case-insensitive text tools: separators (Zs) and the
// characters whose bidirectional class is white space, segment or paragraph separator.
bool is_white_space(utf8proc_int32_t code_point) {
  // Both tests are needed: a tab is a control character and is found only by its bidirectional
  // class, while a no-break space (U+00A0) is found only by its category.
  const utf8proc_property_t* property = utf8proc_get_property(code_point);
  return property->category == UTF8PROC_CATEGORY_ZS || property->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_S || property->bidi_class == UTF8PROC_BIDI_CLASS_B;
}

// Neither white space nor a kept character, so a broken byte stops the trimming at either end and
// is dropped from a normalised name.
constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

// The code points of `text`, lower-cased; each byte of a broken sequence becomes one U+FFFD, as
// utils::code_point_length counts them, so positions here are positions there.
std::vector<utf8proc_int32_t> lowered_code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> code_points;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0, size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &code_point);
    // utf8proc_tolower maps one code point to one code point, so lowering shifts no position. The
    // bytes 'a', 0xFF, 'b' give three entries: 'a', U+FFFD, 'b'.
    code_points.push_back(length > 0 ? utf8proc_tolower(code_point) : kReplacementCharacter);
    // A failed decode returns an error code below zero; stepping one byte instead keeps the loop
    // moving forward.
    pos += length > 0 ? length : 1;
  }
  return code_points;
}

struct Span {
  std::size_t first, last;  // code point positions, last exclusive
};

// For two spaces, "ab" and one space the span is 2 to 4. When all is white space, first runs up to
// last and the span is empty.
Span without_outer_white_space(const std::vector<utf8proc_int32_t>& code_points) {
  Span span{0, code_points.size()};
  while (span.first < span.last && is_white_space(code_points[span.first])) ++span.first;
  while (span.last > span.first && is_white_space(code_points[span.last - 1])) --span.last;
  return span;
}

// Expects lowered input: a capital would be refused. Accented letters are refused as well, so
// "Café" normalises to "caf".
bool is_kept(utf8proc_int32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The span is found on the lowered code points but cut from the original text, so the case is
// kept. For " Été " it is code points 1 to 4, which byte_offset turns into bytes 1 to 6. The
// result is a view into `text` and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  const Span span = without_outer_white_space(lowered_code_points(text));
  const std::size_t begin = utils::byte_offset(text, span.first);
  return text.substr(begin, utils::byte_offset(text, span.last) - begin);
}

}  // namespace

// Only checks: the name stays as it was sent, and normalising it is left to the caller.
const TextRule& tag_name_rule() {
  static const TextRule rule = {
      [](std::string& name) -> std::optional<http::ValidationIssue> {
        auto problem = tag_name_problem(name);
        if (!problem) return std::nullopt;
        return http::ValidationIssue{http::Json(), std::move(*problem), "value_error"};
      },
      {{"minLength", 1},
       {"maxLength", kMaxTagNameLength},
       {"description", "at least one letter a-z, digit or hyphen once normalised"}}};
  return rule;
}

const TextRule& display_name_rule() {
  static const TextRule rule = length_rule(1, kMaxTagNameLength);
  return rule;
}

// Empty passes because tag_display_name treats an empty display name like a missing one; other
// texts get the checks of display_name_rule.
const TextRule& display_name_or_empty_rule() {
  static const TextRule rule = {
      [](std::string& name) -> std::optional<http::ValidationIssue> {
        if (name.empty()) return std::nullopt;
        return display_name_rule()(name);
      },
      {{"maxLength", kMaxTagNameLength}, {"description", "empty: the name trimmed"}}};
  return rule;
}

// "  My  Big_Tag! " becomes "my-bigtag": the outer spaces go, the inner run of two gives one
// hyphen, and "_" and "!" are dropped without a trace. The result may be empty, which
// tag_name_problem refuses.
std::string normalize_tag_name(std::string_view name) {
  const auto code_points = lowered_code_points(name);
  const Span span = without_outer_white_space(code_points);
  std::string normalised;
  for (std::size_t i = span.first; i < span.last; ++i) {
    if (is_white_space(code_points[i])) {
      // i - 1 stays in range, since the span starts on a character that is not white space. The
      // look back is at the input, not at the output, so "a & b" gives "a--b": the dropped "&"
      // parts two runs.
      if (!is_white_space(code_points[i - 1])) normalised.push_back('-');
    } else if (is_kept(code_points[i])) {
      normalised.push_back(static_cast<char>(code_points[i]));
    }
  }
  return normalised;
}

std::optional<std::string> tag_name_problem(std::string_view name) {
  // Counts the code points of the name as sent, outer white space included, so multi-byte letters
  // count once and surrounding spaces use up part of the limit.
  const std::size_t length = utils::code_point_length(name);
  if (length < 1 || length > kMaxTagNameLength) return "Tag name should have 1 to 50 characters";
  // Catches names of allowed length with nothing to keep, such as "!!!" or a few spaces; a lone
  // "-" passes.
  if (normalize_tag_name(name).empty()) return "Tag name should hold at least one letter a-z, digit or hyphen";
  return std::nullopt;
}

std::string tag_display_name(std::string_view name, const std::optional<std::string>& display_name) {
  // A given display name is returned as it is, without trimming; only the fallback to `name`
  // trims.
  if (display_name && !display_name->empty()) return *display_name;
  return std::string(trim_white_space(name));
}

TagCreate TagCreate::parse(const http::Json& body) { return parse_body<TagCreate>(body); }

TagUpdate TagUpdate::parse(const http::Json& body) { return parse_body<TagUpdate>(body); }

SetTagsRequest SetTagsRequest::parse(const http::Json& body) { return parse_body<SetTagsRequest>(body); }

TagSummary TagSummary::from_row(const database::Row& row) {
  return {row["id"].as_text(), row["name"].as_text(), row["display_name"].as_text(), row["color"].as_optional_text()};
}

nlohmann::ordered_json TagSummary::to_json() const { return record_tree(*this); }

Tag Tag::from_row(const database::Row& row) {
  // The summary is read from the same row, so a query for tags must also select the columns
  // TagSummary::from_row reads.
  return {TagSummary::from_row(row), row["usage_count"].as_int(), datetime_column(row, "created_at"),
          datetime_column(row, "updated_at")};
}

nlohmann::ordered_json Tag::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
