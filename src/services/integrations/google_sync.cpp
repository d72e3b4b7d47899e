// The passes over Google accounts. Serialised by one process-wide lock, two passes never list
// the same calendar at once, so neither re-reads what the other wrote nor inserts it twice.
#include "services/integrations/google_sync.hpp"

#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "services/integrations/connections.hpp"
#include "services/integrations/contacts_sync.hpp"
#include "services/integrations/sync_issues.hpp"

namespace zoral::services::integrations {
namespace {

using database::Connection;
using models::integrations::GoogleConnection;

// Runs the sync passes over the connected Google accounts and merges the results of the calendar,
// event and contact syncs. trigger_sync walks the active accounts, adds up their counts and files
// or resolves a sync issue for each; the other two passes handle one account and leave sync issues
// alone. The passes hold the same lock from start to end, so none of them may call another.
// install_initial_sync hands the calendar-only pass to the connections service as its callback.
auto google_sync_logger() { return log::get("zoral.integrations.sync"); }

// One sync pass at a time (guards no member: two passes would write the same rows at once).
std::mutex& pass_mutex() {
  // Created on first use, which C++ makes thread-safe. It is not recursive: locking it again on
  // the same thread is undefined behaviour.
  static std::mutex mutex;
  return mutex;
}

SyncResult no_connection() {
  SyncResult result;
  result.error = "No Google connection";
  return result;
}

// One account's part of the full pass; answers the account's error, if any.
std::optional<std::string> sync_account(Connection& connection, const GoogleConnection& account,
                                        const SyncSettings& settings, SyncResult& total,
                                        std::vector<std::string>& errors) {
  std::optional<std::string> account_error;
  // Every failed part adds a line to errors, but the account keeps one error. Events and calendars
  // set it outright, contacts only when it is still unset: if events fail with E and contacts with
  // C, errors gets both and the account's error is E.
  const auto note = [&](const SyncResult& part, bool first_error_wins) {
    if (part.success) return;
    const auto text = part.error.value_or("");
    errors.push_back(account.email + ": " + text);
    if (!first_error_wins || !account_error) account_error = text;
  };
  const auto calendars = sync_calendars(connection, account.id(), account.email, settings);
  total.add_calendar_counts(calendars);
  note(calendars, false);
  // Events are not attempted after a calendar failure, so the calendar error stays the account's
  // error.
  if (calendars.success) {
    const auto events = sync_events(connection, account.id(), account.email, settings);
    total.add_event_counts(events);
    note(events, false);
  }
  // Runs whatever happened to calendars and events, since contacts do not depend on them.
  const auto contacts = sync_contacts(connection, account.id(), account.email, settings);
  total.add_contact_counts(contacts);
  note(contacts, true);
  return account_error;
}

void record_outcome(Connection& connection, const GoogleConnection& account, const std::optional<std::string>& error) {
  const std::string integration(kGoogleIntegrationId);
  // Tests for presence, not for text: a part that failed without a message gives an empty error,
  // which still files an issue.
  if (!error) {
    resolve_sync_issues(connection, integration, account.id());
    return;
  }
  create_sync_issue(connection, {integration, classify_sync_error(error), account.id(), account.email,
                                 account.display_name, nlohmann::json{{"error", *error}}, std::nullopt});
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  // The separator goes in only once there is text before it, so the parts a and b give "a; b" and
  // a single part stays bare.
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// A given id that is unknown or inactive answers nothing; it does not fall back to the current
// connection.
std::optional<GoogleConnection> account_to_sync(Connection& connection,
                                                const std::optional<std::string>& connection_id) {
  return connection_id ? get_google_connection_by_id(connection, *connection_id) : get_google_connection(connection);
}

}  // namespace

SyncResult trigger_sync(Connection& connection, const SyncSettings& settings) {
  std::lock_guard lock(pass_mutex());
  const auto accounts = get_all_google_connections(connection);
  if (accounts.empty()) return no_connection();
  SyncResult total;
  std::vector<std::string> errors;
  // A failed account does not stop the ones after it, and its outcome is recorded before the next
  // begins.
  for (const auto& account : accounts) {
    const auto error = sync_account(connection, account, settings, total, errors);
    record_outcome(connection, account, error);
  }
  // One failed part of one account is enough to deny success, yet the counts added to the total
  // stay in the answer.
  total.success = errors.empty();
  if (!errors.empty()) total.error = joined(errors);
  return total;
}

SyncResult initial_sync(Connection& connection, const std::optional<std::string>& connection_id,
                        const SyncSettings& settings) {
  std::lock_guard lock(pass_mutex());
  const auto account = account_to_sync(connection, connection_id);
  if (!account) return no_connection();
  // Lists calendars only; events and contacts are left to the other passes.
  return sync_calendars(connection, account->id(), account->email, settings);
}

SyncResult sync_selected_calendars(Connection& connection, const SyncSettings& settings) {
  std::lock_guard lock(pass_mutex());
  const auto account = get_google_connection(connection);
  if (!account) return no_connection();
  auto result = sync_events(connection, account->id(), account->email, settings);
  const auto contacts = sync_contacts(connection, account->id(), account->email, settings);
  // Contact counts are merged, but a contact failure is only logged: success and error remain
  // those of the event sync.
  result.add_contact_counts(contacts);
  if (!contacts.success) google_sync_logger()->warn("Contacts sync failed during onboarding: {}", contacts.error.value_or(""));
  return result;
}

void install_initial_sync(const SyncSettings& settings) {
  // The settings are captured by value because the stored callback outlives this call. When run,
  // it waits for the pass lock, so it must not be invoked from within a pass.
  set_initial_sync([settings](Connection& connection, const std::string& connection_id) {
    const auto result = initial_sync(connection, connection_id, settings);
    if (!result.success) google_sync_logger()->error("Initial sync failed: {}", result.error.value_or(""));
  });
}

}  // namespace zoral::services::integrations
