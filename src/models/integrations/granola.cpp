// JSON shapes and body parsing of the Granola records.
#include "models/integrations/granola.hpp"

#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/body_fields.hpp"

namespace zoral::models::integrations {
using nlohmann::json;
using nlohmann::ordered_json;

// Shapes the Granola replies as ordered JSON and parses the request bodies through parse_body. The
// two choice rules list the action words accepted, and each is a function-local static, built on
// first use and then shared by reference. Replies are written key by key in a fixed order, with
// missing optional values passed through optional_json.
const TextRule& duplicate_action_rule() {
  static const TextRule rule = choice_rule({"skip", "update", "create_new"});
  return rule;
}

const TextRule& confirmation_action_rule() {
  static const TextRule rule = choice_rule({"confirm", "skip"});
  return rule;
}

ordered_json GranolaAuthStatus::to_json() const {
  return {{"authenticated", authenticated}, {"token_expired", token_expired}, {"needs_reauth", needs_reauth}};
}

ordered_json GranolaStatusResponse::to_json() const {
  // Starts as an empty object, so a status without a date range answers {} here, whereas a missing
  // auth_status answers null.
  ordered_json range = ordered_json::object();
  // The range may be present with either end missing; each end is converted on its own.
  if (date_range) range = {{"oldest", optional_json(date_range->oldest)}, {"newest", optional_json(date_range->newest)}};
  return {{"installed", installed},
          {"cache_path", optional_json(cache_path)},
          {"meeting_count", meeting_count},
          {"date_range", std::move(range)},
          {"auth_status", auth_status ? auth_status->to_json() : ordered_json()},
          {"error", optional_json(error)}};
}

ordered_json GranolaMeetingItem::to_json() const {
  return {{"id", id},
          {"title", title},
          {"created_at", optional_json(created_at)},
          {"updated_at", optional_json(updated_at)},
          {"attendee_count", attendee_count},
          {"is_starred", is_starred}};
}

// The double braces make an object with the single key "meetings" holding the list, not a bare
// array.
ordered_json meetings_json(const std::vector<GranolaMeetingItem>& meetings) {
  return {{"meetings", records_json(meetings)}};
}

GranolaImportRequest GranolaImportRequest::parse(const json& body) { return parse_body<GranolaImportRequest>(body); }

ordered_json GranolaImportResponse::to_json() const {
  return {{"imported", imported}, {"skipped", skipped}, {"updated", updated}, {"failed", failed}};
}

ConfirmAttendeesRequest ConfirmAttendeesRequest::parse(const json& body) {
  return parse_body<ConfirmAttendeesRequest>(body);
}

ordered_json ConfirmAttendeesResponse::to_json() const {
  return {{"linked", linked}, {"skipped", skipped}, {"interactions_created", interactions_created}};
}

}  // namespace zoral::models::integrations
