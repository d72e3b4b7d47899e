// The stored row as a reply record: every column of the table under its name, values as stored.
// The status and favourite routes of reads and finds answer it. Pure conversions.
#pragma once

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "database/row.hpp"

namespace zoral::models {

struct StoredRow {
  database::Row row;

  static StoredRow from_row(database::Row row) { return {std::move(row)}; }
  // Flags as 0 or 1, times as their text; no content table of these kinds holds blobs.
  nlohmann::ordered_json to_json() const;
};

// The rows as a JSON array of stored rows, in row order.
nlohmann::ordered_json stored_rows_json(const std::vector<database::Row>& rows);

}  // namespace zoral::models
