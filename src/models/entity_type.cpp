// Entity type parsing for the routes of folders and tags. Pure.
#include "models/entity_type.hpp"

#include "models/content_types.hpp"

namespace zoral::models {
namespace {

// Hands the value back unchanged when the rule finds no problem. Otherwise it throws with the
// place of the fault, for example ["path", "entity_type"], and the rule's own message and type.
std::string checked(std::string value, std::string_view location, std::string_view name) {
  if (auto problem = entity_type_rule()(value)) throw http::ValidationError(http::Json::array({location, name}), problem->msg, problem->type);
  return value;
}

}  // namespace

const TextRule& entity_type_rule() {
  static const TextRule rule = [] {
    std::vector<std::string> names;
    // The names come from the content type table, so setting `in_folders` on a type is enough to
    // have it accepted here, in paths, queries and bodies alike.
    for (const ContentType* type : foldered_content_types()) names.emplace_back(type->name);
    return choice_rule(std::move(names));
  }();
  return rule;
}

std::string path_entity_type(const http::Request& request, std::string_view name) {
  return checked(request.param(name), "path", name);
}

std::optional<std::string> query_entity_type(const http::Request& request, std::string_view name) {
  auto value = request.query_value(name);
  // Only an absent value gives nothing; one that is present but unknown throws.
  if (!value) return std::nullopt;
  return checked(std::move(*value), "query", name);
}

}  // namespace zoral::models
