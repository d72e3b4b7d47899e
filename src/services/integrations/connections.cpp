// The google_connections store. A sign-in looks its e-mail up and writes the row inside one write
// transaction, so two sign-ins of one account at once leave one row (the e-mail is also unique).
#include "services/integrations/connections.hpp"

#include <SQLiteCpp/Exception.h>

#include "integrations/google/oauth.hpp"
#include "log/log.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/integrations/sync_issues.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

namespace google = zoral::integrations::google;
using models::integrations::GoogleConnectionStatus;
using models::integrations::GoogleConnectionSummary;

auto connections_logger() { return log::get("zoral.integrations.connections"); }

// Takes no parameters, so it can be spliced into a larger query as a subquery without shifting
// that query's bound values.
constexpr const char* kActiveIds = "SELECT id FROM google_connections WHERE is_active = 1";

// Reads the first column of the first row, so the query must select a single number. A query that
// yields no row counts as 0.
std::int64_t count(database::Connection& connection, const std::string& sql, const database::Params& params = {}) {
  const auto row = connection.query_one(sql, params);
  return row ? row->begin()->second.as_int() : 0;
}

// The row of the e-mail, written from the sign-in's values; answers its id.
std::string upsert_web_sign_in(database::Connection& connection, const google::ExchangeResult& result) {
  // A sign-in without an expiry binds NULL, which also overwrites an expiry stored earlier for the
  // same e-mail.
  const database::Value expiry =
      result.token_expiry ? database::Value(google::format_expiry(*result.token_expiry)) : database::Value();
  const std::string scopes = utils::dump_spaced_ascii(nlohmann::json(result.scopes));
  // Opened before the lookup, so that the SELECT and the write it decides on belong to one unit.
  database::Transaction transaction(connection);
  const auto existing = connection.query_one("SELECT id FROM google_connections WHERE email = ?", {result.email});
  // The exchange's own id is used only for a new e-mail. A known e-mail keeps its row's id,
  // because calendars, events and contacts refer to the connection by that id.
  std::string id = result.connection_id;
  if (existing) {
    id = *existing->text("id");
    // Setting is_active here is what revives a disconnected account: its row was kept, so signing
    // in again lands in this branch.
    connection.execute(
        "UPDATE google_connections SET display_name = ?, profile_picture_url = ?, token_expiry = ?, scopes = ?, "
        "is_active = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {result.display_name, result.profile_picture_url, expiry, scopes, id});
  } else {
    connection.execute(
        "INSERT INTO google_connections (id, email, display_name, profile_picture_url, token_expiry, scopes, "
        "is_active) VALUES (?, ?, ?, ?, ?, ?, 1)",
        {id, result.email, result.display_name, result.profile_picture_url, expiry, scopes});
  }
  transaction.commit();
  // May differ from result.connection_id; the caller compares the two to learn whether the tokens
  // have to move.
  return id;
}

// Stores under the new id before deleting the old one, so a failure in between leaves the entry
// under both ids rather than under neither. The two ids must differ, or the delete would remove
// what was just stored.
void move_token_entry(google::TokenStorage& storage, const std::string& from, const std::string& to) {
  const auto entry = storage.get_tokens(from);
  if (!entry) return;
  storage.store_tokens(to, *entry);
  storage.delete_tokens(from);
}

// Events of the connection that start after now: a timed start as an instant (its offset
// applies), an all-day start as local midnight of its date.
int delete_future_events(database::Connection& connection, const std::string& connection_id) {
  // The all-day test compares date texts, so an event dated today stays and one dated tomorrow
  // goes. For timed events julianday turns the offset into UTC: a start of 09:00+02:00 is compared
  // as 07:00. A start it cannot parse gives NULL, which matches nothing, so that event is kept.
  return connection.execute(
      "DELETE FROM google_calendar_events WHERE connection_id = ? AND ((is_all_day = 1 AND substr(start_time, 1, 10) > ?) OR "
      "(is_all_day = 0 AND julianday(start_time) > julianday('now')))",
      {connection_id, utils::today_date()});
}

// Held only while the callback is replaced or copied, not while it runs.
runtime::Mutex initial_sync_mutex;
InitialSync installed_initial_sync ZORAL_GUARDED_BY(initial_sync_mutex);

}  // namespace

