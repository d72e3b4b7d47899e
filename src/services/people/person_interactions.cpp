// The person interaction index: writes of single rows (committed by their callers) and the
// readers of a person's timeline, AI context, summary state and search.
#include "services/people/person_interactions.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "database/schema_errors.hpp"
#include "models/base.hpp"
#include "services/people/people.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace zoral::services::people {
namespace {

using utils::json_or_null;

using database::Connection;
using database::Params;
using database::placeholders;
using database::Row;
using database::Value;
using nlohmann::ordered_json;

// Counted in code points. The same cap holds when a row is inserted and when get_content_summary
// builds a text, so a summary built there keeps its whole length when stored.
constexpr std::size_t kSummaryLength = 2000;
// Cuts note text that kRowsWithContent has already limited to 500 characters, so a value above 500
// here or in the search length would change nothing unless that substr grows too.
constexpr std::size_t kTimelinePreviewLength = 200;
constexpr std::size_t kSearchPreviewLength = 300;

std::string cut(std::string_view value, std::size_t length) {
  return std::string(utils::truncate_code_points(value, length));
}

// The first value that is set.
std::optional<std::string> first_of(std::initializer_list<std::optional<std::string>> values) {
  // Being set is what counts, not having text: {null, "", "x"} gives "". Callers rely on this by
  // ending a list with "" when the answer must not be null.
  for (const auto& value : values)
    if (value) return value;
  return std::nullopt;
}

// Each interaction row with the columns of its live item. Notes, reads and finds join only when
// live; events are never soft-deleted. Text previews are cut in characters by SQLite's substr.
constexpr std::string_view kRowsWithContent =
    "SELECT pi.*,"
    " n.id AS note_live, n.title AS note_title, n.summary AS note_summary, n.ai_summary_short AS note_short,"
    " substr(n.text, 1, 500) AS note_text, n.timestamp AS note_timestamp,"
    " e.id AS event_found, e.title AS event_title, e.description AS event_description, e.start_time AS event_start,"
    " r.id AS read_live, r.title AS read_title, r.summary AS read_summary, substr(r.content, 1, 500) AS read_content,"
    " r.created_at AS read_created,"
    " f.id AS find_live, f.name AS find_name, f.description AS find_description, f.created_at AS find_created"
    " FROM person_interactions pi"
    " LEFT JOIN notes n ON pi.content_type = 'note' AND n.id = pi.content_id AND n.is_deleted = 0"
    " LEFT JOIN google_calendar_events e ON pi.content_type = 'event' AND e.id = pi.content_id"
    " LEFT JOIN reads r ON pi.content_type = 'read' AND r.id = pi.content_id AND r.is_deleted = 0"
    " LEFT JOIN finds f ON pi.content_type = 'find' AND f.id = pi.content_id AND f.is_deleted = 0";

// The joins yield NULL columns for a deleted note, read or find, so its title comes out as nothing
// without a separate check here.
std::optional<std::string> content_title(const Row& row) {
  const auto& type = row["content_type"].as_text();
  if (type == "note") return row.text("note_title");
  if (type == "event") return row.text("event_title");
  if (type == "read") return row.text("read_title");
  if (type == "find") return row.text("find_name");
  return std::nullopt;
}

// Whether the row's item exists and is live (tasks and unknown types never are).
bool item_found(const Row& row) {
  // The marker is the item's own id as selected by the join: note_live, read_live, find_live, or
  // event_found for events. A type without a join, such as "task", asks for a column that the
  // SELECT does not have, so find answers null and the item counts as not found. A new joined type
  // must follow the same naming.
  const auto& type = row["content_type"].as_text();
  const Value* marker = row.find(type == "event" ? std::string("event_found") : type + "_live");
  return marker && !marker->is_null();
}

// The live meetings recorded for an event, as (id, executive summary).
std::vector<std::pair<std::string, std::optional<std::string>>> live_meetings(Connection& connection,
                                                                              const std::string& event_id) {
  // A database without the meetings table is treated as having no meetings for the event. The
  // rowid order keeps the list stable, which matters because meeting_summary takes its front
  // element.
  return database::unless_schema_missing(std::vector<std::pair<std::string, std::optional<std::string>>>{}, [&] {
    std::vector<std::pair<std::string, std::optional<std::string>>> meetings;
    for (const auto& row : connection.query(
             "SELECT id, executive_summary FROM meetings WHERE calendar_event_id = ? AND is_deleted = 0 ORDER BY rowid",
             {event_id}))
      meetings.emplace_back(row["id"].as_text(), row.text("executive_summary"));
    return meetings;
  });
}

// Reads the meeting with the lowest rowid and no other, so the result is also nothing when that
// meeting has no executive summary yet.
std::optional<std::string> meeting_summary(Connection& connection, const std::string& event_id) {
  const auto meetings = live_meetings(connection, event_id);
  return meetings.empty() ? std::nullopt : meetings.front().second;
}

// The cap covers title and body together, so a long title leaves less room for the body. Title
// "Plan" with body "x" gives "Plan: x"; a null or empty title gives "Untitled: x". The result is
// always set, even for an empty body.
std::optional<std::string> titled_summary(const std::optional<std::string>& title, const std::string& body) {
  return cut((title && !title->empty() ? *title : "Untitled") + ": " + body, kSummaryLength);
}

// The summary stored on the interaction row wins over the item's current text, and it still
// answers after the item was deleted. Events get no fallback from their description; their
// substance travels in meeting_summary, which costs one more query for each event row.
ordered_json context_item(Connection& connection, const Row& row) {
  const auto& type = row["content_type"].as_text();
  const auto summary = row.text("context_summary");
  std::optional<std::string> content_summary = summary;
  if (type == "note")
    content_summary = first_of({summary, row.text("note_summary"), row.text("note_short"), row.text("note_text")});
  else if (type == "read")
    content_summary = first_of({summary, row.text("read_summary"), row.text("read_content")});
  else if (type == "find")
    content_summary = first_of({summary, row.text("find_description")});
  return {{"content_type", type},
          {"interaction_type", row["interaction_type"].as_text()},
          {"interaction_date", json_or_null(row.text("interaction_date"))},
          {"content_title", content_title(row).value_or("Untitled")},
          {"content_summary", json_or_null(content_summary)},
          {"content_text", json_or_null(type == "note" ? row.text("note_text") : std::nullopt)},
          {"meeting_summary",
           json_or_null(type == "event" ? meeting_summary(connection, row["content_id"].as_text()) : std::nullopt)}};
}

// Unlike context_item, this ignores the stored context_summary for notes, reads and finds and
// shows the live item's own text. Only events prefer the stored one.
std::optional<std::string> timeline_summary(const Row& row) {
  const auto& type = row["content_type"].as_text();
  if (type == "note") {
    const auto note_text = row.text("note_text");
    return first_of({row.text("note_summary"), row.text("note_short"),
                     note_text ? std::optional(cut(*note_text, kTimelinePreviewLength)) : std::nullopt});
  }
  // Decided before the item_found check, so an event row gives text or "" but not null, even when
  // the event itself is gone.
  if (type == "event") return first_of({row.text("context_summary"), row.text("event_description"), ""});
  // Must come before the two branches below, because their closing "" would otherwise make a
  // deleted read or find look like a live one that lacks a summary. Deleted gives null, live
  // without a summary gives "".
  if (!item_found(row)) return std::nullopt;
  if (type == "read") return first_of({row.text("read_summary"), ""});
  if (type == "find") return first_of({row.text("find_description"), ""});
  return std::nullopt;
}

// One timeline item per row, or per live meeting of an event row.
void append_timeline_items(Connection& connection, const Row& row, ordered_json& items) {
  // meeting_id is set to null here so that the key exists in every item and keeps its last place;
  // ordered_json writes keys in the order they were inserted.
  ordered_json item = {{"id", row["id"].as_text()},
                       {"content_type", row["content_type"].as_text()},
                       {"interaction_type", row["interaction_type"].as_text()},
                       {"interaction_date", json_or_null(row.text("interaction_date"))},
                       {"content_title", json_or_null(content_title(row))},
                       {"content_summary", json_or_null(timeline_summary(row))},
                       {"content_id", row["content_id"].as_text()},
                       {"meeting_id", nullptr}};
  // The decltype names the vector type without running the query, since its operand is not
  // evaluated. Rows of other types therefore get an empty list and skip the lookup.
  const auto meetings = row["content_type"].as_text() == "event"
                            ? live_meetings(connection, row["content_id"].as_text())
                            : decltype(live_meetings(connection, "")){};
  if (meetings.empty()) return items.push_back(item);
  // The items of one event row differ only in meeting_id and share the same id. An event with two
  // live meetings adds two items, so a page can hold more items than its row limit, and id alone
  // does not identify an item.
  for (const auto& meeting : meetings) {
    item["meeting_id"] = meeting.first;
    items.push_back(item);
  }
}

// Everything taken from the item depends on found, while the interaction's own columns are
// reported regardless. A row whose note was deleted still appears in the results, with null title,
// preview and timestamp.
ordered_json search_item(const Row& row) {
  const auto& type = row["content_type"].as_text();
  const bool found = item_found(row);
  std::optional<std::string> preview, timestamp;
  if (found && type == "note") {
    const auto note_text = row.text("note_text");
    preview = first_of(
        {row.text("note_summary"), note_text ? std::optional(cut(*note_text, kSearchPreviewLength)) : std::nullopt});
    timestamp = row.text("note_timestamp");
  } else if (found && type == "event") {
    // The closing "" makes the preview of a found event, read or find non-null. A note without
    // summary and text keeps a null preview.
    preview = first_of({row.text("event_description"), ""});
    timestamp = row.text("event_start");
  } else if (found && type == "read") {
    preview = first_of({row.text("read_summary"), ""});
    timestamp = row.text("read_created");
  } else if (found && type == "find") {
    preview = first_of({row.text("find_description"), ""});
    timestamp = row.text("find_created");
  }
  ordered_json item;
  for (const char* column : {"id", "person_id", "person_name", "person_email", "content_type", "content_id",
                             "interaction_type", "interaction_date", "context_snippet"})
    item[column] = json_or_null(row.text(column));
  item["content_title"] = json_or_null(found ? content_title(row) : std::nullopt);
  item["content_preview"] = json_or_null(preview);
  item["content_timestamp"] = json_or_null(timestamp);
  return item;
}

// The phrase-prefix query on person_interactions_fts for a name. A NUL separates words, as
// punctuation does: FTS5 would read it as the end of the expression, inside an open string.
std::string name_phrase_prefix(const std::string& name) {
  // Inside an FTS5 string a quote is written twice, so Ann "AJ" Lee becomes "Ann ""AJ"" Lee"*.
  // Quoting the whole name also keeps words such as OR and NOT from being read as operators. The
  // star after the closing quote turns the last word into a prefix: "Ann L"* matches Ann Lee.
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c == '\0' ? ' ' : c;
  }
  return quoted + "\"*";
}

