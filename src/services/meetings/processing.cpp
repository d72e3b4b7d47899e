// The processing job and the store steps of a cloud reply. Reply members of the wrong type read
// as absent. Logs carry counts and ids only: never the transcript, the reply or suggestion content.
#include "services/meetings/processing.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <map>
#include <set>
#include <thread>

#include "ai/proxy_client.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "runtime/thread_pool.hpp"
#include "services/content/notes.hpp"
#include "services/index/fts.hpp"
#include "services/meetings/note_html.hpp"
#include "services/meetings/suggestions.hpp"
#include "services/meetings/transcript_retry_slot.hpp"
#include "services/people/people.hpp"
#include "services/people/person_interactions.hpp"
#include "sync/outbox.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::meetings {
namespace {

using database::Connection;
using database::Transaction;
using nlohmann::ordered_json;

// Takes a meeting's transcript to the cloud service and spreads the reply over the database.
// start_processing posts a job to a small pool, where process_meeting asks the cloud; without a
// reply the job goes to the retry service or the meeting is marked failed. A reply is read once
// into a ReadReply, and the store steps work from that plain copy. Results and suggestions commit
// first, then the notes are rewritten, then the interaction rows are enriched, each step on its
// own connection. What an earlier step committed therefore stays when a later one fails.
constexpr std::size_t kProcessingWorkers = 4;
constexpr std::size_t kInteractionSummaryLength = 2000;

auto processing_logger() { return log::get("zoral.services.meetings"); }

// ---- reading the reply ----

std::string text_or_fallback(const ordered_json& object, const char* key, std::string fallback = {}) {
  // A member that is an empty string is returned as it is; the fallback stands in only for a
  // missing or non-string member. A confidence of "" stays "", while a confidence of 3 becomes
  // "low" in the callers that pass that fallback.
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Answers a reference into `object`, or to one shared null value when the key is missing. The null
// is static so that the reference stays valid after the return, and callers can test the result's
// type without checking for absence first. The reference lives only as long as `object` does.
const ordered_json& member(const ordered_json& object, const char* key) {
  static const ordered_json absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

// Turns empty text into nullopt, so that a field missing from the reply is bound as NULL and not
// as an empty string.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// One shape for both ways the reply names speakers, so store_results can run the same update over
// either list.
struct SpeakerBinding {
  std::string label;
  std::string email;
  std::string confidence;
  std::string evidence;
};

// The two speaker lists stay apart because they are used differently: both update the
// participants, but only `speakers` supplies names for the mentions in the notes. The order of
// `suggestions` matters too, as store_cards pairs it by index with the stored ids.
struct ReadReply {
  std::string summary;
  std::string minutes;
  std::string suggested_title;
  std::vector<SpeakerBinding> speakers;  // the `speakers` list, with an attendee_email
  std::vector<SpeakerBinding> mapping;   // the `speaker_mapping` object, with an email
  std::vector<NewSuggestion> suggestions;
};

std::vector<SpeakerBinding> speakers_of(const ordered_json& reply) {
  std::vector<SpeakerBinding> speakers;
  const auto& list = member(reply, "speakers");
  if (!list.is_array()) return speakers;
  for (const auto& entry : list) {
    const auto email = text_or_fallback(entry, "attendee_email");
    // The e-mail is the key that finds the participant row, so an entry without one has nothing to
    // update.
    if (email.empty()) continue;
    speakers.push_back({text_or_fallback(entry, "speaker_label"), email, text_or_fallback(entry, "confidence", "low"),
                        text_or_fallback(entry, "evidence")});
  }
  return speakers;
}

std::vector<SpeakerBinding> mapping_of(const ordered_json& reply) {
  std::vector<SpeakerBinding> mapping;
  const auto& object = member(reply, "speaker_mapping");
  if (!object.is_object()) return mapping;
  // Here the speaker label is the object's key, not a member of the entry. An entry "Speaker 1"
  // holding just an email gives the label "Speaker 1", confidence "low" and empty evidence.
  for (const auto& [label, entry] : object.items()) {
    const auto email = text_or_fallback(entry, "email");
    if (email.empty()) continue;
    mapping.push_back({label, email, text_or_fallback(entry, "confidence", "low"), text_or_fallback(entry, "evidence")});
  }
  return mapping;
}

std::vector<NewSuggestion> suggestions_of(const ordered_json& reply) {
  std::vector<NewSuggestion> suggestions;
  const auto& list = member(reply, "suggestions");
  if (!list.is_array()) return suggestions;
  for (const auto& entry : list) {
    // Only entries that are not objects are dropped. An object lacking everything still becomes a
    // suggestion: type "task", content {} and whatever normalize_confidence makes of a null.
    if (!entry.is_object()) continue;
    const auto& content = member(entry, "content");
    // Content that is not an object is replaced by {}, so later code can look up keys without
    // checking. Converting from ordered_json to json sorts the keys; the reply's own order is lost
    // here.
    suggestions.push_back({text_or_fallback(entry, "type", "task"),
                           content.is_object() ? nlohmann::json(content) : nlohmann::json::object(),
                           models::meetings::normalize_confidence(nlohmann::json(member(entry, "confidence")))});
  }
  return suggestions;
}

ReadReply read_reply(const ordered_json& reply) {
  // The texts may sit in a nested `summary` object or at the top level of the reply. When
  // `summary` is missing or is itself a string, the same keys are looked up in the reply. The
  // title, speakers and suggestions are read from the top level in both cases.
  const auto& summary_object = member(reply, "summary");
  const ordered_json& summary = summary_object.is_object() ? summary_object : reply;
  ReadReply read;
  read.summary = text_or_fallback(summary, "executive_summary");
  // The second key is tried when the first is empty as well as when it is absent, so an empty
  // executive_summary does not hide a filled brief_summary. The minutes follow the same rule.
  if (read.summary.empty()) read.summary = text_or_fallback(summary, "brief_summary");
  read.minutes = text_or_fallback(summary, "detailed_minutes");
  if (read.minutes.empty()) read.minutes = text_or_fallback(summary, "minutes");
  read.suggested_title = text_or_fallback(reply, "suggested_title");
  read.speakers = speakers_of(reply);
  read.mapping = mapping_of(reply);
  read.suggestions = suggestions_of(reply);
  return read;
}

// ---- store steps ----

void store_results(Connection& connection, const std::string& meeting_id, const ReadReply& reply) {
  // store_processing_reply already holds a Transaction on this connection when this one opens, so
  // the two are nested.
  Transaction transaction(connection);
  // Each of the three texts is overwritten even when the reply lacks it: processing a meeting
  // again with a reply without a title sets suggested_title to NULL. An error left by an earlier
  // run is cleared in the same statement.
  connection.execute(
      "UPDATE meetings SET executive_summary = ?, detailed_minutes = ?, suggested_title = ?,"
      " processing_status = 'completed', processing_error = NULL, updated_at = datetime('now') WHERE id = ?",
      {non_empty(reply.summary), non_empty(reply.minutes), non_empty(reply.suggested_title), meeting_id});
  // The order decides conflicts: `mapping` runs after `speakers`, so for an e-mail found in both,
  // its label, confidence and evidence are the ones that remain. An e-mail that matches no
  // participant of the meeting updates no row and is not an error.
  for (const auto* bindings : {&reply.speakers, &reply.mapping})
    for (const auto& binding : *bindings)
      connection.execute(
          "UPDATE meeting_participants SET speaker_label = ?, identification_confidence = ?,"
          " identification_evidence = ? WHERE meeting_id = ? AND email = ?",
          {binding.label, binding.confidence, binding.evidence, meeting_id, binding.email});
  transaction.commit();
}

std::vector<NoteCard> store_cards(Connection& connection, const std::string& meeting_id, const ReadReply& reply) {
  // The ids must come back in the order of reply.suggestions, because the loop joins id i with
  // suggestion i.
  const auto ids = store_suggestions(connection, meeting_id, reply.suggestions);
  std::vector<NoteCard> cards;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& suggestion = reply.suggestions[i];
    // A suggestion below the threshold is stored all the same; it just gets no card in the note.
    if (suggestion.confidence >= models::meetings::kCardConfidence)
      cards.push_back({ids[i], suggestion.suggestion_type, suggestion.content, suggestion.confidence});
  }
  return cards;
}

// A copy of what the rewrite needs from a note row. NULL text or date is read as an empty string.
struct NoteToRewrite {
  std::string id;
  std::string text;
  std::string date;
};

std::vector<NoteToRewrite> notes_to_rewrite(Connection& connection, const std::string& meeting_id,
                                            const std::optional<std::string>& event_id) {
  // Notes tied to the meeting come first. Only if there are none are the notes of its calendar
  // event taken, and then just those with no meeting_id, so a note that belongs to another meeting
  // on the same event is left alone. The rowid order is significant: the first note receives the
  // user notes sent with the job.
  auto rows = connection.query("SELECT id, text, date FROM notes WHERE is_deleted = 0 AND meeting_id = ? ORDER BY rowid",
                               {meeting_id});
  if (rows.empty() && event_id)
    rows = connection.query(
        "SELECT id, text, date FROM notes WHERE is_deleted = 0 AND linked_event_id = ? AND meeting_id IS NULL"
        " ORDER BY rowid",
        {*event_id});
  std::vector<NoteToRewrite> notes;
  for (const auto& row : rows)
    notes.push_back({row["id"].as_text(), row.text("text").value_or(""), row.text("date").value_or("")});
  return notes;
}

std::vector<JobAttendee> named_participants(Connection& connection, const std::string& meeting_id) {
  std::vector<JobAttendee> attendees;
  // Rows with a NULL email or name drop out as well, since a comparison with NULL is not true in
  // SQL. The order by id makes the choice repeatable when two participants share an e-mail.
  for (const auto& row : connection.query(
           "SELECT email, name FROM meeting_participants WHERE meeting_id = ? AND email != '' AND name != ''"
           " ORDER BY id",
           {meeting_id}))
    attendees.push_back({row["email"].as_text(), row["name"].as_text()});
  return attendees;
}

// The person of an identified speaker: found by e-mail, else made through the people service
// (indexed, and its push queued in the caller's unit of work).
std::string speaker_person(Connection& connection, const std::string& email, const std::string& name) {
  // Looking up first keeps a repeated run from making the same person twice: the person created
  // below has this e-mail as a contact.
  if (auto found = people::resolve_person_by_email(connection, email)) return *found;
  models::people::PersonCreate person;
  person.name = name;
  person.contacts = {{"email", "work", email, true}};
  processing_logger()->info("[MentionInjection] Created a person for an identified speaker");
  return people::create_person(connection, person).person.base.id;
}

// The full name (shown as its first word) and the first word alone, for each identified speaker.
std::vector<MentionName> speaker_names(Connection& connection, const std::vector<JobAttendee>& attendees,
                                       const std::vector<SpeakerBinding>& speakers) {
  std::map<std::string, std::string> name_of;  // lower-case e-mail -> name
  // emplace keeps the first name for an e-mail, so of two participants whose addresses differ only
  // in case, the one with the lower id gives the name.
  for (const auto& attendee : attendees)
    if (!attendee.email.empty() && !attendee.name.empty()) name_of.emplace(utils::lower_ascii(attendee.email), attendee.name);
  std::vector<MentionName> names;
  std::set<std::string> seen_emails;
  for (const auto& speaker : speakers) {
    const std::string email = utils::lower_ascii(speaker.email);
    const auto attendee = name_of.find(email);
    // Skips a speaker whose e-mail has no named participant, and one already handled. The insert
    // into seen_emails is part of the test, so each e-mail reaches speaker_person, which may
    // create a person, at most once.
    if (attendee == name_of.end() || !seen_emails.insert(email).second) continue;
    const std::string& full = attendee->second;
    // For a name without a space, find answers npos and substr returns the whole name, so `first`
    // equals `full` and one entry is enough.
    const std::string first = full.substr(0, full.find(' '));
    const std::string person_id = speaker_person(connection, email, full);
    names.push_back({full, first, person_id});
    // A first word shared by two speakers goes to the one listed first. With speakers "A B" and
    // then "A C", the entries are "A B", "A" and "A C", and a lone "A" in the text points to the
    // first person.
    const bool listed = std::any_of(names.begin(), names.end(), [&](const MentionName& name) { return name.find == first; });
    if (first != full && !listed) names.push_back({first, first, person_id});
  }
  return names;
}

// Steps 6 to 8: the notes, rewritten in one transaction, then pushed and indexed one by one.
void rewrite_notes(const database::ConnectionFactory& connect, const MeetingJob& job, const Meeting& meeting,
                   const ReadReply& reply, const std::vector<NoteCard>& cards) {
  auto connection = connect();
  const auto notes = notes_to_rewrite(*connection, job.meeting_id, meeting.calendar_event_id);
  if (notes.empty()) return;
  // Without minutes the notes stay exactly as they are, even if the reply had suggestions with
  // cards; those are already stored by this point.
  if (reply.minutes.empty()) {
    for (const auto& note : notes)
      processing_logger()->warn("[Meeting Processing] No summary content to insert for note {}", note.id);
    return;
  }
  const auto attendees = named_participants(*connection, job.meeting_id);
  {
    // Opened before speaker_names because that call may create people and queue their push. If
    // rewriting any note throws, these people, the notes already updated and the queued changes
    // are rolled back together.
    Transaction transaction(*connection);
    // Mentions need both sides: a speaker with an e-mail and a participant with a name. If either
    // list is empty, the name list is empty and the notes get no new mentions.
    const auto names = attendees.empty() || reply.speakers.empty()
                           ? std::vector<MentionName>{}
                           : speaker_names(*connection, attendees, reply.speakers);
    bool first = true;
    for (const auto& note : notes) {
      // The request's notes belong to the first note; the others keep their own text.
      const auto user_part = user_notes_part(first ? job.user_notes : std::nullopt, note.text);
      first = false;
      // The mentions go in last, over the finished layout, so names in the user's part and in the
      // minutes are both candidates. The same final text is then stored and passed to
      // process_mentions, which keeps the people links in step with the note.
      const auto text = insert_mentions(build_note_text(user_part, cards, job.meeting_id, reply.minutes), names);
      connection->execute("UPDATE notes SET text = ? WHERE id = ?", {text, note.id});
      // The old people links and interactions of the note go before process_mentions sees the new
      // text; otherwise people no longer mentioned would stay linked to it.
      connection->execute("DELETE FROM note_people WHERE note_id = ?", {note.id});
      people::remove_interactions_for_content(*connection, std::string(models::content_types::note.name), note.id);
      content::process_mentions(*connection, note.id, text, utils::iso_date(note.date));
      // The push and the index update come after the note's text is written and inside the same
      // transaction, so a rollback leaves neither a queued change nor an index entry for text that
      // was never kept.
      sync::push_change(*connection, note.id, models::content_types::note.name, sync::OP_UPSERT);
      index::sync_fts_in_change(*connection, index::sync_note_fts, note.id);
    }
    transaction.commit();
  }
  processing_logger()->info("[Meeting Processing] Rewrote {} note(s) of meeting {}", notes.size(), job.meeting_id);
}

// Step 9: the summary on the event's interaction rows of each attendee; fails on its own.
void enrich_interactions(const database::ConnectionFactory& connect, const std::string& meeting_id,
                         const std::optional<std::string>& event_id, const std::string& summary) {
  if (summary.empty() || !event_id) return;
  // Errors end here and are only logged. By now the meeting is "completed" and its notes are
  // rewritten, and a missing summary on the interaction rows must not turn that into a failure.
  try {
    auto connection = connect();
    const auto attendees = named_participants(*connection, meeting_id);
    // The limit counts code points, not bytes, so a multi-byte UTF-8 character is not cut in half
    // at position 2000.
    const std::string context(utils::truncate_code_points(summary, kInteractionSummaryLength));
    Transaction transaction(*connection);
    for (const auto& attendee : attendees) {
      const auto person = people::resolve_person_by_email(*connection, attendee.email);
      // The rows are found by the attendee's e-mail, so they are updated even when no person is
      // known for it. Marking the person's summary stale needs a person and is skipped otherwise.
      connection->execute(
          "UPDATE person_interactions SET context_summary = ?, updated_at = datetime('now')"
          " WHERE content_type = 'event' AND content_id = ? AND person_email = ?",
          {context, *event_id, attendee.email});
      if (person) people::mark_summary_stale(*connection, *person);
    }
    transaction.commit();
  } catch (const std::exception& error) {
    processing_logger()->warn("[Meeting Processing] Failed to enrich person_interactions: {}", error.what());
  }
}

// The last stop for errors of the job. It opens a new connection and does not reuse the one that
// may have failed, and its inner try keeps a second error from escaping: both callers run it from
// a catch block, and process_meeting promises not to throw.
void fail_unexpectedly(const database::ConnectionFactory& connect, const std::string& meeting_id,
                       const std::exception& error) {
  processing_logger()->error("[Meeting Processing] Unexpected error for meeting {}: {}", meeting_id, error.what());
  try {
    auto connection = connect();
    mark_meeting_failed(*connection, meeting_id, std::string("Unexpected error: ") + error.what());
  } catch (const std::exception& store_error) {
    processing_logger()->error("[Meeting Processing] Could not mark meeting {} failed: {}", meeting_id, store_error.what());
  }
}

// ---- the cloud call ----

std::optional<ordered_json> call_cloud(const MeetingJob& job, const ProcessingOptions& options,
                                       const std::string& timezone, std::string& last_error) {
  // Built once, outside the loop, so every try sends the same request.
  const auto request = cloud_request(job, timezone);
  for (int attempt = 1; attempt <= kCloudAttempts; ++attempt) {
    // Only a ProxyError leads to another try. Any other exception leaves this function at once and
    // reaches the catch in process_meeting, which marks the meeting failed without handing it to
    // the retry.
    try {
      return options.process_transcript ? options.process_transcript(request)
                                        : zoral::ai::get_proxy_client().process_meeting_transcript(request);
    } catch (const zoral::ai::ProxyError& error) {
      last_error = error.what();
      processing_logger()->warn("[Meeting Processing] Cloud attempt {} of {} failed for meeting {}", attempt, kCloudAttempts,
                     job.meeting_id);
    }
    // There is no pause after the last try. With two attempts the sequence is try, pause, try. The
    // default pause sleeps on the worker thread, so one of the pool's threads is occupied
    // meanwhile.
    if (attempt < kCloudAttempts) {
      if (options.pause)
        options.pause();
      else
        std::this_thread::sleep_for(kCloudRetryPause);
    }
  }
  // Reached only when each try ended in a ProxyError, so `last_error` then holds the message of
  // the final one.
  return std::nullopt;
}

void hand_over_or_fail(const MeetingJob& job, const ProcessingOptions& options, const std::string& timezone,
                       const std::string& last_error) {
  auto connection = options.connect();
  if (const auto retry = get_transcript_retry_service()) {
    // The job is queued before the status is written. If queuing throws, process_meeting's catch
    // marks the meeting failed, and it is not left "processing" with nothing to pick it up.
    retry->enqueue_meeting(job.meeting_id, job.transcript, job_metadata(job, timezone));
    Transaction transaction(*connection);
    connection->execute("UPDATE meetings SET processing_status = 'processing' WHERE id = ?", {job.meeting_id});
    transaction.commit();
    processing_logger()->info("[Meeting Processing] Meeting {} handed to the transcript retry", job.meeting_id);
    return;
  }
  // Seconds become whole milliseconds: 12.5 gives 12500. A duration that is not above zero is
  // reported as null, so an unknown length does not read as a real one.
  const auto duration_ms = static_cast<std::int64_t>(job.audio_duration_seconds * 1000);
  telemetry::report_error("meeting_process_failed", "proxy_error", std::nullopt,
                          {{"feature", "meeting"},
                           {"retry_count", kCloudAttempts},
                           {"duration_ms", duration_ms > 0 ? ordered_json(duration_ms) : ordered_json()}});
  processing_logger()->error("[Meeting Processing] Processing failed for meeting {}: {}", job.meeting_id, last_error);
  mark_meeting_failed(*connection, job.meeting_id, last_error);
}

// Keeps absent and empty apart: an empty string comes back as a present value, while a missing
// key, a null or another type gives nullopt.
std::optional<std::string> text_or_null(const nlohmann::json& metadata, const char* key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first job creates the pool; C++ guarantees that a function's static is initialized once even
// when several threads arrive together.
asio::thread_pool& processing_workers() {
  // Never destroyed: a job still waiting on the cloud at exit must not hold the process; a meeting
  // it leaves "processing" is marked failed at the next start.
  static auto* workers = new runtime::ThreadPool(kProcessingWorkers);
  return *workers;
}

}  // namespace

// Copies the job into the request field by field. The meeting's id is not part of it, so the reply
// has to be matched to the meeting through the job.
zoral::ai::MeetingTranscriptRequest cloud_request(const MeetingJob& job, const std::string& user_timezone) {
  zoral::ai::MeetingTranscriptRequest request;
  request.transcript = job.transcript;
  request.audio_duration_seconds = job.audio_duration_seconds;
  request.diarization_data = job.diarization_data;
  for (const auto& attendee : job.attendees) request.attendees.push_back({attendee.email, attendee.name});
  request.meeting_title = job.meeting_title;
  request.deepgram_request_id = job.deepgram_request_id;
  request.started_at = job.started_at;
  request.ended_at = job.ended_at;
  request.user_notes = job.user_notes;
  request.user_timezone = user_timezone;
  return request;
}

nlohmann::json job_metadata(const MeetingJob& job, const std::string& user_timezone) {
  // Made an array explicitly, so a job without attendees writes [] and not null.
  nlohmann::json attendees = nlohmann::json::array();
  for (const auto& attendee : job.attendees) attendees.push_back({{"email", attendee.email}, {"name", attendee.name}});
  // An absent value is written as JSON null, which text_or_null reads back as absent, so the
  // optional fields survive the round trip through job_from_metadata.
  const auto text = [](const std::optional<std::string>& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
  // The meeting's id and transcript are left out; they travel beside the metadata and are separate
  // arguments of job_from_metadata. A new field of MeetingJob that a retry needs must be added in
  // both functions.
  return {{"audio_duration_seconds", job.audio_duration_seconds},
          {"attendees", std::move(attendees)},
          {"meeting_title", job.meeting_title},
          {"deepgram_request_id", text(job.deepgram_request_id)},
          {"started_at", text(job.started_at)},
          {"ended_at", text(job.ended_at)},
          {"user_notes", text(job.user_notes)},
          {"user_timezone", user_timezone}};
}

MeetingJob job_from_metadata(const std::string& meeting_id, const std::string& transcript,
                             const nlohmann::json& metadata) {
  // The duration is the one required member: without a number here the function throws. Everything
  // else falls back to empty or absent.
  const auto duration = metadata.find("audio_duration_seconds");
  if (duration == metadata.end() || !duration->is_number())
    throw std::invalid_argument("metadata has no audio_duration_seconds");
  MeetingJob job;
  job.meeting_id = meeting_id;
  job.transcript = transcript;
  job.audio_duration_seconds = duration->get<double>();
  // An attendee with a missing or non-text member is kept with an empty string in its place. The
  // user_timezone in the metadata is not read back into the job.
  if (const auto attendees = metadata.find("attendees"); attendees != metadata.end() && attendees->is_array())
    for (const auto& attendee : *attendees)
      job.attendees.push_back({text_or_null(attendee, "email").value_or(""), text_or_null(attendee, "name").value_or("")});
  job.meeting_title = text_or_null(metadata, "meeting_title").value_or("");
  job.deepgram_request_id = text_or_null(metadata, "deepgram_request_id");
  job.started_at = text_or_null(metadata, "started_at");
  job.ended_at = text_or_null(metadata, "ended_at");
  job.user_notes = text_or_null(metadata, "user_notes");
  return job;
}

bool store_processing_reply(const database::ConnectionFactory& connect, const MeetingJob& job,
                            const ordered_json& reply) {
  try {
    // The whole reply is read before a connection is opened, so the transaction below spends no
    // time on JSON.
    const auto read = read_reply(reply);
    std::optional<Meeting> meeting;
    std::vector<NoteCard> cards;
    {
      // Results, speakers and suggestions commit together: a reader that sees "completed" also
      // sees the meeting's suggestions.
      auto connection = connect();
      Transaction transaction(*connection);
      store_results(*connection, job.meeting_id, read);
      cards = store_cards(*connection, job.meeting_id, read);
      transaction.commit();
      // Read after the commit, for the linked calendar event that the next two steps need. The
      // block ends here so this connection is released before those steps open their own.
      meeting = get_meeting(*connection, job.meeting_id);
    }
    processing_logger()->info("[Meeting Processing] Stored meeting {}: {} suggestion(s), {} card(s)", job.meeting_id,
                   read.suggestions.size(), cards.size());
    // No such meeting means there is nothing to rewrite or enrich, and that counts as success.
    if (!meeting) return true;
    // An error here goes to the catch below: the enrichment is skipped and the meeting is marked
    // failed, though its results are already committed. enrich_interactions handles its own errors
    // and does not change the outcome.
    rewrite_notes(connect, job, *meeting, read, cards);
    enrich_interactions(connect, job.meeting_id, meeting->calendar_event_id, read.summary);
    return true;
  } catch (const std::exception& error) {
    fail_unexpectedly(connect, job.meeting_id, error);
    return false;
  }
}

void process_meeting(const MeetingJob& job, const ProcessingOptions& options) {
  try {
    // Read once, so the cloud request and the metadata of a queued retry carry the same zone.
    const std::string timezone = utils::get_local_timezone_name();
    std::string last_error;
    const auto reply = call_cloud(job, options, timezone, last_error);
    if (!reply) return hand_over_or_fail(job, options, timezone, last_error);
    // The answer can be ignored because store_processing_reply has already marked the meeting
    // failed when it returns false.
    store_processing_reply(options.connect, job, *reply);
  } catch (const std::exception& error) {
    fail_unexpectedly(options.connect, job.meeting_id, error);
  }
}

void start_processing(MeetingJob job) {
  // The job is moved into the posted task, which then owns it, so the caller's copy need not
  // outlive the call. The task runs with the default ProcessingOptions.
  asio::post(processing_workers(), [job = std::move(job)] { process_meeting(job); });
}

}  // namespace zoral::services::meetings
