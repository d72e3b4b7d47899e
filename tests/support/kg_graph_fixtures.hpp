// Builders of the knowledge graph's own rows for the graph, community and thread tests:
// entities, links of items to entities, co-occurrence edges, global and thread feedback, and
// threads with their entities. Plain inserts into a migrated database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"

namespace zoral::test {

class KgGraphFixtures {
 public:
  explicit KgGraphFixtures(database::Connection& connection) : connection_(connection) {}

  void entity(const std::string& id, int mention_count = 1, const std::string& entity_type = "topic");
  void link(const std::string& content_type, const std::string& content_id, const std::string& entity_id);
  // Links `entity_id` to each of `content_ids` (all notes).
  void link_notes(const std::string& entity_id, const std::vector<std::string>& content_ids);
  void edge(const std::string& source, const std::string& target, double strength = 1.0);
  void feedback(const std::string& entity_id, double multiplier,
                const std::optional<std::string>& thread_id = std::nullopt);
  void thread(const std::string& id, const std::vector<std::string>& entities, const std::string& name = "Unnamed Thread",
              const std::string& status = "active");
  // `size` entities prefix0.. sharing 4 live notes of their own (prefix-n0..) and all edges
  // between them (strength 3): one community.
  void clique(const std::string& prefix, int size);
  // A live note with a title and a date.
  void note(const std::string& id, const std::string& date = "2026-01-05", const std::string& title = "A note");

 private:
  database::Connection& connection_;
  int feedback_rows_ = 0;  // each row its own item: one scope per row
};

// prefix + from, ..., prefix + (to - 1).
std::vector<std::string> numbered(const std::string& prefix, int from, int to);

}  // namespace zoral::test
