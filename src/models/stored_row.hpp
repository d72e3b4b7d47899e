// JSON of stored rows: the row itself (every column as stored) and reply records described by a
// field list, for the content kinds whose services answer rows. Pure conversions.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/row.hpp"

namespace zoral::models {

// Every column under its name, values as stored (flags as 0 or 1, times as their text).
nlohmann::ordered_json row_json(const database::Row& row);

// One field of a reply record and how its column is shown.
struct ReplyField {
  enum class Kind { text, integer, flag, datetime };
  std::string_view name;
  Kind kind = Kind::text;
  std::string_view default_text = {};  // shown for a NULL text column when not empty
};

// The record's fields in order. Throws std::invalid_argument for an unreadable time column.
nlohmann::ordered_json record_json(const database::Row& row, std::span<const ReplyField> fields);

}  // namespace zoral::models
