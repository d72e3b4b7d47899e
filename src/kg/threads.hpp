// Threads, the lasting form of entity communities: hub entities attached to the community of
// most of their neighbours, communities matched to active threads by Jaccard overlap, and the
// resulting create, update and archive actions applied. Owns kg_threads, kg_thread_entities and
// kg_thread_content; reads the co-occurrence edges, the links and the content tables' dates.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "kg/communities.hpp"
#include "kg/graph.hpp"

namespace zoral::kg {

inline constexpr double JACCARD_INHERIT_THRESHOLD = 0.5;
inline constexpr std::string_view UNNAMED_THREAD = "Unnamed Thread";
inline constexpr std::string_view COMMUNITY_DISSOLVED = "community_dissolved";

struct ThreadAction {
  std::string action;                    // "create", "update" or "archive"
  std::optional<std::string> thread_id;  // a create's is filled in when it is applied
  Community community_entities;          // empty for an archive
  bool needs_naming = false;
  std::optional<std::string> parent_thread_id;  // create: the unmatched thread it overlapped most
  std::optional<std::string> archive_reason;

  static ThreadAction create(Community entities, std::optional<std::string> parent) {
    return {"create", std::nullopt, std::move(entities), true, std::move(parent), std::nullopt};
  }
  static ThreadAction update(std::string thread_id, Community entities, bool needs_naming) {
    return {"update", std::move(thread_id), std::move(entities), needs_naming, std::nullopt, std::nullopt};
  }
  static ThreadAction archive(std::string thread_id) {
    return {"archive", std::move(thread_id), {}, false, std::nullopt, std::string(COMMUNITY_DISSOLVED)};
  }
};

// Appends each hub to the community holding most of its co-occurrence neighbours (the first met
// on a tie); a hub with no neighbour in any community stays out. Writes nothing.
void assign_hub_entities_to_threads(database::Connection& connection, std::vector<Community>& communities,
                                    const std::unordered_set<std::string>& hub_entities);

// Greedy matching in community order: Jaccard of at least 0.5 with a not yet matched active
// thread updates it, anything less creates a thread; unmatched threads are archived. An empty
// community list gives no action. Writes nothing.
std::vector<ThreadAction> reconcile_communities(database::Connection& connection,
                                                const std::vector<Community>& communities);

// Carries the actions out in order in one transaction and commits; creates get their new ids.
// An update or archive whose thread no longer exists is passed over.
void apply_thread_actions(database::Connection& connection, std::vector<ThreadAction>& actions);

// |A ∩ B| / |A ∪ B|; 0 when both are empty.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// An item's relevance to a thread: the entities they share over the size of the smaller of the
// item's and the thread's entity sets; 0 when they share none.
double compute_relevance(std::size_t shared, std::size_t item_entities, std::size_t thread_entities);

struct ActivityRange {
  std::optional<std::string> first;
  std::optional<std::string> last;
};
// The earliest and latest of the dates as stored, compared as instants; texts that name no time
// take no part. Both absent when none is left.
ActivityRange activity_range(const std::vector<std::optional<std::string>>& dates);

}  // namespace zoral::kg
