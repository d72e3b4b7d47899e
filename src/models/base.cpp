// Time columns of stored rows, and BaseDBModel's row and JSON conversions.
// Pure functions; no database access.
#include "models/base.hpp"

#include <stdexcept>

namespace zoral::models {

// The view points into the temporary that datetime_text returns, so the text is copied into a
// string before that temporary ends.
std::string format_datetime(const utils::DateTime& value) { return std::string(datetime_text(value).view()); }

std::optional<utils::DateTime> datetime_column(const database::Row& row, std::string_view column) {
  const database::Value* value = row.find(column);
  if (!value || value->is_null()) return std::nullopt;
  // A number or other non-text value is refused here rather than read as missing, unlike
  // text_column, which returns nothing for it.
  if (!value->is_text()) throw std::invalid_argument("Invalid datetime in " + std::string(column));
  return stored_datetime(value->as_text(), column);
}

utils::DateTime stored_datetime(std::string_view text, std::string_view column) {
  auto parsed = utils::parse_datetime(text);
  if (!parsed) throw std::invalid_argument("Invalid datetime in " + std::string(column));
  return *parsed;
}

nlohmann::ordered_json datetime_json(const std::optional<utils::DateTime>& value) {
  return value ? nlohmann::ordered_json(format_datetime(*value)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> text_column(const database::Row& row, std::string_view column) {
  const database::Value* value = row.find(column);
  if (!value || !value->is_text()) return std::nullopt;
  return value->as_text();
}

bool flag_column(const database::Row& row, std::string_view column) {
  const database::Value& value = row[column];
  // The null test comes first so that as_int() is not called on NULL. Any nonzero integer counts
  // as true, 2 as well as 1.
  return !value.is_null() && value.as_int() != 0;
}

BaseDBModel BaseDBModel::from_row(const database::Row& row) {
  const database::Value* id = row.find("id");
  // An id stored as an integer is refused just like a missing one; it is not converted to text.
  if (!id || !id->is_text()) throw std::invalid_argument("Row has no text id");
  // The values follow the order in which the members are declared. Both times have the same type,
  // so swapping them would still compile and exchange the two columns unnoticed.
  return {datetime_column(row, "created_at"), datetime_column(row, "updated_at"), id->as_text()};
}

nlohmann::ordered_json BaseDBModel::to_json() const {
  return {{"created_at", datetime_json(created_at)}, {"updated_at", datetime_json(updated_at)}, {"id", id}};
}

}  // namespace zoral::models
