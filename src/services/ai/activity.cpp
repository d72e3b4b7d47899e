// Collecting the activity record (six look-ups, each failing on its own) and the daily push.
#include "services/ai/activity.hpp"


#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "services/ai/actions.hpp"
#include "utils/stored_time.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;

// Gathers counts, titles and top tags of the user's recent rows into one JSON record and sends it
// to the cloud. A pass runs through push_activity, which first checks that a summary action is
// active and that sharing is on, and only then lets collect_activity_data read the tables. The
// look-ups share one window start and go through rows_or_none, so a broken one does not stop the
// rest. The service object is kept in a process-wide slot, filled by the init function and read by
// the getter.
auto activity_logger() { return log::get("zoral.services.ai.activity"); }

constinit runtime::Slot<ActivityPushService> activity_slot;

// The rows of one look-up; a failing one gives none, so one broken table costs only its part.
std::vector<database::Row> rows_or_none(Connection& connection, const std::string& sql, const database::Params& params) {
  try {
    return connection.query(sql, params);
  } catch (const std::exception& error) {
    // The caller cannot tell a failed look-up from one that found nothing, so this warning is the
    // only trace of it.
    activity_logger()->warn("Activity look-up failed: {}", error.what());
    return {};
  }
}

// `sql` with {since} replaced by the condition that `column`, read by its stored-time rule, lies
// at or after the bound instant; its parameters are windowed_params'. The column's text is held
// to its written floor first, so that the column's index passes only the rows near the window.
std::string windowed(std::string_view sql, std::string_view column, utils::Offsetless rule) {
  // The template is a run-time string, hence fmt::runtime. With "created_at" as column, {since}
  // becomes "created_at >= ? AND <instant of created_at> >= ?", so each {since} takes two
  // parameters. Any other brace in the SQL would be read by fmt as a placeholder.
  return fmt::format(fmt::runtime(sql),
                     fmt::arg("since", fmt::format("{} >= ? AND {} >= ?", column, utils::stored_instant_sql(column, rule))));
}

// The order must match the two placeholders that windowed writes: the written floor first, the
// exact instant second.
database::Params windowed_params(utils::Instant since) {
  return {utils::written_floor(since), utils::instant_sql_text(since)};
}

std::string local_date(std::chrono::local_days day) {
  // The first ten characters of the ISO text are the date: "2030-03-03T00:00:00" gives
  // "2030-03-03".
  return utils::format_iso({std::chrono::local_time<std::chrono::microseconds>(day), std::nullopt}).substr(0, 10);
}

// Rows with a null or empty text are left out, so the list can be shorter than the count sent
// beside it: three reads, one without a title, give a count of 3 and two titles. Starting from an
// explicit array makes an empty result [] and not null.
nlohmann::ordered_json non_empty_texts(const std::vector<database::Row>& rows, const char* column) {
  nlohmann::ordered_json texts = nlohmann::ordered_json::array();
  for (const auto& row : rows)
    if (auto text = row.text(column); text && !text->empty()) texts.push_back(*text);
  return texts;
}

nlohmann::ordered_json top_topics(const std::vector<database::Row>& rows) {
  nlohmann::ordered_json topics = nlohmann::ordered_json::array();
  // Each push adds an object, since both inner pairs start with a string and the target is an
  // array.
  for (const auto& row : rows) topics.push_back({{"name", row["name"].as_text()}, {"count", row["uses"].as_int()}});
  return topics;
}

// The total ignores the period. All three counts come from one statement, so they stand or fall
// together: 40 reads, 12 notes and 3 finds give 55, but an error in one table makes the whole
// total 0.
std::int64_t total_items(Connection& connection) {
  const auto rows = rows_or_none(connection,
                                 "SELECT (SELECT COUNT(*) FROM reads WHERE is_deleted = 0)"
                                 " + (SELECT COUNT(*) FROM notes WHERE is_deleted = 0)"
                                 " + (SELECT COUNT(*) FROM finds WHERE is_deleted = 0) AS n",
                                 {});
  return rows.empty() ? 0 : rows.front()["n"].as_int();
}

// Queries directly and not through rows_or_none, so a database error is raised to the caller
// instead of passing for "no active action".
bool has_active_summary_action(Connection& connection) {
  return connection
      .query_one("SELECT 1 FROM actions WHERE type = 'zoral_summary' AND status = 'active' LIMIT 1")
      .has_value();
}

}  // namespace