// Inserts the rows, each with its id, in one statement. A row that the store's constraints
// refuse (an existing person, item and kind; a missing name) is skipped, so a whole batch costs
// one statement instead of one per row. Answers how many rows were stored.
int insert_interactions(Connection& connection,
                        const std::vector<std::pair<std::string, const InteractionRecord*>>& rows) {
  // With no rows the statement would end in a bare VALUES, which is a syntax error.
  if (rows.empty()) return 0;
  // Ten marks for ten columns. This row, the reserve below, the order of the bound values and the
  // column list in the INSERT must change together. Since each row binds ten values, the size of a
  // batch is bounded by SQLite's limit on parameters in one statement.
  constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  Params params;
  params.reserve(rows.size() * 10);
  for (const auto& [id, interaction] : rows) {
    const auto& summary = interaction->context_summary;
    params.insert(params.end(), {id, interaction->person_id, interaction->person_name, interaction->person_email,
                                 interaction->content_type, interaction->content_id, interaction->interaction_type,
                                 interaction->interaction_date, interaction->context_snippet,
                                 summary ? std::optional(cut(*summary, kSummaryLength)) : std::nullopt});
  }
  // OR IGNORE passes over uniqueness, NOT NULL and CHECK conflicts. It does not cover foreign
  // keys: where they are enforced, a violation still fails the whole statement.
  return connection.execute(
      fmt::format("INSERT OR IGNORE INTO person_interactions (id, person_id, person_name, person_email, content_type,"
                  " content_id, interaction_type, interaction_date, context_snippet, context_summary) VALUES {}",
                  fmt::join(std::vector<std::string_view>(rows.size(), kRow), ", ")),
      params);
}

}  // namespace

