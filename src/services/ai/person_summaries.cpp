// Person summaries: generation through the shared generation rows, staleness, and the sweep of
// upcoming events' attendees.
#include "services/ai/person_summaries.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "log/log.hpp"
#include "services/ai/generation_rows.hpp"
#include "services/people/person_interactions.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using nlohmann::ordered_json;
using std::chrono::system_clock;

auto person_summaries_logger() { return log::get(std::string(kPersonSummaries.logger_name)); }

// Null and values of other types become an absent optional, so the request omits them instead of
// throwing on conversion.
std::optional<std::string> optional_text(const ordered_json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The interactions are read without a default, so the context must contain that key. The other
// members fall back to empty, zero or absent when missing.
zoral::ai::PersonInteractionsRequest request_from(const ordered_json& context) {
  return {.person_name = context.value("person_name", ""),
          .person_email = optional_text(context.value("person_email", ordered_json())),
          .person_company = optional_text(context.value("person_company", ordered_json())),
          .person_role = optional_text(context.value("person_role", ordered_json())),
          .interactions = context["interactions"],
          .interaction_count = context.value("interaction_count", 0),
          .first_interaction_date = optional_text(context.value("first_interaction_date", ordered_json())),
          .last_interaction_date = optional_text(context.value("last_interaction_date", ordered_json()))};
}

// Only texts count as topics: anything else in the list reads as absent.
ordered_json topics_of(const ordered_json& reply) {
  ordered_json topics = ordered_json::array();
  for (const auto& topic : reply_list(reply, "key_topics"))
    if (topic.is_string()) topics.push_back(topic);
  return topics;
}

// The filtered topics feed both the short line and the stored list, so the two cannot disagree.
// This statement leaves updated_at at the time of the claim, which lets needs_generation recognise
// a later touch.
void store_person_summary(Connection& connection, const std::string& row_id, const ordered_json& reply,
                   std::int64_t interaction_count) {
  const auto topics = topics_of(reply);
  const auto pattern = reply_text(reply, "interaction_pattern");
  connection.execute(
      "UPDATE person_summaries SET summary_short = ?, summary_long = ?, key_topics = ?,"
      " last_meaningful_interaction = ?, interaction_pattern = ?, interaction_count_at_generation = ?,"
      " status = 'completed', last_refreshed = datetime('now') WHERE id = ?",
      {summary_short_line(topics, pattern.value_or("")), reply_text(reply, "relationship_summary"),
       utils::dump_spaced_ascii(topics), reply_text(reply, "last_meaningful_interaction"), pattern,
       interaction_count, row_id});
}

// Decides from timestamps whether the stored summary is out of date. They are compared as text,
// which orders correctly only while the columns share one date format.
bool needs_generation(Connection& connection, const std::string& person_id) {
  const auto row = connection.query_one(
      "SELECT status, last_refreshed, updated_at,"
      " (SELECT MAX(created_at) FROM person_interactions WHERE person_id = ?1) AS newest"
      " FROM person_summaries WHERE person_id = ?1",
      {person_id});
  if (!row) return true;
  const auto refreshed = row->text("last_refreshed");
  // A row that has never been refreshed comes from a first attempt that failed or is still
  // running. Answering true is harmless in the second case, since enrich_person then finds the row
  // generating.
  if (!refreshed) return true;
  const auto newest = row->text("newest");
  // The newest value is null for a person without interactions, and then it cannot make the
  // summary stale.
  if (newest && *newest > *refreshed) return true;
  // A touch by mark_summary_stale: new material reached the person without a new interaction row.
  const auto touched = row->text("updated_at");
  // The status test matters because claiming a row also renews updated_at. After a summary from
  // 10:00 and a failed attempt at 11:00, updated_at is the later one although nothing new arrived,
  // and only a completed row may read that as a touch.
  return row->text("status") == "completed" && touched && *touched > *refreshed;
}

std::string utc_date(system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(when));
}

// The attendee lists of the events starting within the window, earliest first. Stored texts
// carry their own offsets (or are local dates), so SQL narrows by day and the instants decide.
std::vector<std::string> upcoming_attendee_lists(Connection& connection, const SweepOptions& options) {
  // The day bounds below are deliberately wider than the window. For a now of 10 May 12:00 UTC and
  // 24 hours ahead, the query spans 9 May up to but excluding 13 May, so a start whose local date
  // differs from the UTC date by a day is still fetched.
  const auto until = options.now + std::chrono::hours(options.hours_ahead);
  const auto day = std::chrono::hours(24);
  std::vector<std::pair<std::chrono::sys_seconds, std::string>> events;
  for (const auto& row : connection.query(
           "SELECT start_time, attendees FROM google_calendar_events"
           " WHERE attendees IS NOT NULL AND start_time >= ? AND start_time < ?",
           {utc_date(options.now - day), utc_date(until + 2 * day)})) {
    const auto start = utils::calendar_instant(row.text("start_time").value_or(""));
    // The exact window excludes now and includes its end, so an event that has already begun is
    // left out. Starts that cannot be parsed are dropped.
    if (start && *start > options.now && *start <= until) events.emplace_back(*start, row["attendees"].as_text());
  }
  // Sorting uses the parsed instants because stored texts with different offsets do not sort by
  // time. It must come before the cut below, which then keeps the earliest events.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (events.size() > options.max_events) events.resize(options.max_events);
  std::vector<std::string> lists;
  for (auto& event : events) lists.push_back(std::move(event.second));
  return lists;
}

