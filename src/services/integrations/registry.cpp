// Registry statuses; only the Google entry reads the database.
#include "services/integrations/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "log/log.hpp"
#include "services/integrations/sync_issues.hpp"

namespace zoral::services::integrations {
namespace {

using models::integrations::IntegrationInfo;

auto registry_logger() { return log::get("zoral.integrations.registry"); }

// Only the registry's fixed fields and the status are set here. The account fields keep their
// defaults until fill_google_status finds an active account.
IntegrationInfo info_of(const IntegrationEntry& entry, std::string status) {
  IntegrationInfo info;
  info.id = entry.id;
  info.name = entry.name;
  info.description = entry.description;
  info.icon = entry.icon;
  info.status = std::move(status);
  return info;
}

// Any active account: the status names one, as the database returns it first.
void fill_google_status(database::Connection& connection, IntegrationInfo& info) {
  const auto row = connection.query_one(
      "SELECT email, last_calendar_sync, created_at FROM google_connections WHERE is_active = 1 LIMIT 1");
  // With no active account the record keeps the "available" that get_integration_status gave it,
  // and its account fields stay unset.
  if (!row) return;
  info.status = "connected";
  info.account_email = row->text("email");
  info.last_sync = models::datetime_column(*row, "last_calendar_sync");
  info.connected_at = models::datetime_column(*row, "created_at");
}

}  // namespace

IntegrationInfo get_integration_status(database::Connection& connection, const std::string& integration_id) {
  const auto entry = std::find_if(INTEGRATIONS.begin(), INTEGRATIONS.end(),
                                  [&](const IntegrationEntry& item) { return item.id == integration_id; });
  // Checked before any use of entry, since end() must not be dereferenced.
  if (entry == INTEGRATIONS.end()) throw std::invalid_argument("Unknown integration: " + integration_id);
  // Returns before the database is read, so a coming-soon entry cannot fail on a query.
  if (entry->coming_soon) return info_of(*entry, "coming_soon");
  auto info = info_of(*entry, "available");
  if (entry->id == kGoogleIntegrationId) fill_google_status(connection, info);
  return info;
}

std::vector<IntegrationInfo> get_all_integrations(database::Connection& connection) {
  std::vector<IntegrationInfo> all;
  for (const auto& entry : INTEGRATIONS) {
    // The try sits inside the loop, so a failing query costs only its own entry and the list keeps
    // one record per registry entry.
    try {
      all.push_back(get_integration_status(connection, std::string(entry.id)));
    } catch (const std::exception& error) {
      registry_logger()->error("Failed to check status of {}: {}", entry.id, error.what());
      // The record is built afresh because the throw discarded the one being filled. The
      // exception's text goes to the log only; the record carries a fixed message.
      auto info = info_of(entry, "error");
      info.error_message = "Failed to check status";
      all.push_back(std::move(info));
    }
  }
  return all;
}

}  // namespace zoral::services::integrations
