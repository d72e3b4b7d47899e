// The profile table's SQL. Column names in statements come from kRights alone, never from outside.
#include "services/mcp/connections.hpp"

#include <algorithm>

#include "utils/ids.hpp"

namespace zoral::services::mcp {

DuplicateClient::DuplicateClient(const std::string& client_id)
    : std::runtime_error("Connection with client_id '" + client_id + "' already exists") {}

// Reads SQLite's own catalogue, so it works before the table exists. The other functions here name
// mcp_connections directly and need it to be there.
bool has_connections_table(database::Connection& connection) {
  return connection
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mcp_connections'")
      .has_value();
}

// The comparison in ORDER BY yields 1 for the client's own row and 0 for the default one, so
// descending order puts the own row first. A client without a row gets the default profile, and
// nothing is returned only when both are missing.
std::optional<database::Row> find_profile_for_client(database::Connection& connection, const std::string& client_id) {
  // The client's own row sorts before the fallback.
  return connection.query_one(
      "SELECT * FROM mcp_connections WHERE client_id IN (?, ?) ORDER BY client_id = ? DESC LIMIT 1",
      {client_id, std::string(kDefaultClientId), client_id});
}

std::optional<database::Row> find_profile(database::Connection& connection, const std::string& id) {
  return connection.query_one("SELECT * FROM mcp_connections WHERE id = ?", {id});
}

std::vector<database::Row> list_profiles(database::Connection& connection) {
  // created_at can tie for rows made in the same moment; rowid then keeps the order stable.
  return connection.query("SELECT * FROM mcp_connections ORDER BY created_at, rowid");
}

database::Row create_profile(database::Connection& connection, const std::string& client_id,
                             const std::string& display_name) {
  std::string columns = "id, client_id, display_name, client_type";
  // The id must stay the first parameter, because the read at the end takes it from
  // params.front(). Column names and values are appended in step, so each right lands under its
  // own column.
  database::Params params = {"conn-" + utils::new_id(), client_id, display_name, "external"};
  for (const auto& right : kRights) {
    columns += ", " + std::string(right.column);
    params.emplace_back(right.granted_to_new_profiles);
  }
  database::Transaction transaction(connection);
  // Checked within the transaction, so no other writer can add the same client_id before the
  // insert. The throw leaves before anything is written.
  if (connection.query_one("SELECT 1 FROM mcp_connections WHERE client_id = ?", {client_id})) {
    throw DuplicateClient(client_id);
  }
  connection.execute("INSERT INTO mcp_connections (" + columns + ") VALUES (" +
                         database::placeholders(params.size()) + ")",
                     params);
  transaction.commit();
  // Dereferenced unchecked, as the row with this id has just been committed.
  return *find_profile(connection, params.front().as_text());
}

std::optional<database::Row> update_rights(database::Connection& connection, const std::string& id,
                                           const std::vector<std::pair<Right, bool>>& rights) {
  // Without this return an empty list would still run the update and move updated_at.
  if (rights.empty()) return find_profile(connection, id);
  std::string assignments;
  database::Params params;
  for (const auto& [right, granted] : rights) {
    // Each assignment can end in a comma because updated_at always follows. Two rights give "a =
    // ?, b = ?, updated_at = ...", with the id bound last for the WHERE clause.
    assignments += std::string(right.column) + " = ?, ";
    params.emplace_back(granted);
  }
  params.emplace_back(id);
  database::Transaction transaction(connection);
  const int changed =
      connection.execute("UPDATE mcp_connections SET " + assignments + "updated_at = datetime('now') WHERE id = ?", params);
  // No row has this id, so there is nothing to commit and the caller gets nothing back.
  if (changed == 0) return std::nullopt;
  transaction.commit();
  return find_profile(connection, id);
}

DeleteOutcome delete_profile(database::Connection& connection, const std::string& id) {
  database::Transaction transaction(connection);
  // Read in the same transaction as the delete, so the built-in check holds for the very row that
  // is removed.
  const auto row = connection.query_one("SELECT client_id FROM mcp_connections WHERE id = ?", {id});
  if (!row) return DeleteOutcome::not_found;
  // A null client_id is compared as empty text.
  const auto client_id = (*row)["client_id"].as_optional_text().value_or("");
  if (std::find(kBuiltInClientIds.begin(), kBuiltInClientIds.end(), client_id) != kBuiltInClientIds.end()) {
    return DeleteOutcome::built_in;
  }
  connection.execute("DELETE FROM mcp_connections WHERE id = ?", {id});
  transaction.commit();
  return DeleteOutcome::deleted;
}

void touch_last_seen(database::Connection& connection, const std::string& id) {
  // updated_at is left alone, so being seen does not look like a change to the profile. An unknown
  // id changes no row and is not reported.
  connection.execute("UPDATE mcp_connections SET last_seen_at = datetime('now') WHERE id = ?", {id});
}

void increment_counter(database::Connection& connection, const std::string& id, Counter counter, std::int64_t amount) {
  // Two fixed statements: the column name never comes from the caller's text.
  constexpr std::string_view kReads =
      "UPDATE mcp_connections SET total_reads = total_reads + ?, updated_at = datetime('now') WHERE id = ?";
  constexpr std::string_view kWrites =
      "UPDATE mcp_connections SET total_writes = total_writes + ?, updated_at = datetime('now') WHERE id = ?";
  // The addition happens inside the statement, so no earlier read of the counter can go stale. The
  // amount is bound before the id, matching both texts, and any counter other than total_reads
  // adds to total_writes.
  connection.execute(counter == Counter::total_reads ? kReads : kWrites, {amount, id});
}

}  // namespace zoral::services::mcp
