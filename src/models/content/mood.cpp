// Parsing of mood bodies and list queries, and the JSON of stored moods.
// Pure conversions; no database access.
#include "models/content/mood.hpp"

#include "http/query.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::content {
namespace {

// Bodies go through the keys and rules of MoodCreate::body_fields(), the list query is read one
// date parameter at a time, and a row is read by column name into a Mood, whose fields() then
// gives the JSON. The intensity bounds apply to bodies only: from_row takes the stored number as
// it is.
constexpr std::int64_t kMinIntensity = 1;
constexpr std::int64_t kMaxIntensity = 5;

}  // namespace

const Rule<std::int64_t>& intensity_rule() {
  static const Rule<std::int64_t> rule = range_rule(kMinIntensity, kMaxIntensity);
  return rule;
}

MoodCreate MoodCreate::parse(const http::Json& body) { return parse_body<MoodCreate>(body); }

MoodFilter MoodFilter::parse(const http::Request& request) {
  // Filled by position: the order must stay that of day, first_day and last_day in MoodFilter.
  return {http::query_date(request, "mood_date"), http::query_date(request, "start_date"),
          http::query_date(request, "end_date")};
}

Mood Mood::from_row(const database::Row& row) {
  Mood mood;
  mood.id = row["id"].as_text();
  mood.mood = row["mood"].as_text();
  mood.intensity = row["intensity"].as_optional_int();
  mood.date = row["date"].as_text();
  // A mood must have a moment, so value() throws std::bad_optional_access on NULL, while
  // created_at below may be absent.
  mood.timestamp = datetime_column(row, "timestamp").value();
  mood.note_id = row["note_id"].as_optional_text();
  mood.trigger = row["trigger"].as_optional_text();
  mood.created_at = datetime_column(row, "created_at");
  return mood;
}

nlohmann::ordered_json Mood::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
