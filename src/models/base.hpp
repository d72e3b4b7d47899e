// BaseDBModel, the base record of stored rows, and the time forms it reads and replies with.
// Pure conversions between rows, time texts and JSON; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"
#include "utils/timezone.hpp"

namespace zoral::models {

// The reply form: ISO 8601 with "T", the offset when known (zero written Z), microseconds when not 0.
std::string format_datetime(const utils::DateTime& value);
// The same text held in place, for reply writers that copy it on.
inline utils::IsoText datetime_text(const utils::DateTime& value) { return {value, utils::ZeroOffset::z}; }

// A time column of a stored row: nothing for NULL or a missing column; throws
// std::invalid_argument naming the column when it holds an unreadable time.
std::optional<utils::DateTime> datetime_column(const database::Row& row, std::string_view column);
// The stored text of a time column as the time; throws as datetime_column when it does not read.
utils::DateTime stored_datetime(std::string_view text, std::string_view column);
// A stored time in the reply form, or JSON null.
nlohmann::ordered_json datetime_json(const std::optional<utils::DateTime>& value);
// A text column; nothing for NULL, another storage class or a missing column.
std::optional<std::string> text_column(const database::Row& row, std::string_view column);
// A 0/1 column as a boolean (NULL reads as false).
bool flag_column(const database::Row& row, std::string_view column);

// A nullable text in JSON.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value);

// Each stored row as a record, by Record::from_row, in row order. The rows are handed over, so a
// record whose from_row takes its row may move the values out instead of copying them.
template <class Record>
std::vector<Record> records_from(std::vector<database::Row> rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(Record::from_row(std::move(row)));
  return records;
}

// The JSON array of stored records, each by its to_json().
template <class Record>
nlohmann::ordered_json records_json(const std::vector<Record>& records) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& record : records) items.push_back(record.to_json());
  return items;
}

struct BaseDBModel {
  std::optional<utils::DateTime> created_at;
  std::optional<utils::DateTime> updated_at;
  std::string id;

  // Throws std::invalid_argument when `id` is missing or a time column holds an unreadable time.
  static BaseDBModel from_row(const database::Row& row);

  // {"created_at", "updated_at", "id"} in that order; derived records append their own fields
  // (or splice these in, models/reply_fields.hpp).
  nlohmann::ordered_json to_json() const;
  template <class Fields>
  void fields(Fields& out) const {
    out("created_at", created_at)("updated_at", updated_at)("id", id);
  }
};

}  // namespace zoral::models