// The id is made before the insert so it can be returned without reading the row back. Nothing is
// returned when the row was skipped; the id of the row that already exists is not looked up.
std::optional<std::string> add_interaction(Connection& connection, const InteractionRecord& interaction) {
  std::string id = utils::new_id();
  if (insert_interactions(connection, {{id, &interaction}}) == 0) return std::nullopt;
  return id;
}

// Fewer rows stored than given is a normal outcome: three interactions of which one is already
// indexed give 2.
std::int64_t add_interactions(Connection& connection, const std::vector<InteractionRecord>& interactions) {
  std::vector<std::pair<std::string, const InteractionRecord*>> rows;
  rows.reserve(interactions.size());
  // The pairs point into the caller's vector instead of copying the records, which holds because
  // the insert finishes before this function returns.
  for (const auto& interaction : interactions) rows.emplace_back(utils::new_id(), &interaction);
  return insert_interactions(connection, rows);
}

// Not limited to one person: the item disappears from the timeline of everyone linked to it.
int remove_interactions_for_content(Connection& connection, const std::string& content_type,
                                    const std::string& content_id) {
  return connection.execute("DELETE FROM person_interactions WHERE content_type = ? AND content_id = ?",
                            {content_type, content_id});
}

// Staleness is expressed only through a later updated_at; status stays 'completed', so
// get_or_create_summary goes on serving the old text. As text, '10:00:05.120' sorts after
// '10:00:05'. Summaries in another state are left alone, and without the table nothing happens.
void mark_summary_stale(Connection& connection, const std::string& person_id) {
  database::unless_schema_missing([&] {
    connection.execute(
        // With milliseconds: a touch in the second the summary completed still reads as later.
        "UPDATE person_summaries SET updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')"
        " WHERE person_id = ? AND status = 'completed'",
        {person_id});
  });
}

