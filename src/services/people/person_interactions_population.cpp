// The population and the back-fill of the person interaction index. Writes person_interactions
// and the populated flag in settings; reads notes, mentions, people, contacts and events.
#include "services/people/person_interactions_population.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/people/person_interactions.hpp"
#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::people {
namespace {

using database::Connection;
using database::Row;
using database::Transaction;
using nlohmann::ordered_json;

constexpr std::int64_t kBatchSize = 100;
// Mentions are paged ten times larger than everything else: each page's commit rewrites one
// index page per row of the random-key indexes (the ids above all), so the number of commits,
// not the rows, sets the population's time. A page of 1000 still commits within a fraction of
// a second, so the app's other writers wait that long at most.
constexpr std::int64_t kMentionPageSize = 1000;
constexpr std::int64_t kBackfillLogEvery = 500;

auto person_interactions_population_logger() { return log::get("zoral.services.person_interactions"); }

void report(const PopulationProgress& progress, const std::string& phase, std::int64_t current, std::int64_t total) {
  if (progress) progress(phase, current, total);
}

std::int64_t count(Connection& connection, std::string_view sql) { return (*connection.query_one(sql))["n"].as_int(); }

std::string local_now_without_offset() { return utils::format_iso({utils::now_with_timezone().local, std::nullopt}); }

// Runs `batch(after)` over pages of rows keyed by rowid until a page is empty; each page is one
// transaction. `batch` answers the rows it read and the last rowid among them.
template <class Batch>
void for_each_page(Connection& connection, Batch batch) {
  std::int64_t after = 0;
  while (true) {
    Transaction transaction(connection);
    const auto [rows, last_rowid] = batch(after);
    transaction.commit();
    if (rows == 0) return;
    after = last_rowid;
  }
}

// Settings of the population's connection while it runs, restored afterwards for the
// connection's next user. NORMAL syncs the log at checkpoints instead of at every commit (a
// power cut may lose the last pages, never the database's integrity, and the population simply
// runs again); the larger page cache, bounded whatever the store's size, keeps the index pages
// between pages; fewer checkpoints write each rewritten page back once instead of many times.
class BulkWriteSettings {
 public:
  explicit BulkWriteSettings(Connection& connection) : connection_(connection) {
    for (auto& [name, value, saved] : settings_) {
      saved = (*connection_.query_one(fmt::format("PRAGMA {}", name)))[name].as_int();
      connection_.exec_script(fmt::format("PRAGMA {} = {}", name, value));
    }
  }
  ~BulkWriteSettings() {
    try {
      for (const auto& [name, value, saved] : settings_)
        connection_.exec_script(fmt::format("PRAGMA {} = {}", name, saved));
    } catch (const std::exception& error) {
      person_interactions_population_logger()->warn("Could not restore the connection settings: {}", error.what());
    }
  }
  BulkWriteSettings(const BulkWriteSettings&) = delete;
  BulkWriteSettings& operator=(const BulkWriteSettings&) = delete;

 private:
  struct Setting {
    std::string_view name;
    std::int64_t value;
    std::int64_t saved = 0;
  };
  Connection& connection_;
  Setting settings_[3] = {{"synchronous", 1}, {"cache_size", -16384}, {"wal_autocheckpoint", 10000}};
};

// One row per mention of a live note by an existing person (deleted people included), with the
// 100 characters of the note's text that start 50 characters before the mention.
constexpr std::string_view kMentionsPage =
    "SELECT np.rowid AS page_key, np.note_id, np.person_id, p.name, n.date,"
    " substr(n.text, max(COALESCE(np.position, 0) - 50, 1), 100) AS snippet,"
    " (SELECT contact_value FROM people_contacts c WHERE c.person_id = p.id AND c.contact_type = 'email'"
    "  AND c.is_primary = 1 ORDER BY c.rowid LIMIT 1) AS email"
    // CROSS JOIN keeps note_people the outer loop, so each page reads only its own rows.
    " FROM note_people np"
    " CROSS JOIN notes n ON n.id = np.note_id AND n.is_deleted = 0"
    " CROSS JOIN people p ON p.id = np.person_id"
    " WHERE np.rowid > ? ORDER BY np.rowid LIMIT ?";

std::int64_t populate_from_note_mentions(Connection& connection, const PopulationProgress& progress) {
  const std::int64_t total = count(connection, "SELECT COUNT(*) AS n FROM note_people");
  std::int64_t processed = 0, created = 0;
  for_each_page(connection, [&](std::int64_t after) {
    const auto rows = connection.query(kMentionsPage, {after, kMentionPageSize});
    std::vector<InteractionRecord> records;
    for (const auto& row : rows)
      records.push_back({row["name"].as_text(), std::string(models::content_types::note.name), row["note_id"].as_text(), "mention", row["person_id"].as_text(),
                         row.text("email"), row.text("date"), row.text("snippet"), std::nullopt});
    created += add_interactions(connection, records);
    processed += static_cast<std::int64_t>(rows.size());
    if (!rows.empty()) report(progress, "note_mentions", processed, total);
    return std::pair(rows.size(), rows.empty() ? after : rows.back()["page_key"].as_int());
  });
  person_interactions_population_logger()->info("Completed note mentions: {} interactions created from {} mentions", created, total);
  return created;
}

// An attendee's flag; calendars write null or leave it out as often as false.
bool attendee_flag(const nlohmann::json& attendee, const char* key) {
  const auto flag = attendee.find(key);
  return flag != attendee.end() && flag->is_boolean() && flag->get<bool>();
}

// The rows of one event's attendees; an attendee list that is not valid JSON adds nothing.
std::int64_t add_event_attendees(Connection& connection, const Row& event) {
  const auto attendees = nlohmann::json::parse(event["attendees"].as_text(), nullptr, false);
  if (!attendees.is_array()) return 0;
  std::int64_t created = 0;
  for (const auto& attendee : attendees) {
    if (!attendee.is_object() || attendee_flag(attendee, "is_self")) continue;
    const auto email = attendee.find("email");
    if (email == attendee.end() || !email->is_string() || email->get<std::string>().empty()) continue;
    const std::string address = email->get<std::string>();
    const auto display_name = attendee.find("display_name");
    const std::string name =
        display_name != attendee.end() && display_name->is_string() && !display_name->get<std::string>().empty()
            ? display_name->get<std::string>()
            : address;
    const bool organizer = attendee_flag(attendee, "is_organizer");
    const InteractionRecord record{name,
                                   "event",
                                   event["id"].as_text(),
                                   organizer ? "organizer" : "participant",
                                   resolve_person_by_email(connection, address),
                                   address,
                                   event.text("day"),
                                   "Event: " + event.text("title").value_or(""),
                                   std::nullopt};
    if (add_interaction(connection, record)) ++created;
  }
  return created;
}

std::int64_t populate_from_event_participants(Connection& connection, const PopulationProgress& progress) {
  constexpr std::string_view kWithAttendees = "attendees IS NOT NULL AND attendees != '[]'";
  const std::int64_t total =
      count(connection, fmt::format("SELECT COUNT(*) AS n FROM google_calendar_events WHERE {}", kWithAttendees));
  std::int64_t processed = 0, created = 0;
  for_each_page(connection, [&](std::int64_t after) {
    const auto events =
        connection.query(fmt::format("SELECT rowid AS page_key, id, title, attendees, date(start_time) AS day"
                                     " FROM google_calendar_events WHERE {} AND rowid > ? ORDER BY rowid LIMIT ?",
                                     kWithAttendees),
                         {after, kBatchSize});
    for (const auto& event : events) created += add_event_attendees(connection, event);
    processed += static_cast<std::int64_t>(events.size());
    if (!events.empty()) report(progress, "event_participants", processed, total);
    return std::pair(events.size(), events.empty() ? after : events.back()["page_key"].as_int());
  });
  person_interactions_population_logger()->info("Completed event participants: {} interactions created from {} events", created, total);
  return created;
}

}  // namespace

