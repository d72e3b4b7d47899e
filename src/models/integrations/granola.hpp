// The records of the Granola routes: the installation and sign-in status, the picker's meeting
// list, the import request and its counts, and the attendee confirmations.
// Pure conversions between request bodies and JSON; no database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/record_fields.hpp"

namespace zoral::models::integrations {

struct GranolaAuthStatus {
  bool authenticated = false, token_expired = false;
  bool needs_reauth = false;  // the user must open the Granola application

  nlohmann::ordered_json to_json() const;
};

struct GranolaDateRange {
  std::optional<std::string> oldest, newest;  // ISO 8601
};

struct GranolaStatusResponse {
  bool installed = false;
  std::optional<std::string> cache_path;
  std::int64_t meeting_count = 0;
  std::optional<GranolaDateRange> date_range;  // nothing: an empty object
  std::optional<GranolaAuthStatus> auth_status;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;
};

struct GranolaMeetingItem {
  std::string id, title = "Untitled Meeting";
  std::optional<std::string> created_at, updated_at;  // as the cache writes them
  std::int64_t attendee_count = 0;
  bool is_starred = false;

  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json meetings_json(const std::vector<GranolaMeetingItem>& meetings);

// "skip", "update" or "create_new": what an import does with an item imported before.
const TextRule& duplicate_action_rule();

struct GranolaImportRequest {
  std::vector<std::string> meeting_ids;
  bool include_transcripts = true;
  std::string duplicate_action = "skip";  // "skip", "update" or "create_new"

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("meeting_ids", &GranolaImportRequest::meeting_ids);
    in.optional("include_transcripts", &GranolaImportRequest::include_transcripts);
    in.optional("duplicate_action", &GranolaImportRequest::duplicate_action, duplicate_action_rule());
  }
  static GranolaImportRequest parse(const nlohmann::json& body);
};

struct GranolaImportResponse {
  std::int64_t imported = 0, skipped = 0, updated = 0, failed = 0;

  nlohmann::ordered_json to_json() const;
};

// "confirm" or "skip".
const TextRule& confirmation_action_rule();

struct AttendeeConfirmation {
  std::string email;
  std::optional<std::string> person_id;
  std::string action;  // "confirm" or "skip"

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("email", &AttendeeConfirmation::email).optional("person_id", &AttendeeConfirmation::person_id);
    in.required("action", &AttendeeConfirmation::action, confirmation_action_rule());
  }
};

struct ConfirmAttendeesRequest {
  std::vector<AttendeeConfirmation> confirmations;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required_items("confirmations", &ConfirmAttendeesRequest::confirmations);
  }

  static ConfirmAttendeesRequest parse(const nlohmann::json& body);
};

struct ConfirmAttendeesResponse {
  std::int64_t linked = 0, skipped = 0, interactions_created = 0;

  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::integrations