ActivityRecord collect_activity_data(Connection& connection, int period_days,
                                     std::chrono::system_clock::time_point now) {
  // The day is cut after the change to local time. At two hours ahead of UTC, 23:30 UTC is already
  // 01:30 of the next local day, and cutting first would give the day before.
  const auto today =
      std::chrono::floor<std::chrono::days>(utils::local_at(std::chrono::floor<std::chrono::microseconds>(now)).local);
  // With today at 10 March and a period of 7, the cut-off is 3 March: seven full days plus the
  // part of today so far.
  const std::string cut_off = local_date(today - std::chrono::days(period_days));
  // The window opens at local midnight of its first day; times compare as the instants they name.
  const auto since = windowed_params(utils::to_instant(
      {std::chrono::local_time<std::chrono::microseconds>(today - std::chrono::days(period_days)), std::nullopt}));
  const auto reads = rows_or_none(connection,
                                  "SELECT id, title FROM reads WHERE is_deleted = 0 AND date_added >= ?"
                                  " ORDER BY date_added DESC LIMIT 15",
                                  {cut_off});
  // A time without offset counts as local here and for finds, but as UTC for tag uses and digests
  // below. The wrong rule would shift the window by the user's UTC offset.
  const auto notes = rows_or_none(
      connection,
      windowed("SELECT id, title FROM notes WHERE is_deleted = 0 AND {since} ORDER BY created_at DESC LIMIT 10",
               "created_at", utils::Offsetless::local),
      since);
  const auto finds = rows_or_none(
      connection,
      windowed("SELECT id FROM finds WHERE is_deleted = 0 AND {since} ORDER BY created_at DESC LIMIT 10", "created_at",
               utils::Offsetless::local),
      since);
  // Counts the uses inside the window per tag name. Equal counts are ordered by name, so the cut
  // after five does not vary between runs.
  const auto topics = rows_or_none(connection,
                                   windowed("SELECT t.name AS name, COUNT(*) AS uses FROM entity_tags AS et"
                                            " JOIN tags AS t ON t.id = et.tag_id WHERE {since}"
                                            " GROUP BY t.name ORDER BY uses DESC, t.name LIMIT 5",
                                            "et.created_at", utils::Offsetless::utc),
                                   since);
  const auto digests = rows_or_none(
      connection,
      windowed("SELECT headline FROM digests WHERE {since} ORDER BY generated_at DESC", "generated_at",
               utils::Offsetless::utc),
      since);
  return {{"period_start", cut_off},
          {"period_end", local_date(today)},
          {"items_saved_count", reads.size()},
          {"items_saved_titles", non_empty_texts(reads, "title")},
          {"notes_created_count", notes.size()},
          {"notes_created_titles", non_empty_texts(notes, "title")},
          {"finds_created_count", finds.size()},
          {"top_topics", top_topics(topics)},
          {"digests_delivered_count", digests.size()},
          {"digest_headlines", non_empty_texts(digests, "headline")},
          {"kg_total_items", total_items(connection)}};
}

std::optional<ActivityRecord> push_activity(const database::ConnectionFactory& factory, zoral::ai::ProxyClient& client,
                                            std::chrono::system_clock::time_point now) {
  auto connection = factory();
  // Both conditions are tested before any of the user's rows are read for the record.
  if (!has_active_summary_action(*connection)) return std::nullopt;
  if (!content_sharing_enabled(*connection)) {
    activity_logger()->debug("AI is switched off: no activity push");
    return std::nullopt;
  }
  // The period has to be written out, because `now` comes after it in the parameter list.
  ActivityRecord record = collect_activity_data(*connection, 7, now);
  // The record is complete in memory by now, so the connection is given up before the network call
  // and not held while the cloud answers.
  connection.reset();
  client.push_activity_data(record);
  activity_logger()->info("Pushed activity data: {} reads, {} notes, {} finds", record["items_saved_count"].get<std::int64_t>(),
                 record["notes_created_count"].get<std::int64_t>(), record["finds_created_count"].get<std::int64_t>());
  return record;
}

// The schedule goes to the base class before the clock is moved out of `options`; bases are
// initialised before members.
ActivityPushService::ActivityPushService(database::ConnectionFactory factory, Options options)
    : PeriodicService(options.schedule, {"zoral.services.ai.activity", "Activity push service started (interval: 24h)",
                                         "Activity push service stopped", "Activity push failed"}),
      factory_(std::move(factory)),
      clock_(std::move(options.clock)) {}

// Client and time are fetched anew on each pass. Nothing is caught here, so a cloud or database
// error leaves the pass.
void ActivityPushService::run_pass() { push_activity(factory_, zoral::ai::get_proxy_client(), clock_()); }

std::shared_ptr<ActivityPushService> init_activity_push_service(database::ConnectionFactory factory,
                                                                ActivityPushService::Options options) {
  auto service = std::make_shared<ActivityPushService>(std::move(factory), std::move(options));
  activity_slot.install(service);
  return service;
}

std::shared_ptr<ActivityPushService> get_activity_push_service() { return activity_slot.get(); }

}  // namespace zoral::services::ai
