// Hub assignment, matching and the applied thread actions (see threads.hpp).
#include "kg/threads.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

#include "kg/thread_naming.hpp"
#include "log/log.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Turns communities of entities into stored threads in three steps. assign_hub_entities_to_threads
// adds hubs to the communities in place, reconcile_communities matches the result against the
// active threads and only returns actions, and apply_thread_actions writes them in one
// transaction. Hubs have to be assigned before matching if they are to count in the overlap.
// During the last step a LinkIndex of live items and a DateCache are shared by all actions through
// the Applier, which also writes new thread ids back into the actions for the naming pass.
auto threads_logger() { return log::get("zoral.kg"); }

// Active threads with their entity sets, in store order, those without entities last.
using ThreadEntities = std::vector<std::pair<std::string, std::set<std::string>>>;

ThreadEntities load_active_threads(Connection& connection) {
  ThreadEntities threads;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& row : connection.query(
           "SELECT t.id, te.entity_id FROM kg_threads t JOIN kg_thread_entities te ON te.thread_id = t.id"
           " WHERE t.status = 'active' ORDER BY t.rowid, te.rowid")) {
    const auto& id = row["id"].as_text();
    // The current size is the index a new thread is about to get. For an id already present,
    // emplace changes nothing and found leads to the existing slot, so each row lands in its own
    // thread's set.
    const auto [found, is_new] = position.emplace(id, threads.size());
    if (is_new) threads.emplace_back(id, std::set<std::string>{});
    threads[found->second].second.insert(row["entity_id"].as_text());
  }
  // The join above cannot return threads without entities. They are loaded all the same, because
  // reconcile_communities can never match an empty set and therefore archives them.
  for (const auto& row : connection.query(
           "SELECT id FROM kg_threads t WHERE status = 'active'"
           " AND NOT EXISTS (SELECT 1 FROM kg_thread_entities WHERE thread_id = t.id) ORDER BY rowid"))
    threads.emplace_back(row["id"].as_text(), std::set<std::string>{});
  return threads;
}

// The date each type of item carries, looked up by id (deleted rows too: the caller has only live ones).
std::optional<std::string> item_content_date(Connection& connection, const ContentKey& item) {
  static const std::map<std::string, std::string, std::less<>> queries = {
      {"note", "SELECT date FROM notes WHERE id = ?"},
      {"read", "SELECT date_added FROM reads WHERE id = ?"},
      {"find", "SELECT created_at FROM finds WHERE id = ?"},
      {"task", "SELECT created_at FROM tasks WHERE id = ?"},
      {"event", "SELECT start_time FROM google_calendar_events WHERE id = ?"},
  };
  const auto query = queries.find(item.type);
  // An unknown type has no date, the same answer as for a missing row or a NULL column.
  if (query == queries.end()) return std::nullopt;
  std::optional<std::string> date;
  connection.for_each_row(query->second, {item.id}, [&](const database::RowView& row) {
    if (!row.is_null(0)) date = std::string(row.text(0));
  });
  return date;
}

// Multiplying the type's hash by 31 makes the two parts count differently, so a type and id with
// swapped texts do not automatically collide.
struct ContentKeyHash {
  std::size_t operator()(const ContentKey& key) const {
    return std::hash<std::string>{}(key.type) * 31 + std::hash<std::string>{}(key.id);
  }
};

// The live links with every item numbered once: each entity's items and each item's entities.
class LinkIndex {
 public:
  using Item = std::size_t;

