// The item cycle (see item_cycle.hpp): polls, the batch's reads and its one transaction, the
// embedding step, the owed embeddings and the marks.
#include "kg/item_cycle.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kg/associations.hpp"
#include "kg/constants.hpp"
#include "kg/embedding_debts.hpp"
#include "kg/extraction.hpp"
#include "kg/polling.hpp"
#include "kg/retry_service.hpp"
#include "kg/state.hpp"
#include "log/log.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
using ItemKey = std::pair<std::string, std::string>;  // content type, content id
auto item_cycle_logger() { return log::get("zoral.kg"); }

// Thrown inside an item once the cycle is stopping, so the item's transaction rolls back.
struct StopRequested : std::runtime_error {
  StopRequested() : std::runtime_error("KG task runner stopping") {}
};

// The column that dates each type of item; the row is read whether deleted or not.
std::optional<std::string> content_date(Connection& connection, std::string_view content_type,
                                        const std::string& content_id) {
  static const std::map<std::string_view, std::string> queries = {
      {"note", "SELECT date AS d FROM notes WHERE id = ?"},
      {"read", "SELECT date_added AS d FROM reads WHERE id = ?"},
      {"find", "SELECT created_at AS d FROM finds WHERE id = ?"},
      {"task", "SELECT created_at AS d FROM tasks WHERE id = ?"},
      {"event", "SELECT start_time AS d FROM google_calendar_events WHERE id = ?"},
      {"digest", "SELECT generated_at AS d FROM digests WHERE id = ?"},
  };
  const auto query = queries.find(content_type);
  if (query == queries.end()) return std::nullopt;
  const auto row = connection.query_one(query->second, {content_id});
  return row ? row->text("d") : std::nullopt;
}

// Adds one resolved entity to the item's pair list: each entity once, carrying its raw entity
// of highest confidence (the first on a tie).
void join_pair_list(std::vector<EntityEntry>& pairs, const RawEntity& raw, const ResolvedEntity& resolved) {
  const auto same = std::ranges::find_if(
      pairs, [&](const EntityEntry& entry) { return entry.second.entity_id == resolved.entity_id; });
  if (same == pairs.end())
    pairs.emplace_back(raw, resolved);
  else if (raw.confidence > same->first.confidence)
    *same = {raw, resolved};
}

// At most MAX_PAIRED_ENTITIES entries, those of highest confidence, in their list order.
std::vector<EntityEntry> strongest(std::vector<EntityEntry> pairs) {
  if (pairs.size() <= MAX_PAIRED_ENTITIES) return pairs;
  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return pairs[a].first.confidence > pairs[b].first.confidence;
  });
  order.resize(MAX_PAIRED_ENTITIES);
  std::ranges::sort(order);
  std::vector<EntityEntry> kept;
  for (const auto i : order) kept.push_back(std::move(pairs[i]));
  return kept;
}

// The new items in their order, then each enriched item not already among them.
std::vector<ContentItem> merged_items(const std::vector<ContentItem>& fresh, const std::vector<ContentItem>& enriched) {
  std::vector<ContentItem> merged = fresh;
  std::set<ItemKey> keys;
  for (const auto& item : fresh) keys.insert({item.content_type, item.content_id});
  for (const auto& item : enriched)
    if (keys.insert({item.content_type, item.content_id}).second) merged.push_back(item);
  return merged;
}

// The last item of the longest prefix of `list` that was visited: the mark may pass only those.
std::optional<ContentItem> mark_after_walk(const std::vector<ContentItem>& list,
                                           const std::set<ItemKey>& visited) {
  std::optional<ContentItem> mark;
  for (const auto& item : list) {
    if (!visited.contains({item.content_type, item.content_id})) break;
    mark = item;
  }
  return mark;
}

// What a cycle polled after, to move the marks past the items it visited.
struct Marks {
  const std::vector<ContentItem>& fresh;
  const PollMark& fresh_from;
  const std::vector<ContentItem>& enriched;
  const PollMark& enriched_from;
};

// Owes the embeddings of `owed` and moves each mark past the items visited, in the caller's
// transaction.
void finish_batch(Connection& connection, const std::vector<ContentItem>& owed, const Marks& marks,
                  const std::set<ItemKey>& visited) {
  for (const auto& item : owed) owe_embedding(connection, item.content_type, item.content_id);
  if (const auto mark = mark_after_walk(marks.fresh, visited)) advance_content_hwm(connection, *mark, marks.fresh_from);
  if (const auto mark = mark_after_walk(marks.enriched, visited))
    advance_enrichment_hwm(connection, *mark, marks.enriched_from);
}

}  // namespace

