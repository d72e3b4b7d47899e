// The records that pass through the runner's item loop: polled content items, raw entities as
// extraction finds them and resolved entities as resolution maps them onto the entity table.
#pragma once

#include <optional>
#include <string>

namespace zoral::kg {

// One polled item; `updated_at` is the UTC instant the poll compared with its mark.
struct ContentItem {
  std::string content_type;
  std::string content_id;
  std::string updated_at;
  bool operator==(const ContentItem&) const = default;
};

struct RawEntity {
  std::string name;
  std::string entity_type;        // topic, person, company, location
  std::string source;             // explicit, ai_extracted, inferred
  std::string extraction_method;  // tag, ai_tag, mention, attendee, structured_field, url_domain, ai_extracted
  double confidence = 1.0;
  std::optional<std::string> context_snippet;
  std::optional<std::string> zoral_person_id;
  std::optional<std::string> email;
};

struct ResolvedEntity {
  std::string entity_id;
  std::string name;
  std::string normalised_name;
  std::string entity_type;
  bool is_new = false;
  std::optional<std::string> zoral_person_id;
};

}  // namespace zoral::kg