  // Items get numbers in the order first met. If entity A holds x and y and entity B holds y and
  // z, then x is 0, y is 1 and z is 2, and entities_of_[1] lists A and B. The map is moved into
  // the member before the loop, because the views must point into the member's texts and not the
  // parameter's.
  explicit LinkIndex(EntityContentMap map) : map_(std::move(map)) {
    for (const auto& [entity, items] : map_) {
      auto& numbers = items_of_[entity];
      for (const auto& key : items) {
        const auto [found, added] = number_.emplace(key, items_.size());
        if (added) {
          // The pointer refers to the key stored inside number_. An unordered_map keeps its
          // elements in place when it rehashes, so the pointer stays valid as more items are
          // added.
          items_.push_back(&found->first);
          entities_of_.emplace_back();
        }
        numbers.push_back(found->second);
        entities_of_[found->second].push_back(entity);
      }
    }
  }

  std::size_t item_count() const { return items_.size(); }
  const ContentKey& key(Item item) const { return *items_[item]; }

  // The union of the community's items, in ascending item numbers.
  std::vector<Item> items_of_community(const Community& community) const {
    std::vector<Item> items;
    for (const auto& entity : community)
      if (const auto found = items_of_.find(entity); found != items_of_.end())
        items.insert(items.end(), found->second.begin(), found->second.end());
    // unique removes only neighbouring duplicates, so the sort must come first. An item linked to
    // two entities of the community was added twice above and would otherwise be counted twice in
    // content_count.
    std::ranges::sort(items);
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
  }

  // Counts how many of the item's entities belong to the thread. The looked-up texts are views, so
  // no strings are copied for each item.
  double relevance(Item item, const std::unordered_set<std::string_view>& thread_entities) const {
    const auto& entities = entities_of_[item];
    const auto shared = std::ranges::count_if(
        entities, [&](const std::string_view entity) { return thread_entities.contains(entity); });
    return compute_relevance(static_cast<std::size_t>(shared), entities.size(), thread_entities.size());
  }

 private:
  EntityContentMap map_;  // owns the texts the views below point into
  std::unordered_map<ContentKey, Item, ContentKeyHash> number_;
  std::vector<const ContentKey*> items_;
  std::unordered_map<std::string_view, std::vector<Item>> items_of_;
  std::vector<std::vector<std::string_view>> entities_of_;
};

// Dates of the items, looked up once per item for the whole pass.
class DateCache {
 public:
  // One slot per item, sized once, so an item number indexes directly. The connection and the
  // index are held by reference and must outlive the cache.
  DateCache(Connection& connection, const LinkIndex& links) : connection_(connection), links_(links) {
    dates_.resize(links.item_count());
  }
  const std::optional<std::string>& operator()(LinkIndex::Item item) {
    auto& date = dates_[item];
    // The outer optional is filled even when the lookup finds no date, so an undated item is
    // remembered as such and not queried again by the next thread that contains it.
    if (!date) date = item_content_date(connection_, links_.key(item));
    return *date;
  }
  ActivityRange range(const std::vector<LinkIndex::Item>& items) {
    std::vector<std::optional<std::string>> dates;
    dates.reserve(items.size());
    for (const auto item : items) dates.push_back((*this)(item));
    return activity_range(dates);
  }

 private:
  Connection& connection_;
  const LinkIndex& links_;
  std::vector<std::optional<std::optional<std::string>>> dates_;  // outer: looked up yet
};

// The views point into the community's own strings, so the community must stay alive and unchanged
// while the set is used.
std::unordered_set<std::string_view> entity_set(const Community& community) {
  return {community.begin(), community.end()};
}

struct Applier {
  Connection& connection;
  const LinkIndex& links;
  DateCache& dates;

  void insert_content(const std::string& thread_id, const std::unordered_set<std::string_view>& thread_entities,
                      LinkIndex::Item item) {
    const auto& key = links.key(item);
    // OR IGNORE skips a row that would break a uniqueness constraint, leaving the existing row
    // with its relevance and date.
    connection.execute(
        "INSERT OR IGNORE INTO kg_thread_content (id, thread_id, content_type, content_id, relevance_score,"
        " content_date) VALUES (?, ?, ?, ?, ?, ?)",
        {utils::new_id(), thread_id, key.type, key.id, links.relevance(item, thread_entities), dates(item)});
  }

