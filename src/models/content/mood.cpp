// Parsing of mood bodies and list queries, and the JSON of stored moods.
// Pure conversions; no database access.
#include "models/content/mood.hpp"

#include "http/query.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::content {
namespace {

constexpr std::int64_t kMinIntensity = 1;
constexpr std::int64_t kMaxIntensity = 5;

std::optional<std::int64_t> read_intensity(http::BodyReader& reader) {
  auto intensity = reader.optional<std::int64_t>("intensity");
  if (intensity && *intensity < kMinIntensity) {
    reader.add_issue("intensity", "Input should be greater than or equal to 1", "greater_than_equal");
    return std::nullopt;
  }
  if (intensity && *intensity > kMaxIntensity) {
    reader.add_issue("intensity", "Input should be less than or equal to 5", "less_than_equal");
    return std::nullopt;
  }
  return intensity;
}

std::optional<utils::DateTime> read_moment(http::BodyReader& reader, std::string_view key) {
  auto text = reader.optional<std::string>(key);
  if (!text) return std::nullopt;
  auto moment = utils::parse_datetime(*text);
  if (!moment) reader.add_issue(key, "Input should be a valid datetime", "datetime_from_date_parsing");
  return moment;
}

}  // namespace

MoodCreate MoodCreate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  MoodCreate create;
  create.mood = reader.required<std::string>("mood").value_or("");
  create.intensity = read_intensity(reader);
  create.date = apply_rule(reader, "date", reader.optional<std::string>("date"), date_rule());
  create.timestamp = read_moment(reader, "timestamp");
  create.note_id = reader.optional<std::string>("note_id");
  create.trigger = reader.optional<std::string>("trigger");
  reader.finish();
  return create;
}

MoodFilter MoodFilter::parse(const http::Request& request) {
  return {http::query_date(request, "mood_date"), http::query_date(request, "start_date"),
          http::query_date(request, "end_date")};
}

Mood Mood::from_row(const database::Row& row) {
  Mood mood;
  mood.id = row["id"].as_text();
  mood.mood = row["mood"].as_text();
  mood.intensity = row["intensity"].as_optional_int();
  mood.date = row["date"].as_text();
  mood.timestamp = datetime_column(row, "timestamp").value();
  mood.note_id = row["note_id"].as_optional_text();
  mood.trigger = row["trigger"].as_optional_text();
  mood.created_at = datetime_column(row, "created_at");
  return mood;
}

nlohmann::ordered_json Mood::to_json() const {
  return {{"id", id},
          {"mood", mood},
          {"intensity", intensity ? nlohmann::ordered_json(*intensity) : nlohmann::ordered_json(nullptr)},
          {"date", date},
          {"timestamp", format_datetime(timestamp)},
          {"note_id", optional_json(note_id)},
          {"trigger", optional_json(trigger)},
          {"created_at", datetime_json(created_at)}};
}

}  // namespace zoral::models::content
