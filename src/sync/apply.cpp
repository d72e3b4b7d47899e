// Applying items from other devices: every blob value is read and checked by kind first, then
// the row is upserted in place (INSERT ... ON CONFLICT(id) DO UPDATE of the listed columns only),
// then its extras and its full-text row, all inside one savepoint per item.
#include "sync/apply.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "database/full_text.hpp"
#include "extractor/sanitizer.hpp"
#include "log/log.hpp"
#include "models/content/tag.hpp"
#include "sync/push_buffer.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using database::Params;
using database::Value;

auto logger() { return log::get("zoral.sync.apply"); }

constexpr std::string_view kStoreNow = "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";

// ---- Reading blob values by kind -------------------------------------------------------------

// One blob (or one element of a blob's list) with the name its errors use ("note blob",
// "task blob subtasks[2]").
class BlobFields {
 public:
  BlobFields(const Blob& blob, std::string where) : blob_(blob), where_(std::move(where)) {
    if (!blob_.is_object()) fail("", "an object");
  }

  // Text or null; `absent` when the key is missing.
  Value text(std::string_view key, Value absent = "") const {
    const Blob* value = find(key);
    if (!value) return absent;
    if (value->is_null()) return nullptr;
    if (!value->is_string()) fail(key, "text or null");
    return value->get<std::string>();
  }
  Value time(std::string_view key) const { return text(key, nullptr); }

  // A boolean or number as an integer, null as 0.
  Value flag(std::string_view key, Value absent = 0) const {
    const Blob* value = find(key);
    if (!value) return absent;
    if (value->is_null()) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (!value->is_number()) fail(key, "a boolean, a number or null");
    return _to_int(key, *value);
  }

  // A number as an integer, or null.
  Value number(std::string_view key, Value absent = 0) const {
    const Blob* value = find(key);
    if (!value) return absent;
    if (value->is_null()) return nullptr;
    if (!value->is_number()) fail(key, "a number or null");
    return _to_int(key, *value);
  }

  // A list (absent or null: empty) whose elements `read` takes apart.
  template <class Read>
  auto list(std::string_view key, Read read) const {
    std::vector<decltype(read(std::declval<const Blob&>(), std::string()))> items;
    const Blob* value = find(key);
    if (!value || value->is_null()) return items;
    if (!value->is_array()) fail(key, "a list");
    for (std::size_t i = 0; i < value->size(); ++i)
      items.push_back(read((*value)[i], where_ + " " + std::string(key) + "[" + std::to_string(i) + "]"));
    return items;
  }

  std::vector<std::string> strings(std::string_view key) const {
    return list(key, [](const Blob& element, const std::string& where) {
      if (!element.is_string()) throw InvalidSyncItem(where + " must be text");
      return element.get<std::string>();
    });
  }

  const Blob* find(std::string_view key) const {
    const auto it = blob_.find(key);
    return it == blob_.end() ? nullptr : &*it;
  }
  // The item's id, which apply_item has set.
  std::string id() const {
    const Blob* id = find("content_id");
    if (!id || !id->is_string() || id->get<std::string>().empty()) fail("content_id", "non-empty text");
    return id->get<std::string>();
  }

  [[noreturn]] void fail(std::string_view key, std::string_view kind) const {
    throw InvalidSyncItem(where_ + (key.empty() ? "" : " key " + std::string(key)) + " must be " + std::string(kind));
  }

 private:
  // The number's integer value (a fraction dropped); one past the integer column's range fails.
  std::int64_t _to_int(std::string_view key, const Blob& number) const {
    constexpr double kLimit = 9.2e18;
    if (number.is_number_unsigned() && number.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) fail(key, "a smaller number");
    if (!number.is_number_float()) return number.get<std::int64_t>();
    const double value = number.get<double>();
    if (!(value > -kLimit && value < kLimit)) fail(key, "a smaller number");
    return static_cast<std::int64_t>(value);
  }

  const Blob& blob_;
  std::string where_;
};

NoteMention read_mention(const Blob& element, const std::string& where) {
  const BlobFields fields(element, where);
  return {fields.text("text", nullptr).as_optional_text(), fields.text("person_id", nullptr).as_optional_text()};
}

