// The event format: one row of google_calendar_events, whose triggers keep events_fts in step.
// Events are made only by this device's calendar sync, so a blob updates and never inserts.
#include "sync/items/event.hpp"

#include "log/log.hpp"
#include "models/content_types.hpp"
#include "sync/pull_events.hpp"
#include "utils/json.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

using database::Connection;

auto event_logger() { return log::get("zoral.sync.apply"); }

// The live note of the event's first live meeting.
Blob meeting_note_id(Connection& connection, const std::string& event_id) {
  const auto note = connection.query_one(
      "SELECT (SELECT n.id FROM notes AS n WHERE n.meeting_id = m.id AND n.is_deleted = 0 ORDER BY n.rowid LIMIT 1)"
      " AS note_id FROM meetings AS m WHERE m.calendar_event_id = ? AND m.is_deleted = 0 ORDER BY m.rowid LIMIT 1",
      {event_id});
  return note ? nullable_text(*note, "note_id") : Blob(nullptr);
}

// The stored attendee list passed through; [] for a column that is not a JSON array.
Blob attendee_list(const database::Row& row) {
  const auto stored = row.text("attendees");
  if (!stored) return Blob::array();
  Blob attendees = Blob::parse(*stored, nullptr, /*allow_exceptions=*/false);
  return attendees.is_array() ? attendees : Blob::array();
}

// The blob's attendees as the column stores them: a JSON list, "[]" for none.
std::string attendee_text(const BlobFields& fields) {
  const Blob* attendees = fields.find("attendees");
  if (attendees && !attendees->is_null() && !attendees->is_array()) fields.fail("attendees", "a list or null");
  return attendees && attendees->is_array() && !attendees->empty() ? utils::dump_spaced_ascii(*attendees) : "[]";
}

}  // namespace

Blob serialize_event(Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"title", nullable_text(row, "title")},
               {"start_at", time_value(row, "start_time")},
               {"end_at", time_value(row, "end_time")},
               {"location", nullable_text(row, "location")},
               {"description", nullable_text(row, "description")},
               {"calendar_source", text_or(row, "source", "google")},
               {"external_id", nullable_text(row, "google_event_id")},
               {"attendees", attendee_list(row)},
               {"related_note_id", meeting_note_id(connection, id)},
               {"has_recording", false},
               {"transcript_summary", ""},
               {"folder_id", nullptr},
               {"tags", Blob::array()},
               {"source", text_or(row, "source", "google_calendar")}};
  add_times(blob, row);
  return blob;
}

void deserialize_event(Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "event blob");
  const database::Params row = {fields.text("title"),     fields.text("description"), fields.text("location"),
                                fields.time("start_at"), fields.time("end_at"),      attendee_text(fields),
                                fields.time("updated_at"), id};
  if (!_get_rowid(connection, types::event.table, id)) {
    event_logger()->debug("Event {} is not on this device; skipped", id);
    record_pull_event(connection, PullEvent::item_skipped);
    return;
  }
  // A missing or empty time keeps the stored one: an event without times would leave every day view.
  connection.execute(
      "UPDATE google_calendar_events SET title = ?, description = ?, location = ?,"
      " start_time = coalesce(nullif(?, ''), start_time), end_time = coalesce(nullif(?, ''), end_time),"
      " attendees = ?, updated_at = ? WHERE id = ?",
      row);
}

void delete_event(Connection& connection, const std::string& id) {
  connection.execute("DELETE FROM google_calendar_events WHERE id = ?", {id});
}

}  // namespace zoral::sync::items