// The person an attendee entry names, unless it is the user's own entry or names nobody known.
std::optional<std::string> attendee_person(Connection& connection, const ordered_json& attendee) {
  // Entries that are not objects are rejected first, since value() would throw on them.
  if (!attendee.is_object() || attendee.value("is_self", ordered_json()) == true) return std::nullopt;
  const auto email = optional_text(attendee.value("email", ordered_json()));
  if (!email || email->empty()) return std::nullopt;
  return people::resolve_person_by_email(connection, *email);
}

}  // namespace

std::string summary_short_line(const ordered_json& key_topics, const std::string& interaction_pattern) {
  // Without topics the line is the pattern alone, with no empty "Key topics" prefix.
  if (!key_topics.is_array() || key_topics.empty()) return interaction_pattern;
  std::string line = "Key topics: ";
  // At most three topics are shown. Rust, Hiring, Budget and Travel with the pattern "Weekly sync"
  // give "Key topics: Rust, Hiring, Budget. Weekly sync". A topic that is not a string is written
  // as its JSON form.
  for (std::size_t i = 0; i < key_topics.size() && i < 3; ++i)
    line += (i ? ", " : "") + (key_topics[i].is_string() ? key_topics[i].get<std::string>() : key_topics[i].dump());
  return line + ". " + interaction_pattern;
}

ordered_json enrich_person(Connection& connection, const std::string& person_id, zoral::ai::ProxyClient& client) {
  if (!settings::is_feature_enabled(settings::get_ai_settings(connection), "persons_summary_suggest"))
    return generation_outcome("ai_disabled");
  // This spares the work of assembling a context while another generation runs; the claim further
  // down is what actually decides between concurrent requests.
  if (is_generating(connection, kPersonSummaries, person_id)) return generation_outcome("already_generating");
  const auto context = people::assemble_person_context(connection, person_id, kPersonContextInteractions);
  // Fewer than two interactions end the request before the claim, so such a person gets no row and
  // a later call starts afresh.
  if (context["interactions"].size() < 2) return generation_outcome("insufficient_interactions");
  const auto row_id = claim_generation(connection, kPersonSummaries, person_id);
  if (!row_id) return generation_outcome("already_generating");
  return run_claimed_generation(connection, kPersonSummaries, person_id, *row_id, [&] {
    const auto reply = client.summarize_person_interactions(request_from(context));
    // This is the same count that request_from sends, so the stored number describes the material
    // the summary was made from.
    const std::int64_t count = context.value("interaction_count", 0);
    store_person_summary(connection, *row_id, reply, count);
    person_summaries_logger()->info("Generated summary for {} ({} interactions)", context.value("person_name", ""), count);
  });
}

ordered_json check_and_refresh_if_stale(Connection& connection, const std::string& person_id,
                                        zoral::ai::ProxyClient& client) {
  // Staleness is only a first filter. enrich_person still applies its own checks, so a stale
  // summary can also answer ai_disabled or insufficient_interactions.
  if (needs_generation(connection, person_id)) return enrich_person(connection, person_id, client);
  return {{"success", true}, {"status", "fresh"}};
}

ordered_json pre_generate_for_upcoming_events(Connection& connection, const SweepOptions& options,
                                              zoral::ai::ProxyClient& client) {
  int generated = 0;
  // Shared across all events, so a person invited to several meetings is checked once per sweep,
  // whatever the first answer was.
  std::unordered_set<std::string> looked_at;
  for (const auto& text : upcoming_attendee_lists(connection, options)) {
    const auto attendees = ordered_json::parse(text, nullptr, false);
    if (!attendees.is_array()) continue;
    for (const auto& attendee : attendees) {
      // Tested before the person is resolved, so no further look-ups happen once the cap is
      // reached. This break leaves only the inner loop; the same test after it ends the outer one.
      if (generated >= options.max_per_run) break;
      const auto person = attendee_person(connection, attendee);
      if (!person || !looked_at.insert(*person).second) continue;
      // Only answers that made a cloud call count: an answer without one must not fill the cap.
      const auto status = check_and_refresh_if_stale(connection, *person, client).value("status", "");
      // With a cap of 2, the answers fresh, failed, insufficient_interactions and completed use it
      // up at the fourth person, because only the second and fourth count.
      if (status == "completed" || status == "failed") ++generated;
    }
    if (generated >= options.max_per_run) break;
  }
  person_summaries_logger()->info("Pre-generated {} person summaries for upcoming events", generated);
  return {{"pre_generated", generated}};
}

void run_person_summary_sweep(const runtime::StopSignal& stop, const database::ConnectionFactory& connect,
                              SweepSchedule schedule) {
  const auto main = log::get("zoral.main");
  // A true answer means that stop was requested, so a shutdown during the initial delay ends the
  // function before any connection is opened.
  if (stop.wait_for(schedule.first_delay)) return;
  do {
    try {
      // Each pass opens its own connection and releases it at the end of the block, so none is
      // held during the wait between passes.
      auto connection = connect();
      try {
        const auto result = pre_generate_for_upcoming_events(*connection);
        // Passes that generated nothing stay out of the main log.
        if (result.value("pre_generated", 0) > 0)
          main->info("Person summary sweep: {}", utils::dump_spaced_ascii(result));
      } catch (const std::exception& error) {
        // This catches a failure of the sweep itself, while the outer handler covers failing to
        // connect. In both cases the loop goes on to the next period.
        main->error("Person summary sweep failed: {}", error.what());
      }
    } catch (const std::exception& error) {
      main->error("Person summary sweep error: {}", error.what());
    }
  } while (!stop.wait_for(schedule.period));
}

}  // namespace zoral::services::ai
