// The knowledge graph's row builders (see kg_graph_fixtures.hpp).
#include "support/kg_graph_fixtures.hpp"

namespace zoral::test {

// Writes graph rows directly, so a test can set up an exact graph without running any extraction.
// Entities come first, and links, edges, feedback and thread members then refer to them by id. The
// clique builder combines the smaller ones into a dense group, with the numbering helper supplying
// predictable ids that a test can rebuild for its checks. An entity's names derive from its id:
// "A" is named "Entity A" and normalised to "a".
void KgGraphFixtures::entity(const std::string& id, int mention_count, const std::string& entity_type) {
  connection_.execute(
      "INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES (?, ?, lower(?), ?, ?)",
      {id, "Entity " + id, id, entity_type, mention_count});
}

// A repeated link is skipped without an error, so overlapping lists of items can be linked freely.
void KgGraphFixtures::link(const std::string& content_type, const std::string& content_id, const std::string& entity_id) {
  connection_.execute(
      "INSERT OR IGNORE INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
      " VALUES (?, ?, ?, 'mentions')",
      {content_type, content_id, entity_id});
}

void KgGraphFixtures::link_notes(const std::string& entity_id, const std::vector<std::string>& content_ids) {
  for (const auto& id : content_ids) link("note", id, entity_id);
}

// Stores one row in the given direction and no mirrored one.
void KgGraphFixtures::edge(const std::string& source, const std::string& target, double strength) {
  connection_.execute(
      "INSERT INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type, strength,"
      " evidence_count) VALUES (?, ?, 'co_occurs', ?, 1)",
      {source, target, strength});
}

// Rows are told apart by content ids "fb1", "fb2" and so on, so several adjustments can target one
// entity. Without a thread id the column is NULL, which makes the feedback global.
void KgGraphFixtures::feedback(const std::string& entity_id, double multiplier,
                               const std::optional<std::string>& thread_id) {
  connection_.execute(
      "INSERT INTO kg_feedback_adjustments (content_type, content_id, entity_id, thread_id, weight_multiplier)"
      " VALUES ('note', ?, ?, ?, ?)",
      {"fb" + std::to_string(++feedback_rows_), entity_id, thread_id, multiplier});
}

// The thread row goes in before its members, which refer to it. The entities themselves are not
// created here.
void KgGraphFixtures::thread(const std::string& id, const std::vector<std::string>& entities, const std::string& name,
                             const std::string& status) {
  connection_.execute("INSERT INTO kg_threads (id, name, status) VALUES (?, ?, ?)", {id, name, status});
  for (const auto& entity : entities)
    connection_.execute("INSERT INTO kg_thread_entities (thread_id, entity_id) VALUES (?, ?)", {id, entity});
}

// For prefix "a" and size 3 this gives entities a0 to a2, notes a-n0 to a-n3, twelve links and
// three edges. Prefixes must differ within one database, or the ids collide.
void KgGraphFixtures::clique(const std::string& prefix, int size) {
  const auto members = numbered(prefix, 0, size);
  const auto notes = numbered(prefix + "-n", 0, 4);
  for (const auto& id : notes) note(id);
  for (const auto& member : members) {
    entity(member);
    link_notes(member, notes);
  }
  // Starting j after i gives each pair one edge and no entity an edge to itself; a size of 1 gives
  // none.
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t j = i + 1; j < members.size(); ++j) edge(members[i], members[j], 3.0);
}

void KgGraphFixtures::note(const std::string& id, const std::string& date, const std::string& title) {
  connection_.execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, 'text', ?, ?)",
                      {id, title, date, date + "T09:00:00Z"});
}

// The upper bound is excluded, and the list is empty when `from` is not below `to`.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

}  // namespace zoral::test
