// Builds and runs the UPDATE of a partial update.
// Writes only through the connection it is given; never commits.
#include "database/partial_update.hpp"

#include <stdexcept>
#include <string>

namespace zoral::database {

int update_columns(database::Connection& connection, std::string_view table, const std::vector<ColumnWrite>& writes,
                   const std::string& id) {
  if (writes.empty()) throw std::logic_error("update_columns needs at least one column");
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  database::Params params;
  for (const auto& write : writes) {
    if (!params.empty()) sql += ", ";
    sql += std::string(write.column) + " = ?";
    params.push_back(write.value);
  }
  sql += " WHERE id = ?";
  params.emplace_back(id);
  return connection.execute(sql, params);
}

}  // namespace zoral::database
