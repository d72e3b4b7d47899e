// Tag name normalisation (utf8proc for case and white space), parsing of tag bodies and the
// JSON of stored tags. Pure conversions; no database access.
#include "models/content/tag.hpp"

#include <utf8proc.h>

#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::content {
namespace {

// White space as Unicode defines it for case-insensitive text tools: separators (Zs) and the
// characters whose bidirectional class is white space, segment or paragraph separator.
bool is_white_space(utf8proc_int32_t code_point) {
  const utf8proc_property_t* property = utf8proc_get_property(code_point);
  return property->category == UTF8PROC_CATEGORY_ZS || property->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_S || property->bidi_class == UTF8PROC_BIDI_CLASS_B;
}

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
    code_points.push_back(length > 0 ? utf8proc_tolower(code_point) : kReplacementCharacter);
    pos += length > 0 ? length : 1;
  }
  return code_points;
}

struct Span {
  std::size_t first, last;  // code point positions, last exclusive
};

Span without_outer_white_space(const std::vector<utf8proc_int32_t>& code_points) {
  Span span{0, code_points.size()};
  while (span.first < span.last && is_white_space(code_points[span.first])) ++span.first;
  while (span.last > span.first && is_white_space(code_points[span.last - 1])) --span.last;
  return span;
}

bool is_kept(utf8proc_int32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string_view trim_white_space(std::string_view text) {
  const Span span = without_outer_white_space(lowered_code_points(text));
  const std::size_t begin = utils::byte_offset(text, span.first);
  return text.substr(begin, utils::byte_offset(text, span.last) - begin);
}

const TextRule& display_name_rule() {
  static const TextRule rule = length_rule(1, kMaxTagNameLength);
  return rule;
}

void check_tag_name(http::BodyReader& reader, const std::optional<std::string>& name) {
  if (!name) return;
  if (auto problem = tag_name_problem(*name)) reader.add_issue("name", *problem, "value_error");
}

}  // namespace

std::string normalize_tag_name(std::string_view name) {
  const auto code_points = lowered_code_points(name);
  const Span span = without_outer_white_space(code_points);
  std::string normalised;
  for (std::size_t i = span.first; i < span.last; ++i) {
    if (is_white_space(code_points[i])) {
      if (!is_white_space(code_points[i - 1])) normalised.push_back('-');
    } else if (is_kept(code_points[i])) {
      normalised.push_back(static_cast<char>(code_points[i]));
    }
  }
  return normalised;
}

std::optional<std::string> tag_name_problem(std::string_view name) {
  const std::size_t length = utils::code_point_length(name);
  if (length < 1 || length > kMaxTagNameLength) return "Tag name should have 1 to 50 characters";
  if (normalize_tag_name(name).empty()) return "Tag name should hold at least one letter a-z, digit or hyphen";
  return std::nullopt;
}

std::string tag_display_name(std::string_view name, const std::optional<std::string>& display_name) {
  if (display_name && !display_name->empty()) return *display_name;
  return std::string(trim_white_space(name));
}

TagCreate TagCreate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  TagCreate tag;
  const auto name = reader.required<std::string>("name");
  check_tag_name(reader, name);
  tag.name = name.value_or("");
  tag.display_name = reader.optional<std::string>("display_name");
  if (tag.display_name && !tag.display_name->empty())
    tag.display_name = apply_rule(reader, "display_name", tag.display_name, display_name_rule());
  tag.color = reader.optional<std::string>("color");
  reader.finish();
  return tag;
}

TagUpdate TagUpdate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  TagUpdate update;
  update.display_name =
      apply_rule(reader, "display_name", non_null_field<std::string>(reader, "display_name"), display_name_rule());
  update.color = reader.field<std::string>("color");
  reader.finish();
  return update;
}

SetTagsRequest SetTagsRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  SetTagsRequest request;
  request.tags = reader.required<std::vector<std::string>>("tags").value_or(std::vector<std::string>{});
  reader.finish();
  return request;
}

TagSummary TagSummary::from_row(const database::Row& row) {
  return {row["id"].as_text(), row["name"].as_text(), row["display_name"].as_text(), row["color"].as_optional_text()};
}

nlohmann::ordered_json TagSummary::to_json() const {
  return {{"id", id}, {"name", name}, {"display_name", display_name}, {"color", optional_json(color)}};
}

Tag Tag::from_row(const database::Row& row) {
  return {TagSummary::from_row(row), row["usage_count"].as_int(), datetime_column(row, "created_at"),
          datetime_column(row, "updated_at")};
}

nlohmann::ordered_json Tag::to_json() const {
  nlohmann::ordered_json json = summary.to_json();
  json["usage_count"] = usage_count;
  json["created_at"] = datetime_json(created_at);
  json["updated_at"] = datetime_json(updated_at);
  return json;
}

}  // namespace zoral::models::content