// The people's own contacts are asked first, and Google contacts only when no address there
// matches. Neither query reads the people table, so whether the person is still live is for the
// caller to check. SQLite's lower folds ASCII letters only.
std::optional<std::string> resolve_person_by_email(Connection& connection, const std::string& email) {
  if (auto row = connection.query_one(
          "SELECT person_id FROM people_contacts WHERE contact_type = 'email' AND lower(contact_value) = lower(?)"
          " ORDER BY rowid LIMIT 1",
          {email}))
    return (*row)["person_id"].as_text();
  return database::unless_schema_missing(std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    auto row = connection.query_one(
        // Whole addresses only: a substring test would take jimbob@x.com for bob@x.com.
        "SELECT c.linked_person_id FROM google_contacts AS c,"
        " json_each(CASE WHEN json_valid(c.emails) AND json_type(c.emails) = 'array' THEN c.emails ELSE '[]' END)"
        " AS e WHERE c.linked_person_id IS NOT NULL AND e.type = 'object'"
        " AND lower(json_extract(e.value, '$.value')) = lower(?) LIMIT 1",
        {email});
    return row ? row->text("linked_person_id") : std::nullopt;
  });
}

// Requires the primary flag: a person whose addresses all lack it gets nothing rather than the
// first address. If several carry the flag, the lowest rowid wins.
std::optional<std::string> get_primary_email(Connection& connection, const std::string& person_id) {
  auto row = connection.query_one(
      "SELECT contact_value FROM people_contacts WHERE person_id = ? AND contact_type = 'email' AND is_primary = 1"
      " ORDER BY rowid LIMIT 1",
      {person_id});
  return row ? row->text("contact_value") : std::nullopt;
}

