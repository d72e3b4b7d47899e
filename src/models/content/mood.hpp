// Request and reply records of moods and the filters of the mood list: parsing (422 on bad
// input) and the JSON of stored moods. Pure conversions; no database access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/row.hpp"
#include "http/http.hpp"
#include "models/record_fields.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::content {

// A mood's intensity: 1 to 5.
const Rule<std::int64_t>& intensity_rule();

struct MoodCreate {
  std::string mood;
  std::optional<std::int64_t> intensity;     // 1 to 5
  std::optional<std::string> date;           // YYYY-MM-DD; nothing: today's local date
  std::optional<utils::DateTime> timestamp;  // nothing: the current local moment
  std::optional<std::string> note_id;
  std::optional<std::string> trigger;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("mood", &MoodCreate::mood).optional("intensity", &MoodCreate::intensity, intensity_rule());
    in.optional("date", &MoodCreate::date, date_rule()).optional_moment("timestamp", &MoodCreate::timestamp);
    in.optional("note_id", &MoodCreate::note_id).optional("trigger", &MoodCreate::trigger);
  }
  static MoodCreate parse(const http::Json& body);
};

// The query of the mood list; a given day wins over a range, and a range needs both ends.
struct MoodFilter {
  std::optional<std::string> day;
  std::optional<std::string> first_day;
  std::optional<std::string> last_day;

  // `mood_date`, `start_date` and `end_date`; a malformed date answers 422.
  static MoodFilter parse(const http::Request& request);
};

struct Mood {
  std::string id;
  std::string mood;
  std::optional<std::int64_t> intensity;
  std::string date;
  utils::DateTime timestamp;
  std::optional<std::string> note_id;
  std::optional<std::string> trigger;
  std::optional<utils::DateTime> created_at;

  // Throws std::invalid_argument when a time column holds an unreadable time.
  static Mood from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("mood", mood)("intensity", intensity)("date", date)("timestamp", timestamp);
    out("note_id", note_id)("trigger", trigger)("created_at", created_at);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
