// The sync-issue store. Recording looks for the open issue and inserts or refreshes it inside one
// write transaction; the partial unique index of open issues backs that up.
#include "services/integrations/sync_issues.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

using models::integrations::IntegrationSyncIssue;

auto sync_issues_logger() { return log::get("zoral.integrations.sync_issues"); }

// Stored as action_url for the reconnect types only. A sync_failed issue has the label "Try Again"
// but a null URL.
constexpr std::string_view kReconnectUrl = "/integrations/google";

// The issue joined to its account's e-mail and name.
constexpr const char* kIssueSelect =
    "SELECT i.*, c.email AS account_email, c.display_name AS account_name FROM integration_sync_issues i "
    "LEFT JOIN google_connections c ON c.id = i.connection_id ";

// An unlisted type borrows the wording at index 2, which is sync_failed, while create_sync_issue
// still stores the type as it was given. Reordering SYNC_ISSUE_MESSAGES would change this fallback
// without any compile error.
const IssueWording& wording_of(std::string_view issue_type) {
  const auto found = std::find_if(SYNC_ISSUE_MESSAGES.begin(), SYNC_ISSUE_MESSAGES.end(),
                                  [&](const IssueWording& wording) { return wording.issue_type == issue_type; });
  return found != SYNC_ISSUE_MESSAGES.end() ? *found : SYNC_ISSUE_MESSAGES[2];
}

bool is_reconnect_type(std::string_view issue_type) {
  return std::find(kReconnectIssueTypes.begin(), kReconnectIssueTypes.end(), issue_type) != kReconnectIssueTypes.end();
}

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Absent details become a null value, which keeps them apart from details that hold JSON null and
// are stored as text.
database::Value details_value(const std::optional<nlohmann::json>& details) {
  if (!details) return nullptr;
  return utils::dump_spaced_ascii(*details);
}

// Folds empty text into "absent", so that the "? IS NULL" tests in get_active_sync_issues switch
// the filter off for both.
std::optional<std::string> given_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string classify_sync_error(const std::optional<std::string>& error_text) {
  if (!error_text) return "sync_failed";
  // The words searched for below are all lower case, so the text is lowered once: "Rate Limit
  // reached" then matches "rate limit".
  const std::string text = utils::lower_ascii(*error_text);
  // The first match wins, so the order of the tests decides mixed texts. "Token expired or
  // revoked" gives token_expired, and "Token revoked" falls through to token_revoked because it
  // has none of the three companion words. "403: quota exceeded" gives quota_exceeded, as the
  // quota test comes before the one for 403.
  if (contains(text, "token") && (contains(text, "expired") || contains(text, "invalid") || contains(text, "refresh")))
    return "token_expired";
  if (contains(text, "revoked")) return "token_revoked";
  if (contains(text, "quota") || contains(text, "rate limit")) return "quota_exceeded";
  if (contains(text, "permission") || contains(text, "forbidden") || contains(text, "403")) return "permission_denied";
  return "sync_failed";
}

IntegrationSyncIssue create_sync_issue(database::Connection& connection, const NewSyncIssue& issue) {
  const IssueWording& wording = wording_of(issue.issue_type);
  const std::string now = utils::now_utc_iso();
  // The lookup and the write share one transaction, so no other writer can open the same issue
  // between them.
  database::Transaction transaction(connection);
  // "connection_id IS ?" also matches null with null, where "=" would never be true. An issue
  // without an account is therefore refreshed instead of opened a second time. Dismissed and
  // resolved rows are skipped, so a recurrence after either opens a new issue.
  const auto open = connection.query_one(
      "SELECT id FROM integration_sync_issues WHERE integration_id = ? AND issue_type = ? AND "
      "connection_id IS ? AND dismissed_at IS NULL AND resolved_at IS NULL",
      {issue.integration_id, issue.issue_type, issue.connection_id});
  std::string id;
  if (open) {
    id = open->text("id").value_or("");
    // A refresh replaces the time and the details, with null when none are given. Title, message
    // and severity stay as first stored, so a custom_message passed now has no effect. The new
    // detected_at moves the issue to the front of get_active_sync_issues.
    connection.execute("UPDATE integration_sync_issues SET detected_at = ?, error_details = ? WHERE id = ?",
                       {now, details_value(issue.error_details), id});
  } else {
    id = utils::new_id();
    const bool reconnect = is_reconnect_type(issue.issue_type);
    connection.execute(
        "INSERT INTO integration_sync_issues (id, integration_id, connection_id, issue_type, severity, title, message, "
        "action_label, action_url, error_details, detected_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, issue.integration_id, issue.connection_id, issue.issue_type, wording.severity, wording.title,
         issue.custom_message ? database::Value(*issue.custom_message) : database::Value(wording.message),
         wording.action_label ? database::Value(*wording.action_label) : database::Value(),
         reconnect ? database::Value(kReconnectUrl) : database::Value(), details_value(issue.error_details), now});
  }
  // Committed before the read below, so the record returned reflects what is stored.
  transaction.commit();
  auto stored = get_sync_issue_by_id(connection, id);
  // For a newly opened issue the caller's e-mail and name take precedence over the joined ones, in
  // the returned record only; neither is written to the table. A refreshed issue keeps the joined
  // values.
  if (!open && stored) {
    if (issue.account_email) stored->account_email = issue.account_email;
    if (issue.account_name) stored->account_name = issue.account_name;
  }
  // If the row cannot be found again, the caller gets a default-constructed record and no
  // exception.
  return stored.value_or(IntegrationSyncIssue{});
}