NoteReference read_reference(const Blob& element, const std::string& where) {
  const BlobFields fields(element, where);
  return {fields.text("text", nullptr).as_optional_text(), fields.text("target_id", nullptr).as_optional_text(),
          fields.text("target_type", nullptr).as_optional_text()};
}

// ---- Row upserts -------------------------------------------------------------------------------

struct Column {
  std::string_view name;
  // NOT NULL columns: the schema's default, taken on insert when the value is null; an update
  // with null keeps the stored value.
  std::optional<std::string_view> not_null_default = std::nullopt;
  bool insert_only = false;
};

// A table's upsert: `id` and then the listed columns, bound as ?1 (the id), ?2, ... in order.
struct UpsertShape {
  std::string_view table;
  std::vector<Column> columns;
  bool soft_delete = false;  // the row carries is_deleted and deleted_at, and an upsert revives it
};

std::string inserted_value(const Column& column, std::size_t parameter) {
  const std::string bound = "?" + std::to_string(parameter);
  return column.not_null_default ? "coalesce(" + bound + ", " + std::string(*column.not_null_default) + ")" : bound;
}

std::string updated_value(const Column& column, std::size_t parameter, std::string_view table) {
  const std::string bound = "?" + std::to_string(parameter);
  if (!column.not_null_default) return bound;
  return "coalesce(" + bound + ", " + std::string(table) + "." + std::string(column.name) + ")";
}

// The update changes only what differs, so applying the same blob again writes nothing (and does
// not wake the tables' updated_at triggers, which would stamp this device's clock on the row).
std::string upsert_sql(const UpsertShape& shape) {
  std::string names = "id", values = "?1", sets, differs;
  for (std::size_t i = 0; i < shape.columns.size(); ++i) {
    const Column& column = shape.columns[i];
    names += ", " + std::string(column.name);
    values += ", " + inserted_value(column, i + 2);
    if (column.insert_only) continue;
    const std::string value = updated_value(column, i + 2, shape.table);
    const std::string stored = std::string(shape.table) + "." + std::string(column.name);
    sets += std::string(sets.empty() ? "" : ", ") + std::string(column.name) + " = " + value;
    differs += std::string(differs.empty() ? "" : " OR ") + stored + " IS NOT " + value;
  }
  if (shape.soft_delete) {
    sets += ", is_deleted = 0, deleted_at = NULL";
    differs += " OR " + std::string(shape.table) + ".is_deleted <> 0";
  }
  return "INSERT INTO " + std::string(shape.table) + " (" + names + ") VALUES (" + values +
         ") ON CONFLICT (id) DO UPDATE SET " + sets + " WHERE " + differs;
}

// The position of the shape's updatable updated_at among the upsert's values, if it has one.
std::optional<std::size_t> updated_at_position(const UpsertShape& shape) {
  for (std::size_t i = 0; i < shape.columns.size(); ++i)
    if (shape.columns[i].name == "updated_at" && !shape.columns[i].insert_only) return i + 1;
  return std::nullopt;
}

// Sets updated_at (?2) of row ?1 back to the blob's time when something else changed it.
std::string restore_updated_at_sql(const UpsertShape& shape) {
  return "UPDATE " + std::string(shape.table) +
         " SET updated_at = ?2 WHERE id = ?1 AND ?2 IS NOT NULL AND updated_at IS NOT ?2";
}

// A shape with its statements, built once.
struct Upsert {
  UpsertShape shape;
  std::string sql;
  std::optional<std::size_t> updated_at;
  std::string restore_sql;
  explicit Upsert(UpsertShape upsert_shape)
      : shape(std::move(upsert_shape)),
        sql(upsert_sql(shape)),
        updated_at(updated_at_position(shape)),
        restore_sql(restore_updated_at_sql(shape)) {}
};

// Upserts one row: `values` are the id and then the shape's columns in order. An update that
// leaves updated_at as it was (the other device's edit fell in the same second as this one's)
// wakes the table's trigger, which stamps this device's clock; the blob's time is put back.
void upsert(Connection& connection, const Upsert& statement, const Params& values) {
  connection.execute(statement.sql, values);
  if (!statement.updated_at) return;
  connection.execute(statement.restore_sql, {values.front(), values[*statement.updated_at]});
}

