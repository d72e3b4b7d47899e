// Event briefs: the event context, assembled part by part, and its generation and reading.
#include "services/ai/event_briefs.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

#include "database/schema_errors.hpp"
#include "log/log.hpp"
#include "models/base.hpp"
#include "models/content_types.hpp"
#include "services/ai/generation_rows.hpp"
#include "services/search/related.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using database::Row;
using nlohmann::ordered_json;
using utils::json_or_null;

// Linked notes are cut by the query's LIMIT and related items by the retrieval call. The two text
// limits count code points, not bytes.
constexpr std::size_t kLinkedNotes = 10;
constexpr std::size_t kNoteTextLength = 250;
constexpr std::size_t kRelatedItems = 5;
constexpr std::size_t kRelatedSnippetLength = 200;
constexpr std::size_t kQueryAttendees = 5;

auto event_briefs_logger() { return log::get(std::string(kEventSummaries.logger_name)); }

// Counting code points keeps a multi-byte character whole at the cut. With a count of 10 it also
// takes the date from a stored time: "2024-05-03T09:30:00" gives "2024-05-03".
std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(utils::truncate_code_points(text, count));
}

// An absent member, a null and a value of another type all read as an empty string, so callers
// need only one test for "nothing usable".
std::string member_text(const ordered_json& entry, std::string_view key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The stored attendee list; text that is not a JSON array reads as an empty list.
ordered_json attendee_list(const std::optional<std::string>& text) {
  if (!text) return ordered_json::array();
  // With exceptions switched off, malformed text parses to a discarded value. That is not an array
  // either, so it falls into the same empty-list branch as valid JSON of another kind.
  auto list = ordered_json::parse(*text, nullptr, false);
  return list.is_array() ? list : ordered_json::array();
}

// "HH:MM-HH:MM" from the stored local times of a timed event that has both.
ordered_json event_time(const Row& event) {
  const auto start = event.text("start_time"), end = event.text("end_time");
  // All-day events and events lacking either time answer JSON null, so the key stays in the
  // context with no value.
  if (models::flag_column(event, "is_all_day") || !start || !end) return nullptr;
  const auto clock = [](const std::string& time) -> std::optional<std::string> {
    // Sixteen characters are the least that hold a date, a separator and HH:MM.
    // "2024-05-03T09:30:00" has its separator at index 10 and yields "09:30", while a bare
    // "2024-05-03" is too short and yields nothing.
    if (time.size() < 16 || (time[10] != 'T' && time[10] != ' ')) return std::nullopt;
    return time.substr(11, 5);
  };
  const auto from = clock(*start), to = clock(*end);
  // One unreadable side drops the whole range, so a half-open "09:30-" is never produced. With
  // both readable the result is, for example, "09:30-10:15".
  if (!from || !to) return nullptr;
  return *from + "-" + *to;
}

// The event's end (its start when it has none) lies before now.
bool is_past(const Row& event, std::chrono::system_clock::time_point now) {
  const auto end = event.text("end_time");
  // An empty end time counts as missing, just like a null one, and the start takes its place.
  const auto instant = utils::calendar_instant(end && !end->empty() ? *end : event.text("start_time").value_or(""));
  // A time that cannot be read as an instant makes the event count as not past. The comparison is
  // strict, so an event ending exactly now is not past yet.
  return instant && *instant < now;
}

// Reshapes the stored attendees for the request. Entries that are not objects are skipped because
// value() throws on them, so the result can be shorter than the stored list.
ordered_json attendee_entries(const ordered_json& attendees) {
  ordered_json entries = ordered_json::array();
  for (const auto& attendee : attendees) {
    if (!attendee.is_object()) continue;
    const auto name = member_text(attendee, "display_name");
    const auto email = member_text(attendee, "email");
    // Both members are fetched as raw JSON and type-checked below. Asking value() for a bool or
    // string directly would throw when the stored member is null or of another type.
    const auto organizer = attendee.value("is_organizer", ordered_json());
    const auto response = attendee.value("response_status", ordered_json());
    // The name falls back to the address, so an attendee known only by email still has a label.
    // The email member itself is passed on as stored, or as null when absent.
    entries.push_back({{"name", !name.empty() ? name : email},
                       {"email", attendee.value("email", ordered_json())},
                       {"is_organizer", organizer.is_boolean() ? organizer : ordered_json(false)},
                       {"response_status", response.is_string() ? response : ordered_json("needsAction")}});
  }
  return entries;
}

// The address as stored, letter case included; the lower-cased form is what the contact index
// holds, so the look-up narrows through it and then compares exactly. The unary plus keeps
// SQLite from propagating the exact value into the lower() term, which would leave no term for
// the index and scan every contact.
constexpr std::string_view kExactEmailContact =
    "c.contact_type = 'email' AND lower(c.contact_value) = lower(?1) AND +c.contact_value = ?1";

std::optional<ordered_json> participant_summary(Connection& connection, const std::string& email) {
  // The inner joins make a completed summary a condition: a contact whose person has none, or one
  // still generating or failed, gives no row. When several contacts hold the same address, the
  // lowest rowid among the matches wins, which keeps the choice stable between calls.
  const auto row = connection.query_one(
      fmt::format("SELECT p.name, s.summary_long, s.key_topics, s.last_meaningful_interaction"
                  " FROM people_contacts c JOIN people p ON p.id = c.person_id"
                  " JOIN person_summaries s ON s.person_id = p.id AND s.status = 'completed'"
                  " WHERE {} ORDER BY c.rowid LIMIT 1",
                  kExactEmailContact),
      {email});
  if (!row) return std::nullopt;
  // A null column becomes an empty text, which fails to parse and so ends as an empty topic list
  // below.
  const auto topics = ordered_json::parse(row->text("key_topics").value_or(""), nullptr, false);
  // The email is stored in the summary because add_graph_context later looks the person up by it.
  return ordered_json{{"name", (*row)["name"].as_text()},
                      {"email", email},
                      {"relationship_summary", row->text("summary_long").value_or("")},
                      {"key_topics", topics.is_array() ? topics : ordered_json::array()},
                      {"last_meaningful_interaction", row->text("last_meaningful_interaction").value_or("")}};
}

// Gathers summaries only for attendees that have one, so positions here do not line up with the
// attendee entries. Match the two by email, not by index.
ordered_json participant_summaries(Connection& connection, const ordered_json& attendees) {
  ordered_json summaries = ordered_json::array();
  for (const auto& attendee : attendees) {
    // Only a literal JSON true marks the user's own entry. A missing is_self reads as null, which
    // differs from true, so that attendee is kept.
    if (!attendee.is_object() || attendee.value("is_self", ordered_json()) == true) continue;
    const auto email = member_text(attendee, "email");
    if (email.empty()) continue;
    if (auto summary = participant_summary(connection, email)) summaries.push_back(std::move(*summary));
  }
  return summaries;
}

// Runs any query that returns a column called name and keeps the rows in the query's order, so
// ranking and limits belong in the SQL.
std::vector<std::string> names(Connection& connection, std::string_view sql, const database::Params& params) {
  std::vector<std::string> found;
  for (const auto& row : connection.query(sql, params)) found.push_back(row["name"].as_text());
  return found;
}

// shared_threads and connected_topics of the live person with that address, when the graph
// knows the person.
void add_graph_context(Connection& connection, ordered_json& summary) {
  // The contact look-up is repeated rather than reusing participant_summary's row because this one
  // also demands a person who is not deleted and a matching graph entity. The address comes from
  // the summary, which must already hold it.
  const auto entity = connection.query_one(
      fmt::format("SELECT e.id FROM people_contacts c JOIN people p ON p.id = c.person_id AND p.is_deleted = 0"
                  " JOIN kg_entities e ON e.zoral_person_id = p.id AND e.entity_type = 'person'"
                  " WHERE {} ORDER BY c.rowid, e.rowid LIMIT 1",
                  kExactEmailContact),
      {summary["email"].get<std::string>()});
  // A person without a graph entity gets neither key, while an entity without threads or topics
  // gets empty lists. The two cases therefore stay distinguishable in the request.
  if (!entity) return;
  const auto& id = (*entity)["id"];
  // Only active threads compete for the five places, and the heaviest weights come first.
  const auto threads = names(connection,
                             "SELECT t.name FROM kg_thread_entities te JOIN kg_threads t ON t.id = te.thread_id"
                             " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC LIMIT 5",
                             {id});
  // Each direction through its own index; an edge counts from either end.
  const auto topics = names(connection,
                            "SELECT e.name FROM (SELECT target_entity_id AS other, evidence_count"
                            " FROM kg_entity_relationships WHERE source_entity_id = ?1 AND relationship_type = 'co_occurs'"
                            " UNION ALL SELECT source_entity_id, evidence_count FROM kg_entity_relationships"
                            " WHERE target_entity_id = ?1 AND relationship_type = 'co_occurs') AS edge"
                            " JOIN kg_entities e ON e.id = edge.other AND e.entity_type <> 'person'"
                            " ORDER BY edge.evidence_count DESC LIMIT 8",
                            {id});
  // Both keys are written only after both queries have succeeded, so a failure between them cannot
  // leave a summary with just one of the lists.
  summary["shared_threads"] = threads;
  summary["connected_topics"] = topics;
}

void add_graph_contexts(Connection& connection, ordered_json& summaries) {
  // Without the graph's tables the step ends; summaries already extended keep their lists.
  database::unless_schema_missing([&] {
    // The loop takes each summary by reference, since add_graph_context extends it in place.
    for (auto& summary : summaries) add_graph_context(connection, summary);
  });
}

// Follows source_event_id to the earlier event and then to that event's meeting. The result is
// null unless the event row exists and its meeting has a non-empty executive summary, because a
// title and date alone would give nothing to recap.
ordered_json previous_meeting(Connection& connection, const Row& event) {
  const auto source = event.text("source_event_id");
  if (!source) return nullptr;
  const auto previous = connection.query_one("SELECT title, start_time FROM google_calendar_events WHERE id = ?",
                                             {*source});
  if (!previous) return nullptr;
  // Only the meetings query sits inside the guard. A missing meetings table yields the empty
  // fallback and so a null part, whereas an error from the calendar query above still reaches the
  // caller.
  const auto summary = database::unless_schema_missing(std::optional<std::string>{}, [&] {
    const auto meeting = connection.query_one(
        "SELECT executive_summary FROM meetings WHERE calendar_event_id = ? AND is_deleted = 0 ORDER BY rowid LIMIT 1",
        {*source});
    // Deleted meetings are already filtered out by the query, so an event with only deleted ones
    // ends here as having no summary.
    return meeting ? meeting->text("executive_summary") : std::nullopt;
  });
  if (!summary || summary->empty()) return nullptr;
  return {{"title", previous->text("title").value_or("")},
          {"date", first_characters(previous->text("start_time").value_or(""), 10)},
          {"executive_summary", *summary}};
}

// The note's text as a summary: paragraph and line breaks as blanks, every other tag removed.
std::string text_without_markup(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // The value is the length of the matched tag, or 0 for an ordinary character, and serves both
    // as the test and as the step below. Only these exact lower-case forms become blanks; a tag
    // with attributes is left for remove_tags.
    const auto tag = text.substr(at, 4) == "<br>" ? 4 : text.substr(at, 3) == "<p>" ? 3 : 0;
    // "<p>Plan<br>Budget</p>" becomes " Plan Budget</p>" here, and the closing tag goes in the
    // next step. Without the blanks the two words would run together.
    spaced += tag ? ' ' : text[at];
    at += tag ? tag : 1;
  }
  // The cut comes after the tags are gone, so markup does not use up the character limit and no
  // tag is sliced in half.
  return first_characters(utils::remove_tags(spaced), kNoteTextLength);
}

