// Lenient reads of cloud reply members. Pure functions.
#include "models/ai/cloud_object.hpp"

namespace zoral::models::ai {

std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  // On a value that is not an object find() gives end(), so a list or null here also reads as
  // nothing.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  // A number written as 3.0 is held as a float and reads as nothing; it is not rounded.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

nlohmann::ordered_json any_member(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nlohmann::ordered_json() : *it;
}

}  // namespace zoral::models::ai