const Upsert kNoteUpsert{UpsertShape{"notes",
                             {{"title"},
                              {"text", "''"},
                              {"folder_id"},
                              {"is_pinned", "0"},
                              {"source", "'manual'"},
                              {"created_at"},
                              {"updated_at"},
                              {"date", std::nullopt, true},
                              {"timestamp", std::nullopt, true}},
                             true}};
const Upsert kReadUpsert{UpsertShape{"reads",
                             {{"url", "''"},
                              {"title"},
                              {"source_domain"},
                              {"favicon_url"},
                              {"notes"},
                              {"summary"},
                              {"folder_id"},
                              {"read_status", "'unread'"},
                              {"source"},
                              {"created_at"},
                              {"updated_at"},
                              {"date_added", std::nullopt, true}},
                             true}};
const Upsert kFindUpsert{UpsertShape{"finds",
                             {{"name", "''"},
                              {"url"},
                              {"source_domain"},
                              {"icon_url"},
                              {"description"},
                              {"folder_id"},
                              {"source"},
                              {"created_at"},
                              {"updated_at"},
                              {"date_added", std::nullopt, true}},
                             true}};
const Upsert kTaskUpsert{UpsertShape{"tasks",
                             {{"text", "''"},
                              {"description"},
                              {"note_id"},
                              {"list_id"},
                              {"due_date"},
                              {"priority", "'none'"},
                              {"is_completed", "0"},
                              {"is_current", "1"},
                              {"completed_at"},
                              {"created_at", kStoreNow},
                              {"updated_at", kStoreNow}},
                             true}};
const Upsert kSubtaskUpsert{UpsertShape{"subtasks",
                                {{"task_id"},
                                 {"text", "''"},
                                 {"due_date"},
                                 {"is_completed", "0"},
                                 {"completed_at"},
                                 {"sort_order", "0"},
                                 {"created_at", kStoreNow},
                                 {"updated_at", kStoreNow}}}};
const Upsert kTaskListUpsert{UpsertShape{"task_lists",
                                 {{"name", "''"},
                                  {"color", "'teal'"},
                                  {"sort_order", "0"},
                                  {"created_at", kStoreNow},
                                  {"updated_at", kStoreNow}},
                                 true}};
const Upsert kPersonUpsert{UpsertShape{
    "people", {{"name", "''"}, {"company"}, {"role"}, {"notes"}, {"created_at"}, {"updated_at"}}, true}};
const Upsert kFolderUpsert{UpsertShape{"folders",
                               {{"name", "''"},
                                {"entity_type", "'note'"},
                                {"parent_id"},
                                {"color"},
                                {"icon"},
                                {"sort_order", "0"},
                                {"created_at"},
                                {"updated_at"}}}};
const Upsert kTagUpsert{UpsertShape{
    "tags", {{"name", "''"}, {"display_name", "''"}, {"color"}, {"created_at", kStoreNow}, {"updated_at", kStoreNow}}}};

// ---- Values the blob does not carry as such ----------------------------------------------------

// The local calendar day of a time value on this device (01:30 +05:30 is that day's date only
// where the local zone is +05:30); a bare date is itself; nothing for text that is no time.
Value local_day(const Value& time) {
  const auto iso = _to_iso(time.as_optional_text());
  if (!iso) return nullptr;
  if (iso->size() == 10) return utils::iso_date(*iso);
  const auto parsed = utils::parse_datetime(*iso);
  if (!parsed) return nullptr;
  return utils::format_iso(utils::local_at(utils::to_instant(*parsed))).substr(0, 10);
}

// Note HTML from another device is outside HTML: only the markup the note editor writes stays.
// Text without a "<" holds no markup and is kept exactly.
Value clean_note_body(const Value& body) {
  if (!body.is_text() || body.as_text().find('<') == std::string::npos) return body;
  return extractor::sanitize_html(body.as_text(), {}, extractor::SanitizeProfile::note);
}

