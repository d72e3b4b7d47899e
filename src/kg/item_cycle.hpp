// One item cycle of the knowledge graph, what the runner's item loop runs once activated: it
// checks the budget, polls new and enriched content, reads each item's entities, then in one
// transaction for the whole batch resolves them and stores the associations and edges; the
// embedding step follows the commit (or the items are owed in the batch when the cycle may not
// call the cloud), then the marks move; owed embeddings follow the new items. Touches the graph's
// tables through the kg functions and the settings' kg_self_person_ids.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "kg/embeddings.hpp"
#include "kg/records.hpp"
#include "kg/resolution.hpp"

namespace zoral::kg {

// The people that stand for the user (the kg_self_person_ids setting, a JSON list of person
// ids); anything else is none.
std::set<std::string> self_person_ids(database::Connection& connection);

// The embedding step of one item, run after its batch's commit while the cycle may call the
// cloud (mains power, the graph's cloud use on, the cloud reachable so far); otherwise the item
// is owed. The default is embed_item.
using EmbeddingStep = std::function<EmbeddingResult(database::Connection&, const ContentItem&)>;

// What an item cycle did.
struct CycleReport {
  std::int64_t items_done = 0;
  std::int64_t items_failed = 0;
  std::string finished_at;  // UTC, ISO 8601; empty when the cycle found nothing to do
};

// Stateless between cycles: each run() works on the caller's connection and thread, so the
// runner's worker and a test may both call it. Once `stopping` reads true the cycle gives up
// between statements: the item in flight rolls back, and the marks keep only what committed.
class ItemCycle {
 public:
  // Runs its argument on a fresh connection that the owner's stop can interrupt (the polls'
  // snapshot is read there).
  using WithConnection = std::function<void(const std::function<void(database::Connection&)>&)>;

  // `stopping` and whatever `with_connection` uses must outlive the cycle.
  ItemCycle(EmbeddingStep embed, const std::atomic<bool>& stopping, WithConnection with_connection);

  // One cycle on `connection`: budget, polls, the walk over at most `limit` items, owed embeddings
  // within what is left of the limit, and the marks. `skip_embeddings` owes every embedding.
  CycleReport run(database::Connection& connection, std::size_t limit, bool skip_embeddings) const;
  // The entity step of one item in one transaction; self person ids get no link.
  void process_item(database::Connection& connection, const ContentItem& item,
                    const std::optional<std::set<std::string>>& self_person_ids) const;

 private:
  using Key = std::pair<std::string, std::string>;  // content type, content id
  // An item's entity step as read before the write lock: its date and its raw entities.
  struct PreparedItem {
    ContentItem item;
    std::optional<std::string> date;
    std::vector<RawEntity> entities;
  };

  PreparedItem prepare_item(database::Connection& connection, const ContentItem& item) const;
  // The entity step's writes, in a transaction (or a savepoint inside the caller's).
  void write_item(database::Connection& connection, const PreparedItem& prepared,
                  const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people) const;
  std::vector<PreparedItem> prepare_items(database::Connection& connection, const std::vector<ContentItem>& items,
                                          std::size_t limit, CycleReport& report, std::set<Key>& visited) const;
  std::vector<ContentItem> write_items(database::Connection& connection, const std::vector<PreparedItem>& prepared,
                                       CycleReport& report, std::set<Key>& visited) const;
  std::vector<ContentItem> embed_items(database::Connection& connection, const std::vector<ContentItem>& written,
                                       bool& embed) const;
  void embed_step(database::Connection& connection, const ContentItem& item, bool& embed) const;
  void embed_owed_items(database::Connection& connection, std::size_t limit, bool& embed, CycleReport& report) const;
  bool may_visit_next(database::Connection& connection) const;
  void throw_if_stopping() const;

  const EmbeddingStep embed_;
  const std::atomic<bool>& stopping_;
  const WithConnection with_connection_;
};

}  // namespace zoral::kg
