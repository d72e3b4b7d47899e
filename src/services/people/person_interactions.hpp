// The person interaction index: who is involved in which note, event or other item, with the
// readers behind a person's timeline, AI context and summary state. Owns the SQL of
// person_interactions (its full-text table follows through the schema's triggers); reads the
// content tables, people, contacts and, when they exist, meetings and person_summaries.
// Only the population and the back-fill commit; every other write leaves that to its caller.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/people/person.hpp"

namespace zoral::services::people {

struct InteractionRecord {
  std::string person_name;
  std::string content_type;  // note, read, find, event, task
  std::string content_id;
  std::string interaction_type;  // mention, participant, organizer, author, assignee
  std::optional<std::string> person_id;
  std::optional<std::string> person_email;
  std::optional<std::string> interaction_date;  // YYYY-MM-DD
  std::optional<std::string> context_snippet;
  std::optional<std::string> context_summary;  // stored cut to 2000 characters
};

// The new row's id, or nothing when the row exists already.
std::optional<std::string> add_interaction(database::Connection& connection, const InteractionRecord& interaction);
// add_interaction for many rows in one statement; answers how many were new.
std::int64_t add_interactions(database::Connection& connection, const std::vector<InteractionRecord>& interactions);
// Deletes every row of the content item; answers how many.
int remove_interactions_for_content(database::Connection& connection, const std::string& content_type,
                                    const std::string& content_id);
// Touches a completed AI summary so it reads as stale; nothing while no summaries table exists.
void mark_summary_stale(database::Connection& connection, const std::string& person_id);
// The person owning a contact with this address (ignoring ASCII case), else the person linked to
// a Google contact listing it.
std::optional<std::string> resolve_person_by_email(database::Connection& connection, const std::string& email);
// The first e-mail contact of the person marked primary.
std::optional<std::string> get_primary_email(database::Connection& connection, const std::string& person_id);
// The text within `window` characters of `position`, "..." marking cut ends, line feeds as blanks.
std::string extract_context_around_position(std::string_view text, std::size_t position, std::size_t window = 50);
// A summary of the whole item (at most 2000 characters): notes, events and reads; nothing else.
std::optional<std::string> get_content_summary(database::Connection& connection, const std::string& content_type,
                                               const std::string& content_id);

// The payload of a relationship summary; GET /api/people/{id}/interaction-context.
nlohmann::ordered_json assemble_person_context(database::Connection& connection, const std::string& person_id,
                                               std::int64_t limit = 30);
// The person's stored AI summary row, whatever its state; nothing without one or without the
// summaries table.
std::optional<database::Row> get_person_summary_row(database::Connection& connection, const std::string& person_id);
// At most `limit` of the person's interactions with items of `content_types`, newest first: rows
// of content_type, content_id, interaction_type, interaction_date and context_snippet.
std::vector<database::Row> get_recent_interactions(database::Connection& connection, const std::string& person_id,
                                                   const std::vector<std::string>& content_types, std::int64_t limit);
// The state of the person's AI summary; creates nothing.
nlohmann::ordered_json get_or_create_summary(database::Connection& connection, const std::string& person_id);

struct TimelineQuery {
  std::optional<std::vector<std::string>> content_types;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

struct PersonTimeline {
  std::optional<models::people::PersonWithContacts> person;  // nothing for an unknown or deleted person
  nlohmann::ordered_json interactions = nlohmann::ordered_json::array();
  std::int64_t total_count = 0;
  bool has_more = false;

  nlohmann::ordered_json to_json() const;
};

PersonTimeline get_person_timeline(database::Connection& connection, const std::string& person_id,
                                   const TimelineQuery& query = {});

struct PersonSearch {
  std::optional<std::string> person_name, person_email, person_id;  // at least one
  std::optional<std::vector<std::string>> content_types, interaction_types;
  std::optional<std::string> date_after, date_before;  // YYYY-MM-DD
  std::int64_t limit = 50;
};

// Throws std::invalid_argument when none of the three keys is given.
std::vector<nlohmann::ordered_json> search_by_person(database::Connection& connection, const PersonSearch& search);

}  // namespace zoral::services::people
