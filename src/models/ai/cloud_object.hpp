// Members of the objects the cloud service answers, read leniently: a missing member or one of
// another type reads as nothing, so one odd member never fails a whole reply. Pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zoral::models::ai {

std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key);
std::optional<std::int64_t> integer_member(const nlohmann::ordered_json& object, const char* key);
// The member as it is; null when missing.
nlohmann::ordered_json any_member(const nlohmann::ordered_json& object, const char* key);

}  // namespace zoral::models::ai