// Picks the most recently created active connection, with rowid deciding between equal creation
// times. A database error is logged and answered like "no connection", so callers cannot tell the
// two apart.
std::optional<GoogleConnection> get_google_connection(database::Connection& connection) {
  try {
    const auto row = connection.query_one(
        "SELECT * FROM google_connections WHERE is_active = 1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
    if (!row) return std::nullopt;
    return GoogleConnection::from_row(*row);
  } catch (const SQLite::Exception& error) {
    connections_logger()->warn("Reading the current Google connection failed: {}", error.what());
    return std::nullopt;
  }
}

std::vector<GoogleConnection> get_all_google_connections(database::Connection& connection, bool include_inactive) {
  // A true flag makes the condition hold for every row; a false one leaves the is_active test to
  // decide. The order is oldest first, the reverse of get_google_connection.
  return models::records_from<GoogleConnection>(
      connection.query("SELECT * FROM google_connections WHERE (? OR is_active = 1) ORDER BY created_at, rowid",
                       {include_inactive}));
}

// An inactive connection is answered like an unknown one. disconnect_google_by_id relies on this
// to return false when an account is disconnected a second time.
std::optional<GoogleConnection> get_google_connection_by_id(database::Connection& connection,
                                                            const std::string& connection_id) {
  const auto row =
      connection.query_one("SELECT * FROM google_connections WHERE id = ? AND is_active = 1", {connection_id});
  if (!row) return std::nullopt;
  return GoogleConnection::from_row(*row);
}

std::optional<GoogleConnection> create_google_connection(database::Connection& connection, const std::string& code,
                                                         const std::string& state, TokenStorage* token_storage) {
  // Runs before any transaction is open, so the exchange does not hold the database's write lock.
  const auto result = google::exchange_code(code, state, token_storage);
  const std::string row_id = upsert_web_sign_in(connection, result);
  // The ids differ when the e-mail already had a row. If the exchange used id B and the row is A,
  // the token entry moves from B to A, where later lookups by the row's id expect it.
  if (row_id != result.connection_id)
    move_token_entry(google::storage_or_default(token_storage), result.connection_id, row_id);
  return get_google_connection(connection);
}

// Finds or creates the row by e-mail as the web sign-in does, but handles no tokens: token_expiry
// and scopes keep their values on an existing row and are not set on a new one. The answered id is
// the existing row's, or a fresh one.
std::string register_tauri_connection(database::Connection& connection, const std::string& email,
                                      const std::optional<std::string>& display_name,
                                      const std::optional<std::string>& picture_url) {
  database::Transaction transaction(connection);
  const auto existing = connection.query_one("SELECT id FROM google_connections WHERE email = ?", {email});
  std::string id;
  if (existing) {
    id = *existing->text("id");
    connection.execute(
        "UPDATE google_connections SET display_name = ?, profile_picture_url = ?, is_active = 1, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {display_name, picture_url, id});
  } else {
    id = utils::new_id();
    connection.execute(
        "INSERT INTO google_connections (id, email, display_name, profile_picture_url, is_active) "
        "VALUES (?, ?, ?, ?, 1)",
        {id, email, display_name, picture_url});
  }
  transaction.commit();
  connections_logger()->info("{} Google connection for {}", existing ? "Reactivated" : "Created new", email);
  return id;
}

bool disconnect_google_by_id(database::Connection& connection, const std::string& connection_id,
                             TokenStorage* token_storage) {
  const auto account = get_google_connection_by_id(connection, connection_id);
  if (!account) return false;
  // Comes before the transaction, so an exception here leaves the connection active and its events
  // in place.
  google::revoke_token(connection_id, token_storage, account->email);

  // Dropping the events, clearing the sync tokens and deactivating the row take effect together or
  // not at all.
  database::Transaction transaction(connection);
  // Only decides whether the first log line is written; the statements below run either way.
  const bool has_calendars =
      count(connection, "SELECT COUNT(*) FROM google_calendars WHERE connection_id = ?", {connection_id}) > 0;
  delete_future_events(connection, connection_id);
  // A revived connection must list its calendars afresh, or it would sync only the changes since
  // the old token and never bring back the future events dropped here.
  connection.execute("UPDATE google_calendars SET sync_token = NULL WHERE connection_id = ?", {connection_id});
  // The row is deactivated, not deleted, so past events keep their connection and a later sign-in
  // finds the same id by e-mail.
  connection.execute("UPDATE google_connections SET is_active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                     {connection_id});
  transaction.commit();
  if (has_calendars) connections_logger()->info("Deleted future events for disconnected account {}", account->email);
  connections_logger()->info("Disconnected Google account {}; past events preserved", account->email);
  return true;
}

// Affects only the newest active connection; any others stay connected. False when there is none.
bool disconnect_google(database::Connection& connection, TokenStorage* token_storage) {
  const auto current = get_google_connection(connection);
  return current && disconnect_google_by_id(connection, current->id(), token_storage);
}

std::vector<GoogleConnectionSummary> get_all_connection_summaries(database::Connection& connection) {
  // Each count is its own subquery because joining the tables would multiply rows: 2 calendars and
  // 3 contacts would both count as 6. Events are matched on calendar and connection together,
  // since several accounts may hold the same calendar id.
  const auto rows = connection.query(
      "SELECT g.id, g.email, g.display_name, g.profile_picture_url, g.last_calendar_sync, "
      "(SELECT COUNT(*) FROM google_calendars c WHERE c.connection_id = g.id) AS calendars_count, "
      "(SELECT COUNT(*) FROM google_calendar_events e JOIN google_calendars c ON c.id = e.calendar_id "
      " AND c.connection_id = e.connection_id WHERE c.connection_id = g.id) AS events_count, "
      "(SELECT COUNT(*) FROM google_contacts k WHERE k.connection_id = g.id) AS contacts_count "
      "FROM google_connections g WHERE g.is_active = 1 ORDER BY g.created_at, g.rowid");
  std::vector<GoogleConnectionSummary> summaries;
  for (const auto& row : rows) {
    // Filled by position, so this order must follow the field order of GoogleConnectionSummary. id
    // and email are dereferenced and must not be NULL.
    summaries.push_back({*row.text("id"), *row.text("email"), row.text("display_name"),
                         row.text("profile_picture_url"), models::datetime_column(row, "last_calendar_sync"),
                         row["calendars_count"].as_int(), row["events_count"].as_int(),
                         row["contacts_count"].as_int()});
  }
  return summaries;
}

// Identity and sync times describe the newest active connection, while the counts cover all active
// ones: accounts with 3 and 2 calendars report 5. Without a connection the default status is
// returned.
GoogleConnectionStatus get_google_connection_status(database::Connection& connection) {
  const auto current = get_google_connection(connection);
  if (!current) return {};
  GoogleConnectionStatus status;
  status.connected = true;
  status.email = current->email;
  status.display_name = current->display_name;
  status.profile_picture_url = current->profile_picture_url;
  status.last_calendar_sync = current->last_calendar_sync;
  status.last_contacts_sync = current->last_contacts_sync;
  // Selects the pair rather than the id alone, so the event count below matches each event to its
  // own account's calendar.
  const std::string active_calendars =
      std::string("SELECT connection_id, id FROM google_calendars WHERE connection_id IN (") + kActiveIds + ")";
  status.calendars_count = count(connection, "SELECT COUNT(*) FROM (" + active_calendars + ")");
  status.events_count = count(
      connection, "SELECT COUNT(*) FROM google_calendar_events WHERE (connection_id, calendar_id) IN (" + active_calendars + ")");
  status.connections_count = count(connection, std::string("SELECT COUNT(*) FROM (") + kActiveIds + ")");
  // EXISTS yields 0 or 1. An issue counts only while neither dismissed nor resolved, and it is
  // looked up for the integration as a whole, not for one connection.
  status.needs_reconnect =
      count(connection,
            "SELECT EXISTS (SELECT 1 FROM integration_sync_issues WHERE integration_id = ? AND issue_type IN (?, ?, ?) "
            "AND dismissed_at IS NULL AND resolved_at IS NULL)",
            {kGoogleIntegrationId, kReconnectIssueTypes[0], kReconnectIssueTypes[1], kReconnectIssueTypes[2]}) != 0;
  return status;
}

// Replaces any callback set before; an empty one turns run_initial_sync into a no-op.
void set_initial_sync(InitialSync sync) {
  runtime::MutexLock lock(initial_sync_mutex);
  installed_initial_sync = std::move(sync);
}

// Copies the callback under the lock and calls it after release, so a long sync does not block
// set_initial_sync, and the callback may itself call it without deadlock. A standard exception is
// logged and goes no further, so a failed first sync does not fail the caller.
void run_initial_sync(database::Connection& connection, const std::string& connection_id) {
  InitialSync sync;
  {
    runtime::MutexLock lock(initial_sync_mutex);
    sync = installed_initial_sync;
  }
  if (!sync) return;
  try {
    sync(connection, connection_id);
  } catch (const std::exception& error) {
    connections_logger()->error("Initial sync failed: {}", error.what());
  }
}

}  // namespace zoral::services::integrations