// ---- Extras ------------------------------------------------------------------------------------

// The ids as one JSON list, for "NOT IN (SELECT value FROM json_each(?))".
std::string json_list(const std::vector<std::string>& ids) { return utils::dump_spaced_ascii(nlohmann::json(ids)); }

void set_primary_contact(Connection& connection, const std::string& person_id, std::string_view kind,
                         const Value& value) {
  if (!value.is_text() || value.as_text().empty()) return;
  connection.execute("UPDATE people_contacts SET is_primary = 0 WHERE person_id = ? AND contact_type = ? AND is_primary <> 0",
                     {person_id, kind});
  const int marked = connection.execute(
      "UPDATE people_contacts SET is_primary = 1 WHERE rowid = (SELECT rowid FROM people_contacts"
      " WHERE person_id = ? AND contact_type = ? AND contact_value = ? ORDER BY rowid LIMIT 1)",
      {person_id, kind, value});
  if (marked == 0)
    connection.execute(
        "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES (?, ?, ?, ?, 1)",
        {utils::new_id(), person_id, kind, value});
}

// The subtask's row: its id, the task's id and the subtask shape's columns.
Params read_subtask(const Blob& element, const std::string& where, const std::string& task_id,
                          const Value& task_created_at, const Value& task_updated_at) {
  const BlobFields fields(element, where);
  const Value id = fields.text("id", nullptr);
  const bool has_id = id.is_text() && !id.as_text().empty();
  return {has_id ? id : Value(utils::new_id()), task_id, fields.text("text"), fields.text("due_date", nullptr),
          fields.flag("is_completed"), fields.time("completed_at"), fields.number("sort_order"),
          fields.text("created_at", task_created_at), fields.text("updated_at", task_updated_at)};
}

void replace_subtasks(Connection& connection, const std::string& task_id, const std::vector<Params>& subtasks) {
  std::vector<std::string> kept;
  for (const auto& subtask : subtasks) kept.push_back(subtask[0].as_text());
  connection.execute("DELETE FROM subtasks WHERE task_id = ? AND id NOT IN (SELECT value FROM json_each(?))",
                     {task_id, json_list(kept)});
  for (const auto& subtask : subtasks) upsert(connection, kSubtaskUpsert, subtask);
}

// Task status: completed, pending (current) or anything else (deferred: neither).
std::pair<Value, Value> task_flags(const Value& status) {
  const auto text = status.as_optional_text();
  return {text == "completed" ? 1 : 0, text == "pending" ? 1 : 0};
}

void soft_delete(Connection& connection, std::string_view table, const std::string& id) {
  connection.execute("UPDATE " + std::string(table) + " SET is_deleted = 1, deleted_at = CURRENT_TIMESTAMP WHERE id = ?",
                     {id});
}

// Soft delete, then the index row at the row's rowid.
void soft_delete_indexed(Connection& connection, std::string_view table, const std::string& id) {
  soft_delete(connection, table, id);
  if (const auto rowid = _get_rowid(connection, table, id)) database::full_text_upkeep().remove(connection, table, *rowid);
}

// ---- One tag per name --------------------------------------------------------------------------
// Two devices that each made a tag of one name while apart hold one tag under two ids. A tag is its
// name, so both settle on the smaller id, which every device picks alike: the other id's links move
// to it, the other id goes, and this device pushes what it changed so that the sender settles too.

struct TagLink {
  std::string entity_type, entity_id;
};

// A change the apply made on its own account (outside the pulled item): it must travel, so it
// goes to the push buffer also inside the applying scope.
void push_own_change(Connection& connection, const std::string& content_id, std::string_view operation) {
  if (auto buffer = get_push_buffer()) buffer->enqueue(connection, content_id, "tag", operation);
}

// Deletes the tag and answers the items it was linked to.
std::vector<TagLink> remove_tag_keeping_links(Connection& connection, const std::string& tag_id) {
  std::vector<TagLink> links;
  connection.for_each_row("SELECT entity_type, entity_id FROM entity_tags WHERE tag_id = ? ORDER BY rowid", {tag_id},
                          [&](const database::RowView& row) { links.push_back({std::string(row.text(0)), std::string(row.text(1))}); });
  connection.execute("DELETE FROM tags WHERE id = ?", {tag_id});
  push_own_change(connection, tag_id, OP_DELETE);
  return links;
}

