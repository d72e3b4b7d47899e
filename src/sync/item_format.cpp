// Blobs from local rows, key by key in the order the format lists them, and the push item around
// them. Each extra of an item is one query on the caller's connection.
#include "sync/item_format.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using database::Row;

auto logger() { return log::get("zoral.sync.item_format"); }

// The column's text, or `fallback` when it is NULL or empty.
std::string text_or(const Row& row, std::string_view column, std::string_view fallback = "") {
  const auto value = row.text(column);
  return value && !value->empty() ? *value : std::string(fallback);
}

Blob nullable_text(const Row& row, std::string_view column) { return utils::json_or_null(row.text(column)); }

Blob time_value(const Row& row, std::string_view column) { return utils::json_or_null(_to_iso(row.text(column))); }

bool flag(const Row& row, std::string_view column) { return row[column].as_optional_int().value_or(0) != 0; }

std::int64_t number_or_zero(const Row& row, std::string_view column) {
  return row[column].as_optional_int().value_or(0);
}

// Column `column` of a row read in place: its text, or JSON null.
Blob nullable_text(const database::RowView& row, int column) {
  return row.is_null(column) ? Blob(nullptr) : Blob(row.text(column));
}

void add_times(Blob& blob, const Row& row) {
  blob["created_at"] = time_value(row, "created_at");
  blob["updated_at"] = time_value(row, "updated_at");
}

// Per kind, the first value, replaced by every later one marked primary.
struct ChosenContacts {
  std::optional<std::string> email, phone;

  void offer(std::string_view kind, std::string_view value, bool is_primary) {
    auto& chosen = kind == "email" ? email : phone;
    if (!chosen || is_primary) chosen = std::string(value);
  }
};

ChosenContacts chosen_contacts(Connection& connection, const std::string& person_id) {
  ChosenContacts chosen;
  connection.for_each_row(
      "SELECT contact_type, contact_value, is_primary FROM people_contacts"
      " WHERE person_id = ? AND contact_type IN ('email', 'phone') ORDER BY rowid",
      {person_id}, [&](const database::RowView& row) { chosen.offer(row.text(0), row.text(1), row.integer(2) != 0); });
  return chosen;
}

Blob google_contact_ids(Connection& connection, const std::string& person_id) {
  Blob ids = Blob::object();
  const auto contact = connection.query_one(
      "SELECT google_resource_name FROM google_contacts WHERE linked_person_id = ? ORDER BY rowid LIMIT 1",
      {person_id});
  if (contact) ids["google_contacts"] = (*contact)["google_resource_name"].as_text();
  return ids;
}

// The live note of the event's first live meeting.
Blob meeting_note_id(Connection& connection, const std::string& event_id) {
  const auto note = connection.query_one(
      "SELECT (SELECT n.id FROM notes AS n WHERE n.meeting_id = m.id AND n.is_deleted = 0 ORDER BY n.rowid LIMIT 1)"
      " AS note_id FROM meetings AS m WHERE m.calendar_event_id = ? AND m.is_deleted = 0 ORDER BY m.rowid LIMIT 1",
      {event_id});
  return note ? nullable_text(*note, "note_id") : Blob(nullptr);
}

// The stored attendee list passed through; [] for a column that is not a JSON array.
Blob attendee_list(const Row& row) {
  const auto stored = row.text("attendees");
  if (!stored) return Blob::array();
  Blob attendees = Blob::parse(*stored, nullptr, /*allow_exceptions=*/false);
  return attendees.is_array() ? attendees : Blob::array();
}

Blob subtasks_of(Connection& connection, const std::string& task_id) {
  Blob subtasks = Blob::array();
  connection.for_each_row(
      "SELECT id, text, due_date, is_completed, completed_at, sort_order FROM subtasks WHERE task_id = ?"
      " ORDER BY sort_order, rowid",
      {task_id}, [&](const database::RowView& row) {
        const auto completed_at = row.is_null(4) ? std::nullopt : std::optional<std::string>(row.text(4));
        subtasks.push_back({{"id", row.text(0)},
                            {"text", nullable_text(row, 1)},
                            {"due_date", nullable_text(row, 2)},
                            {"is_completed", row.integer(3) != 0},
                            {"completed_at", utils::json_or_null(_to_iso(completed_at))},
                            {"sort_order", row.integer(5)}});
      });
  return subtasks;
}

