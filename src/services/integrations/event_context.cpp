// Each step of the context keeps what it gathered when it stops: a graph table that does not
// exist yet ends the attendee step, any failure of the retrieval ends the related-content step.
#include "services/integrations/event_context.hpp"

#include "database/schema_errors.hpp"
#include "integrations/google/api_client.hpp"
#include "log/log.hpp"
#include "services/search/related.hpp"
#include "utils/text.hpp"

namespace zoral::services::integrations {
namespace {

using database::Connection;
using nlohmann::ordered_json;
using Json = nlohmann::json;
namespace google = zoral::integrations::google;

// Builds a JSON context for one calendar event out of the local database. One path leads from the
// event's attendees through e-mail address and person to a graph entity, and from there to its
// threads and topics; the other joins the title and attendee names into a search text for related
// items. get_event_kg_context runs them in turn and sets kg_active when either found something.
// The second path does not depend on the first, so it still runs when graph tables are missing.
auto event_context_logger() { return log::get("zoral.integrations.calendar"); }

struct EventFacts {
  std::string title;
  // Stays an array in every case, so the loops over it need no type check.
  Json attendees = Json::array();
};

// Answers nothing only when the event does not exist; a missing title becomes empty text.
std::optional<EventFacts> event_facts(Connection& connection, const std::string& event_id) {
  const auto row = connection.query_one("SELECT title, attendees FROM google_calendar_events WHERE id = ?", {event_id});
  if (!row) return std::nullopt;
  EventFacts facts{row->text("title").value_or(""), Json::array()};
  if (const auto text = row->text("attendees")) {
    // Malformed text gives a discarded value instead of an exception. That is not an array, so the
    // event simply counts as having no attendees.
    auto list = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (list.is_array()) facts.attendees = std::move(list);
  }
  return facts;
}

// The live person with exactly this e-mail address (letter case included), and their entity.
std::optional<std::string> person_entity(Connection& connection, const std::string& email, std::string& person_id) {
  const auto person = connection.query_one(
      "SELECT p.id FROM people AS p JOIN people_contacts AS pc ON pc.person_id = p.id"
      " WHERE pc.contact_type = 'email' AND pc.contact_value = ? AND p.is_deleted = 0 LIMIT 1",
      {email});
  if (!person) return std::nullopt;
  // Filled before the entity is looked up, so it may hold an id even when the function answers
  // nothing. Callers should use it only when an entity came back.
  person_id = (*person)["id"].as_text();
  const auto entity = connection.query_one(
      "SELECT id FROM kg_entities WHERE zoral_person_id = ? AND entity_type = 'person' LIMIT 1", {person_id});
  if (!entity) return std::nullopt;
  return (*entity)["id"].as_text();
}

// Inactive threads are filtered out before the cap applies, so up to five active ones are given,
// heaviest first.
ordered_json entity_threads(Connection& connection, const std::string& entity_id) {
  auto threads = ordered_json::array();
  for (const auto& row : connection.query(
           "SELECT t.name, te.weight FROM kg_thread_entities AS te JOIN kg_threads AS t ON t.id = te.thread_id"
           " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC LIMIT ?",
           {entity_id, kAttendeeThreadCap}))
    threads.push_back({{"name", row["name"].as_text()}, {"weight", row["weight"].as_double()}});
  return threads;
}

// The entity may stand at either end of a relationship, and the CASE picks the opposite end: for
// entity A, the rows A-B and C-A give B and C. Other persons are left out, so they do not appear
// as topics.
ordered_json entity_topics(Connection& connection, const std::string& entity_id) {
  auto topics = ordered_json::array();
  for (const auto& row : connection.query(
           "SELECT other.name, r.evidence_count FROM kg_entity_relationships AS r"
           " JOIN kg_entities AS other ON other.id = CASE WHEN r.source_entity_id = ?1"
           "   THEN r.target_entity_id ELSE r.source_entity_id END"
           " WHERE (r.source_entity_id = ?1 OR r.target_entity_id = ?1) AND r.relationship_type = 'co_occurs'"
           " AND other.entity_type != 'person' ORDER BY r.evidence_count DESC LIMIT ?2",
           {entity_id, kAttendeeTopicCap}))
    topics.push_back({{"name", row["name"].as_text()}, {"evidence_count", row["evidence_count"].as_int()}});
  return topics;
}

// A missing flag means false, and only the JSON value true marks the own entry; a number 1 does
// not.
bool is_self(const Json& attendee) { return attendee.value("is_self", Json(false)) == true; }

// Entries go straight into the caller's object, so attendees finished before an exception keep
// theirs. Attendees without an address, person or entity are passed over.
void gather_attendee_context(Connection& connection, const Json& attendees, ordered_json& context) {
  for (const auto& attendee : attendees) {
    const auto email = google::text_of(attendee, "email");
    if (!email || email->empty() || is_self(attendee)) continue;
    std::string person_id;
    const auto entity = person_entity(connection, *email, person_id);
    if (!entity) continue;
    auto threads = entity_threads(connection, *entity);
    auto topics = entity_topics(connection, *entity);
    // Leaving out entities with neither threads nor topics lets kg_active take a non-empty object
    // as proof of content.
    if (threads.empty() && topics.empty()) continue;
    // Keyed by person, so two addresses of the same person in one event give a single entry.
    context[person_id] = {{"threads", std::move(threads)}, {"topics", std::move(topics)}};
  }
}

// The title and the names of the first attendees, own entry included: they say what it is about.
std::string related_query(const EventFacts& facts) {
  std::string query = facts.title;
  std::size_t position = 0;
  for (const auto& attendee : facts.attendees) {
    // Counts attendees, not names: one without a display name still uses up one of the five
    // places.
    if (position++ >= kQueryAttendeeNames) break;
    if (const auto name = google::text_of(attendee, "display_name")) query += " " + *name;
  }
  // With no title and one attendee Ann the text is " Ann", so the leading blank is trimmed. With
  // neither it is empty, and related_content then skips the search.
  return utils::trim(query);
}

ordered_json related_content(Connection& connection, const std::string& query) {
  auto related = ordered_json::array();
  if (query.empty()) return related;
  try {
    for (const auto& result :
         search::retrieve_related_content(connection, query, std::nullopt, std::nullopt, kEventRelatedCap, "meeting"))
      related.push_back(search::retrieval_result_json(result));
  } catch (const std::exception& error) {
    event_context_logger()->debug("Related content of an event unavailable: {}", error.what());
  }
  return related;
}

}  // namespace

ordered_json get_event_kg_context(Connection& connection, const std::string& event_id) {
  // Every key is set up front, so an unknown event gets the same shape as a known one without
  // context.
  ordered_json context = {{"kg_active", false}, {"attendee_context", ordered_json::object()},
                          {"related_content", ordered_json::array()}};
  const auto facts = event_facts(connection, event_id);
  if (!facts) return context;
  database::unless_schema_missing([&] { gather_attendee_context(connection, facts->attendees, context["attendee_context"]); });
  context["related_content"] = related_content(connection, related_query(*facts));
  context["kg_active"] = !context["attendee_context"].empty() || !context["related_content"].empty();
  return context;
}

}  // namespace zoral::services::integrations
