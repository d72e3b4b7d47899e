// Tags and their links: one transaction per write, its push queued inside it. A soft-deleted
// item keeps its links in step but is never pushed. Touches tags and entity_tags; reads the
// item tables only to see whether an item is soft-deleted.
#include "services/content/tags.hpp"

#include <algorithm>

#include "database/constraint_errors.hpp"
#include "database/partial_update.hpp"
#include "models/base.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Transaction;

// Keeps tags unique by normalised name and links them to items identified by a type and an id.
// Names are checked and normalised before they reach the table, and a clash on insert surfaces as
// TagNameTaken, which get_or_create_tag turns into a second look-up. Changing a tag pushes the
// tag, while changing a link pushes the item that carries it. set_entity_tags combines the two: it
// finds or creates the tags first, then replaces the links in one transaction.
constexpr std::string_view kTagType = models::content_types::tag.name;
// Starts with a space because it is appended directly to a query. The name settles the order
// between tags of equal use; usage_count is only read by the queries here, not written.
constexpr std::string_view kByUse = " ORDER BY usage_count DESC, name";

// The column name becomes part of the SQL text, so pass only fixed names from the code, such as
// "id" and "name" below. The value is bound.
std::optional<Tag> tag_where(Connection& connection, std::string_view column, const std::string& value) {
  auto row = connection.query_one("SELECT * FROM tags WHERE " + std::string(column) + " = ?", {value});
  if (!row) return std::nullopt;
  return Tag::from_row(*row);
}

// Turns the problem text into an exception, for callers that must refuse a bad name;
// set_entity_tags asks tag_name_problem directly and skips such names instead.
void check_name(const std::string& name) {
  if (auto problem = models::content::tag_name_problem(name)) throw std::invalid_argument(*problem);
}

// The name is not among the columns, so an update can change how a tag is shown but not the key it
// is found by.
std::vector<database::ColumnWrite> tag_column_writes(const models::content::TagUpdate& update) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_sent(writes, "display_name", update.display_name);
  add_if_sent(writes, "color", update.color);
  return writes;
}

// Links the item to each tag, skipping links that exist already.
void link_all(Connection& connection, const std::vector<std::string>& tag_ids, const std::string& entity_type,
              const std::string& entity_id) {
  // OR IGNORE also covers a tag id that occurs twice in the list, as when two given names
  // normalise to the same tag.
  for (const auto& tag_id : tag_ids)
    connection.execute("INSERT OR IGNORE INTO entity_tags (tag_id, entity_type, entity_id) VALUES (?, ?, ?)",
                       {tag_id, entity_type, entity_id});
}

// Removes the item's links to every tag outside `kept`.
void unlink_others(Connection& connection, const std::vector<std::string>& kept, const std::string& entity_type,
                   const std::string& entity_id) {
  // The links are read into a vector before the first DELETE, so the loop does not run over rows
  // it is removing. With tags b and c linked and a and b kept, only c is unlinked; link_all then
  // adds a.
  for (const auto& tag : get_entity_tags(connection, entity_type, entity_id))
    if (std::find(kept.begin(), kept.end(), tag.id) == kept.end())
      connection.execute("DELETE FROM entity_tags WHERE tag_id = ? AND entity_type = ? AND entity_id = ?",
                         {tag.id, entity_type, entity_id});
}

}  // namespace

std::vector<Tag> list_tags(Connection& connection, const std::optional<std::string>& entity_type) {
  if (!entity_type) return models::records_from<Tag>(connection.query("SELECT * FROM tags" + std::string(kByUse)));
  // EXISTS yields a tag once however many items carry it, where a join would repeat it for each
  // link. Only the link's type is tested, not the state of the item.
  return models::records_from<Tag>(
      connection.query("SELECT * FROM tags t WHERE EXISTS"
                       " (SELECT 1 FROM entity_tags et WHERE et.tag_id = t.id AND et.entity_type = ?)" +
                           std::string(kByUse),
                       {*entity_type}));
}

std::optional<Tag> get_tag(Connection& connection, const std::string& tag_id) {
  return tag_where(connection, "id", tag_id);
}

std::optional<Tag> get_tag_by_name(Connection& connection, const std::string& name) {
  return tag_where(connection, "name", normalize_tag_name(name));
}

// Relies on the unique name in the table rather than on a look-up beforehand, so two writers
// creating the same tag cannot both succeed.
Tag create_tag(Connection& connection, const models::content::TagCreate& tag) {
  check_name(tag.name);
  const std::string id = utils::new_id();
  try {
    // Declared inside the try block, so the transaction has ended before the handler runs.
    Transaction transaction(connection);
    connection.execute(
        "INSERT INTO tags (id, name, display_name, color) VALUES (?, ?, ?, ?)",
        {id, normalize_tag_name(tag.name), models::content::tag_display_name(tag.name, tag.display_name), tag.color});
    sync::push_change(connection, id, kTagType, sync::OP_UPSERT);
    transaction.commit();
  } catch (const std::exception& error) {
    // Only a uniqueness clash becomes TagNameTaken; other errors pass on with their own type.
    if (database::is_unique_violation(error)) throw TagNameTaken();
    throw;
  }
  // Read back after the commit, as the INSERT names four columns and the Tag also needs the rest.
  return get_tag(connection, id).value();
}