void link_tag(Connection& connection, const std::string& tag_id, const std::vector<TagLink>& links) {
  for (const auto& link : links)
    connection.execute(
        "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (tag_id, entity_type, entity_id) DO NOTHING",
        {utils::new_id(), tag_id, link.entity_type, link.entity_id});
}

// The local tag keeps the name: an incoming id held here too folds into it, and the local tag is
// announced so that the sending device folds its own id into it.
void keep_local_tag(Connection& connection, const std::string& local_id, const std::string& incoming_id) {
  if (_get_rowid(connection, "tags", incoming_id))
    link_tag(connection, local_id, remove_tag_keeping_links(connection, incoming_id));
  push_own_change(connection, local_id, OP_UPSERT);
}

// ---- Dispatch ----------------------------------------------------------------------------------

using Deserializer = void (*)(Connection&, const Blob&);
using Deleter = void (*)(Connection&, const std::string&);

struct ContentTypeHandlers {
  std::string_view type;
  Deserializer deserialize;
  Deleter remove;
};

constexpr std::array<ContentTypeHandlers, 10> kHandlers = {{
    {"note", deserialize_note, delete_note},
    {"read", deserialize_read, delete_read},
    {"find", deserialize_find, delete_find},
    {"task", deserialize_task, delete_task},
    {"task_list", deserialize_task_list, delete_task_list},
    {"event", deserialize_event, delete_event},
    {"person", deserialize_person, delete_person},
    {"folder", deserialize_folder, delete_folder},
    {"tag", deserialize_tag, delete_tag},
    {"settings", deserialize_settings, delete_settings},
}};

const ContentTypeHandlers* handlers_of(std::string_view content_type) {
  const auto it = std::find_if(kHandlers.begin(), kHandlers.end(), [&](const auto& h) { return h.type == content_type; });
  return it == kHandlers.end() ? nullptr : &*it;
}

std::string item_text(const Blob& item, std::string_view key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) throw InvalidSyncItem("sync item key " + std::string(key) + " must be text");
  return it->get<std::string>();
}

bool is_empty_blob(const Blob* blob) { return !blob || blob->is_null() || (blob->is_object() && blob->empty()); }

}  // namespace

// ---- apply_item --------------------------------------------------------------------------------

ApplyResult apply_item(Connection& connection, const Blob& item) {
  if (!item.is_object()) throw InvalidSyncItem("sync item must be an object");
  const std::string content_type = item_text(item, "content_type");
  const std::string operation = item_text(item, "operation");
  const std::string content_id = item_text(item, "content_id");
  const ContentTypeHandlers* handlers = handlers_of(content_type);
  if (!handlers) {
    logger()->warn("Unknown content type {} for item {}; skipped", content_type, content_id);
    return ApplyResult::skipped;
  }
  if (operation != OP_UPSERT && operation != OP_DELETE) {
    logger()->warn("Unknown operation {} for {} {}; skipped", operation, content_type, content_id);
    return ApplyResult::skipped;
  }
  const auto blob_entry = item.find("blob");
  const Blob* blob = blob_entry == item.end() ? nullptr : &*blob_entry;
  if (operation == OP_UPSERT && is_empty_blob(blob)) {
    logger()->warn("Upsert of {} {} carries no blob; skipped", content_type, content_id);
    return ApplyResult::skipped;
  }
  if (content_id.empty()) throw InvalidSyncItem("sync item key content_id must not be empty");

  database::Transaction savepoint(connection);
  if (operation == OP_DELETE) {
    handlers->remove(connection, content_id);
  } else {
    if (!blob->is_object()) throw InvalidSyncItem(content_type + " blob must be an object");
    Blob own = *blob;
    own["content_id"] = content_id;
    handlers->deserialize(connection, own);
  }
  savepoint.commit();
  return ApplyResult::applied;
}

