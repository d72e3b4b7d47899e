// A migrated store with a cloud client on its own fake (installed as the process's), and builders of the rows that person
// summaries and event briefs read: interactions, calendar events with attendee lists, AI
// switches. Plain inserts; no service runs.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/cloud_client.hpp"
#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"

namespace zoral::test {

struct CalendarEventRow {
  std::string id;
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> attendees;  // stored JSON text
  std::string title = "Planning";
  bool is_all_day = false;
  std::optional<std::string> source_event_id;
};

// {"email": address, "display_name": name} with the optional members a test asks for.
inline nlohmann::json attendee(const std::string& email, const std::optional<std::string>& name = std::nullopt,
                               const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json entry = {{"email", email}, {"display_name", name ? nlohmann::json(*name) : nlohmann::json()}};
  entry.update(more);
  return entry;
}

struct SummaryFixture {
  MigratedDatabase db;
  InstalledCloudClient cloud;  // related content's embedding calls reach the same fake
  PeopleFixtures rows{*db};

  // `count` interactions of the person with notes of their own, created `created_at` (SQL).
  void interactions(const std::string& person_id, int count, const std::string& created_at = "CURRENT_TIMESTAMP") {
    for (int i = 0; i < count; ++i)
      db->execute(fmt::format("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id,"
                              " interaction_type, interaction_date, context_snippet, created_at)"
                              " VALUES (?, ?, 'Someone', 'note', ?, 'mention', '2026-01-0{}', 'Talked about rockets', {})",
                              1 + i % 9, created_at),
                  {person_id + "-i" + std::to_string(i), person_id, person_id + "-n" + std::to_string(i)});
  }
  // A person with one e-mail contact and `count` interactions.
  void person_with_interactions(const std::string& id, const std::string& email, int count = 3) {
    rows.person({.id = id, .name = "Person " + id, .emails = {email}});
    interactions(id, count);
  }
  void event(const CalendarEventRow& event) {
    db->execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time, end_time,"
        " is_all_day, attendees, source_event_id) VALUES (?, ?, 'cal-1', ?, ?, ?, ?, ?, ?)",
        {event.id, "g-" + event.id, event.title, event.start_time, event.end_time, event.is_all_day, event.attendees,
         event.source_event_id});
  }
  void setting(const std::string& key, bool on) {
    db->execute("INSERT OR REPLACE INTO ai_settings (setting_key, setting_value) VALUES (?, ?)",
                {key, on ? "true" : "false"});
  }
  std::size_t cloud_calls(const std::string& path) { return cloud.fake.requests_to(path).size(); }
};

}  // namespace zoral::test
