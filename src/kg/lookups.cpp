// The graph's look-ups by name and by item, each one query over the graph's tables.
#include "kg/lookups.hpp"

#include "database/like.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
using database::Row;

// One stage of find_entities_by_name: `sql` ends where the type filter and the order follow.
std::vector<Row> entity_match_stage(Connection& connection, const std::string& sql, const std::string& value,
                                    const std::string& type, std::int64_t limit) {
  // Plain ? marks bind left to right, so the parameters are added in the order the final text
  // holds them: the searched value, the type if there is one, then the limit.
  database::Params params{value};
  std::string filter;
  // An empty type adds neither the condition nor a parameter. The two must change together, or the
  // limit would bind to the type's place.
  if (!type.empty()) {
    filter = " AND e.entity_type = ?";
    params.emplace_back(type);
  }
  params.emplace_back(limit);
  return connection.query(sql + filter + " ORDER BY e.mention_count DESC LIMIT ?", params);
}

}  // namespace

bool has_entity_table(Connection& connection) {
  try {
    // LIMIT 0 fetches no row: the query succeeds on an empty table and throws when the table does
    // not exist, which is all this needs to learn.
    connection.query("SELECT 1 FROM kg_entities LIMIT 0");
    return true;
  } catch (const std::exception&) {
    // Whatever std::exception the query throws gives the same answer, so false means "cannot be
    // read" and not strictly "missing".
    return false;
  }
}

std::vector<Row> top_topics(Connection& connection, std::int64_t limit) {
  return connection.query(
      "SELECT name, mention_count FROM kg_entities WHERE entity_type = 'topic' ORDER BY mention_count DESC LIMIT ?",
      {limit});
}

std::vector<Row> find_entities_by_name(Connection& connection, const std::string& search, const std::string& type,
                                       std::int64_t limit) {
  const std::string pattern = database::like_contains_wildcards(search);
  // The value is compared as given, so this stage finds something only when the caller passes the
  // name in its stored normalised form. One hit here ends the search: the stages are never merged,
  // so an exact match hides the entities that merely contain the name.
  auto matches = entity_match_stage(
      connection, "SELECT e.* FROM kg_entities AS e WHERE e.normalised_name = ? AND e.is_active = 1", search, type, limit);
  if (matches.empty()) {
    matches = entity_match_stage(connection,
                                 "SELECT e.* FROM kg_entities AS e WHERE lower_unicode(e.name) LIKE ? AND e.is_active = 1",
                                 pattern, type, limit);
  }
  if (matches.empty()) {
    // Aliases come last because the join can return one entity several times. With two matching
    // aliases it takes two of the `limit` rows.
    matches = entity_match_stage(connection,
                                 "SELECT e.* FROM kg_entity_aliases AS a JOIN kg_entities AS e ON e.id = a.entity_id"
                                 " WHERE lower_unicode(a.alias) LIKE ? AND e.is_active = 1",
                                 pattern, type, limit);
  }
  return matches;
}

std::optional<Row> get_entity_row(Connection& connection, const std::string& entity_id) {
  // There is no is_active condition here, so an id also finds an entity that the look-ups by name
  // leave out.
  return connection.query_one("SELECT * FROM kg_entities WHERE id = ?", {entity_id});
}

std::vector<Row> get_entity_aliases(Connection& connection, const std::string& entity_id) {
  return connection.query("SELECT alias FROM kg_entity_aliases WHERE entity_id = ? ORDER BY rowid", {entity_id});
}

std::vector<Row> get_entity_threads(Connection& connection, const std::string& entity_id) {
  return connection.query(
      "SELECT t.name, t.status FROM kg_thread_entities AS te JOIN kg_threads AS t ON t.id = te.thread_id"
      " WHERE te.entity_id = ? ORDER BY te.weight DESC",
      {entity_id});
}

std::int64_t count_entity_items(Connection& connection, const std::string& entity_id) {
  // A COUNT without GROUP BY gives one row even when nothing matches, so the result can be
  // dereferenced without a check; an unknown entity counts 0.
  return (*connection.query_one("SELECT COUNT(*) AS n FROM kg_content_entities WHERE entity_id = ?", {entity_id}))["n"]
      .as_int();
}

