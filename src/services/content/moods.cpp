// Moods: one transaction per write; reads order by the stored timestamp text.
// Touches the moods table only.
#include "services/content/moods.hpp"

#include "models/base.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;

// Stores mood entries, reads them back by id, by day or by span of days, and deletes them. A
// creation or removal commits its own transaction; a new row is then read again through get_mood,
// so the caller gets what the table holds. The newest mood of a day is list_moods asked for a
// single row.
constexpr std::size_t kDateLength = sizeof "YYYY-MM-DD" - 1;

// The YYYY-MM-DD at the start of the moment's ISO text.
std::string local_date(const utils::DateTime& moment) { return utils::format_iso(moment).substr(0, kDateLength); }

}  // namespace

models::content::Mood create_mood(Connection& connection, const models::content::MoodCreate& mood) {
  // One reading of the clock supplies both defaults, so a mood sent without date and timestamp
  // cannot get them from different sides of midnight.
  const utils::DateTime now = utils::now_with_timezone();
  const std::string id = utils::new_id();
  database::Transaction transaction(connection);
  connection.execute(
      "INSERT INTO moods (id, mood, intensity, date, timestamp, note_id, \"trigger\") VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, mood.mood, mood.intensity, mood.date.value_or(local_date(now)),
       utils::format_iso(mood.timestamp.value_or(now)), mood.note_id, mood.trigger});
  transaction.commit();
  return get_mood(connection, id).value();
}

std::optional<models::content::Mood> get_mood(Connection& connection, const std::string& mood_id) {
  auto row = connection.query_one("SELECT * FROM moods WHERE id = ?", {mood_id});
  if (!row) return std::nullopt;
  return models::content::Mood::from_row(*row);
}

// A day takes precedence over a range. A range counts only with both ends, which BETWEEN includes;
// with one end alone the query runs over all moods, still cut at the limit.
std::vector<models::content::Mood> list_moods(Connection& connection, const models::content::MoodFilter& filter,
                                              std::int64_t limit) {
  if (filter.day)
    return models::records_from<models::content::Mood>(
        connection.query("SELECT * FROM moods WHERE date = ? ORDER BY timestamp DESC LIMIT ?", {*filter.day, limit}));
  if (filter.first_day && filter.last_day)
    return models::records_from<models::content::Mood>(
        connection.query("SELECT * FROM moods WHERE date BETWEEN ? AND ? ORDER BY timestamp DESC LIMIT ?",
                         {*filter.first_day, *filter.last_day, limit}));
  return models::records_from<models::content::Mood>(
      connection.query("SELECT * FROM moods ORDER BY timestamp DESC LIMIT ?", {limit}));
}

// An unknown id removes 0 rows, still commits, and answers false.
bool delete_mood(Connection& connection, const std::string& mood_id) {
  database::Transaction transaction(connection);
  const int removed = connection.execute("DELETE FROM moods WHERE id = ?", {mood_id});
  transaction.commit();
  return removed > 0;
}

std::optional<models::content::Mood> get_latest_mood_for_date(Connection& connection, const std::string& day) {
  auto moods = list_moods(connection, {day, std::nullopt, std::nullopt}, 1);
  if (moods.empty()) return std::nullopt;
  return moods.front();
}

}  // namespace zoral::services::content
