// The Granola import over the shared import steps: one savepoint per meeting, the composed note
// run through the note sanitiser, then the suggestions and the links they confirm. The attendee
// operations read and rewrite the note's source_metadata object as a whole.
#include "services/imports/granola.hpp"

#include <fmt/format.h>

#include <map>

#include "database/like.hpp"
#include "extractor/sanitizer.hpp"
#include "integrations/granola/prosemirror.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/content/folders.hpp"
#include "services/imports/import_html.hpp"
#include "services/index/fts.hpp"
#include "services/people/google_links.hpp"
#include "services/people/person_interactions.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"

namespace zoral::services::imports {
namespace {

using database::Connection;
using integrations::granola::escape_html;
using integrations::granola::GranolaAttendee;
using integrations::granola::GranolaMeeting;
using models::integrations::ConfirmAttendeesRequest;
using models::integrations::ConfirmAttendeesResponse;
using models::integrations::GranolaImportResponse;
using models::integrations::ImportResponse;
using nlohmann::ordered_json;

// Each imported note carries this source, and update_notes and the attendee operations find notes
// by it, so a different value would hide the notes already stored under this one.
constexpr const char* kGranolaSource = "granola";
constexpr std::chrono::minutes kCalendarWindow{30};

auto granola_logger() { return log::get("zoral.services.imports.granola"); }

// ---- the note ----

std::string speaker_of(const integrations::granola::GranolaTranscriptSegment& segment) {
  // An empty speaker name counts as none. The label then depends on the audio source alone:
  // "microphone" gives "You", any other source gives "Participant".
  if (segment.speaker && !segment.speaker->empty()) return *segment.speaker;
  return segment.source == "microphone" ? "You" : "Participant";
}

// The separator is added once something has been joined, so empty parts at the front leave no
// trace: "", "A", "B" gives "A, B". An empty part further on does: "A", "", "B" gives "A, , B".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// Builds the body in a fixed order: notes, transcript, attendee line. The notes are taken as
// markup, while speakers, spoken text and attendee names are plain text and must be escaped here,
// or a "<" in them would be read as a tag.
std::string compose_note_html(const GranolaMeeting& meeting, bool include_transcripts) {
  std::string html = meeting.notes_html;
  if (include_transcripts && meeting.has_transcript()) {
    html += "<hr><h2>Transcript</h2>";
    for (const auto& segment : meeting.transcript_segments)
      html += "<p><strong>" + escape_html(speaker_of(segment)) + ":</strong> " + escape_html(segment.text) + "</p>";
  }
  if (!meeting.attendees.empty())
    html += "<hr><p><strong>Attendees:</strong> " + escape_html(join(meeting.attendee_names(), ", ")) + "</p>";
  // The size is checked on the whole composed text, transcript and attendees included, before the
  // sanitiser has to work through it.
  check_imported_size(html, "Meeting");
  return strip_excess_whitespace(extractor::sanitize_html(html, {}, extractor::SanitizeProfile::note));
}

// Takes the meeting date, else the creation time, else the present moment. The last case keeps the
// local clock reading and leaves the offset empty.
utils::DateTime note_time(const GranolaMeeting& meeting) {
  if (meeting.meeting_date) return *meeting.meeting_date;
  if (meeting.created_at) return *meeting.created_at;
  return {utils::now_with_timezone().local, std::nullopt};
}

// The database clock's form: UTC, YYYY-MM-DD HH:MM:SS.
// ---- suggestions ----

struct Match {
  // Names either a person or a Google contact; only the function that returned it tells which
  // table the id belongs to.
  std::string id, name;
};

// The address must already be in lower case, since the query lowers only the stored side. When
// several people hold the address, the contact row with the lowest rowid decides, so repeated
// imports suggest the same person. Deleted people do not match.
std::optional<Match> person_with_email(Connection& connection, const std::string& email) {
  const auto row = connection.query_one(
      "SELECT p.id, p.name FROM people_contacts AS c JOIN people AS p ON p.id = c.person_id"
      " WHERE c.contact_type = 'email' AND lower(c.contact_value) = ? AND p.is_deleted = 0 ORDER BY c.rowid LIMIT 1",
      {email});
  if (!row) return std::nullopt;
  return Match{row->text("id").value_or(""), row->text("name").value_or("")};
}

// Whole addresses only (ignoring case): the LIKE only narrows the rows whose list is read. An
// address longer than a LIKE text may be is no contact's (addresses hold at most 254 characters).
std::optional<Match> google_contact_with_email(Connection& connection, const std::string& email) {
  if (utils::code_point_length(email) > database::kMaxLikeTextLength) return std::nullopt;
  // The CASE turns a stored list that is not a JSON array into an empty one; without it json_each
  // would raise an error on malformed text and one bad row would fail the whole lookup. The
  // address is bound twice, as a LIKE pattern and plain: a row holding a longer address that ends
  // in the searched one passes the LIKE but fails the equality.
  const auto row = connection.query_one(
      "SELECT c.id, c.display_name FROM google_contacts AS c WHERE c.emails LIKE ? ESCAPE '\\' AND EXISTS ("
      " SELECT 1 FROM json_each(CASE WHEN json_valid(c.emails) AND json_type(c.emails) = 'array' THEN c.emails"
      " ELSE '[]' END) AS e WHERE e.type = 'object' AND lower(json_extract(e.value, '$.value')) = ?)"
      " ORDER BY c.rowid LIMIT 1",
      {database::like_contains(email), email});
  if (!row) return std::nullopt;
  return Match{row->text("id").value_or(""), row->text("display_name").value_or("")};
}

// A failure is only logged and answered with nothing, so the attendee keeps the contact as a
// suggestion and the meeting is still imported.
std::optional<std::string> link_google_contact_to_person(Connection& connection, const std::string& contact_id) {
  try {
    const auto person = people::link_google_contact(connection, contact_id, std::nullopt);
    if (person) return person->person.base.id;
  } catch (const std::exception& error) {
    granola_logger()->warn("Failed to link Google contact to person: {}", error.what());
  }
  return std::nullopt;
}

// The attendee must have an e-mail: it is read without a test when the name is missing or empty,
// and build_attendee_suggestions leaves out those without one. The name then shows the address as
// it was sent, while "email" holds the lower-cased form that later lookups compare. Fields without
// a value are written as null, because insert_note reads them through a const operator[], which
// needs the key to exist.
ordered_json suggestion_entry(const GranolaAttendee& attendee, const std::string& email, bool in_calendar) {
  const bool named = attendee.name && !attendee.name->empty();
  return {{"name", named ? *attendee.name : *attendee.email},
          {"email", email},
          {"granola_title", attendee.title ? ordered_json(*attendee.title) : ordered_json()},
          {"suggested_person_id", nullptr},
          {"suggested_person_name", nullptr},
          {"suggested_google_contact_id", nullptr},
          {"suggested_google_contact_name", nullptr},
          {"confirmed_person_id", nullptr},
          {"status", "pending"},
          {"in_calendar_event", in_calendar}};
}

// Sets the id and the status together, as insert_note links an entry only when it finds both.
void confirm_entry(ordered_json& entry, const std::string& person_id) {
  entry["confirmed_person_id"] = person_id;
  entry["status"] = "confirmed";
  granola_logger()->info("Auto-confirmed attendee {} (in calendar event)", entry["email"].get<std::string>());
}

// People come first; Google contacts are searched only when no person has the address. A contact
// cannot be confirmed as it is, because confirmed_person_id needs a person, so it is made one
// first. If that fails, the entry stays "pending" with its contact suggestion.
void suggest(Connection& connection, ordered_json& entry, const std::string& email, bool confirm) {
  if (const auto person = person_with_email(connection, email)) {
    entry["suggested_person_id"] = person->id;
    entry["suggested_person_name"] = person->name;
    if (confirm) confirm_entry(entry, person->id);
    return;
  }
  const auto contact = google_contact_with_email(connection, email);
  if (!contact) return;
  entry["suggested_google_contact_id"] = contact->id;
  entry["suggested_google_contact_name"] = contact->name;
  if (!confirm) return;
  if (const auto person_id = link_google_contact_to_person(connection, contact->id)) {
    entry["suggested_person_id"] = *person_id;
    entry["suggested_person_name"] = contact->name;
    confirm_entry(entry, *person_id);
  }
}

// The object test must come first: confirm_attendees passes in entries read back from the
// database, and value() throws on anything that is not an object.
std::int64_t count_status(const ordered_json& entries, std::string_view status) {
  std::int64_t count = 0;
  for (const auto& entry : entries)
    if (entry.is_object() && entry.value("status", "") == status) ++count;
  return count;
}

// Two confirmed and one pending give "partial", two confirmed and none pending "complete", none
// confirmed and three pending "pending".
std::string import_linking_status(const ordered_json& entries) {
  const auto confirmed = count_status(entries, "confirmed");
  const auto pending = count_status(entries, "pending");
  if (confirmed > 0) return pending > 0 ? "partial" : "complete";
  return pending > 0 ? "pending" : "none";
}

// Without entries there is no metadata at all, so the duration of a meeting whose attendees have
// no e-mail is not stored either.
std::optional<std::string> metadata_text(const ordered_json& entries, const GranolaMeeting& meeting) {
  if (entries.empty()) return std::nullopt;
  const ordered_json metadata = {
      {"attendee_suggestions", entries},
      {"attendee_linking_status", import_linking_status(entries)},
      {"meeting_duration_minutes", meeting.duration_minutes ? ordered_json(*meeting.duration_minutes) : ordered_json()}};
  // The replace handler swaps invalid UTF-8 for the replacement character. The default handler
  // would throw, and one broken name would fail the whole meeting.
  return metadata.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- links ----

// Records the person as a participant of the note; a failure is logged and answered false.
bool record_participant(Connection& connection, const std::string& note_id, const std::string& person_id,
                        const std::string& person_name, const std::string& interaction_date, const char* what) {
  try {
    people::InteractionRecord interaction;
    interaction.person_name = person_name;
    interaction.content_type = models::content_types::note.name;
    interaction.content_id = note_id;
    interaction.interaction_type = "participant";
    interaction.person_id = person_id;
    interaction.interaction_date = interaction_date;
    people::add_interaction(connection, interaction);
    return true;
  } catch (const std::exception& error) {
    // The prefix completes the verb: "auto-" logs "Failed to auto-record interaction", an empty
    // one "Failed to record interaction".
    granola_logger()->warn("Failed to {}record interaction: {}", what, error.what());
    return false;
  }
}

void add_note_person(Connection& connection, const std::string& note_id, const std::string& person_id,
                     const std::string& person_name, const char* what) {
  try {
    // With OR IGNORE, a link that would break a uniqueness constraint is passed over without an
    // error, and the row already there keeps its mention_text.
    connection.execute("INSERT OR IGNORE INTO note_people (note_id, person_id, mention_text) VALUES (?, ?, ?)",
                       {note_id, person_id, person_name});
  } catch (const std::exception& error) {
    granola_logger()->warn("Failed to {}add note_people link: {}", what, error.what());
  }
}

// The two links are independent: each function catches its own failure, so a missing interaction
// does not prevent the note_people row, and neither stops the import.
void auto_link_attendee(Connection& connection, const std::string& note_id, const std::string& person_id,
                        const std::string& person_name, const std::string& interaction_date) {
  record_participant(connection, note_id, person_id, person_name, interaction_date, "auto-");
  add_note_person(connection, note_id, person_id, person_name, "auto-");
}

// ---- the import ----

struct GranolaImportContext {
  // The connection and the action are borrowed from the arguments of import_granola_meetings, so a
  // context must not outlive that call.
  Connection& connection;
  bool include_transcripts;
  const std::string& action;
  std::optional<std::string> folder_id;
  // Filled once before the first meeting and not extended while meetings go in.
  std::set<std::string> already_imported;
};

// One meeting can have several live notes, since importing it again with an action other than
// "skip" or "update" adds another.
std::vector<std::string> live_notes_of(Connection& connection, const std::string& meeting_id) {
  std::vector<std::string> ids;
  for (const auto& row : connection.query("SELECT id FROM notes WHERE source = ? AND source_id = ? AND is_deleted = 0",
                                          {kGranolaSource, meeting_id}))
    ids.push_back(row["id"].as_text());
  return ids;
}

// Rewrites each live note of the meeting but leaves its title, dates and folder alone. The
// metadata is replaced as a whole, including any confirmations held in it; the index is
// synchronised after each UPDATE so that it sees the new text.
void update_notes(GranolaImportContext& context, const GranolaMeeting& meeting, const std::string& html,
                  const std::optional<std::string>& metadata) {
  for (const auto& note_id : live_notes_of(context.connection, meeting.id)) {
    context.connection.execute("UPDATE notes SET text = ?, source_metadata = ? WHERE id = ?", {html, metadata, note_id});
    index::sync_fts_in_change(context.connection, index::sync_note_fts, note_id);
  }
}

// The note goes in first because the metadata, the links and the history all need its id. That is
// also why people confirmed while the suggestions were built are linked only here.
std::string insert_note(GranolaImportContext& context, const GranolaMeeting& meeting, const std::string& html,
                        const std::optional<std::string>& metadata, const ordered_json& entries) {
  Connection& connection = context.connection;
  const auto time = note_time(meeting);
  const std::string timestamp = utils::format_iso(time);
  const NoteTimes times{note_date(time), timestamp, timestamp, std::nullopt};
  const std::string note_id = insert_imported_note(
      connection, {html, meeting.title, times, "work", kGranolaSource, meeting.id, meeting.meeting_link, context.folder_id});
  if (metadata) connection.execute("UPDATE notes SET source_metadata = ? WHERE id = ?", {metadata, note_id});
  const std::string interaction_date = meeting.meeting_date ? note_date(*meeting.meeting_date) : times.date;
  for (const auto& entry : entries) {
    // For a meeting that was imported before, the entries were built without confirmation, so this
    // loop links nobody.
    if (entry.value("status", "") != "confirmed" || !entry["confirmed_person_id"].is_string()) continue;
    const auto& name = entry["suggested_person_name"];
    auto_link_attendee(connection, note_id, entry["confirmed_person_id"].get<std::string>(),
                       name.is_string() ? name.get<std::string>() : std::string(), interaction_date);
  }
  write_import_history(connection, {kGranolaSource, meeting.id, note_id, meeting.title, std::nullopt, "success", std::nullopt});
  index::sync_fts_in_change(connection, index::sync_note_fts, note_id);
  return note_id;
}

// The new note's id, or nothing when the meeting updated its notes.
std::optional<std::string> import_meeting(GranolaImportContext& context, const GranolaMeeting& meeting) {
  // Decides two things below: only a first import may confirm attendees, and only an already
  // imported meeting can be updated.
  const bool already = context.already_imported.contains(meeting.id);
  const std::string html = compose_note_html(meeting, context.include_transcripts);
  const auto entries = build_attendee_suggestions(context.connection, meeting.attendees, meeting.meeting_date, !already);
  const auto metadata = metadata_text(entries, meeting);
  // "update" for a meeting not seen before falls through to an insert, as does any other action
  // for a known one. The caller has already taken out known meetings under "skip".
  if (already && context.action == "update") {
    update_notes(context, meeting, html, metadata);
    return std::nullopt;
  }
  return insert_note(context, meeting, html, metadata, entries);
}

std::vector<std::string> meeting_ids(const std::vector<GranolaMeeting>& meetings) {
  std::vector<std::string> ids;
  ids.reserve(meetings.size());
  for (const auto& meeting : meetings) ids.push_back(meeting.id);
  return ids;
}

// ---- the confirmations ----

ordered_json stored_metadata(const std::optional<std::string>& text) {
  if (!text) return ordered_json::object();
  auto parsed = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : ordered_json::object();
}

// The source condition keeps both attendee operations away from notes of other origins, whose
// source_metadata may have a different shape.
std::optional<database::Row> granola_note(Connection& connection, const std::string& note_id) {
  return connection.query_one("SELECT source_metadata, date FROM notes WHERE id = ? AND source = ?", {note_id, kGranolaSource});
}

// Nothing means there is no such person; an empty string means a person stored without a name.
// confirm_attendees turns away only the first.
std::optional<std::string> person_name(Connection& connection, const std::string& person_id) {
  const auto row = connection.query_one("SELECT name FROM people WHERE id = ?", {person_id});
  if (!row) return std::nullopt;
  return row->text("name").value_or("");
}

}  // namespace

ordered_json build_attendee_suggestions(Connection& connection, const std::vector<GranolaAttendee>& attendees,
                                        const std::optional<utils::DateTime>& meeting_time, bool confirm) {
  // Without a meeting time the set stays empty, so no attendee counts as being in the calendar and
  // none is confirmed.
  std::set<std::string> calendar;
  if (meeting_time) {
    calendar = get_calendar_event_attendees(connection, *meeting_time);
    if (!calendar.empty()) granola_logger()->info("Found {} calendar attendees for cross-reference", calendar.size());
  }
  ordered_json entries = ordered_json::array();
  for (const auto& attendee : attendees) {
    if (!attendee.email || attendee.email->empty()) continue;
    // Lowered once for all comparisons: the calendar set is lowered by the same function, and
    // SQLite's built-in lower() folds only ASCII letters too.
    const std::string email = utils::lower_ascii(*attendee.email);
    const bool in_calendar = calendar.contains(email);
    ordered_json entry = suggestion_entry(attendee, email, in_calendar);
    suggest(connection, entry, email, confirm && in_calendar);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::set<std::string> get_calendar_event_attendees(Connection& connection, const utils::DateTime& meeting_time) {
  const auto instant = utils::to_instant(meeting_time);
  std::set<std::string> emails;
  // The start's instant as idx_google_calendar_events_start_instant holds it.
  static const std::string start = utils::stored_instant_sql(
      "CASE WHEN is_all_day = 0 AND start_time GLOB '[0-9]*T*' THEN start_time END", utils::Offsetless::utc);
  // Both ends of the window count, and instants are compared, not clock readings: a meeting at
  // 10:00 with offset +02:00 is 08:00 UTC and matches starts from 07:30 to 08:30 UTC. For a
  // whole-day event the CASE has no ELSE and yields NULL, which BETWEEN does not accept.
  const auto rows = connection.query(
      "SELECT attendees FROM google_calendar_events WHERE " + start +
          " BETWEEN ? AND ?"
          " AND attendees IS NOT NULL AND status IS NOT NULL AND status != '' AND status != 'cancelled'",
      {utils::instant_sql_text(instant - kCalendarWindow), utils::instant_sql_text(instant + kCalendarWindow)});
  for (const auto& row : rows) {
    // Parsing without exceptions makes unreadable text fail the array test, so one bad row is
    // passed over and the other events still count.
    const auto list = nlohmann::json::parse(row["attendees"].as_optional_text().value_or(""), nullptr, false);
    if (!list.is_array()) continue;
    for (const auto& attendee : list) {
      const auto email = attendee.is_object() ? attendee.find("email") : attendee.end();
      if (attendee.is_object() && email != attendee.end() && email->is_string() && !email->get_ref<const std::string&>().empty())
        emails.insert(utils::lower_ascii(email->get<std::string>()));
    }
  }
  return emails;
}

GranolaImportResponse import_granola_meetings(Connection& connection, const std::vector<GranolaMeeting>& meetings,
                                              bool include_transcripts, const std::string& duplicate_action,
                                              const ProgressSink& progress) {
  GranolaImportResponse counts;
  // Returns before the folder is looked up, so an empty request creates no folder.
  if (meetings.empty()) return counts;
  const auto folder = content::get_or_create_folder_by_name(connection, "Granola", std::string(models::content_types::note.name)).folder.base.id;
  const auto imported_ids = check_imported_notes(connection, kGranolaSource, meeting_ids(meetings));
  GranolaImportContext context{connection, include_transcripts, duplicate_action,
                        folder.empty() ? std::nullopt : std::optional<std::string>(folder),
                        {imported_ids.begin(), imported_ids.end()}};
  ImportResponse response;  // imported, skipped and failed as the batches and the enrichment see them
  ImportBatches batches(connection, response, progress);
  for (const auto& meeting : meetings) {
    // Tested before any note is composed, so a skipped meeting costs no sanitising and no attendee
    // lookups.
    if (context.already_imported.contains(meeting.id) && duplicate_action == "skip") {
      count_skipped(response, meeting.id, meeting.title);
    } else {
      try {
        // An id means a new note, nothing means existing notes were updated. Updates are counted
        // in counts alone, so the progress sink does not see them. When the import of a meeting
        // throws, it becomes an "error" result and the loop goes on with the next.
        if (const auto note_id = batches.item([&] { return import_meeting(context, meeting); }))
          count_imported(response, meeting.id, *note_id, meeting.title);
        else
          ++counts.updated;
      } catch (const std::exception& error) {
        granola_logger()->error("Failed to import meeting {}: {}", meeting.id, error.what());
        ++response.failed;
        response.results.push_back({meeting.id, "error", std::nullopt, meeting.title, error.what()});
      }
    }
    // Called for skipped, updated and failed meetings as well, so the batches advance with every
    // meeting in the list.
    batches.item_done();
  }
  complete_import(batches, response, "Granola meetings");
  counts.imported = response.imported;
  counts.skipped = response.skipped;
  counts.failed = response.failed;
  return counts;
}

GranolaImportResponse import_granola_by_id(Connection& connection, const std::vector<std::string>& meeting_ids,
                                           bool include_transcripts, const std::string& duplicate_action,
                                           const ProgressSink& progress,
                                           const integrations::granola::FetchOptions& options) {
  // All fetching is done before the database is touched, so no transaction of the import waits on
  // it.
  const auto fetched = integrations::granola::fetch_meetings_for_import(meeting_ids, include_transcripts, options);
  const auto missing = static_cast<std::int64_t>(fetched.missing_ids.size());
  for (const auto& id : fetched.missing_ids) granola_logger()->warn("Granola meeting {} was found neither in the API nor in the cache", id);
  ProgressSink counted;
  // The wrapper is made only for a real sink; otherwise counted stays empty and the import is told
  // there is none. It holds progress by reference, which is sound because it is used only during
  // the call below.
  if (progress) {
    counted = [&progress, missing](Connection& batch_connection, const ImportCounts& counts) {
      progress(batch_connection, {counts.imported, counts.skipped, counts.failed + missing});
    };
  }
  auto counts = import_granola_meetings(connection, fetched.meetings, include_transcripts, duplicate_action, counted);
  // The import knows only the fetched meetings, so the missing ones are added here for the result,
  // as the wrapper adds them for progress. With five ids asked, one missing and one failing to
  // import, both report two failed.
  counts.failed += missing;
  return counts;
}

std::optional<ordered_json> get_attendee_suggestions(Connection& connection, const std::string& note_id) {
  const auto note = granola_note(connection, note_id);
  if (!note) return std::nullopt;
  const auto metadata = stored_metadata(note->text("source_metadata"));
  const auto suggestions = metadata.find("attendee_suggestions");
  const auto status = metadata.find("attendee_linking_status");
  // Absent or misshapen fields become an empty list and "none", so a Granola note without
  // suggestions still gets an answer, distinct from the nothing given for an unknown note.
  return ordered_json{
      {"suggestions", suggestions != metadata.end() && suggestions->is_array() ? *suggestions : ordered_json::array()},
      {"status", status != metadata.end() && status->is_string() ? *status : ordered_json("none")}};
}

std::optional<ConfirmAttendeesResponse> confirm_attendees(Connection& connection, const std::string& note_id,
                                                          const ConfirmAttendeesRequest& request) {
  // The metadata is read, changed and written back whole, so the read and the write share one
  // transaction; a change made in between would otherwise be overwritten.
  database::Transaction transaction(connection);
  const auto note = granola_note(connection, note_id);
  if (!note) return std::nullopt;
  auto metadata = stored_metadata(note->text("source_metadata"));
  ordered_json entries = metadata.contains("attendee_suggestions") && metadata["attendee_suggestions"].is_array()
                             ? metadata["attendee_suggestions"]
                             : ordered_json::array();
  // Keyed by lower-cased address, so a later confirmation of the same address replaces an earlier
  // one. The pointers lead into the request, which outlives the map.
  std::map<std::string, const models::integrations::AttendeeConfirmation*> by_email;
  for (const auto& confirmation : request.confirmations) by_email[utils::lower_ascii(confirmation.email)] = &confirmation;

  ConfirmAttendeesResponse counts;
  const std::string interaction_date = note->text("date").value_or("");
  for (auto& entry : entries) {
    const auto email = entry.is_object() ? entry.find("email") : entry.end();
    if (!entry.is_object() || email == entry.end() || !email->is_string()) continue;  // not an entry of ours
    const auto found = by_email.find(utils::lower_ascii(email->get<std::string>()));
    if (found == by_email.end()) continue;
    const auto& confirmation = *found->second;
    if (confirmation.action == "skip") {
      entry["status"] = "skipped";
      ++counts.skipped;
      continue;
    }
    // Any action other than "skip" is treated as a confirmation and needs a person id; without one
    // the entry keeps its state and is not counted.
    if (!confirmation.person_id) continue;
    // A person id that names nobody changes nothing: a link to no one is no link.
    const auto name = person_name(connection, *confirmation.person_id);
    if (!name) continue;
    entry["confirmed_person_id"] = *confirmation.person_id;
    entry["status"] = "confirmed";
    ++counts.linked;
    // A failed interaction does not undo the confirmation, so linked can exceed
    // interactions_created: three links with one logged failure give 3 and 2.
    if (record_participant(connection, note_id, *confirmation.person_id, *name, interaction_date, ""))
      ++counts.interactions_created;
    add_note_person(connection, note_id, *confirmation.person_id, *name, "");
  }
  // Skipped entries count as settled here. With three pending, confirming one and skipping one
  // leaves one pending and gives "partial"; skipping the last gives "complete". If no entry
  // changed and some are pending, the stored status stays.
  if (count_status(entries, "pending") == 0) metadata["attendee_linking_status"] = "complete";
  else if (counts.linked + counts.skipped > 0) metadata["attendee_linking_status"] = "partial";
  // Moved only after count_status has read the entries. Other keys of the object, such as the
  // duration, are written back unchanged.
  metadata["attendee_suggestions"] = std::move(entries);
  connection.execute("UPDATE notes SET source_metadata = ? WHERE id = ?",
                     {metadata.dump(-1, ' ', false, ordered_json::error_handler_t::replace), note_id});
  transaction.commit();
  return counts;
}

}  // namespace zoral::services::imports