// Position and window are code points, not bytes. For a source of 100, position 30 and window 10
// the slice runs from 20 to 40, with "..." on both sides because text was left out at each end.
std::string extract_context_around_position(std::string_view source, std::size_t position, std::size_t window) {
  if (source.empty()) return {};
  const std::size_t length = utils::code_point_length(source);
  // The values are unsigned, so position 3 minus window 10 would wrap to a huge number; such a
  // start is held at 0.
  const std::size_t start = position > window ? position - window : 0;
  const std::size_t end = std::min(length, position + window);
  const std::size_t from = utils::byte_offset(source, start);
  // A position far beyond the text puts start after end: length 10, position 50 and window 5 give
  // 45 and 10. Taking the larger makes both offsets equal, so the slice is empty instead of to -
  // from wrapping around.
  const std::size_t to = utils::byte_offset(source, std::max(start, end));
  std::string snippet =
      (start > 0 ? "..." : "") + std::string(source.substr(from, to - from)) + (end < length ? "..." : "");
  // Newlines become spaces one for one, without collapsing runs. Other control characters stay as
  // they are unless they stand at the ends, where the trim below removes them.
  for (char& c : snippet)
    if (c == '\n') c = ' ';
  const auto first = snippet.find_first_not_of(" \t\r\n\f\v");
  // A snippet of nothing but whitespace ends here, since substr with npos as its start would
  // throw.
  if (first == std::string::npos) return {};
  return snippet.substr(first, snippet.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Builds a summary for notes, events and reads. Other types, finds included, give nothing, as does
// a deleted or unknown note or read.
std::optional<std::string> get_content_summary(Connection& connection, const std::string& content_type,
                                               const std::string& content_id) {
  if (content_type == "note") {
    auto row = connection.query_one(
        "SELECT title, summary, ai_summary_short, substr(text, 1, 500) AS preview FROM notes"
        " WHERE id = ? AND is_deleted = 0",
        {content_id});
    if (!row) return std::nullopt;
    // A live note with no text at all still gives a set result, its title followed by ": ", so
    // nothing means that the note was not found.
    return titled_summary(
        row->text("title"),
        first_of({row->text("summary"), row->text("ai_summary_short"), row->text("preview")}).value_or(""));
  }
  if (content_type == "event") {
    // The executive summary is used alone, without the event's title. It is tried before the event
    // is looked up, so it also answers when the calendar row is gone. An empty summary counts as
    // none and falls through to the title.
    if (auto summary = meeting_summary(connection, content_id); summary && !summary->empty())
      return cut(*summary, kSummaryLength);
    auto row = connection.query_one("SELECT title FROM google_calendar_events WHERE id = ?", {content_id});
    if (!row) return std::nullopt;
    return cut("Event: " + row->text("title").value_or(""), kSummaryLength);
  }
  if (content_type == "read") {
    auto row = connection.query_one(
        "SELECT title, summary, substr(content, 1, 500) AS preview FROM reads WHERE id = ? AND is_deleted = 0",
        {content_id});
    if (!row) return std::nullopt;
    return titled_summary(row->text("title"), first_of({row->text("summary"), row->text("preview")}).value_or(""));
  }
  return std::nullopt;
}

ordered_json assemble_person_context(Connection& connection, const std::string& person_id, std::int64_t limit) {
  // The subquery applies the same rule as get_primary_email, fetched together with the person.
  auto person = connection.query_one(
      "SELECT name, company, role, (SELECT contact_value FROM people_contacts WHERE person_id = people.id"
      " AND contact_type = 'email' AND is_primary = 1 ORDER BY rowid LIMIT 1) AS email"
      " FROM people WHERE id = ? AND is_deleted = 0",
      {person_id});
  // This short reply has only three keys: the email, company, role and date fields are absent
  // rather than null, which a reader of the JSON must allow for.
  if (!person) return {{"person_name", ""}, {"interactions", ordered_json::array()}, {"interaction_count", 0}};
  ordered_json interactions = ordered_json::array();
  // Dated rows come first, newest on top, then undated ones; equal dates are settled by the higher
  // rowid. With a small limit, undated rows are thus the first to be left out.
  for (const auto& row : connection.query(
           fmt::format("{} WHERE pi.person_id = ? ORDER BY pi.interaction_date IS NULL, pi.interaction_date DESC,"
                       " pi.rowid DESC LIMIT ?",
                       kRowsWithContent),
           {person_id, limit}))
    interactions.push_back(context_item(connection, row));
  // Counted over all the person's rows, not just the page above: with limit 20 and 35 rows,
  // interactions holds 20 and the count says 35. An aggregate without GROUP BY always yields one
  // row, so totals is dereferenced without a check. MIN and MAX skip null dates.
  const auto totals = connection.query_one(
      "SELECT COUNT(*) AS n, MIN(interaction_date) AS first, MAX(interaction_date) AS last"
      " FROM person_interactions WHERE person_id = ?",
      {person_id});
  return {{"person_name", (*person)["name"].as_text()},
          {"person_email", json_or_null(person->text("email"))},
          {"person_company", json_or_null(person->text("company"))},
          {"person_role", json_or_null(person->text("role"))},
          {"interactions", interactions},
          {"interaction_count", (*totals)["n"].as_int()},
          {"first_interaction_date", json_or_null(totals->text("first"))},
          {"last_interaction_date", json_or_null(totals->text("last"))}};
}

// A missing table and a missing row look the same to callers; get_or_create_summary reports both
// as status "none".
std::optional<Row> get_person_summary_row(Connection& connection, const std::string& person_id) {
  return database::unless_schema_missing(std::optional<Row>{}, [&] {
    return connection.query_one("SELECT * FROM person_summaries WHERE person_id = ?", {person_id});
  });
}

std::vector<Row> get_recent_interactions(Connection& connection, const std::string& person_id,
                                         const std::vector<std::string>& content_types, std::int64_t limit) {
  database::Params params{person_id};
  // Values are bound by position, so the types must sit between the person id and the limit, as
  // their marks do in the statement.
  params.insert(params.end(), content_types.begin(), content_types.end());
  params.emplace_back(limit);
  return connection.query(
      "SELECT content_type, content_id, interaction_type, interaction_date, context_snippet FROM person_interactions"
      " WHERE person_id = ? AND content_type IN (" + placeholders(content_types.size()) + ")"
      " ORDER BY interaction_date DESC LIMIT ?",
      params);
}

// Only reads: no summary is generated or stored here. The reply tells the caller what exists and
// whether there is enough material to make one.
ordered_json get_or_create_summary(Connection& connection, const std::string& person_id) {
  const auto count =
      connection.query_one("SELECT COUNT(*) AS n FROM person_interactions WHERE person_id = ?", {person_id});
  // One interaction is too few and two suffice. The count takes in rows whose item has since been
  // deleted.
  const bool can_generate = (*count)["n"].as_int() >= 2;
  const auto row = get_person_summary_row(connection, person_id);
  ordered_json reply = {
      {"person_id", person_id}, {"summary", nullptr}, {"status", "none"}, {"can_generate", can_generate}};
  if (!row) return reply;
  const auto status = row->text("status").value_or("none");
  reply["status"] = status;
  // In any other state the reply carries the status with a null summary, so text in the row is not
  // shown before it is completed.
  if (status != "completed") return reply;
  const auto topics = row->text("key_topics");
  // With exceptions turned off, broken JSON parses to a discarded value. That is not an array, so
  // the reply falls back to an empty topic list, as it does for valid JSON of another kind.
  const auto decoded = topics ? ordered_json::parse(*topics, nullptr, false) : ordered_json::array();
  reply["summary"] = {{"person_id", person_id},
                      {"summary_short", json_or_null(row->text("summary_short"))},
                      {"summary_long", json_or_null(row->text("summary_long"))},
                      {"key_topics", decoded.is_array() ? decoded : ordered_json::array()},
                      {"last_meaningful_interaction", json_or_null(row->text("last_meaningful_interaction"))},
                      {"interaction_pattern", json_or_null(row->text("interaction_pattern"))},
                      {"last_refreshed", models::datetime_json(models::datetime_column(*row, "last_refreshed"))}};
  return reply;
}

ordered_json PersonTimeline::to_json() const {
  return {{"person", person ? person->to_json() : ordered_json(nullptr)},
          {"interactions", interactions},
          {"total_count", total_count},
          {"has_more", has_more}};
}

PersonTimeline get_person_timeline(Connection& connection, const std::string& person_id, const TimelineQuery& query) {
  PersonTimeline timeline;
  timeline.person = get_person(connection, person_id);
  // An unknown or deleted person ends the work here with the default timeline, and to_json then
  // writes person as null.
  if (!timeline.person) return timeline;
  // The text holds only column names and marks, with the values bound through params. Count and
  // page share this filter, so total_count describes the same set that the pages walk through.
  std::string filter = "pi.person_id = ?";
  Params params{person_id};
  if (query.content_types) {
    filter += fmt::format(" AND pi.content_type IN ({})", placeholders(query.content_types->size()));
    params.insert(params.end(), query.content_types->begin(), query.content_types->end());
  }
  // Must run before limit and offset are added to params, because the count statement has no marks
  // for them.
  timeline.total_count = (*connection.query_one(
      fmt::format("SELECT COUNT(*) AS n FROM person_interactions pi WHERE {}", filter), params))["n"]
                             .as_int();
  params.emplace_back(query.limit);
  params.emplace_back(query.offset);
  for (const auto& row :
       connection.query(fmt::format("{} WHERE {} ORDER BY pi.interaction_date DESC, pi.rowid DESC LIMIT ? OFFSET ?",
                                    kRowsWithContent, filter),
                        params))
    append_timeline_items(connection, row, timeline.interactions);
  // Measured in interaction rows, not in timeline items, which can be more when an event has
  // several meetings. Offset 40 plus limit 20 is 60: with 75 rows there is more, with exactly 60
  // there is not.
  timeline.has_more = query.offset + query.limit < timeline.total_count;
  return timeline;
}

// One identifier selects the person, in the order id, email, name; if several are given, the later
// ones are ignored rather than combined.
std::vector<ordered_json> search_by_person(Connection& connection, const PersonSearch& search) {
  std::string filter;
  Params params;
  if (search.person_id) {
    filter = "pi.person_id = ?";
    params.emplace_back(*search.person_id);
  } else if (search.person_email) {
    // Compares the address stored on the interaction row, not the person's current contacts.
    filter = "lower(pi.person_email) = lower(?)";
    params.emplace_back(*search.person_email);
  } else if (search.person_name) {
    // The full-text table shares its rowids with person_interactions, which lets its matches
    // select rows here. A name prefix can match several people, so the results may mix their
    // interactions.
    filter = "pi.rowid IN (SELECT rowid FROM person_interactions_fts WHERE person_interactions_fts MATCH ?)";
    params.emplace_back(name_phrase_prefix(*search.person_name));
  } else {
    throw std::invalid_argument("Must provide person_name, person_email, or person_id");
  }
  // An unset list means no restriction. The column name is formatted straight into the SQL, so it
  // must remain a literal from the calls below; the values are bound.
  auto add_in = [&](std::string_view column, const std::optional<std::vector<std::string>>& values) {
    if (!values) return;
    filter += fmt::format(" AND pi.{} IN ({})", column, placeholders(values->size()));
    params.insert(params.end(), values->begin(), values->end());
  };
  add_in("content_type", search.content_types);
  add_in("interaction_type", search.interaction_types);
  // Both bounds are inclusive. A comparison with NULL is not true, so setting either bound also
  // drops interactions without a date.
  if (search.date_after) {
    filter += " AND pi.interaction_date >= ?";
    params.emplace_back(*search.date_after);
  }
  if (search.date_before) {
    filter += " AND pi.interaction_date <= ?";
    params.emplace_back(*search.date_before);
  }
  // Added last because LIMIT holds the final mark, after however many the optional filters
  // contributed.
  params.emplace_back(search.limit);
  std::vector<ordered_json> items;
  for (const auto& row :
       connection.query(fmt::format("{} WHERE {} ORDER BY pi.interaction_date DESC, pi.rowid DESC LIMIT ?",
                                    kRowsWithContent, filter),
                        params))
    items.push_back(search_item(row));
  return items;
}

}  // namespace zoral::services::people
