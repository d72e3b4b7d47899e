// The shared pieces of the sync formats: row values into blob values, blob values checked by
// kind, named-column upserts, tag links and soft deletes.
#include "sync/items/blob.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "services/index/fts.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::sync::items {

using database::Connection;
using database::Row;
using database::Value;

// ---- Outgoing ----------------------------------------------------------------------------------

std::string text_or(const Row& row, std::string_view column, std::string_view fallback) {
  const auto value = row.text(column);
  return value && !value->empty() ? *value : std::string(fallback);
}

Blob nullable_text(const Row& row, std::string_view column) { return utils::json_or_null(row.text(column)); }

Blob preferred_text(const Row& row, std::string_view preferred, std::string_view fallback) {
  const auto value = row.text(preferred);
  // An empty preferred column counts as missing and falls through, but an empty fallback column
  // travels as empty text, because only NULL turns into JSON null there.
  return value && !value->empty() ? Blob(*value) : nullable_text(row, fallback);
}

Blob nullable_text(const database::RowView& row, int column) {
  return row.is_null(column) ? Blob(nullptr) : Blob(row.text(column));
}

Blob time_value(const Row& row, std::string_view column) { return utils::json_or_null(_to_iso(row.text(column))); }

Blob time_value(const database::RowView& row, int column) {
  return row.is_null(column) ? Blob(nullptr) : utils::json_or_null(_to_iso(std::string(row.text(column))));
}

bool flag(const Row& row, std::string_view column) { return row[column].as_optional_int().value_or(0) != 0; }

std::int64_t number_or_zero(const Row& row, std::string_view column) {
  return row[column].as_optional_int().value_or(0);
}

void add_times(Blob& blob, const Row& row) {
  blob["created_at"] = time_value(row, "created_at");
  blob["updated_at"] = time_value(row, "updated_at");
}

// The steps depend on their order: trimming comes first so that the tests for a closing Z and for
// a blank value see the bare text. The database form 2024-05-01 10:00:00 has a space and no T,
// becomes 2024-05-01T10:00:00, then gains Z.
std::optional<std::string> _to_iso(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string value = utils::trim(*stored);
  if (value.empty()) return std::nullopt;
  if (value.ends_with('Z')) return value;
  if (value.find(' ') != std::string::npos && value.find('T') == std::string::npos)
    value[value.find(' ')] = 'T';
  const auto t = value.find('T');
  // The search for a sign starts after the T because the hyphens of the date itself would
  // otherwise look like a negative offset. A bare date has no T and so never gains a Z.
  if (t != std::string::npos && value.find_first_of("+-", t + 1) == std::string::npos) value += 'Z';
  return value;
}

std::string _now_iso() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&now, &utc);
  // sizeof counts the literal's closing null as well: 20 characters plus 1, so strftime has room
  // for the whole text.
  char text[sizeof "YYYY-MM-DDTHH:MM:SSZ"];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// ---- Blob values by kind -----------------------------------------------------------------------

BlobFields::BlobFields(const Blob& blob, std::string where) : blob_(blob), where_(std::move(where)) {
  // Looking up a key in a JSON value that is not an object finds nothing, so without this check a
  // list would read as a blob with every key missing and yield defaults.
  if (!blob_.is_object()) fail("", "an object");
}

// Missing and null are different results. With the default absent value a missing key gives empty
// text, which an upsert stores, while null lets a NOT NULL column keep its stored value and clears
// a nullable one.
Value BlobFields::text(std::string_view key, Value absent) const {
  const Blob* value = find(key);
  if (!value) return absent;
  if (value->is_null()) return nullptr;
  if (!value->is_string()) fail(key, "text or null");
  return value->get<std::string>();
}