std::vector<Row> get_entity_items(Connection& connection, const std::string& entity_id, std::int64_t limit) {
  // `content_date IS NULL` is 0 for dated rows and 1 for undated ones, so sorting by it first puts
  // the undated last, whatever the direction of the date order.
  return connection.query(
      "SELECT content_type, content_id, content_date FROM kg_content_entities WHERE entity_id = ?"
      " ORDER BY content_date IS NULL, content_date DESC LIMIT ?",
      {entity_id, limit});
}

std::vector<Row> get_co_occurring_entities(Connection& connection, const std::string& entity_id, std::int64_t limit) {
  // An edge may hold the entity at either end, so the CASE joins the opposite one: for an edge
  // from A to B, asking for B gives A. The numbered ?1 lets one bound id serve all three
  // comparisons; plain ? marks would need it three times.
  return connection.query(
      "SELECT e.name, e.entity_type, r.evidence_count FROM kg_entity_relationships AS r"
      " JOIN kg_entities AS e ON e.id = CASE WHEN r.source_entity_id = ?1 THEN r.target_entity_id"
      " ELSE r.source_entity_id END"
      " WHERE (r.source_entity_id = ?1 OR r.target_entity_id = ?1) AND r.relationship_type = 'co_occurs'"
      " AND e.is_active = 1 ORDER BY r.evidence_count DESC LIMIT ?2",
      {entity_id, limit});
}

std::vector<Row> get_similar_items(Connection& connection, const ContentKey& item, std::int64_t limit) {
  return connection.query(
      "SELECT target_type, target_id, similarity FROM kg_content_similarities"
      " WHERE source_type = ? AND source_id = ? ORDER BY similarity DESC LIMIT ?",
      {item.type, item.id, limit});
}

std::vector<Row> get_items_sharing_entities(Connection& connection, const ContentKey& item,
                                            const std::set<ContentKey>& excluded, std::int64_t limit) {
  // The order follows the marks in the text below: the item's type and id, then whatever the
  // select of excluded keys adds, then the limit. The call that builds that select must therefore
  // stay between the two.
  database::Params params{item.type, item.id};
  const std::string excluded_keys = content_keys_select(excluded, params);
  params.emplace_back(limit);
  // The item shares all its entities with itself, so it would rank at the top of its own list
  // unless `excluded` holds it. DISTINCT counts an entity once however many links join it to the
  // same item.
  return connection.query(
      "SELECT content_type, content_id, COUNT(DISTINCT entity_id) AS shared FROM kg_content_entities"
      " WHERE entity_id IN (SELECT entity_id FROM kg_content_entities WHERE content_type = ? AND content_id = ?)"
      " AND (content_type, content_id) NOT IN (" + excluded_keys + ")"
      " GROUP BY content_type, content_id ORDER BY shared DESC LIMIT ?",
      params);
}

std::vector<Row> get_items_of_same_threads(Connection& connection, const ContentKey& item, std::int64_t limit) {
  // The thread-content table is joined to itself through the thread: `mine` is the item's own
  // membership, `other` the rest. An item that shares two active threads with this one gives two
  // rows, one per thread name, and both count towards the limit.
  return connection.query(
      "SELECT other.content_type, other.content_id, t.name FROM kg_thread_content AS mine"
      " JOIN kg_threads AS t ON t.id = mine.thread_id AND t.status = 'active'"
      " JOIN kg_thread_content AS other ON other.thread_id = mine.thread_id"
      " WHERE mine.content_type = ?1 AND mine.content_id = ?2"
      " AND NOT (other.content_type = ?1 AND other.content_id = ?2)"
      " ORDER BY other.relevance_score DESC LIMIT ?3",
      {item.type, item.id, limit});
}

std::vector<Row> get_item_threads(Connection& connection, const ContentKey& item) {
  return connection.query(
      "SELECT t.name, t.status FROM kg_thread_content AS tc JOIN kg_threads AS t ON t.id = tc.thread_id"
      " WHERE tc.content_type = ? AND tc.content_id = ? ORDER BY tc.relevance_score DESC",
      {item.type, item.id});
}

std::vector<Row> get_item_entities(Connection& connection, const ContentKey& item) {
  // DISTINCT folds the several links one entity may have to the same item into one row.
  return connection.query(
      "SELECT DISTINCT e.id, e.name, e.entity_type, e.mention_count FROM kg_content_entities AS ce"
      " JOIN kg_entities AS e ON e.id = ce.entity_id"
      " WHERE ce.content_type = ? AND ce.content_id = ? AND e.is_active = 1 ORDER BY e.mention_count DESC",
      {item.type, item.id});
}

}  // namespace zoral::kg
