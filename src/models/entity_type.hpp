// The entity types of the content that folders hold and tags label (models/content_types.hpp).
// Parsing of path and query values (422 for anything else); pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "models/record_fields.hpp"

namespace zoral::models {

// The rule of body fields that hold an entity type.
const TextRule& entity_type_rule();

// The path parameter `name` as an entity type.
std::string path_entity_type(const http::Request& request, std::string_view name = "entity_type");
// The query value `name` as an entity type, or nothing when absent.
std::optional<std::string> query_entity_type(const http::Request& request, std::string_view name = "entity_type");

}  // namespace zoral::models