// Turns an empty text into an absent one, so that value_or and the fallback chains treat empty
// columns like null ones.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// Most notes link no event, so the statistics make linked_event_id look unselective; the unary
// plus keeps the planner from walking every note in timestamp order instead of that index.
ordered_json linked_notes(Connection& connection, const std::string& event_id, std::unordered_set<std::string>& ids) {
  ordered_json notes = ordered_json::array();
  for (const auto& row : connection.query(
           "SELECT id, title, ai_summary_short, summary, text, timestamp FROM notes"
           " WHERE linked_event_id = ? AND is_deleted = 0 ORDER BY +timestamp DESC LIMIT ?",
           {event_id, static_cast<std::int64_t>(kLinkedNotes)})) {
    // The set is an output for related_content, which leaves these notes out. It holds only the
    // notes returned here, so a linked note beyond the limit can still appear as related content.
    ids.insert(row["id"].as_text());
    // The short AI summary is preferred, then the note's own summary, and only then an excerpt of
    // the text. An empty column moves on to the next choice.
    auto summary = non_empty(row.text("ai_summary_short"));
    if (!summary) summary = non_empty(row.text("summary"));
    notes.push_back({{"title", non_empty(row.text("title")).value_or("Untitled Note")},
                     {"summary", summary ? *summary : text_without_markup(row.text("text").value_or(""))},
                     {"date", first_characters(row.text("timestamp").value_or(""), 10)}});
  }
  return notes;
}

