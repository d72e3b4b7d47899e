// Request and reply records of tags, and the normal form of tag names. Parsing (422 on bad
// input), the JSON of stored tags and name normalisation; pure, no database access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/record_fields.hpp"
#include "utils/field.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::content {

inline constexpr std::size_t kMaxTagNameLength = 50;

// Lower case, trimmed, every run of white space one hyphen, then only a-z, 0-9 and hyphens kept:
// "Machine Learning" -> "machine-learning", "Q&A / Tips" -> "qa--tips".
std::string normalize_tag_name(std::string_view name);

// Why `name` cannot name a tag (outside 1 to 50 characters, or nothing left once normalised).
std::optional<std::string> tag_name_problem(std::string_view name);

// The display name stored for a tag: `display_name` when non-empty, else the name trimmed.
std::string tag_display_name(std::string_view name, const std::optional<std::string>& display_name);

// A tag's name: refused where tag_name_problem names a problem.
const TextRule& tag_name_rule();
// A display name of 1 to 50 characters.
const TextRule& display_name_rule();
// As display_name_rule, an empty text taken too (the name trimmed is stored then).
const TextRule& display_name_or_empty_rule();

struct TagCreate {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> color;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("name", &TagCreate::name, tag_name_rule());
    in.optional("display_name", &TagCreate::display_name, display_name_or_empty_rule()).optional("color", &TagCreate::color);
  }
  static TagCreate parse(const http::Json& body);
};

// Partial update; the display name is required by every stored tag, so it refuses null.
struct TagUpdate {
  utils::Field<std::string> display_name;
  utils::Field<std::string> color;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.non_null("display_name", &TagUpdate::display_name, display_name_rule()).clearable("color", &TagUpdate::color);
  }
  static TagUpdate parse(const http::Json& body);
};

struct SetTagsRequest {
  std::vector<std::string> tags;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("tags", &SetTagsRequest::tags);
  }
  static SetTagsRequest parse(const http::Json& body);
};

struct TagSummary {
  std::string id;
  std::string name;
  std::string display_name;
  std::optional<std::string> color;

  static TagSummary from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("name", name)("display_name", display_name)("color", color);
  }
  nlohmann::ordered_json to_json() const;
};

struct Tag {
  TagSummary summary;
  std::int64_t usage_count = 0;
  std::optional<utils::DateTime> created_at;
  std::optional<utils::DateTime> updated_at;

  static Tag from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out.splice(summary)("usage_count", usage_count)("created_at", created_at)("updated_at", updated_at);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
