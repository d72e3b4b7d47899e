// MCP connection profiles: the SQL over `mcp_connections` that the back end's routes and the MCP
// program share. Touches that table and the schema catalogue only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "models/mcp/connection.hpp"

namespace zoral::services::mcp {

using models::mcp::kRights;
using models::mcp::Right;

// The client ids of the profiles that come with the schema; they cannot be deleted.
inline constexpr std::array<std::string_view, 2> kBuiltInClientIds = {"claude-desktop", "default"};
inline constexpr std::string_view kDefaultClientId = "default";

enum class Counter { total_reads, total_writes };

// Creating a profile for a client id that already has one.
class DuplicateClient : public std::runtime_error {
 public:
  explicit DuplicateClient(const std::string& client_id);
};

bool has_connections_table(database::Connection& connection);

// The profile of the client id, else the "default" profile; nothing when neither exists.
std::optional<database::Row> find_profile_for_client(database::Connection& connection, const std::string& client_id);

std::optional<database::Row> find_profile(database::Connection& connection, const std::string& id);
// Oldest first.
std::vector<database::Row> list_profiles(database::Connection& connection);
// An "external" profile with the rights of a new profile; commits. Throws DuplicateClient.
database::Row create_profile(database::Connection& connection, const std::string& client_id,
                             const std::string& display_name);
// Sets the given rights (columns of kRights) and `updated_at`, commits and answers the stored row;
// no rights given: the row unchanged. Nothing when no profile has the id.
std::optional<database::Row> update_rights(database::Connection& connection, const std::string& id,
                                           const std::vector<std::pair<Right, bool>>& rights);

enum class DeleteOutcome { deleted, not_found, built_in };
DeleteOutcome delete_profile(database::Connection& connection, const std::string& id);

// Bookkeeping of the MCP program: one statement each, committed by itself.
void touch_last_seen(database::Connection& connection, const std::string& id);
// Adds `amount` calls to the counter and renews updated_at.
void increment_counter(database::Connection& connection, const std::string& id, Counter counter,
                       std::int64_t amount = 1);

}  // namespace zoral::services::mcp