// The event's title and the first attendees' names, the retrieval's query.
std::string related_query(const Row& event, const ordered_json& attendees) {
  std::string query = event.text("title").value_or("");
  // The limit counts the entries looked at, not the names found. An entry without a display name
  // uses up one of the five places and adds nothing.
  for (std::size_t i = 0; i < attendees.size() && i < kQueryAttendees; ++i) {
    const auto name = attendees[i].is_object() ? member_text(attendees[i], "display_name") : std::string();
    if (!name.empty()) query += " " + name;
  }
  // With no title the first name leaves a leading blank, which trimming removes. With no names
  // either the query is empty, and related_content then skips the retrieval.
  return utils::trim(query);
}

ordered_json related_content(Connection& connection, const std::string& query,
                             const std::unordered_set<std::string>& linked_note_ids) {
  ordered_json related = ordered_json::array();
  if (query.empty()) return related;
  try {
    // The item limit applies before linked notes are dropped below, so the list may hold fewer
    // than five items even when more matches exist.
    for (const auto& result :
         search::retrieve_related_content(connection, query, std::nullopt, std::nullopt, kRelatedItems, "meeting")) {
      // The content type is compared as well as the id because the set holds note ids only; an
      // item of another type must not be dropped for sharing one.
      if (result.content_type == models::content_types::note.name && linked_note_ids.contains(result.content_id)) continue;
      related.push_back({{"content_type", result.content_type},
                         {"title", non_empty(result.title).value_or("Untitled")},
                         {"snippet", first_characters(result.snippet, kRelatedSnippetLength)},
                         {"match_signals", result.match_signals}});
    }
  } catch (const std::exception& error) {
    // Related content is an optional part: a failed retrieval is logged and the context goes out
    // with whatever was collected, usually an empty list.
    event_briefs_logger()->warn("Related content for the brief failed: {}", error.what());
  }
  return related;
}