  void insert_entities(const std::string& thread_id, const Community& community) {
    for (const auto& entity : community)
      connection.execute("INSERT OR IGNORE INTO kg_thread_entities (id, thread_id, entity_id) VALUES (?, ?, ?)",
                         {utils::new_id(), thread_id, entity});
  }

  void create(ThreadAction& action) {
    // The id is stored in the action itself, not just used locally: callers read it there
    // afterwards, for example to name the new thread.
    action.thread_id = utils::new_id();
    const auto& id = *action.thread_id;
    const auto items = links.items_of_community(action.community_entities);
    const auto range = dates.range(items);
    // The thread row goes in before its entity and content rows, which refer to its id. It starts
    // under the placeholder name, which the naming code recognises as not yet named.
    connection.execute(
        "INSERT INTO kg_threads (id, name, status, content_count, entity_count, first_activity_at,"
        " last_activity_at, parent_thread_id) VALUES (?, ?, 'active', ?, ?, ?, ?, ?)",
        {id, UNNAMED_THREAD, static_cast<std::int64_t>(items.size()),
         static_cast<std::int64_t>(action.community_entities.size()), range.first, range.last, action.parent_thread_id});
    insert_entities(id, action.community_entities);
    const auto entities = entity_set(action.community_entities);
    for (const auto item : items) insert_content(id, entities, item);
    threads_logger()->info("Created thread {} with {} entities, {} content items", id, action.community_entities.size(),
                   items.size());
  }

  void update(const ThreadAction& action) {
    const auto& id = *action.thread_id;
    const auto items = links.items_of_community(action.community_entities);
    const auto range = dates.range(items);
    // When no item has a readable date both range ends are empty, and coalesce keeps the stored
    // times. The counts have no such fallback: a community without live items sets content_count
    // to 0.
    connection.execute(
        "UPDATE kg_threads SET content_count = ?, entity_count = ?, first_activity_at = coalesce(?, first_activity_at),"
        " last_activity_at = coalesce(?, last_activity_at), status = 'active' WHERE id = ?",
        {static_cast<std::int64_t>(items.size()), static_cast<std::int64_t>(action.community_entities.size()),
         range.first, range.last, id});
    // Entities are replaced wholesale: inserting alone would never drop the ones that left the
    // community. The content rows are compared first instead, since they carry values worth
    // keeping.
    connection.execute("DELETE FROM kg_thread_entities WHERE thread_id = ?", {id});
    insert_entities(id, action.community_entities);
    update_content(id, action.community_entities, items);
  }

  // Rows of items that stay keep their relevance and date; only the difference is written.
  void update_content(const std::string& id, const Community& community, const std::vector<LinkIndex::Item>& items) {
    std::set<ContentKey> stored;
    for (const auto& row : connection.query(
             "SELECT content_type, content_id FROM kg_thread_content WHERE thread_id = ?", {id}))
      stored.insert({row["content_type"].as_text(), row["content_id"].as_text()});
    std::set<ContentKey> wanted;
    for (const auto item : items) wanted.insert(links.key(item));
    // Equal sets mean no content row is written at all, the cheap path for a thread whose items
    // did not change.
    if (stored == wanted) return;
    std::size_t removed = 0, added = 0;
    for (const auto& key : stored)
      if (!wanted.contains(key)) {
        connection.execute("DELETE FROM kg_thread_content WHERE thread_id = ? AND content_type = ? AND content_id = ?",
                           {id, key.type, key.id});
        ++removed;
      }
    const auto entities = entity_set(community);
    for (const auto item : items)
      if (!stored.contains(links.key(item))) {
        // With a, b, c stored and b, c, d wanted, a is deleted above and only d is inserted here.
        // Its relevance is computed against the new community, while b and c keep the score from
        // when they were added.
        insert_content(id, entities, item);
        ++added;
      }
    threads_logger()->debug("Thread {} content diff: +{} -{}", id, added, removed);
  }

