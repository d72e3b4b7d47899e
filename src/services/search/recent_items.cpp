// The newest items of a type within a window: one query per type, read through the index on its
// time column.
#include "services/search/recent_items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/stored_time.hpp"

namespace zoral::services::search {
namespace {

using database::Row;
namespace types = models::content_types;

// Each query names its time column `at`, that time read as an instant `instant` (the stored-time
// rule of its column, so that the window and the order hold whatever form and zone a row was
// written in) and its title `title`; the preview is at most 200 code points of its column, cut
// in SQL so long texts are never copied out whole. Every time column has an index (live rows
// only where the query asks for them) that the written bounds of source_query use.
struct RecentSource {
  const models::ContentType* type;
  std::string_view time_column;
  utils::Offsetless rule;
  std::string_view sql;  // {at}: the time column; {instant}: its instant; ends at a WHERE or AND
};

constexpr std::array<RecentSource, 6> kSources = {{
    {&types::digest, "generated_at", utils::Offsetless::utc,
     "SELECT id, {at} AS at, {instant} AS instant, headline AS title, substr(content, 1, 200) AS preview FROM digests"
     " WHERE"},
    {&types::event, "start_time", utils::Offsetless::calendar,
     "SELECT id, {at} AS at, {instant} AS instant, title, start_time, end_time, location FROM google_calendar_events"
     " WHERE"},
    {&types::find, "created_at", utils::Offsetless::local,
     "SELECT id, {at} AS at, {instant} AS instant, name AS title, url, substr(description, 1, 200) AS preview"
     " FROM finds WHERE is_deleted = 0 AND"},
    {&types::note, "created_at", utils::Offsetless::local,
     "SELECT id, {at} AS at, {instant} AS instant, title, date, substr(summary, 1, 200) AS preview FROM notes"
     " WHERE is_deleted = 0 AND"},
    {&types::read, "created_at", utils::Offsetless::local,
     "SELECT id, {at} AS at, {instant} AS instant, title, source_domain, substr(summary, 1, 200) AS preview"
     " FROM reads WHERE is_deleted = 0 AND"},
    {&types::task, "created_at", utils::Offsetless::utc,
     "SELECT id, {at} AS at, {instant} AS instant, text AS title, due_date, priority, is_completed,"
     " substr(description, 1, 200) AS preview FROM tasks WHERE is_deleted = 0 AND is_current = 1 AND"},
}};

const RecentSource* source_of(const models::ContentType& type) {
  const auto found = std::find_if(kSources.begin(), kSources.end(), [&](const RecentSource& source) { return source.type == &type; });
  return found == kSources.end() ? nullptr : &*found;
}

// The order a source's rows are read in: by the text of the time column (its index's order) or
// by the instant it names.
enum class ReadOrder { text, instant };

// The source's rows whose time column's text lies at or above a bound (parameter 1) and whose
// instant lies at or after the window's start (2), at most a limit (3) in the read order.
std::string source_query(const RecentSource& source, ReadOrder order) {
  const std::string instant = utils::stored_instant_sql(source.time_column, source.rule);
  return fmt::format("{} {} >= ? AND {} >= ? ORDER BY {} DESC LIMIT ?",
                     fmt::format(fmt::runtime(source.sql), fmt::arg("at", source.time_column), fmt::arg("instant", instant)),
                     source.time_column, instant, order == ReadOrder::text ? source.time_column : "instant");
}

std::string instant_of(const Row& row) {
  const auto* value = row.find("instant");
  return value && value->is_text() ? value->as_text() : "";
}

}  // namespace

// Texts and instants sort alike up to the offsets, so the newest `limit` rows by text (read
// through the index) bound where the newest by instant can start: at the written floor of the
// oldest instant among them. Only the rows from there on are then read by instant.
std::vector<Row> newest_items(database::Connection& connection, const models::ContentType& type, utils::Instant since,
                              std::int64_t limit) {
  const RecentSource* source = source_of(type);
  if (!source) throw std::invalid_argument("No recent items of type " + std::string(type.name));
  const std::string since_text = utils::instant_sql_text(since);
  std::string floor = utils::written_floor(since);
  const auto by_text = connection.query(source_query(*source, ReadOrder::text), {floor, since_text, limit});
  if (!by_text.empty() && static_cast<std::int64_t>(by_text.size()) == limit) {
    std::string oldest = instant_of(by_text.front());
    for (const auto& row : by_text) oldest = std::min(oldest, instant_of(row));
    floor = std::max(floor, utils::written_floor(*utils::stored_instant(oldest, utils::Offsetless::utc)));
  }
  return connection.query(source_query(*source, ReadOrder::instant), {floor, since_text, limit});
}

}  // namespace zoral::services::search