std::set<std::string> self_person_ids(Connection& connection) {
  const auto row = connection.query_one("SELECT value FROM settings WHERE key = 'kg_self_person_ids'");
  const auto list = nlohmann::json::parse(row ? row->text("value").value_or("") : "", nullptr, false);
  std::set<std::string> ids;
  if (list.is_array())
    for (const auto& id : list)
      if (id.is_string()) ids.insert(id.get<std::string>());
  return ids;
}

ItemCycle::ItemCycle(EmbeddingStep embed, const std::atomic<bool>& stopping, WithConnection with_connection)
    : embed_(std::move(embed)), stopping_(stopping), with_connection_(std::move(with_connection)) {}

void ItemCycle::throw_if_stopping() const {
  if (stopping_) throw StopRequested();
}

CycleReport ItemCycle::run(Connection& connection, std::size_t limit, bool skip_embeddings) const {
  CycleReport report;
  if (!has_budget(connection, "background")) return report;
  std::vector<ContentItem> fresh, enriched;
  PollMark fresh_from, enriched_from;
  with_connection_([&](Connection& poll) {
    // One snapshot: the marks read here are the ones the items were polled after.
    database::ReadTransaction snapshot(poll);
    fresh_from = get_mark(poll, CONTENT_HWM_KEY);
    enriched_from = get_mark(poll, ENRICHMENT_HWM_KEY);
    fresh = poll_new_content(poll, limit);
    enriched = poll_enriched_content(poll, limit);
  });
  const auto merged = merged_items(fresh, enriched);
  if (!merged.empty()) item_cycle_logger()->info("KG cycle: {} new, {} enriched items", fresh.size(), enriched.size());

  bool embed = !skip_embeddings && is_cloud_allowed(connection);
  std::set<Key> visited;
  std::vector<ContentItem> written;
  const Marks marks{fresh, fresh_from, enriched, enriched_from};
  // The batch's writes in one transaction, its reads done before the write lock is taken: the
  // items' entity steps, and when the cycle may not call the cloud their owed embeddings and the
  // marks. Otherwise the marks move once the embedding step has embedded or owed each item.
  const auto prepared = prepare_items(connection, merged, limit, report, visited);
  if (!prepared.empty() || !visited.empty()) {
    database::Transaction batch(connection);
    written = write_items(connection, prepared, report, visited);
    if (!embed) finish_batch(connection, written, marks, visited);
    batch.commit();
  }
  if (embed && !visited.empty()) {
    const auto owed = embed_items(connection, written, embed);
    database::Transaction finish(connection);
    finish_batch(connection, owed, marks, visited);
    finish.commit();
  }
  if (visited.size() < limit) embed_owed_items(connection, limit - visited.size(), embed, report);
  if (merged.empty() && report.items_done + report.items_failed == 0) return report;
  report.finished_at = utils::now_utc_iso();
  return report;
}

// The embedding step of each written item until the cloud cannot be reached; answers the items
// left to owe.
std::vector<ContentItem> ItemCycle::embed_items(Connection& connection, const std::vector<ContentItem>& written,
                                                bool& embed) const {
  std::vector<ContentItem> owed;
  for (const auto& item : written) {
    if (!embed || stopping_) {
      owed.push_back(item);
      continue;
    }
    try {
      embed_step(connection, item, embed);
    } catch (const std::exception& error) {
      if (stopping_) throw;  // the marks stay: the items are found again after the restart
      item_cycle_logger()->error("KG embedding of {}/{} failed: {}", item.content_type, item.content_id, error.what());
    }
  }
  return owed;
}

// Reads the entity steps of the first `limit` items, until the budget runs out or the cycle
// stops; an item whose reads failed counts as failed and visited.
std::vector<ItemCycle::PreparedItem> ItemCycle::prepare_items(Connection& connection,
                                                              const std::vector<ContentItem>& items,
                                                              std::size_t limit, CycleReport& report,
                                                              std::set<Key>& visited) const {
  std::vector<PreparedItem> prepared;
  for (const auto& item : items) {
    if (prepared.size() + visited.size() == limit || !may_visit_next(connection)) break;
    try {
      prepared.push_back(prepare_item(connection, item));
    } catch (const std::exception& error) {
      if (stopping_) break;
      item_cycle_logger()->error("KG item {}/{} failed: {}", item.content_type, item.content_id, error.what());
      ++report.items_failed;
      visited.insert({item.content_type, item.content_id});
    }
  }
  return prepared;
}

