// Sync issues of integration accounts: the fixed wording of each issue type, the rule that turns
// a failure's text into a type, and recording, reading, dismissing and resolving issues in
// integration_sync_issues. Every write commits before it returns.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "models/integrations/records.hpp"

namespace zoral::services::integrations {

inline constexpr std::string_view kGoogleIntegrationId = "google-calendar";

struct IssueWording {
  std::string_view issue_type, title, message;
  std::optional<std::string_view> action_label;
  std::string_view severity;
};

inline constexpr std::array<IssueWording, 5> SYNC_ISSUE_MESSAGES = {{
    {"token_expired", "Reconnect your Google account",
     "Your Google authorization has expired. Please reconnect to continue syncing your calendar and contacts.",
     "Reconnect", "error"},
    {"token_revoked", "Google access was revoked",
     "Access to your Google account was revoked. Please reconnect to restore calendar and contact sync.", "Reconnect",
     "error"},
    {"sync_failed", "Sync issue detected",
     "We encountered a problem syncing your calendar. This may resolve automatically, or you can try syncing manually.",
     "Try Again", "warning"},
    {"quota_exceeded", "Too many requests", "Google's rate limit was reached. Sync will automatically resume shortly.",
     std::nullopt, "warning"},
    {"permission_denied", "Missing permissions",
     "Some required permissions are missing. Please reconnect your account to grant the necessary access.",
     "Reconnect", "error"},
}};

// The types that call for a new sign-in; an open one makes the status report needs_reconnect.
inline constexpr std::array<std::string_view, 3> kReconnectIssueTypes = {"token_expired", "token_revoked",
                                                                       "permission_denied"};

// The issue type of a failed pass's error text (none: "sync_failed").
std::string classify_sync_error(const std::optional<std::string>& error_text);

struct NewSyncIssue {
  std::string integration_id;
  std::string issue_type;
  std::optional<std::string> connection_id, account_email, account_name;
  std::optional<nlohmann::json> error_details;
  std::optional<std::string> custom_message;
};

// Opens the issue, or refreshes the open one of the same (integration, type, connection).
models::integrations::IntegrationSyncIssue create_sync_issue(database::Connection& connection,
                                                             const NewSyncIssue& issue);
std::optional<models::integrations::IntegrationSyncIssue> get_sync_issue_by_id(database::Connection& connection,
                                                                               const std::string& issue_id);
// Empty texts count as not given.
models::integrations::IntegrationSyncIssuesResponse get_active_sync_issues(
    database::Connection& connection, const std::optional<std::string>& integration_id = std::nullopt,
    const std::optional<std::string>& connection_id = std::nullopt);
// True when the issue was dismissed now.
bool dismiss_sync_issue(database::Connection& connection, const std::string& issue_id);
// Resolves the open issues of the integration, of one connection when given, of the listed
// types when not empty; answers how many.
int resolve_sync_issues(database::Connection& connection, const std::string& integration_id,
                        const std::optional<std::string>& connection_id = std::nullopt,
                        const std::vector<std::string>& issue_types = {});

}  // namespace zoral::services::integrations
