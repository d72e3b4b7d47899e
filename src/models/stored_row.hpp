// The stored row as a reply record: every column of the table under its name, values as stored.
// The status and favourite routes of reads and finds and the graph's lists answer it. Pure
// conversions.
#pragma once

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "database/row.hpp"

namespace zoral::models {

// Lists its fields (models/reply_fields.hpp): its columns in result order, so a list of them is
// written straight into reply text by records_text.
struct StoredRow {
  database::Row row;

  static StoredRow from_row(database::Row row) { return {std::move(row)}; }
  // Flags as 0 or 1, times as their text; no content table of these kinds holds blobs.
  template <class Fields>
  void fields(Fields& out) const {
    for (const auto& [name, value] : row) out.named(name, value);
  }
  nlohmann::ordered_json to_json() const;
};

// The rows as stored rows, in row order.
std::vector<StoredRow> stored_rows(std::vector<database::Row> rows);

// The rows as a JSON array of stored rows, in row order.
nlohmann::ordered_json stored_rows_json(std::vector<database::Row> rows);

}  // namespace zoral::models
