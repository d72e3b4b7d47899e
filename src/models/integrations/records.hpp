// The records of the integrations services and routes: Google connections with their status and
// summaries, the registry's entries, sync results and sync issues, and the registration body.
// Pure conversions between stored rows, request bodies and JSON; no database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::integrations {

using Time = std::optional<utils::DateTime>;

struct IntegrationInfo {
  std::string id, name, description, icon;
  std::string status;  // "available", "connected", "coming_soon" or "error"
  Time connected_at, last_sync;
  std::optional<std::string> account_email, error_message;

  nlohmann::ordered_json to_json() const;
};

struct GoogleConnectionStatus {
  bool connected = false;
  std::optional<std::string> email, display_name, profile_picture_url;
  Time last_calendar_sync, last_contacts_sync;
  std::int64_t calendars_count = 0, events_count = 0, connections_count = 0;
  bool needs_reconnect = false;

  nlohmann::ordered_json to_json() const;
};

struct GoogleConnectionSummary {
  std::string id, email;
  std::optional<std::string> display_name, profile_picture_url;
  Time last_calendar_sync;
  std::int64_t calendars_count = 0, events_count = 0, contacts_count = 0;

  nlohmann::ordered_json to_json() const;
};

// A row of google_connections.
struct GoogleConnection {
  BaseDBModel base;
  std::string email;
  std::optional<std::string> display_name, profile_picture_url;
  Time token_expiry;
  std::optional<std::string> scopes;  // the stored JSON list as text
  Time last_calendar_sync, last_contacts_sync;
  std::optional<std::string> calendar_sync_token, contacts_sync_token;
  bool is_active = true;

  const std::string& id() const { return base.id; }
  static GoogleConnection from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

// An account's e-mail address: a local part of the characters addresses use unquoted, "@", and a
// domain of dot-separated labels, at most 320 characters. Anything else (blanks, NUL, SQL, a bare
// name) is no account.
const TextRule& email_address_rule();

// The body of the register-connection route.
struct GoogleConnectionRegister {
  std::string email;
  std::optional<std::string> display_name, picture_url;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("email", &GoogleConnectionRegister::email, email_address_rule());
    in.optional("display_name", &GoogleConnectionRegister::display_name);
    in.optional("picture_url", &GoogleConnectionRegister::picture_url);
  }
  static GoogleConnectionRegister parse(const nlohmann::json& body);
};

struct OAuthAuthUrl {
  std::string url, state;
  nlohmann::ordered_json to_json() const { return {{"url", url}, {"state", state}}; }
};

struct SyncResult {
  bool success = false;
  std::int64_t calendars_added = 0, calendars_updated = 0, calendars_removed = 0;
  std::int64_t events_added = 0, events_updated = 0, events_removed = 0;
  std::int64_t contacts_added = 0, contacts_updated = 0, contacts_removed = 0;
  std::optional<std::string> error;

  // Add one pass's counts of that kind to these (a full sync sums its accounts' and calendars').
  void add_calendar_counts(const SyncResult& part);
  void add_event_counts(const SyncResult& part);
  void add_contact_counts(const SyncResult& part);

  nlohmann::ordered_json to_json() const;
};

struct IntegrationSyncIssue {
  std::string id, integration_id;
  std::optional<std::string> connection_id, account_email, account_name;
  std::string issue_type, severity, title, message;
  std::optional<std::string> action_label, action_url;
  Time detected_at, dismissed_at;

  // Reads the issue's columns and, when selected, account_email and account_name.
  static IntegrationSyncIssue from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

struct IntegrationSyncIssuesResponse {
  std::vector<IntegrationSyncIssue> issues;
  bool has_issues = false;

  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::integrations
