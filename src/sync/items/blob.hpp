// What the formats of every synced content type share: reading local rows into blob values,
// reading blob values by kind, upserting a row from named column values, and the tag links and
// soft deletes that several types have. Each type's own format lives in a file of its own here.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace zoral::sync::items {

using Blob = nlohmann::ordered_json;

// An item or blob value of the wrong kind; the message names the key. Nothing of the item is written.
class InvalidSyncItem : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- Outgoing: blob values from a local row ----------------------------------------------------

// The column's text, or `fallback` when it is NULL or empty.
std::string text_or(const database::Row& row, std::string_view column, std::string_view fallback = "");
// The column's text, or JSON null.
Blob nullable_text(const database::Row& row, std::string_view column);
// The `preferred` column's text when it is not empty, else the `fallback` column's (or null).
Blob preferred_text(const database::Row& row, std::string_view preferred, std::string_view fallback);
Blob nullable_text(const database::RowView& row, int column);
// A stored time as it travels (see _to_iso), or JSON null.
Blob time_value(const database::Row& row, std::string_view column);
Blob time_value(const database::RowView& row, int column);
// A 0/1 column; NULL is false.
bool flag(const database::Row& row, std::string_view column);
std::int64_t number_or_zero(const database::Row& row, std::string_view column);
// created_at and updated_at, as every blob ends.
void add_times(Blob& blob, const database::Row& row);

// A stored time as it travels: null for nothing or blank; white space trimmed; "Z" kept; the
// database clock's "YYYY-MM-DD HH:MM:SS" (UTC) gains "T" and "Z"; a date-time without a zone
// gains "Z"; an offset or a bare date is kept.
std::optional<std::string> _to_iso(const std::optional<std::string>& stored);
// The device clock in UTC: YYYY-MM-DDTHH:MM:SSZ.
std::string _now_iso();

// ---- Incoming: blob values by kind -------------------------------------------------------------

// One blob (or one element of a blob's list) with the name its errors use ("note blob",
// "task blob subtasks[2]"). Every reader raises InvalidSyncItem for a value of the wrong kind.
class BlobFields {
 public:
  BlobFields(const Blob& blob, std::string where);

  // Text or null; `absent` when the key is missing.
  database::Value text(std::string_view key, database::Value absent = "") const;
  // Text or null; null when the key is missing.
  database::Value time(std::string_view key) const { return text(key, nullptr); }
  // A boolean or number as an integer, null as 0.
  database::Value flag(std::string_view key, database::Value absent = 0) const;
  // A number as an integer (a fraction dropped), or null.
  database::Value number(std::string_view key, database::Value absent = 0) const;
  // A list of texts (absent or null: empty).
  std::vector<std::string> strings(std::string_view key) const;

  // A list (absent or null: empty) whose elements `read(element, where)` takes apart.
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

  // The value under `key`, or nullptr.
  const Blob* find(std::string_view key) const;
  // The blob's content_id (a tag named by its own blob inside an item).
  std::string id() const;

  [[noreturn]] void fail(std::string_view key, std::string_view kind) const;

 private:
  std::int64_t to_int(std::string_view key, const Blob& number) const;

  const Blob& blob_;
  std::string where_;
};

// ---- Incoming: row upserts from named values ---------------------------------------------------

// The database clock as the content tables store it, for a NOT NULL time column's default.
inline constexpr std::string_view kStoreNow = "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";

struct Column {
  std::string_view name;
  // NOT NULL columns: the schema's default, taken on insert when the value is null; an update
  // with null keeps the stored value.
  std::optional<std::string_view> not_null_default = std::nullopt;
  bool insert_only = false;
};

// A table's upsert: its id and the listed columns.
struct UpsertShape {
  std::string_view table;
  std::vector<Column> columns;
  bool soft_delete = false;  // the row carries is_deleted and deleted_at, and an upsert revives it
};

// One value per column of a shape, by column name, in any order.
using NamedValues = std::vector<std::pair<std::string_view, database::Value>>;

// A shape with its statements, built once. INSERT ... ON CONFLICT (id) DO UPDATE of the listed
// columns only, and only where something differs, so that the same blob applied again writes
// nothing (and does not wake the tables' updated_at triggers).
class Upsert {
 public:
  explicit Upsert(UpsertShape shape);

  // Upserts row `id`. `values` name every column of the shape once; a missing or unknown name is
  // a mistake in the caller and raises std::logic_error before anything is written. An update
  // that leaves updated_at as it was (the other device's edit fell in the same second as this
  // one's) wakes the table's trigger, which stamps this device's clock; the blob's time is put back.
  void run(database::Connection& connection, const std::string& id, const NamedValues& values) const;

 private:
  database::Params bound(const std::string& id, const NamedValues& values) const;

  UpsertShape shape_;
  std::string sql_;
  std::optional<std::size_t> updated_at_;  // the position of an updatable updated_at in the bound values
  std::string restore_updated_at_sql_;
};

// ---- Incoming: what several types share --------------------------------------------------------

// The ids as one JSON list, for "NOT IN (SELECT value FROM json_each(?))".
std::string json_list(const std::vector<std::string>& ids);

// The local calendar day of a time value on this device (01:30 +05:30 is that day's date only
// where the local zone is +05:30); a bare date is itself; nothing for text that is no time.
database::Value local_day(const database::Value& time);

// The cloud service's stamp of the pulled change being applied on this thread, for the appliers
// that weigh it against what this device did itself (a tag deleted here). apply_item opens one
// around each item; outside one there is none. Nests.
class IncomingStamp {
 public:
  explicit IncomingStamp(std::optional<std::string> server_timestamp);
  ~IncomingStamp();
  IncomingStamp(const IncomingStamp&) = delete;
  IncomingStamp& operator=(const IncomingStamp&) = delete;

  static const std::optional<std::string>& current();

 private:
  std::optional<std::string> stamp_;
  const std::optional<std::string>* outer_;
};

// Marks the row deleted; a missing id changes nothing.
void soft_delete(database::Connection& connection, std::string_view table, const std::string& id);
// The same, then the row's full-text entry goes.
void soft_delete_indexed(database::Connection& connection, std::string_view table, const std::string& id);

// Sets `column` to NULL in every row of `table` that holds `id` there, each row keeping its
// updated_at (the update's trigger stamps it with this device's time otherwise): a pulled deletion
// frees them alike on every device that applies it, so it is no edit of this one's. `table` and
// `column` are the code's own names.
void free_rows_of_deleted(database::Connection& connection, std::string_view table, std::string_view column,
                          const std::string& id);

// The rowid of the row with this id in one of the content tables; nothing when there is none.
std::optional<std::int64_t> _get_rowid(database::Connection& connection, std::string_view table,
                                       const std::string& id);

}  // namespace zoral::sync::items