std::optional<IntegrationSyncIssue> get_sync_issue_by_id(database::Connection& connection,
                                                         const std::string& issue_id) {
  // Dismissed and resolved issues are found too, as only the id is compared. The left join keeps
  // an issue whose connection is null or no longer exists, with a null e-mail and name.
  const auto row = connection.query_one(std::string(kIssueSelect) + "WHERE i.id = ?", {issue_id});
  if (!row) return std::nullopt;
  return IntegrationSyncIssue::from_row(*row);
}

models::integrations::IntegrationSyncIssuesResponse get_active_sync_issues(
    database::Connection& connection, const std::optional<std::string>& integration_id,
    const std::optional<std::string>& connection_id) {
  const auto integration = given_text(integration_id);
  const auto account = given_text(connection_id);
  models::integrations::IntegrationSyncIssuesResponse response;
  // Each filter is bound twice: the first placeholder tests whether it was given, the second
  // compares it. With integration "google-calendar" and no account, the second clause is true for
  // every row and only the integration narrows the result.
  response.issues = models::records_from<IntegrationSyncIssue>(connection.query(
      std::string(kIssueSelect) +
          "WHERE i.dismissed_at IS NULL AND i.resolved_at IS NULL AND (? IS NULL OR i.integration_id = ?) "
          "AND (? IS NULL OR i.connection_id = ?) ORDER BY i.detected_at DESC",
      {integration, integration, account, account}));
  response.has_issues = !response.issues.empty();
  return response;
}

bool dismiss_sync_issue(database::Connection& connection, const std::string& issue_id) {
  database::Transaction transaction(connection);
  // The test on dismissed_at keeps the time of the first dismissal: a repeated call changes no row
  // and answers false, as does an unknown id. resolved_at is not tested, so a resolved issue can
  // still be dismissed.
  const int changed = connection.execute(
      "UPDATE integration_sync_issues SET dismissed_at = ? WHERE id = ? AND dismissed_at IS NULL",
      {utils::now_utc_iso(), issue_id});
  transaction.commit();
  return changed > 0;
}

int resolve_sync_issues(database::Connection& connection, const std::string& integration_id,
                        const std::optional<std::string>& connection_id, const std::vector<std::string>& issue_types) {
  // The statement grows by optional clauses, and each must push its values in the order of its
  // placeholders. With one connection and two types, five values are bound: time, integration,
  // connection and the two types.
  std::string sql =
      "UPDATE integration_sync_issues SET resolved_at = ? WHERE integration_id = ? AND dismissed_at IS NULL "
      "AND resolved_at IS NULL";
  database::Params params = {utils::now_utc_iso(), integration_id};
  // Without a connection the issues of every connection are resolved, including those stored with
  // none. Unlike in get_active_sync_issues, an empty text counts as given here.
  if (connection_id) {
    sql += " AND connection_id = ?";
    params.push_back(*connection_id);
  }
  // An empty list means all types, so the clause is left out altogether.
  if (!issue_types.empty()) {
    sql += " AND issue_type IN (" + database::placeholders(issue_types.size()) + ")";
    params.insert(params.end(), issue_types.begin(), issue_types.end());
  }
  database::Transaction transaction(connection);
  const int resolved = connection.execute(sql, params);
  transaction.commit();
  if (resolved > 0) sync_issues_logger()->info("Resolved {} sync issues for {}", resolved, integration_id);
  return resolved;
}

}  // namespace zoral::services::integrations