  void archive(const ThreadAction& action) {
    const auto reason = action.archive_reason.value_or(std::string(COMMUNITY_DISSOLVED));
    // The status condition leaves an already archived thread with its first reason, and the log
    // line appears only if a row really changed. Entity and content rows stay in place.
    if (connection.execute("UPDATE kg_threads SET status = 'archived', archive_reason = ? WHERE id = ? AND"
                           " status = 'active'",
                           {reason, *action.thread_id}) > 0)
      threads_logger()->info("Archived thread {} (reason: {})", *action.thread_id, reason);
  }

  bool thread_exists(const std::string& id) {
    return connection.query_one("SELECT 1 FROM kg_threads WHERE id = ?", {id}).has_value();
  }

  void apply(ThreadAction& action) {
    // Creation is handled before the id check, because a new thread has no id until create assigns
    // one.
    if (action.action == "create") return create(action);
    // Actions are planned earlier and outside this transaction, so a thread can disappear in
    // between. Only that action is skipped; the ones after it still run.
    if (!action.thread_id || !thread_exists(*action.thread_id)) {
      threads_logger()->info("Thread {} is gone, its {} is passed over", action.thread_id.value_or("(none)"), action.action);
      return;
    }
    if (action.action == "update") return update(action);
    if (action.action == "archive") return archive(action);
  }
};

}  // namespace

// Shared entities divided by the size of the union. A, B, C against B, C, D, E shares 2 of 3 + 4 -
// 2 = 5, giving 0.4. Two empty sets would divide zero by zero, so they are answered with 0.0 up
// front.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() && b.empty()) return 0.0;
  std::size_t shared = 0;
  for (const auto& entity : a) shared += b.contains(entity) ? 1 : 0;
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// Divides by the smaller of the two sets, so an item with few entities can still score fully in a
// large thread. An item with 4 entities sharing 2 with a thread of 3 gets 2/3; an item whose only
// entity is in the thread gets 1.0. The early return rules out division by zero.
double compute_relevance(std::size_t shared, std::size_t item_entities, std::size_t thread_entities) {
  if (shared == 0 || item_entities == 0 || thread_entities == 0) return 0.0;
  return std::min(1.0, static_cast<double>(shared) / static_cast<double>(std::min(item_entities, thread_entities)));
}

// Dates are compared as instants, but the original texts are returned, so differing formats order
// correctly and are stored as they came. Empty and unreadable dates are skipped; if nothing is
// left, both ends are empty. Strict comparisons keep the first of equal instants.
ActivityRange activity_range(const std::vector<std::optional<std::string>>& dates) {
  const std::string* first = nullptr;
  const std::string* last = nullptr;
  std::optional<std::chrono::sys_seconds> earliest, latest;
  for (const auto& date : dates) {
    if (!date || date->empty()) continue;
    const auto instant = utils::calendar_instant(*date);
    if (!instant) continue;
    // The pointers refer to elements of the caller's vector, which outlives them. The first
    // readable date sets both ends, so a non-null first guarantees a non-null last.
    if (!earliest || *instant < *earliest) earliest = instant, first = &*date;
    if (!latest || *instant > *latest) latest = instant, last = &*date;
  }
  if (!first) return {};
  return {*first, *last};
}

