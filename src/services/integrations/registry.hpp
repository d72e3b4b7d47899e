// The integrations registry: the integrations the system knows, in display order, and the
// status of each (connected, available, coming soon, or error when its status cannot be read).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/integrations/records.hpp"

namespace zoral::services::integrations {

struct IntegrationEntry {
  std::string_view id, name, description, icon;
  bool coming_soon = false;
};

inline constexpr std::array<IntegrationEntry, 1> INTEGRATIONS = {{
    {"google-calendar", "Google Calendar & Contacts", "Sync your calendar events and contacts from Google", "calendar"},
}};

// Throws std::invalid_argument "Unknown integration: <id>" for an id not in the registry.
models::integrations::IntegrationInfo get_integration_status(database::Connection& connection,
                                                             const std::string& integration_id);
// One record per entry in registry order; a failing entry shows as "error", never fails the list.
std::vector<models::integrations::IntegrationInfo> get_all_integrations(database::Connection& connection);

}  // namespace zoral::services::integrations
