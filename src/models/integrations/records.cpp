// Row readers, JSON shapes and the registration body's parsing of the integrations records.
#include "models/integrations/records.hpp"

#include <re2/re2.h>

#include "http/validation.hpp"
#include "models/body_fields.hpp"

namespace zoral::models::integrations {
namespace {

// Reads stored rows into records, writes records as JSON and checks the e-mail address of a
// connection to be registered. The from_row methods replace a missing required text with an empty
// one and leave optional values unset; the to_json methods write a fixed set of keys and pass
// unset values through optional_json or datetime_json instead of dropping the key. SyncResult also
// sums counts, so that a caller can build one total from several passes.
constexpr std::size_t kMaxEmailLength = 320;

bool is_email_address(const std::string& value) {
  // Static, so the pattern is compiled once and not for each address.
  static const re2::RE2 kAddress(
      R"([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+)");
  return re2::RE2::FullMatch(value, kAddress);
}

}  // namespace

const TextRule& email_address_rule() {
  // A check together with the schema that describes it. The lower bound of 1 is written in both,
  // while the upper one is shared through kMaxEmailLength, so change the two parts together.
  static const TextRule rule = {
      [](std::string& value) -> std::optional<http::ValidationIssue> {
        // Length goes first: an empty value is reported for its length and not as a malformed
        // address, and an overlong one does not reach the pattern.
        if (auto too_long = length_rule(1, kMaxEmailLength)(value)) return too_long;
        if (is_email_address(value)) return std::nullopt;
        // The location stays empty because the rule does not know which field it is checking.
        return http::ValidationIssue{{}, "value is not a valid email address", "value_error"};
      },
      {{"format", "email"}, {"minLength", 1}, {"maxLength", kMaxEmailLength}}};
  return rule;
}

nlohmann::ordered_json IntegrationInfo::to_json() const {
  return {{"id", id},
          {"name", name},
          {"description", description},
          {"icon", icon},
          {"status", status},
          {"connected_at", datetime_json(connected_at)},
          {"last_sync", datetime_json(last_sync)},
          {"account_email", optional_json(account_email)},
          {"error_message", optional_json(error_message)}};
}

nlohmann::ordered_json GoogleConnectionStatus::to_json() const {
  return {{"connected", connected},
          {"email", optional_json(email)},
          {"display_name", optional_json(display_name)},
          {"profile_picture_url", optional_json(profile_picture_url)},
          {"last_calendar_sync", datetime_json(last_calendar_sync)},
          {"last_contacts_sync", datetime_json(last_contacts_sync)},
          {"calendars_count", calendars_count},
          {"events_count", events_count},
          {"connections_count", connections_count},
          {"needs_reconnect", needs_reconnect}};
}

nlohmann::ordered_json GoogleConnectionSummary::to_json() const {
  return {{"id", id},
          {"email", email},
          {"display_name", optional_json(display_name)},
          {"profile_picture_url", optional_json(profile_picture_url)},
          {"last_calendar_sync", datetime_json(last_calendar_sync)},
          {"calendars_count", calendars_count},
          {"events_count", events_count},
          {"contacts_count", contacts_count}};
}

GoogleConnection GoogleConnection::from_row(const database::Row& row) {
  GoogleConnection connection;
  connection.base = BaseDBModel::from_row(row);
  connection.email = text_column(row, "email").value_or("");
  connection.display_name = text_column(row, "display_name");
  connection.profile_picture_url = text_column(row, "profile_picture_url");
  connection.token_expiry = datetime_column(row, "token_expiry");
  connection.scopes = text_column(row, "scopes");
  connection.last_calendar_sync = datetime_column(row, "last_calendar_sync");
  connection.last_contacts_sync = datetime_column(row, "last_contacts_sync");
  connection.calendar_sync_token = text_column(row, "calendar_sync_token");
  connection.contacts_sync_token = text_column(row, "contacts_sync_token");
  // A query that leaves this column out yields an active connection; where the column is present,
  // its value decides.
  connection.is_active = !row.contains("is_active") || flag_column(row, "is_active");
  return connection;
}

nlohmann::ordered_json GoogleConnection::to_json() const {
  nlohmann::ordered_json object = {{"email", email},
                                   {"display_name", optional_json(display_name)},
                                   {"profile_picture_url", optional_json(profile_picture_url)}};
  // update appends the base keys after the three above, and a key that already exists would be
  // overwritten in its old place. The keys set below therefore follow the base ones.
  object.update(base.to_json());
  object["token_expiry"] = datetime_json(token_expiry);
  // The column holds a JSON list as text, so it goes out as one string and not as an array.
  object["scopes"] = optional_json(scopes);
  object["last_calendar_sync"] = datetime_json(last_calendar_sync);
  object["last_contacts_sync"] = datetime_json(last_contacts_sync);
  object["calendar_sync_token"] = optional_json(calendar_sync_token);
  object["contacts_sync_token"] = optional_json(contacts_sync_token);
  object["is_active"] = is_active;
  return object;
}

GoogleConnectionRegister GoogleConnectionRegister::parse(const nlohmann::json& body) {
  return parse_body<GoogleConnectionRegister>(body);
}

// Adds one kind of count in place and leaves success, error and the other kinds alone, so the
// caller has to set the outcome itself. With calendars_added at 2, a part holding 3 added
// calendars and 7 added events makes it 5 and leaves events_added unchanged.
void SyncResult::add_calendar_counts(const SyncResult& part) {
  calendars_added += part.calendars_added;
  calendars_updated += part.calendars_updated;
  calendars_removed += part.calendars_removed;
}

// Nothing remembers which parts were added, so passing the same part twice counts its events
// twice.
void SyncResult::add_event_counts(const SyncResult& part) {
  events_added += part.events_added;
  events_updated += part.events_updated;
  events_removed += part.events_removed;
}

void SyncResult::add_contact_counts(const SyncResult& part) {
  contacts_added += part.contacts_added;
  contacts_updated += part.contacts_updated;
  contacts_removed += part.contacts_removed;
}

nlohmann::ordered_json SyncResult::to_json() const {
  return {{"success", success},
          {"calendars_added", calendars_added},
          {"calendars_updated", calendars_updated},
          {"calendars_removed", calendars_removed},
          {"events_added", events_added},
          {"events_updated", events_updated},
          {"events_removed", events_removed},
          {"contacts_added", contacts_added},
          {"contacts_updated", contacts_updated},
          {"contacts_removed", contacts_removed},
          {"error", optional_json(error)}};
}

IntegrationSyncIssue IntegrationSyncIssue::from_row(const database::Row& row) {
  IntegrationSyncIssue issue;
  issue.id = text_column(row, "id").value_or("");
  issue.integration_id = text_column(row, "integration_id").value_or("");
  issue.connection_id = text_column(row, "connection_id");
  issue.account_email = text_column(row, "account_email");
  issue.account_name = text_column(row, "account_name");
  issue.issue_type = text_column(row, "issue_type").value_or("");
  issue.severity = text_column(row, "severity").value_or("");
  issue.title = text_column(row, "title").value_or("");
  issue.message = text_column(row, "message").value_or("");
  issue.action_label = text_column(row, "action_label");
  issue.action_url = text_column(row, "action_url");
  issue.detected_at = datetime_column(row, "detected_at");
  issue.dismissed_at = datetime_column(row, "dismissed_at");
  return issue;
}

nlohmann::ordered_json IntegrationSyncIssue::to_json() const {
  return {{"id", id},
          {"integration_id", integration_id},
          {"connection_id", optional_json(connection_id)},
          {"account_email", optional_json(account_email)},
          {"account_name", optional_json(account_name)},
          {"issue_type", issue_type},
          {"severity", severity},
          {"title", title},
          {"message", message},
          {"action_label", optional_json(action_label)},
          {"action_url", optional_json(action_url)},
          {"detected_at", datetime_json(detected_at)},
          {"dismissed_at", datetime_json(dismissed_at)}};
}

// has_issues is written as it stands and is not derived from the list; whoever fills issues must
// set it too, as its default is false.
nlohmann::ordered_json IntegrationSyncIssuesResponse::to_json() const {
  return {{"issues", records_json(issues)}, {"has_issues", has_issues}};
}

}  // namespace zoral::models::integrations
