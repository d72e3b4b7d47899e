// JSON shapes and body parsing of the Granola records.
#include "models/integrations/granola.hpp"

#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::integrations {
namespace {

using http::BodyReader;
using http::ValidationIssue;
using nlohmann::json;
using nlohmann::ordered_json;

AttendeeConfirmation parse_confirmation(const json& item, std::size_t index, std::vector<ValidationIssue>& issues) {
  static const TextRule action_rule = choice_rule({"confirm", "skip"});
  BodyReader reader(item);
  AttendeeConfirmation confirmation;
  confirmation.email = reader.required<std::string>("email").value_or("");
  confirmation.person_id = reader.optional<std::string>("person_id");
  confirmation.action = apply_rule(reader, "action", reader.required<std::string>("action"), action_rule).value_or("");
  auto found = issues_under(reader, json::array({"body", "confirmations", index}));
  issues.insert(issues.end(), found.begin(), found.end());
  return confirmation;
}

}  // namespace

ordered_json GranolaAuthStatus::to_json() const {
  return {{"authenticated", authenticated}, {"token_expired", token_expired}, {"needs_reauth", needs_reauth}};
}

ordered_json GranolaStatusResponse::to_json() const {
  ordered_json range = ordered_json::object();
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

ordered_json meetings_json(const std::vector<GranolaMeetingItem>& meetings) {
  return {{"meetings", records_json(meetings)}};
}

GranolaImportRequest GranolaImportRequest::parse(const json& body) {
  static const TextRule action_rule = choice_rule({"skip", "update", "create_new"});
  BodyReader reader(body);
  GranolaImportRequest request;
  request.meeting_ids = reader.required<std::vector<std::string>>("meeting_ids").value_or(std::vector<std::string>{});
  request.include_transcripts = reader.optional<bool>("include_transcripts").value_or(true);
  request.duplicate_action =
      apply_rule(reader, "duplicate_action", reader.optional<std::string>("duplicate_action"), action_rule)
          .value_or("skip");
  reader.finish();
  return request;
}

ordered_json GranolaImportResponse::to_json() const {
  return {{"imported", imported}, {"skipped", skipped}, {"updated", updated}, {"failed", failed}};
}

ConfirmAttendeesRequest ConfirmAttendeesRequest::parse(const json& body) {
  BodyReader reader(body);
  std::vector<ValidationIssue> item_issues;
  ConfirmAttendeesRequest request;
  if (auto items = reader.required<json>("confirmations")) {
    if (!items->is_array()) {
      reader.add_issue("confirmations", "Input should be a valid list", "list_type");
    } else {
      for (std::size_t i = 0; i < items->size(); ++i)
        request.confirmations.push_back(parse_confirmation((*items)[i], i, item_issues));
    }
  }
  finish_with(reader, std::move(item_issues));
  return request;
}

ordered_json ConfirmAttendeesResponse::to_json() const {
  return {{"linked", linked}, {"skipped", skipped}, {"interactions_created", interactions_created}};
}

}  // namespace zoral::models::integrations