// Inside the batch's transaction: each prepared item's entity step in a savepoint of its own (a
// failing item rolls back alone and counts as failed). Answers the items written; every item
// tried counts as visited.
std::vector<ContentItem> ItemCycle::write_items(Connection& connection, const std::vector<PreparedItem>& prepared,
                                                CycleReport& report, std::set<Key>& visited) const {
  std::vector<ContentItem> written;
  if (prepared.empty()) return written;
  const auto self_ids = self_person_ids(connection);
  PeopleSnapshot people;
  for (const auto& entry : prepared) {
    const auto& item = entry.item;
    if (stopping_) break;
    try {
      write_item(connection, entry, self_ids, people);
      written.push_back(item);
      ++report.items_done;
    } catch (const std::exception& error) {
      if (stopping_) break;  // rolled back: the item is found again after the restart
      // SQLite may have ended the whole transaction on its own; then the batch cannot go on.
      if (!connection.in_transaction()) throw;
      item_cycle_logger()->error("KG item {}/{} failed: {}", item.content_type, item.content_id, error.what());
      ++report.items_failed;
    }
    visited.insert({item.content_type, item.content_id});
  }
  return written;
}

bool ItemCycle::may_visit_next(Connection& connection) const {
  if (stopping_) return false;
  if (has_budget(connection, "background")) return true;
  item_cycle_logger()->info("Budget exhausted mid-cycle, stopping");
  return false;
}

// Runs the embedding step on an item. The first unreachable or stalled call ends the cycle's
// calls; a failure goes to the retry service.
void ItemCycle::embed_step(Connection& connection, const ContentItem& item, bool& embed) const {
  const auto result = embed_(connection, item);
  if (result.shortfall == EmbeddingShortfall::unreachable) {
    item_cycle_logger()->warn("The cloud service cannot be reached; embeddings wait until it can");
    embed = false;
  } else if (result.shortfall == EmbeddingShortfall::failed) {
    const auto& error = result.error.value_or("unknown error");
    item_cycle_logger()->warn("Embedding failed for {}/{}: {}", item.content_type, item.content_id, error);
    if (const auto retries = get_kg_retry_service())
      retries->schedule_embedding_retry(item.content_type, item.content_id, 0, error);
    else
      count_embedding_failure(connection, item.content_type, item.content_id, error);
  }
}

// The owed items' embeddings, longest waiting first, within `limit`.
void ItemCycle::embed_owed_items(Connection& connection, std::size_t limit, bool& embed, CycleReport& report) const {
  if (!embed) return;
  for (const auto& [content_type, content_id] : owed_embeddings(connection, limit)) {
    if (!embed || !may_visit_next(connection)) break;
    try {
      embed_step(connection, {content_type, content_id, ""}, embed);
      ++report.items_done;
    } catch (const std::exception& error) {
      if (stopping_) break;
      item_cycle_logger()->error("KG embedding of {}/{} failed: {}", content_type, content_id, error.what());
      ++report.items_failed;
    }
  }
}

ItemCycle::PreparedItem ItemCycle::prepare_item(Connection& connection, const ContentItem& item) const {
  return {item, content_date(connection, item.content_type, item.content_id),
          extract_entities(connection, item.content_type, item.content_id)};
}

void ItemCycle::process_item(Connection& connection, const ContentItem& item,
                             const std::optional<std::set<std::string>>& self_person_ids) const {
  PeopleSnapshot people;
  database::Transaction transaction(connection);
  write_item(connection, prepare_item(connection, item), self_person_ids, people);
  transaction.commit();
}

// One transaction (a savepoint inside the batch's): the item's earlier contribution goes, each
// raw entity is resolved and linked in a savepoint of its own (a failing one rolls back alone),
// then the pairs' edges; any other failure rolls back the whole item.
void ItemCycle::write_item(Connection& connection, const PreparedItem& prepared,
                           const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people) const {
  const auto& item = prepared.item;
  database::Transaction transaction(connection);
  retract_item_contribution(connection, item.content_type, item.content_id);
  std::vector<EntityEntry> pairs;
  for (const auto& raw : prepared.entities) {
    throw_if_stopping();
    try {
      database::Transaction entity(connection);
      const auto resolved = resolve_entity(connection, raw, people);
      const bool is_self = self_person_ids && resolved.zoral_person_id &&
                           self_person_ids->contains(*resolved.zoral_person_id);
      if (!is_self) store_association(connection, item.content_type, item.content_id, raw, resolved, prepared.date);
      entity.commit();
      if (!is_self) join_pair_list(pairs, raw, resolved);
    } catch (const std::exception& error) {
      // SQLite may have ended the whole transaction on its own; then the item cannot go on.
      if (!connection.in_transaction()) throw;
      item_cycle_logger()->warn("Failed to resolve entity '{}': {}", raw.name, error.what());
    }
  }
  if (pairs.size() >= 2)
    update_cooccurrence_edges(connection, item.content_type, item.content_id, strongest(std::move(pairs)),
                              prepared.date);
  throw_if_stopping();
  transaction.commit();
}

}  // namespace zoral::kg