ordered_json participant_briefs(const ordered_json& reply) { return reply_list(reply, "per_participant_briefs"); }

// Texts, status and refresh time change in one statement, so a reader that sees completed also
// sees the matching texts. Each text column is assigned, so a part absent from this reply does not
// keep its value from an earlier brief.
void store_brief(Connection& connection, const std::string& row_id, const ordered_json& reply) {
  connection.execute(
      "UPDATE event_summaries SET event_brief = ?, per_participant_briefs = ?, previous_meeting_recap = ?,"
      " notes_digest = ?, status = 'completed', last_refreshed = datetime('now') WHERE id = ?",
      {reply_text(reply, "event_brief"), utils::dump_spaced_ascii(participant_briefs(reply)),
       reply_text(reply, "previous_meeting_recap"), reply_text(reply, "notes_digest"), row_id});
}

}  // namespace

std::optional<ordered_json> assemble_event_context(Connection& connection, const std::string& event_id,
                                                   std::chrono::system_clock::time_point now) {
  const auto event = connection.query_one(
      "SELECT id, title, start_time, end_time, is_all_day, attendees, source_event_id"
      " FROM google_calendar_events WHERE id = ?",
      {event_id});
  if (!event) return std::nullopt;
  // The list is parsed once and shared by the summaries, the attendee entries and the retrieval
  // query.
  const auto attendees = attendee_list(event->text("attendees"));
  auto summaries = participant_summaries(connection, attendees);
  // This must follow participant_summaries, whose entries it extends, and precede the move of the
  // summaries into the result.
  add_graph_contexts(connection, summaries);
  std::unordered_set<std::string> linked_note_ids;
  // The notes are read before the result is built because this call fills linked_note_ids, which
  // related_content needs to avoid sending the same note twice.
  auto notes = linked_notes(connection, event_id, linked_note_ids);
  return ordered_json{{"event_title", event->text("title").value_or("")},
                      {"event_date", first_characters(event->text("start_time").value_or(""), 10)},
                      {"event_time", event_time(*event)},
                      {"is_past", is_past(*event, now)},
                      {"attendees", attendee_entries(attendees)},
                      {"participant_summaries", std::move(summaries)},
                      {"previous_meeting", previous_meeting(connection, *event)},
                      {"linked_notes", std::move(notes)},
                      {"related_content", related_content(connection, related_query(*event, attendees), linked_note_ids)}};
}