void assign_hub_entities_to_threads(Connection& connection, std::vector<Community>& communities,
                                    const std::unordered_set<std::string>& hub_entities) {
  if (hub_entities.empty() || communities.empty()) return;
  // Built before any hub is added and not updated afterwards, so hubs assigned in this call do not
  // sway the ones that follow. An entity listed in two communities counts for the first.
  std::unordered_map<std::string, std::size_t> community_of;
  for (std::size_t index = 0; index < communities.size(); ++index)
    for (const auto& entity : communities[index]) community_of.emplace(entity, index);
  std::vector<std::string> hubs(hub_entities.begin(), hub_entities.end());
  // An unordered_set has no defined order; sorting makes the order in which hubs join a community
  // repeatable.
  std::ranges::sort(hubs);
  std::size_t assigned = 0;
  for (const auto& hub : hubs) {
    std::vector<std::pair<std::size_t, std::size_t>> counts;  // community, neighbours; in order first met
    for (const auto& row : connection.query(
             "SELECT CASE WHEN source_entity_id = ?1 THEN target_entity_id ELSE source_entity_id END AS other"
             " FROM kg_entity_relationships WHERE relationship_type = 'co_occurs'"
             " AND (source_entity_id = ?1 OR target_entity_id = ?1) ORDER BY rowid",
             {hub})) {
      const auto found = community_of.find(row["other"].as_text());
      if (found == community_of.end()) continue;
      // If a hub's neighbours lie in communities 2, 0, 2, 0 and 2, counts becomes (2, 3) and (0,
      // 2), and the hub joins community 2. Neighbours outside every community, such as other hubs,
      // were skipped above.
      const auto counted = std::ranges::find(counts, found->second, &std::pair<std::size_t, std::size_t>::first);
      if (counted == counts.end())
        counts.emplace_back(found->second, 1);
      else
        ++counted->second;
    }
    // A hub with no neighbour in any community is left out of all of them.
    if (counts.empty()) continue;
    // max_element keeps the first of equal counts: the community met first (in edge order) wins a tie.
    const auto best = std::ranges::max_element(counts, {}, &std::pair<std::size_t, std::size_t>::second);
    communities[best->first].push_back(hub);
    ++assigned;
  }
  threads_logger()->debug("Assigned {} hub entities to communities", assigned);
}

std::vector<ThreadAction> reconcile_communities(Connection& connection, const std::vector<Community>& communities) {
  // With no communities at all nothing is planned. Without this return, the last loop would
  // archive every active thread.
  if (communities.empty()) return {};
  const auto threads = load_active_threads(connection);
  std::vector<bool> matched(threads.size(), false);
  std::vector<ThreadAction> actions;
  // Matching is greedy in the given order: a community takes its best thread among those still
  // free, so an earlier one can claim a thread that a later one overlaps more. The order of the
  // communities therefore affects the result.
  for (const auto& community : communities) {
    const std::set<std::string> entities(community.begin(), community.end());
    std::optional<std::size_t> best;
    double best_value = 0.0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (matched[i]) continue;
      const double value = jaccard(entities, threads[i].second);
      // The strict comparison gives ties to the thread loaded first and never picks one without a
      // shared entity, because best_value starts at 0.
      if (value > best_value) best = i, best_value = value;
    }
    if (best && best_value >= JACCARD_INHERIT_THRESHOLD) {
      matched[*best] = true;
      const auto& [id, stored] = threads[*best];
      actions.push_back(ThreadAction::update(id, community, _should_rename(connection, id, stored, community)));
    } else {
      // A partial overlap below the threshold starts a new thread with the closest one as its
      // parent. That parent is not marked as matched, so a later community may still inherit it;
      // otherwise it is archived below.
      actions.push_back(ThreadAction::create(community, best ? std::optional(threads[*best].first) : std::nullopt));
    }
  }
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (!matched[i]) actions.push_back(ThreadAction::archive(threads[i].first));
  return actions;
}

void apply_thread_actions(Connection& connection, std::vector<ThreadAction>& actions) {
  database::Transaction transaction(connection);
  // Read once for all actions, so the whole pass works from the same links. The cache and the
  // applier refer to this object, which is why it is declared before them.
  const LinkIndex links(get_entity_content_map(connection));
  DateCache dates(connection, links);
  Applier applier{connection, links, dates};
  for (auto& action : actions) applier.apply(action);
  transaction.commit();
}

}  // namespace zoral::kg
