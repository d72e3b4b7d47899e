// The Google sync's entry points: the full pass over every active account (calendar list,
// events, contacts, with sync issues recorded or resolved per account), the first pass after a
// sign-in and the pass after the user chose calendars. One lock serialises the passes: a pass
// that finds another running waits for it, then runs.
#pragma once

#include <optional>
#include <string>

#include "database/connection.hpp"
#include "services/integrations/calendar_sync.hpp"

namespace zoral::services::integrations {

// Totals over all active accounts; `error` names each failing account ("e-mail: error", joined
// by "; ").
SyncResult trigger_sync(database::Connection& connection, const SyncSettings& settings = {});

// The calendar list of the account just signed in (`connection_id`), else of the current one.
SyncResult initial_sync(database::Connection& connection,
                        const std::optional<std::string>& connection_id = std::nullopt,
                        const SyncSettings& settings = {});

// The current account's events, then its contacts, whose counts the result carries; a failed
// contacts sync is only logged.
SyncResult sync_selected_calendars(database::Connection& connection, const SyncSettings& settings = {});

// Makes every sign-in and registration run initial_sync on its account.
void install_initial_sync(const SyncSettings& settings = {});

}  // namespace zoral::services::integrations