ordered_json enrich_event(Connection& connection, const std::string& event_id, zoral::ai::ProxyClient& client) {
  if (!settings::is_feature_enabled(settings::get_ai_settings(connection), "events_summary_suggest"))
    return generation_outcome("ai_disabled");
  // An early exit that saves assembling the context, not a guarantee. Another request may still
  // start between this check and the claim, and claim_generation settles that.
  if (is_generating(connection, kEventSummaries, event_id)) return generation_outcome("already_generating");
  // The context is built before the claim, so an unknown event or one without attendees ends the
  // request without creating or changing a row.
  const auto context = assemble_event_context(connection, event_id);
  if (!context) return generation_outcome("event_not_found");
  // This tests the reshaped entries, so a stored list holding no objects at all also ends here.
  if ((*context)["attendees"].empty()) return generation_outcome("no_attendees");
  const auto row_id = claim_generation(connection, kEventSummaries, event_id);
  if (!row_id) return generation_outcome("already_generating");
  // The callback captures local variables by reference, which works because run_claimed_generation
  // calls it before returning. A throw from the cloud call skips store_brief, so texts from an
  // earlier brief survive a failed attempt.
  return run_claimed_generation(connection, kEventSummaries, event_id, *row_id, [&] {
    store_brief(connection, *row_id, client.summarize_event_context(*context));
    event_briefs_logger()->info("Generated brief for event {}", (*context)["event_title"].get<std::string>());
  });
}

ordered_json get_event_summary(Connection& connection, const std::string& event_id) {
  const auto event = connection.query_one("SELECT attendees FROM google_calendar_events WHERE id = ?", {event_id});
  // Computed from the event's current attendees and independent of the summary row, so it is also
  // reported when a brief already exists. A missing event gives false.
  const bool can_generate = event && !attendee_list(event->text("attendees")).empty();
  const auto row = connection.query_one("SELECT * FROM event_summaries WHERE event_id = ?", {event_id});
  ordered_json reply = {
      {"event_id", event_id}, {"summary", nullptr}, {"status", "none"}, {"can_generate", can_generate}};
  if (!row) return reply;
  const auto status = row->text("status").value_or("none");
  reply["status"] = status;
  // A row that is generating or failed reports its status with a null summary, even if it still
  // holds the texts of an earlier brief.
  if (status != "completed") return reply;
  // Stored text that is missing or not a JSON array reads as an empty list, so readers of a
  // completed brief always receive an array here.
  const auto briefs = ordered_json::parse(row->text("per_participant_briefs").value_or(""), nullptr, false);
  reply["summary"] = {{"event_brief", json_or_null(row->text("event_brief"))},
                      {"per_participant_briefs", briefs.is_array() ? briefs : ordered_json::array()},
                      {"previous_meeting_recap", json_or_null(row->text("previous_meeting_recap"))},
                      {"notes_digest", json_or_null(row->text("notes_digest"))},
                      {"last_refreshed", json_or_null(row->text("last_refreshed"))}};
  return reply;
}

}  // namespace zoral::services::ai
