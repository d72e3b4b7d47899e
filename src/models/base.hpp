// BaseDBModel, the base record of stored rows, and the time forms it reads and replies with.
// Pure conversions between rows, time texts and JSON; no database access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "utils/timezone.hpp"

namespace zoral::models {

// Reads every stored time form: ISO 8601 with or without an offset ("T" or a space between
// date and time, seconds and fraction optional) and SQLite's "YYYY-MM-DD HH:MM:SS".
std::optional<utils::DateTime> parse_datetime(std::string_view text);

// The reply form: ISO 8601 with "T", the offset when known (zero written Z), microseconds when not 0.
std::string format_datetime(const utils::DateTime& value);

struct BaseDBModel {
  std::optional<utils::DateTime> created_at;
  std::optional<utils::DateTime> updated_at;
  std::string id;

  // Throws std::invalid_argument when `id` is missing or a time column holds an unreadable time.
  static BaseDBModel from_row(const database::Row& row);

  // {"created_at", "updated_at", "id"} in that order; derived records append their own fields.
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models
