// The stored row's JSON.
// Pure conversions; no database access.
#include "models/stored_row.hpp"

namespace zoral::models {
namespace {

using nlohmann::ordered_json;

ordered_json value_json(const database::Value& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_double()) return value.as_double();
  if (value.is_text()) return value.as_text();
  return nullptr;  // NULL, or a blob
}

}  // namespace

ordered_json StoredRow::to_json() const {
  ordered_json json = ordered_json::object();
  for (const auto& [name, value] : row) json[name] = value_json(value);
  return json;
}

ordered_json stored_rows_json(const std::vector<database::Row>& rows) {
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) list.push_back(StoredRow{row}.to_json());
  return list;
}

}  // namespace zoral::models