Tag get_or_create_tag(Connection& connection, const std::string& name, const std::optional<std::string>& color) {
  check_name(name);
  // An existing tag comes back as it is: `color` applies only to a tag created here.
  if (auto existing = get_tag_by_name(connection, name)) return *existing;
  try {
    return create_tag(connection, {name, std::nullopt, color});
  } catch (const TagNameTaken&) {
    // Another writer created it between the look-up and the insert.
    return get_tag_by_name(connection, name).value();
  }
}

std::optional<Tag> update_tag(Connection& connection, const std::string& tag_id,
                              const models::content::TagUpdate& update) {
  const auto writes = tag_column_writes(update);
  if (writes.empty()) return get_tag(connection, tag_id);
  Transaction transaction(connection);
  // No updated row means no such tag, so the function leaves before a push for an unknown id is
  // queued.
  if (update_columns(connection, "tags", writes, tag_id) == 0) return std::nullopt;
  sync::push_change(connection, tag_id, kTagType, sync::OP_UPSERT);
  transaction.commit();
  return get_tag(connection, tag_id);
}

bool delete_tag(Connection& connection, const std::string& tag_id) {
  Transaction transaction(connection);
  // The row is really deleted, not marked as the reads are. An id that matches no row ends here
  // without a push.
  if (connection.execute("DELETE FROM tags WHERE id = ?", {tag_id}) == 0) return false;
  sync::push_change(connection, tag_id, kTagType, sync::OP_DELETE);
  transaction.commit();
  return true;
}

// Does not look at the item itself, so links still held by a soft-deleted item are answered too.
std::vector<TagSummary> get_entity_tags(Connection& connection, const std::string& entity_type,
                                        const std::string& entity_id) {
  return models::records_from<TagSummary>(connection.query(
      "SELECT t.id, t.name, t.display_name, t.color FROM tags t JOIN entity_tags et ON et.tag_id = t.id"
      " WHERE et.entity_type = ? AND et.entity_id = ? ORDER BY t.name",
      {entity_type, entity_id}));
}

bool add_tag_to_entity(Connection& connection, const std::string& tag_id, const std::string& entity_type,
                       const std::string& entity_id) {
  Transaction transaction(connection);
  const int added =
      connection.execute("INSERT OR IGNORE INTO entity_tags (tag_id, entity_type, entity_id) VALUES (?, ?, ?)",
                         {tag_id, entity_type, entity_id});
  // OR IGNORE reports zero rows for a link that exists already. Nothing changed, so the item is
  // not pushed.
  if (added == 0) return false;
  push_item_unless_deleted(connection, entity_type, entity_id);
  transaction.commit();
  return true;
}

bool remove_tag_from_entity(Connection& connection, const std::string& tag_id, const std::string& entity_type,
                            const std::string& entity_id) {
  Transaction transaction(connection);
  const int removed =
      connection.execute("DELETE FROM entity_tags WHERE tag_id = ? AND entity_type = ? AND entity_id = ?",
                         {tag_id, entity_type, entity_id});
  // Removing a link that is not there is no error, and it causes no push.
  if (removed == 0) return false;
  push_item_unless_deleted(connection, entity_type, entity_id);
  transaction.commit();
  return true;
}

// An empty list, or one whose names are all skipped, removes every tag from the item. The item is
// pushed even when its links end up as they were, unless it is soft-deleted.
std::vector<TagSummary> set_entity_tags(Connection& connection, const std::string& entity_type,
                                        const std::string& entity_id, const std::vector<std::string>& names) {
  std::vector<std::string> tag_ids;
  // Names that could not be stored as a tag (nothing left after normalising, too long) are skipped.
  for (const auto& name : names)
    if (!models::content::tag_name_problem(name)) tag_ids.push_back(get_or_create_tag(connection, name).summary.id);
  // Opened after the loop, in which get_or_create_tag commits each new tag by itself. Those tags
  // therefore remain if the linking below fails.
  Transaction transaction(connection);
  unlink_others(connection, tag_ids, entity_type, entity_id);
  link_all(connection, tag_ids, entity_type, entity_id);
  push_item_unless_deleted(connection, entity_type, entity_id);
  transaction.commit();
  return get_entity_tags(connection, entity_type, entity_id);
}

std::vector<TagSummary> search_tags(Connection& connection, const std::string& query, std::int64_t limit) {
  // Normalised like the stored names, so both sides of the comparison have the same form. An empty
  // prefix matches every tag, and the answer is then the most used ones up to the limit.
  const std::string prefix = normalize_tag_name(query);
  // Comparing with substr instead of LIKE keeps % and _ in the query from acting as wildcards.
  return models::records_from<TagSummary>(connection.query(
      "SELECT id, name, display_name, color FROM tags WHERE substr(name, 1, ?) = ?" + std::string(kByUse) + " LIMIT ?",
      {static_cast<std::int64_t>(prefix.size()), prefix, limit}));
}

// Tags with a usage_count of zero are left out, so fewer than `limit` may come back. Tags of equal
// use have no fixed order here, unlike in list_tags.
std::vector<TagSummary> get_popular_tags(Connection& connection, std::int64_t limit) {
  return models::records_from<TagSummary>(connection.query(
      "SELECT id, name, display_name, color FROM tags WHERE usage_count > 0 ORDER BY usage_count DESC LIMIT ?",
      {limit}));
}

}  // namespace zoral::services::content