// ---- Deserializers -----------------------------------------------------------------------------

void deserialize_note(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "note blob");
  const std::string id = fields.id();
  const Value created_at = fields.time("created_at");
  const Params row = {id,
                fields.text("title"),
                clean_note_body(fields.text("body")),
                fields.text("folder_id", nullptr),
                fields.flag("is_pinned"),
                fields.text("source", "sync"),
                created_at,
                fields.time("updated_at"),
                local_day(created_at),
                created_at};
  const auto tags = fields.strings("tags");
  const auto mentions = fields.list("mentions", read_mention);
  const auto references = fields.list("references", read_reference);

  upsert(connection, kNoteUpsert, row);
  _resolve_tags(connection, id, "note", tags);
  _sync_note_mentions(connection, id, mentions);
  _sync_note_references(connection, id, references);
  database::full_text_upkeep().resync(connection, "notes", id);
}

void deserialize_read(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "read blob");
  const std::string id = fields.id();
  const Value created_at = fields.time("created_at");
  const Params row = {id,
                fields.text("url"),
                fields.text("title"),
                fields.text("domain"),
                fields.text("favicon_url"),
                fields.text("description"),
                fields.text("summary"),
                fields.text("folder_id", nullptr),
                fields.flag("is_read").as_int() != 0 ? "read" : "unread",
                fields.text("source", "sync"),
                created_at,
                fields.time("updated_at"),
                local_day(created_at)};
  const auto tags = fields.strings("tags");

  upsert(connection, kReadUpsert, row);
  _resolve_tags(connection, id, "read", tags);
  database::full_text_upkeep().resync(connection, "reads", id);
}

void deserialize_find(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "find blob");
  const std::string id = fields.id();
  const Value created_at = fields.time("created_at");
  const Params row = {id,
                fields.text("title"),
                fields.text("url"),
                fields.text("domain"),
                fields.text("favicon_url"),
                fields.text("description"),
                fields.text("folder_id", nullptr),
                fields.text("source", "sync"),
                created_at,
                fields.time("updated_at"),
                local_day(created_at)};
  const auto tags = fields.strings("tags");

  upsert(connection, kFindUpsert, row);
  _resolve_tags(connection, id, "find", tags);
  database::full_text_upkeep().resync(connection, "finds", id);
}

void deserialize_task(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "task blob");
  const std::string id = fields.id();
  const Value created_at = fields.time("created_at");
  const Value updated_at = fields.time("updated_at");
  const auto [is_completed, is_current] = task_flags(fields.text("status", "pending"));
  const Params row = {id,
                fields.text("title"),
                fields.text("description"),
                fields.text("related_note_id", nullptr),
                fields.text("list_id", nullptr),
                fields.text("due_date", nullptr),
                fields.text("priority", "none"),
                is_completed,
                is_current,
                fields.time("completed_at"),
                created_at,
                updated_at};
  const auto tags = fields.strings("tags");
  const auto subtasks = fields.list("subtasks", [&](const Blob& element, const std::string& where) {
    return read_subtask(element, where, id, created_at, updated_at);
  });

  upsert(connection, kTaskUpsert, row);
  _resolve_tags(connection, id, "task", tags);
  replace_subtasks(connection, id, subtasks);
}

void deserialize_task_list(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "task_list blob");
  upsert(connection, kTaskListUpsert,
         {fields.id(), fields.text("name"), fields.text("color", "teal"), fields.number("sort_order"),
          fields.time("created_at"), fields.time("updated_at")});
}

void deserialize_event(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "event blob");
  const std::string id = fields.id();
  const Blob* attendees = fields.find("attendees");
  if (attendees && !attendees->is_null() && !attendees->is_array()) fields.fail("attendees", "a list or null");
  const std::string attendee_text =
      attendees && attendees->is_array() && !attendees->empty() ? utils::dump_spaced_ascii(*attendees) : "[]";
  const Params row = {fields.text("title"),     fields.text("description"), fields.text("location"),
                      fields.time("start_at"), fields.time("end_at"),      attendee_text,
                      fields.time("updated_at"), id};
  if (!_get_rowid(connection, "google_calendar_events", id)) {
    logger()->debug("Event {} is not on this device; skipped", id);
    return;
  }
  // A missing or empty time keeps the stored one: an event without times would leave every day
  // view. The table's triggers keep events_fts in step with the update.
  connection.execute(
      "UPDATE google_calendar_events SET title = ?, description = ?, location = ?,"
      " start_time = coalesce(nullif(?, ''), start_time), end_time = coalesce(nullif(?, ''), end_time),"
      " attendees = ?, updated_at = ? WHERE id = ?",
      row);
}

