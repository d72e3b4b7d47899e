// Column after column of a result row, read in place into records.
#include "models/column_reader.hpp"

namespace zoral::models {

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

}  // namespace zoral::models
