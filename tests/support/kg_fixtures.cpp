// The knowledge-graph runner's row builders (see kg_fixtures.hpp).
#include "support/kg_fixtures.hpp"

namespace zoral::test {

// Fills a migrated database with single rows, each builder running its SQL at once over the
// connection given to the constructor. The caller picks the ids of content items and people, and
// tags, suggestions and interactions then point at an item by repeating its type and id as text;
// nothing here checks that the item exists. Suggestions and interactions get their ids from one
// shared counter instead. Dates and times not passed in are mostly taken from the database clock,
// so such rows count as fresh on the day the test runs.
void KgFixtures::note(const std::string& id, const std::optional<std::string>& updated_at, const std::string& text) {
  connection_.execute("INSERT INTO notes (id, text, date, timestamp, updated_at) VALUES (?, ?, date('now'), ?, ?)",
                      {id, text, "2026-01-05T09:00:00Z", updated_at});
}

// An absent author is bound as NULL. The date is the current day in UTC, since SQLite's
// date('now') does not use local time.
void KgFixtures::read(const std::string& id, const std::string& url, const std::optional<std::string>& author) {
  connection_.execute("INSERT INTO reads (id, url, content, author, date_added) VALUES (?, ?, 'body', ?, date('now'))",
                      {id, url, author});
}

void KgFixtures::find(const std::string& id, const std::string& url) {
  connection_.execute("INSERT INTO finds (id, name, url, description) VALUES (?, 'A find', ?, 'what it is')", {id, url});
}

void KgFixtures::task(const std::string& id, const std::string& text) {
  connection_.execute("INSERT INTO tasks (id, text) VALUES (?, ?)", {id, text});
}

// The Google id is derived from the row id, so event "e1" gets "g-e1" and distinct ids stay
// distinct there too. The start is the current UTC second, with the offset written out as literal
// text.
void KgFixtures::event(const std::string& id, const std::optional<std::string>& attendees,
                       const std::optional<std::string>& location) {
  connection_.execute(
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time, attendees, location)"
      " VALUES (?, ?, 'cal-1', 'Meeting', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), ?, ?)",
      {id, "g-" + id, attendees, location});
}

// The status is bound twice, once for its column and once for the CASE. With "scheduled" the
// delivery time stays NULL; any other status, such as "delivered", gets the current local time.
void KgFixtures::digest(const std::string& id, const std::string& status, const std::string& key_topics,
                        const std::string& sources) {
  connection_.execute(
      "INSERT INTO digests (id, headline, content, key_topics, sources, status, generated_at, delivered_at)"
      " VALUES (?, 'Digest', '<p>x</p>', ?, ?, ?, datetime('now', 'localtime'),"
      " CASE WHEN ? = 'scheduled' THEN NULL ELSE datetime('now', 'localtime') END)",
      {id, key_topics, sources, status, status});
}

void KgFixtures::person(const std::string& id, const std::string& name) {
  connection_.execute("INSERT INTO people (id, name) VALUES (?, ?)", {id, name});
}

// One bound value fills all three columns through ?1. For "Work" the tag id and name become "work"
// and the display name stays "Work". Tagging a second item with "WORK" reuses that tag: the
// ignored insert keeps the first display name, and the link lowers the name again to reach the
// same id.
void KgFixtures::tag(const std::string& entity_type, const std::string& entity_id, const std::string& name) {
  connection_.execute("INSERT OR IGNORE INTO tags (id, name, display_name) VALUES (lower(?1), lower(?1), ?1)", {name});
  connection_.execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id) VALUES (lower(?), ?, ?)",
                      {name, entity_type, entity_id});
}

void KgFixtures::ai_tag(const std::string& entity_type, const std::string& entity_id, const std::string& tag) {
  connection_.execute("INSERT INTO ai_tags (entity_type, entity_id, tag) VALUES (?, ?, ?)",
                      {entity_type, entity_id, tag});
}

// The coalesce is needed because an explicitly bound NULL would be stored as NULL and not replaced
// by a column default. The counter is raised before use, so the first id is "s1"; an interaction
// added next becomes "pi2".
void KgFixtures::suggestion(const std::string& entity_type, const std::string& entity_id, const std::string& type,
                            const std::string& value, const std::optional<std::string>& created_at) {
  connection_.execute(
      "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value, created_at)"
      " VALUES (?, ?, ?, ?, ?, coalesce(?, CURRENT_TIMESTAMP))",
      {"s" + std::to_string(++next_), entity_type, entity_id, type, value, created_at});
}

// The bound values follow the column order, not the parameter order: person and name come before
// the content they refer to. Without a person id the row still carries the name and, if given, the
// email.
void KgFixtures::interaction(const std::string& content_type, const std::string& content_id, const std::string& name,
                             const std::optional<std::string>& person_id, const std::string& interaction_type,
                             const std::optional<std::string>& email) {
  connection_.execute(
      "INSERT INTO person_interactions (id, person_id, person_name, person_email, content_type, content_id,"
      " interaction_type, context_snippet) VALUES (?, ?, ?, ?, ?, ?, ?, 'snippet')",
      {"pi" + std::to_string(++next_), person_id, name, email, content_type, content_id, interaction_type});
}

// Sets the flag only and adds no content. As an UPDATE it relies on the row for this key being
// there already; otherwise it changes nothing and reports no error.
void KgFixtures::activate() {
  connection_.execute("UPDATE kg_processing_state SET value = 'true' WHERE key = 'kg_activated'");
}

}  // namespace zoral::test