std::string task_status(const Row& row) {
  if (flag(row, "is_completed")) return "completed";
  return flag(row, "is_current") ? "pending" : "deferred";
}

constexpr std::array<std::pair<std::string_view, Serializer>, 9> kSerializers = {{
    {"note", serialize_note},
    {"read", serialize_read},
    {"find", serialize_find},
    {"task", serialize_task},
    {"task_list", serialize_task_list},
    {"event", serialize_event},
    {"person", serialize_person},
    {"folder", serialize_folder},
    {"tag", serialize_tag},
}};

Blob push_item(const std::string& content_id, std::string_view content_type, std::string_view operation, Blob blob) {
  return {{"content_id", content_id},
          {"content_type", content_type},
          {"operation", operation},
          {"blob", std::move(blob)},
          {"blob_version", BLOB_VERSION},
          {"device_timestamp", _now_iso()}};
}

bool is_soft_deleted(const Row& row) {
  const auto* deleted = row.find("is_deleted");
  return deleted && deleted->as_optional_int().value_or(0) != 0;
}

}  // namespace

Serializer serializer_for(std::string_view content_type) {
  for (const auto& [type, serializer] : kSerializers)
    if (type == content_type) return serializer;
  return nullptr;
}

std::optional<std::string> _to_iso(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string value = utils::trim(*stored);
  if (value.empty()) return std::nullopt;
  if (value.ends_with('Z')) return value;
  if (value.find(' ') != std::string::npos && value.find('T') == std::string::npos)
    value[value.find(' ')] = 'T';
  const auto t = value.find('T');
  if (t != std::string::npos && value.find_first_of("+-", t + 1) == std::string::npos) value += 'Z';
  return value;
}

std::string _now_iso() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[sizeof "YYYY-MM-DDTHH:MM:SSZ"];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Blob _get_entity_tag_names(Connection& connection, const std::string& item_id, std::string_view content_type) {
  Blob names = Blob::array();
  connection.for_each_row(
      "SELECT t.display_name FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
      " WHERE et.entity_id = ? AND et.entity_type = ? ORDER BY et.rowid",
      {item_id, content_type}, [&](const database::RowView& row) { names.push_back(row.text(0)); });
  return names;
}

Blob _get_note_mentions(Connection& connection, const std::string& note_id) {
  Blob mentions = Blob::array();
  connection.for_each_row(
      "SELECT mention_text, person_id FROM note_people WHERE note_id = ? ORDER BY rowid", {note_id},
      [&](const database::RowView& row) {
        mentions.push_back({{"text", nullable_text(row, 0)}, {"person_id", row.text(1)}});
      });
  return mentions;
}

Blob _get_note_references(Connection& connection, const std::string& note_id) {
  Blob references = Blob::array();
  connection.for_each_row(
      "SELECT mention_text, target_note_id FROM note_links WHERE source_note_id = ? ORDER BY rowid", {note_id},
      [&](const database::RowView& row) {
        references.push_back({{"text", nullable_text(row, 0)}, {"target_id", row.text(1)}, {"target_type", "note"}});
      });
  return references;
}

Blob serialize_note(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"title", text_or(row, "title")},
               {"body", text_or(row, "text")},
               {"body_format", "plaintext"},
               {"mentions", _get_note_mentions(connection, id)},
               {"references", _get_note_references(connection, id)},
               {"folder_id", nullable_text(row, "folder_id")},
               {"tags", _get_entity_tag_names(connection, id, "note")},
               {"is_pinned", flag(row, "is_pinned")},
               {"source", text_or(row, "source", "manual")}};
  add_times(blob, row);
  return blob;
}

Blob serialize_read(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"url", text_or(row, "url")},
               {"title", text_or(row, "title")},
               {"domain", text_or(row, "source_domain")},
               {"favicon_url", text_or(row, "favicon_url")},
               {"description", text_or(row, "notes")},
               {"summary", text_or(row, "ai_summary_short", text_or(row, "summary"))},
               {"tags", _get_entity_tag_names(connection, id, "read")},
               {"folder_id", nullable_text(row, "folder_id")},
               {"is_read", row.text("read_status") == "read"},
               {"source", "manual"}};
  add_times(blob, row);
  return blob;
}