bool is_populated(Connection& connection) {
  auto row = connection.query_one("SELECT value FROM settings WHERE key = 'person_interactions_populated'");
  return row && (*row)["value"].as_optional_text() == "true";
}

ordered_json run_full_population(Connection& connection, const PopulationProgress& progress) {
  person_interactions_population_logger()->info("Starting full person_interactions population...");
  ordered_json result = {{"note_mentions", 0},
                         {"event_participants", 0},
                         {"started_at", local_now_without_offset()},
                         {"completed_at", nullptr},
                         {"status", "running"}};
  try {
    const BulkWriteSettings bulk_write(connection);
    result["note_mentions"] = populate_from_note_mentions(connection, progress);
    result["event_participants"] = populate_from_event_participants(connection, progress);
    result["status"] = "completed";
    result["completed_at"] = local_now_without_offset();
    Transaction transaction(connection);
    connection.execute("UPDATE settings SET value = 'true' WHERE key = 'person_interactions_populated'");
    transaction.commit();
    person_interactions_population_logger()->info("Population complete: {}", utils::dump_spaced_ascii(result));
  } catch (const std::exception& error) {
    result["status"] = "failed";
    result["error"] = error.what();
    person_interactions_population_logger()->error("Population failed: {}", error.what());
  }
  return result;
}

std::int64_t run_context_summary_backfill(Connection& connection, const PopulationProgress& progress) {
  const std::int64_t total =
      count(connection, "SELECT COUNT(*) AS n FROM person_interactions WHERE context_summary IS NULL");
  if (total == 0) {
    person_interactions_population_logger()->debug("No interactions need context_summary backfill");
    return 0;
  }
  person_interactions_population_logger()->info("Starting context_summary backfill for {} interactions...", total);
  std::int64_t filled = 0;
  for_each_page(connection, [&](std::int64_t after) {
    const auto rows = connection.query(
        "SELECT rowid AS page_key, content_type, content_id FROM person_interactions"
        " WHERE context_summary IS NULL AND rowid > ? ORDER BY rowid LIMIT ?",
        {after, kBatchSize});
    std::int64_t filled_now = 0;
    for (const auto& row : rows) {
      const auto summary = get_content_summary(connection, row["content_type"].as_text(), row["content_id"].as_text());
      if (!summary || summary->empty()) continue;
      connection.execute("UPDATE person_interactions SET context_summary = ? WHERE rowid = ?",
                         {*summary, row["page_key"].as_int()});
      ++filled_now;
    }
    if (filled_now > 0) {
      const bool crossed_log_mark = (filled + filled_now) / kBackfillLogEvery > filled / kBackfillLogEvery;
      filled += filled_now;
      report(progress, "context_summary_backfill", filled, total);
      if (crossed_log_mark) person_interactions_population_logger()->info("  Backfill progress: {}/{}", filled, total);
    }
    return std::pair(rows.size(), rows.empty() ? after : rows.back()["page_key"].as_int());
  });
  person_interactions_population_logger()->info("Context summary backfill complete: {} interactions updated", filled);
  return filled;
}

}  // namespace zoral::services::people