void deserialize_person(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "person blob");
  const std::string id = fields.id();
  const Params row = {id,
                fields.text("name"),
                fields.text("company"),
                fields.text("role"),
                fields.text("notes"),
                fields.time("created_at"),
                fields.time("updated_at")};
  const Value email = fields.text("email");
  const Value phone = fields.text("phone");
  const auto tags = fields.strings("tags");

  upsert(connection, kPersonUpsert, row);
  set_primary_contact(connection, id, "email", email);
  set_primary_contact(connection, id, "phone", phone);
  _resolve_tags(connection, id, "person", tags);
  database::full_text_upkeep().resync(connection, "people", id);
}

void deserialize_folder(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "folder blob");
  upsert(connection, kFolderUpsert,
         {fields.id(), fields.text("name"), fields.text("entity_type", "note"), fields.text("parent_folder_id", nullptr),
          fields.text("color"), fields.text("icon"), fields.number("sort_order"), fields.time("created_at"),
          fields.time("updated_at")});
}

void deserialize_tag(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "tag blob");
  const std::string id = fields.id();
  const Value display_name = fields.text("name");
  const std::string name = models::content::normalize_tag_name(display_name.as_optional_text().value_or(""));
  if (name.empty()) fields.fail("name", "a name with a letter a-z, a digit or a hyphen");
  const Params row = {id, name, display_name, fields.text("color"), fields.time("created_at"), fields.time("updated_at")};
  const auto holder = connection.query_one("SELECT id FROM tags WHERE name = ? AND id <> ?", {name, id});
  if (holder && (*holder)["id"].as_text() < id) {
    keep_local_tag(connection, (*holder)["id"].as_text(), id);
    return;
  }
  std::vector<TagLink> links;
  if (holder) links = remove_tag_keeping_links(connection, (*holder)["id"].as_text());
  upsert(connection, kTagUpsert, row);
  link_tag(connection, id, links);
}

void deserialize_settings(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "settings blob");
  const Blob* preferences = fields.find("preferences");
  if (!preferences || preferences->is_null()) return;
  if (!preferences->is_object()) fields.fail("preferences", "an object or null");
  for (const auto& [key, value] : preferences->items()) {
    if (is_device_local_setting(key)) continue;
    if (!value.is_string() || !nlohmann::json::accept(value.get<std::string>())) {
      logger()->warn("Setting {} from another device is not JSON text; skipped", key);
      continue;
    }
    connection.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {key, value.get<std::string>()});
  }
}

// ---- Deleters ----------------------------------------------------------------------------------

void delete_note(Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, "notes", id);
}

void delete_read(Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, "reads", id);
}

void delete_find(Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, "finds", id);
}

void delete_task(Connection& connection, const std::string& id) { soft_delete(connection, "tasks", id); }

void delete_task_list(Connection& connection, const std::string& id) {
  connection.execute("UPDATE tasks SET list_id = NULL WHERE list_id = ?", {id});
  soft_delete(connection, "task_lists", id);
}

// The table's delete trigger removes the event's index row.
void delete_event(Connection& connection, const std::string& id) {
  connection.execute("DELETE FROM google_calendar_events WHERE id = ?", {id});
}

void delete_person(Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, "people", id);
}

void delete_folder(Connection& connection, const std::string& id) {
  const auto folder = connection.query_one("SELECT entity_type FROM folders WHERE id = ?", {id});
  if (!folder) return;
  const auto kind = folder->text("entity_type");
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFolderTables = {
      {{"note", "notes"}, {"read", "reads"}, {"find", "finds"}}};
  for (const auto& [type, table] : kFolderTables)
    if (kind == type) connection.execute("UPDATE " + std::string(table) + " SET folder_id = NULL WHERE folder_id = ?", {id});
  connection.execute("DELETE FROM folders WHERE id = ?", {id});
}

