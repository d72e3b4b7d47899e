// Google connections, one row of google_connections per signed-in account: both sign-in flows
// create or revive the account's row, disconnecting revokes its tokens and drops its future
// events, and the status and summaries answer the integrations screens. Writes commit here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "integrations/google/token_storage.hpp"
#include "models/integrations/records.hpp"

namespace zoral::services::integrations {

using models::integrations::GoogleConnection;
using TokenStorage = zoral::integrations::google::TokenStorage;

// The current connection: the active row created last. A missing table or a locked database
// gives nothing.
std::optional<GoogleConnection> get_google_connection(database::Connection& connection);
// Oldest first; active ones only unless include_inactive.
std::vector<GoogleConnection> get_all_google_connections(database::Connection& connection,
                                                         bool include_inactive = false);
// The connection when it exists and is active.
std::optional<GoogleConnection> get_google_connection_by_id(database::Connection& connection,
                                                            const std::string& connection_id);

// The end of the web sign-in: exchanges the code (its OAuth errors pass through), then creates
// the account's row or revives it, moving the new token entry to the row's id. Answers the
// current connection after the write.
std::optional<GoogleConnection> create_google_connection(database::Connection& connection, const std::string& code,
                                                         const std::string& state,
                                                         TokenStorage* token_storage = nullptr);
// The desktop shell signed the account in and stored its tokens under the e-mail; answers the
// row's id, new or revived.
std::string register_tauri_connection(database::Connection& connection, const std::string& email,
                                      const std::optional<std::string>& display_name,
                                      const std::optional<std::string>& picture_url);

// False when no active connection has the id.
bool disconnect_google_by_id(database::Connection& connection, const std::string& connection_id,
                             TokenStorage* token_storage = nullptr);
bool disconnect_google(database::Connection& connection, TokenStorage* token_storage = nullptr);

std::vector<models::integrations::GoogleConnectionSummary> get_all_connection_summaries(
    database::Connection& connection);
models::integrations::GoogleConnectionStatus get_google_connection_status(database::Connection& connection);

// The first sync after a sign-in or registration. Nothing runs until the calendar sync plugs its
// pass in; a failing pass is logged ("Initial sync failed: ...") and never reaches the caller.
using InitialSync = std::function<void(database::Connection&, const std::string& connection_id)>;
void set_initial_sync(InitialSync sync);
void run_initial_sync(database::Connection& connection, const std::string& connection_id);

}  // namespace zoral::services::integrations