Blob serialize_find(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"url", text_or(row, "url")},
               {"title", text_or(row, "name")},
               {"domain", text_or(row, "source_domain")},
               {"favicon_url", text_or(row, "icon_url")},
               {"description", text_or(row, "description", text_or(row, "ai_summary_short"))},
               {"tags", _get_entity_tag_names(connection, id, "find")},
               {"folder_id", nullable_text(row, "folder_id")},
               {"source", "manual"}};
  add_times(blob, row);
  return blob;
}

Blob serialize_task(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"title", text_or(row, "text")},
               {"description", text_or(row, "description")},
               {"status", task_status(row)},
               {"priority", text_or(row, "priority", "none")},
               {"due_date", nullable_text(row, "due_date")},
               {"completed_at", time_value(row, "completed_at")},
               {"list_id", nullable_text(row, "list_id")},
               {"folder_id", nullptr},
               {"tags", _get_entity_tag_names(connection, id, "task")},
               {"related_note_id", nullable_text(row, "note_id")},
               {"subtasks", subtasks_of(connection, id)},
               {"source", "manual"}};
  add_times(blob, row);
  return blob;
}

Blob serialize_task_list(Connection&, const Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "name")},
               {"color", text_or(row, "color", "teal")},
               {"sort_order", number_or_zero(row, "sort_order")}};
  add_times(blob, row);
  return blob;
}

Blob serialize_event(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"title", text_or(row, "title")},
               {"start_at", time_value(row, "start_time")},
               {"end_at", time_value(row, "end_time")},
               {"location", text_or(row, "location")},
               {"description", text_or(row, "description")},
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

Blob serialize_person(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  const ChosenContacts contacts = chosen_contacts(connection, id);
  Blob blob = {{"content_id", id},
               {"name", text_or(row, "name")},
               {"email", contacts.email.value_or("")},
               {"phone", contacts.phone.value_or("")},
               {"company", text_or(row, "company")},
               {"role", text_or(row, "role")},
               {"notes", text_or(row, "notes")},
               {"avatar_url", ""},
               {"external_ids", google_contact_ids(connection, id)},
               {"tags", _get_entity_tag_names(connection, id, "person")},
               {"source", "manual"}};
  add_times(blob, row);
  return blob;
}

Blob serialize_folder(Connection&, const Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "name")},
               {"parent_folder_id", nullable_text(row, "parent_id")},
               {"entity_type", text_or(row, "entity_type", "note")},
               {"color", text_or(row, "color")},
               {"icon", text_or(row, "icon")},
               {"sort_order", number_or_zero(row, "sort_order")}};
  add_times(blob, row);
  return blob;
}

Blob serialize_tag(Connection&, const Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "display_name", text_or(row, "name"))},
               {"color", text_or(row, "color")}};
  add_times(blob, row);
  return blob;
}

Blob serialize_settings(Connection& connection) {
  Blob preferences = Blob::object();
  for (const auto& row : connection.query("SELECT key, value FROM settings ORDER BY rowid")) {
    const std::string& key = row["key"].as_text();
    if (!is_device_local_setting(key)) preferences[key] = nullable_text(row, "value");
  }
  return {{"content_id", kSettingsContentId}, {"preferences", std::move(preferences)}, {"updated_at", _now_iso()}};
}

std::optional<Blob> serialize_for_push(Connection& connection, const std::string& content_id,
                                       std::string_view content_type, std::string_view operation) {
  if (content_type == "settings") {
    Blob blob = operation == OP_UPSERT ? serialize_settings(connection) : Blob(nullptr);
    return push_item(std::string(kSettingsContentId), content_type, operation, std::move(blob));
  }
  if (operation == OP_DELETE) return push_item(content_id, content_type, OP_DELETE, nullptr);
  const auto table = content_type_table(content_type);
  if (!table) {
    logger()->warn("Unknown content type {} for item {}; not pushed", content_type, content_id);
    return std::nullopt;
  }
  try {
    const auto row = connection.query_one("SELECT * FROM " + std::string(*table) + " WHERE id = ?", {content_id});
    if (!row) {
      logger()->debug("{} {} not found; skipped", content_type, content_id);
      return std::nullopt;
    }
    if (is_soft_deleted(*row)) return push_item(content_id, content_type, OP_DELETE, nullptr);
    return push_item(content_id, content_type, operation, serializer_for(content_type)(connection, *row));
  } catch (const std::exception& e) {
    logger()->error("Serializing {} {} failed: {}", content_type, content_id, e.what());
    return std::nullopt;
  }
}

}  // namespace zoral::sync