// Its links go with it (ON DELETE CASCADE).
void delete_tag(Connection& connection, const std::string& id) {
  connection.execute("DELETE FROM tags WHERE id = ?", {id});
}

// The settings item is never deleted: every device keeps its own settings table.
void delete_settings(Connection&, const std::string&) {}

// ---- Extras ------------------------------------------------------------------------------------

void _resolve_tags(Connection& connection, const std::string& item_id, std::string_view content_type,
                   const std::vector<std::string>& names) {
  std::vector<std::string> tag_ids;
  std::unordered_set<std::string> seen;  // a note may carry very many tags: no search per name
  for (const auto& given : names) {
    const std::string name = models::content::normalize_tag_name(given);
    if (name.empty()) continue;
    std::string tag_id;
    if (const auto tag = connection.query_one("SELECT id FROM tags WHERE name = ?", {name})) {
      tag_id = (*tag)["id"].as_text();
    } else {
      tag_id = utils::new_id();
      connection.execute("INSERT INTO tags (id, name, display_name, color) VALUES (?, ?, ?, NULL)",
                         {tag_id, name, utils::trim(given)});
    }
    if (seen.insert(tag_id).second) tag_ids.push_back(tag_id);
  }
  connection.execute(
      "DELETE FROM entity_tags WHERE entity_type = ? AND entity_id = ? AND tag_id NOT IN (SELECT value FROM json_each(?))",
      {content_type, item_id, json_list(tag_ids)});
  for (const auto& tag_id : tag_ids)
    connection.execute(
        "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (tag_id, entity_type, entity_id) DO NOTHING",
        {utils::new_id(), tag_id, content_type, item_id});
}

void _sync_note_mentions(Connection& connection, const std::string& note_id, const std::vector<NoteMention>& mentions) {
  std::vector<std::string> people;
  for (const auto& mention : mentions)
    if (mention.person_id && !mention.person_id->empty()) people.push_back(*mention.person_id);
  connection.execute("DELETE FROM note_people WHERE note_id = ? AND person_id NOT IN (SELECT value FROM json_each(?))",
                     {note_id, json_list(people)});
  // A person linked already keeps its row; one this device does not have yet is left out.
  for (const auto& mention : mentions) {
    if (!mention.person_id || mention.person_id->empty()) continue;
    connection.execute(
        "INSERT INTO note_people (id, note_id, person_id, mention_text)"
        " SELECT ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM people WHERE id = ?)"
        " ON CONFLICT (note_id, person_id) DO NOTHING",
        {utils::new_id(), note_id, *mention.person_id, mention.text.value_or(""), *mention.person_id});
  }
}

void _sync_note_references(Connection& connection, const std::string& note_id,
                           const std::vector<NoteReference>& references) {
  std::vector<std::string> targets;
  for (const auto& reference : references)
    if (reference.target_id && !reference.target_id->empty() && reference.target_type == "note")
      targets.push_back(*reference.target_id);
  connection.execute(
      "DELETE FROM note_links WHERE source_note_id = ? AND target_note_id NOT IN (SELECT value FROM json_each(?))",
      {note_id, json_list(targets)});
  for (const auto& reference : references) {
    if (!reference.target_id || reference.target_id->empty() || reference.target_type != "note") continue;
    connection.execute(
        "INSERT INTO note_links (id, source_note_id, target_note_id, mention_text)"
        " SELECT ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM notes WHERE id = ?)"
        " ON CONFLICT (source_note_id, target_note_id) DO NOTHING",
        {utils::new_id(), note_id, *reference.target_id, reference.text.value_or(""), *reference.target_id});
  }
}

std::optional<std::int64_t> _get_rowid(Connection& connection, std::string_view table, const std::string& id) {
  const auto row = connection.query_one("SELECT rowid FROM " + std::string(table) + " WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return (*row)["rowid"].as_int();
}

}  // namespace zoral::sync
