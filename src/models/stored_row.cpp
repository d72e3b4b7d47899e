// The stored row's JSON.
// Pure conversions; no database access.
#include "models/stored_row.hpp"

#include "models/reply_fields.hpp"

namespace zoral::models {

nlohmann::ordered_json StoredRow::to_json() const { return record_tree(*this); }

// Takes the rows by value and moves each one into its record, so a caller that passes a temporary
// or std::move pays for no copy of the column values here.
std::vector<StoredRow> stored_rows(std::vector<database::Row> rows) {
  std::vector<StoredRow> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(StoredRow::from_row(std::move(row)));
  return records;
}

nlohmann::ordered_json stored_rows_json(std::vector<database::Row> rows) {
  utils::JsonTreeWriter tree;
  write_value(tree, stored_rows(std::move(rows)));
  return tree.take();
}

}  // namespace zoral::models