Value BlobFields::flag(std::string_view key, Value absent) const {
  const Blob* value = find(key);
  if (!value) return absent;
  // Null becomes 0 here, whereas number() passes null on, so a flag sent as null does overwrite
  // the stored value of a NOT NULL column.
  if (value->is_null()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (!value->is_number()) fail(key, "a boolean, a number or null");
  return to_int(key, *value);
}

Value BlobFields::number(std::string_view key, Value absent) const {
  const Blob* value = find(key);
  if (!value) return absent;
  if (value->is_null()) return nullptr;
  if (!value->is_number()) fail(key, "a number or null");
  return to_int(key, *value);
}

std::vector<std::string> BlobFields::strings(std::string_view key) const {
  return list(key, [](const Blob& element, const std::string& where) {
    if (!element.is_string()) throw InvalidSyncItem(where + " must be text");
    return element.get<std::string>();
  });
}

// The pointer leads into the blob that the reader refers to, so it holds only while that blob
// lives unchanged.
const Blob* BlobFields::find(std::string_view key) const {
  const auto it = blob_.find(key);
  return it == blob_.end() ? nullptr : &*it;
}

std::string BlobFields::id() const {
  const Blob* id = find("content_id");
  if (!id || !id->is_string() || id->get<std::string>().empty()) fail("content_id", "non-empty text");
  return id->get<std::string>();
}

// With an empty key the message speaks of the whole blob. For where "find blob", key "url" and
// kind "text or null" it reads "find blob key url must be text or null".
void BlobFields::fail(std::string_view key, std::string_view kind) const {
  throw InvalidSyncItem(where_ + (key.empty() ? "" : " key " + std::string(key)) + " must be " + std::string(kind));
}

// One past the integer column's range fails.
std::int64_t BlobFields::to_int(std::string_view key, const Blob& number) const {
  // Converting a double outside the integer's range is undefined behaviour. The limit lies a
  // little under 2^63, about 9.223e18, so a float that passes always fits.
  constexpr double kLimit = 9.2e18;
  // The JSON library holds large positive integers as unsigned; read as signed, one above
  // INT64_MAX would turn negative instead of failing.
  if (number.is_number_unsigned() && number.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) fail(key, "a smaller number");
  if (!number.is_number_float()) return number.get<std::int64_t>();
  const double value = number.get<double>();
  // The condition is written as a negation so that NaN, for which both comparisons are false,
  // fails too.
  if (!(value > -kLimit && value < kLimit)) fail(key, "a smaller number");
  // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int64_t>(value);
}

// ---- Named-column upserts ----------------------------------------------------------------------
namespace {

// The bound values are the id (?1) and then the shape's columns in order (?2, ...).
std::string bound_at(std::size_t column) { return "?" + std::to_string(column + 2); }

std::string inserted_value(const Column& column, std::size_t position) {
  const std::string bound = bound_at(position);
  return column.not_null_default ? "coalesce(" + bound + ", " + std::string(*column.not_null_default) + ")" : bound;
}

// Null keeps the stored value by naming it as the second choice. For the folder's sort_order, at
// position 5, this gives coalesce(?7, folders.sort_order), where the insert has coalesce(?7, 0).
std::string updated_value(const Column& column, std::size_t position, std::string_view table) {
  const std::string bound = bound_at(position);
  if (!column.not_null_default) return bound;
  return "coalesce(" + bound + ", " + std::string(table) + "." + std::string(column.name) + ")";
}

// Numbered placeholders let one bound value serve the insert, the SET list and the comparison, so
// each column is bound once however often it appears.
std::string upsert_sql(const UpsertShape& shape) {
  std::string names = "id", values = "?1", sets, differs;
  for (std::size_t i = 0; i < shape.columns.size(); ++i) {
    const Column& column = shape.columns[i];
    names += ", " + std::string(column.name);
    values += ", " + inserted_value(column, i);
    // An insert-only column is already in the insert lists; leaving here keeps it out of both the
    // SET list and the comparison, so a differing value alone causes no update.
    if (column.insert_only) continue;
    const std::string value = updated_value(column, i, shape.table);
    const std::string stored = std::string(shape.table) + "." + std::string(column.name);
    sets += std::string(sets.empty() ? "" : ", ") + std::string(column.name) + " = " + value;
    // IS NOT compares NULL as a value. With <> a change from or to NULL would yield NULL, and the
    // WHERE would drop the update.
    differs += std::string(differs.empty() ? "" : " OR ") + stored + " IS NOT " + value;
  }
  if (shape.soft_delete) {
    // These pieces open with a comma and an OR, so a soft-delete shape needs at least one column
    // that is not insert-only before them.
    sets += ", is_deleted = 0, deleted_at = NULL";
    // A deleted row that otherwise equals the blob must still count as different, or it would not
    // be revived.
    differs += " OR " + std::string(shape.table) + ".is_deleted <> 0";
  }
  return "INSERT INTO " + std::string(shape.table) + " (" + names + ") VALUES (" + values +
         ") ON CONFLICT (id) DO UPDATE SET " + sets + " WHERE " + differs;
}

std::optional<std::size_t> updated_at_position(const UpsertShape& shape) {
  // The result is one past the column's index because the id takes place 0 of the bound values.
  // For folders updated_at is column 7, hence position 8.
  for (std::size_t i = 0; i < shape.columns.size(); ++i)
    if (shape.columns[i].name == "updated_at" && !shape.columns[i].insert_only) return i + 1;
  return std::nullopt;
}

}  // namespace

// Members are initialised in the order the class declares them, and the later ones read shape_, so
// shape_ must stay declared first.
Upsert::Upsert(UpsertShape shape)
    : shape_(std::move(shape)),
      sql_(upsert_sql(shape_)),
      updated_at_(updated_at_position(shape_)),
      restore_updated_at_sql_("UPDATE " + std::string(shape_.table) +
                              " SET updated_at = ?2 WHERE id = ?1 AND ?2 IS NOT NULL AND updated_at IS NOT ?2") {}

database::Params Upsert::bound(const std::string& id, const NamedValues& values) const {
  // Equal counts, together with finding every column below, rule out an unknown name as long as
  // the shape lists no column twice.
  if (values.size() != shape_.columns.size())
    throw std::logic_error("an upsert of " + std::string(shape_.table) + " needs one value per column");
  database::Params params;
  params.reserve(values.size() + 1);
  params.emplace_back(id);
  for (const Column& column : shape_.columns) {
    // The values are put into the shape's order, whatever order the caller used, because the
    // placeholder numbers follow the shape.
    const auto named = std::find_if(values.begin(), values.end(), [&](const auto& value) { return value.first == column.name; });
    if (named == values.end())
      throw std::logic_error("an upsert of " + std::string(shape_.table) + " lacks column " + std::string(column.name));
    params.push_back(named->second);
  }
  return params;
}

void Upsert::run(Connection& connection, const std::string& id, const NamedValues& values) const {
  const database::Params params = bound(id, values);
  connection.execute(sql_, params);
  if (!updated_at_) return;
  // This reuses the id and time already bound. It matches no row when the blob brought no time or
  // the row already holds it.
  connection.execute(restore_updated_at_sql_, {params.front(), params[*updated_at_]});
}

// ---- Shared extras -----------------------------------------------------------------------------

std::string json_list(const std::vector<std::string>& ids) { return utils::dump_spaced_ascii(nlohmann::json(ids)); }

Value local_day(const Value& time) {
  const auto iso = _to_iso(time.as_optional_text());
  if (!iso) return nullptr;
  // Ten characters is the length of a bare date. It skips the zone conversion below, which could
  // move it to a neighbouring day.
  if (iso->size() == 10) return utils::iso_date(*iso);
  const auto parsed = utils::parse_datetime(*iso);
  if (!parsed) return nullptr;
  // The first ten characters of the local ISO text are its date. On a device at +02:00,
  // 2024-05-01T23:30:00Z becomes 01:30 of the next day and gives 2024-05-02.
  return utils::format_iso(utils::local_at(utils::to_instant(*parsed))).substr(0, 10);
}

namespace {
// Points at the stamp inside the innermost open IncomingStamp of this thread, and is null when
// none is open. It owns nothing.
thread_local const std::optional<std::string>* current_stamp = nullptr;
const std::optional<std::string> kNoStamp;
}  // namespace

IncomingStamp::IncomingStamp(std::optional<std::string> server_timestamp)
    : stamp_(std::move(server_timestamp)), outer_(current_stamp) {
  // The initialiser list has already saved the outer pointer, so it can be overwritten now. Since
  // the member's address is published, the object must stay where it is, which is why copying is
  // deleted.
  current_stamp = &stamp_;
}

// Restoring the outer pointer is right only when scopes close in the reverse order of opening, as
// local variables do.
IncomingStamp::~IncomingStamp() { current_stamp = outer_; }

// An open scope without a timestamp and no scope at all look the same to the caller. The reference
// must not be kept past the end of the scope.
const std::optional<std::string>& IncomingStamp::current() { return current_stamp ? *current_stamp : kNoStamp; }

void soft_delete(Connection& connection, std::string_view table, const std::string& id) {
  connection.execute("UPDATE " + std::string(table) + " SET is_deleted = 1, deleted_at = CURRENT_TIMESTAMP WHERE id = ?",
                     {id});
}

void soft_delete_indexed(Connection& connection, std::string_view table, const std::string& id) {
  soft_delete(connection, table, id);
  // The row is only marked deleted, so its rowid can still be looked up afterwards. A missing id
  // yields none and leaves the index alone.
  if (const auto rowid = _get_rowid(connection, table, id)) services::index::delete_fts_of_table(connection, table, *rowid);
}

void free_rows_of_deleted(Connection& connection, std::string_view table, std::string_view column,
                          const std::string& id) {
  const std::string where = " WHERE " + std::string(column) + " = ?";
  // The ids and times must be read before the update: afterwards the column is NULL, so the same
  // condition no longer finds these rows, and the trigger may have replaced their times.
  const auto freed = connection.query("SELECT id, updated_at FROM " + std::string(table) + where, {id});
  connection.execute("UPDATE " + std::string(table) + " SET " + std::string(column) + " = NULL" + where, {id});
  for (const auto& row : freed)
    connection.execute("UPDATE " + std::string(table) + " SET updated_at = ? WHERE id = ?", {row["updated_at"], row["id"]});
}

std::optional<std::int64_t> _get_rowid(Connection& connection, std::string_view table, const std::string& id) {
  const auto row = connection.query_one("SELECT rowid FROM " + std::string(table) + " WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return (*row)["rowid"].as_int();
}

}  // namespace zoral::sync::items
