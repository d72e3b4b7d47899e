// Column after column of a result row, read in place into records.
#include "models/column_reader.hpp"

#include <stdexcept>

#include "models/base.hpp"

namespace zoral::models {

// Walks a result row from left to right: each reading takes the column at next_ and steps past it
// before looking at the value. NULL or a value of another type thus still uses up its column, so
// the calls must follow the select list one for one.
std::optional<std::string> ColumnReader::text() {
  const int column = next_++;
  if (!row_.is_text(column)) return std::nullopt;
  return std::string(row_.text(column));
}

bool ColumnReader::flag() {
  const int column = next_++;
  return !row_.is_null(column) && row_.integer(column) != 0;
}

std::optional<double> ColumnReader::real() {
  const int column = next_++;
  if (!row_.is_number(column)) return std::nullopt;
  return row_.real(column);
}

std::optional<utils::DateTime> ColumnReader::datetime(std::string_view column_name) {
  const int column = next_++;
  if (row_.is_null(column)) return std::nullopt;
  // A number in a time column is an error, not an absent time; only NULL reads as nothing.
  if (!row_.is_text(column)) throw std::invalid_argument("Invalid datetime in " + std::string(column_name));
  return stored_datetime(row_.text(column), column_name);
}

}  // namespace zoral::models
