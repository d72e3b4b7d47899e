// Records read straight from the current row of a statement, column after column of an explicit
// column list: each value is copied once, into its record, with the readings of the row helpers
// in base.hpp. Pure; reads the row and touches nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "utils/timezone.hpp"

namespace zoral::models {

class ColumnReader {
 public:
  // Reads from the column at place `first` on; the row must outlive the reader.
  explicit ColumnReader(const database::RowView& row, int first = 0) : row_(row), next_(first) {}

  // The place of the column read next.
  int next() const { return next_; }

  // As text_column: NULL and values stored as another type read as nothing.
  std::optional<std::string> text();
  // As flag_column: a 0/1 value as a boolean, NULL as false.
  bool flag();
  // A number as a double (an integer converted); NULL and texts read as nothing.
  std::optional<double> real();
  // As datetime_column: NULL reads as nothing; a value that is no readable time throws
  // std::invalid_argument naming `column_name`, the name of the column read.
  std::optional<utils::DateTime> datetime(std::string_view column_name);

 private:
  const database::RowView& row_;
  int next_;
};

}  // namespace zoral::models
