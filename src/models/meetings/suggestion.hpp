// The records of meeting suggestions and auto-apply rules: the stored suggestion as the routes
// answer it, the user's response with the event time they chose, the rule reply, and the one
// confidence normalisation that processing and the readers share. Pure conversions.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/row.hpp"

namespace zoral::models::meetings {

// Suggestions at or above this confidence become cards in the meeting's note.
inline constexpr int kCardConfidence = 40;

// "high" 85, "medium" 60, "low" 30 (any letter case), other texts and absent or wrongly typed
// values 50; a number is cut toward zero (and held to 0..100).
int normalize_confidence(const nlohmann::json& value);

struct MeetingSuggestion {
  std::string id;
  std::string meeting_id;
  std::string suggestion_type;
  nlohmann::json content;  // an object; stored text that does not parse as one becomes {raw: text}
  int confidence = 50;
  std::string status;
  std::optional<std::string> responded_at;
  std::optional<std::string> created_at;

  static MeetingSuggestion from_row(const database::Row& row);  // row_to_suggestion
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("meeting_id", meeting_id)("suggestion_type", suggestion_type)("content", content);
    out("confidence", confidence)("status", status)("responded_at", responded_at)("created_at", created_at);
  }
  nlohmann::ordered_json to_json() const;
};

struct EventOverrides {
  std::string start_time;
  std::string end_time;
  std::string timezone;  // an IANA zone name; empty: the local zone
};

struct SuggestionResponse {
  std::string action;
  std::optional<std::string> auto_apply_rule;
  std::optional<EventOverrides> event_overrides;

  static SuggestionResponse parse(const nlohmann::json& body);
};

struct SuggestionRule {
  std::string id;
  std::string rule_type;
  std::string pattern;
  std::optional<std::string> description;
  bool enabled = true;
  std::optional<std::string> created_at;

  static SuggestionRule from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("rule_type", rule_type)("pattern", pattern)("description", description)("enabled", enabled);
    out("created_at", created_at);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::meetings
