// The trigger and the Leiden run with its seed, mega-thread check and saved partition (see
// communities.hpp).
#include "kg/communities.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kg/state.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "utils/stored_time.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Decides from weighted content changes whether a community pass is due, and turns the
// co-occurrence graph into groups of entity ids. Detection builds the graph, derives a resolution
// from it, takes the saved partition as a seed, runs Leiden, drops small groups and tries again at
// a higher resolution while one group dominates the content. Runs are linked through two stored
// state values: the partition written here seeds the next run, while the last run time is only
// read here and has to be stored by whoever applies the result.
auto communities_logger() { return log::get("zoral.kg"); }

// The key is a column alias of changed_counts_query, so the type names there and in the weight
// table must be spelled alike: an unmatched name weighs 0 and its changes never bring a pass
// nearer.
constexpr double content_weight(std::string_view content_type) {
  for (const auto& [type, weight] : LEIDEN_CONTENT_WEIGHTS)
    if (type == content_type) return weight;
  return 0.0;
}

// Counts each table's rows changed after the given time (deleted rows too), both sides read as
// UTC instants (a text comparison would set "2026-01-01T09:00" after "2026-01-01 10:00").
const std::string& changed_counts_query() {
  static const std::string query = [] {
    std::string columns;
    namespace types = models::content_types;
    for (const models::ContentType* type : {&types::note, &types::read, &types::find, &types::task, &types::event}) {
      if (!columns.empty()) columns += ", ";
      columns += fmt::format("(SELECT count(*) FROM {} WHERE {} > since) AS {}", type->table,
                             utils::stored_instant_sql("updated_at", utils::Offsetless::utc), type->name);
    }
    // The time is bound once, in "given", and converted once, in "mark"; the five counts then
    // share that one value.
    return fmt::format("WITH given AS (SELECT ? AS last_run), mark AS (SELECT {} AS since FROM given) SELECT {} FROM mark",
                       utils::stored_instant_sql("last_run", utils::Offsetless::utc), columns);
  }();
  return query;
}

double weighted_changes_since(Connection& connection, const std::string& last_run) {
  // "mark" holds exactly one row, so the query answers one row even when nothing changed. Two
  // changed notes and five changed reads give 2 * 1.0 + 5 * 0.2 = 3.0, which just reaches the
  // trigger.
  const auto row = connection.query_one(changed_counts_query(), {last_run});
  double sum = 0.0;
  for (const auto& [column, value] : *row) sum += static_cast<double>(value.as_int()) * content_weight(column);
  return sum;
}

// The membership renumbered 0..k-1 by first appearance: the library refuses numbers of n and more,
// which a seed reaches once saved entities have left the graph.
std::vector<std::int64_t> compacted(const std::vector<std::int64_t>& membership) {
  std::map<std::int64_t, std::int64_t> renumbered;
  std::vector<std::int64_t> compact;
  compact.reserve(membership.size());
  // The map's size is read before the insertion, so a new value takes the next free number and a
  // known one keeps its own: 7, 2, 7, 9 becomes 0, 1, 0, 2.
  for (const auto value : membership)
    compact.push_back(renumbered.emplace(value, static_cast<std::int64_t>(renumbered.size())).first->second);
  return compact;
}

std::vector<std::int64_t> membership_of(const WeightedGraph& graph, double resolution,
                                        const std::optional<std::vector<std::int64_t>>& seed,
                                        const LeidenOptions& options) {
  // A refused seed costs only the head start, since the same resolution and random seed are tried
  // again without it. An error of the unseeded run goes to the caller.
  if (seed) {
    try {
      return leiden_membership(graph, {resolution, seed, options.rng_seed});
    } catch (const GraphLibraryError& error) {
      communities_logger()->warn("Seeded Leiden run refused, running unseeded: {}", error.what());
    }
  }
  return leiden_membership(graph, {resolution, std::nullopt, options.rng_seed});
}

// Distinct content items linked to the given communities. The set counts an item once however many
// of their entities it mentions, and entities without content add nothing.
std::size_t content_count(const std::vector<const Community*>& communities, const EntityContentMap& content) {
  std::set<ContentKey> items;
  for (const auto* community : communities)
    for (const auto& entity : *community)
      if (const auto found = content.find(entity); found != content.end())
        items.insert(found->second.begin(), found->second.end());
  return items.size();
}

// Whether one community holds more than MEGA_THREAD_THRESHOLD of all the communities' content.
bool has_mega_thread(const std::vector<Community>& communities, const EntityContentMap& content) {
  std::vector<const Community*> all;
  for (const auto& community : communities) all.push_back(&community);
  const auto total = content_count(all, content);
  // Without linked content there is no share to measure, and the division below would be by zero.
  if (total == 0) return false;
  // The comparison is strict: 4 of 10 items pass, 5 of 10 do not. An item may count for several
  // communities, so shares can add up to more than 1. With only one or two communities, one of
  // them holds at least half, so the answer is true whenever there is any content.
  return std::ranges::any_of(communities, [&](const Community& community) {
    return static_cast<double>(content_count({&community}, content)) / static_cast<double>(total) >
           MEGA_THREAD_THRESHOLD;
  });
}

}  // namespace

bool should_run_leiden(Connection& connection) {
  const auto last_run = state_value(connection, LEIDEN_LAST_RUN_KEY);
  if (last_run.empty())
    return (*connection.query_one(
               "SELECT count(*) AS n FROM kg_entity_relationships WHERE relationship_type = 'co_occurs'"))["n"]
               .as_int() >= 3;
  return weighted_changes_since(connection, last_run) >= LEIDEN_TRIGGER_THRESHOLD;
}

std::optional<std::vector<std::int64_t>> load_previous_partition(Connection& connection, const WeightedGraph& graph) {
  // Parsing with exceptions off turns empty or broken text into a discarded value, which is not an
  // object, so a bad saved state means an unseeded run instead of an error.
  const auto saved = nlohmann::json::parse(state_value(connection, LEIDEN_PARTITION_KEY), nullptr, false);
  if (!saved.is_object()) return std::nullopt;
  const auto ids = saved.find("entity_ids");
  const auto membership = saved.find("membership");
  if (ids == saved.end() || membership == saved.end() || !ids->is_array() || !membership->is_array() ||
      ids->size() != membership->size())
    return std::nullopt;
  std::unordered_map<std::string, std::int64_t> community_of;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (!(*ids)[i].is_string() || !(*membership)[i].is_number_integer()) return std::nullopt;
    const auto community = (*membership)[i].get<std::int64_t>();
    community_of.emplace((*ids)[i].get<std::string>(), community);
    // Ends as the highest saved number, counting entities no longer in the graph, so that each new
    // entity below gets a number no saved community uses. Saved A 0, B 1, C 2 with graph A, C, D
    // gives 0, 2, 3, compacted to 0, 1, 2.
    next = std::max(next, community);
  }
  std::vector<std::int64_t> seed;
  seed.reserve(graph.vertex_count());
  for (const auto& entity : graph.entity_ids) {
    const auto found = community_of.find(entity);
    seed.push_back(found != community_of.end() ? found->second : ++next);
  }
  return compacted(seed);
}

std::vector<Community> partition_to_communities(const WeightedGraph& graph, const std::vector<std::int64_t>& membership) {
  std::map<std::int64_t, std::size_t> position;
  std::vector<Community> communities;
  for (std::size_t vertex = 0; vertex < membership.size(); ++vertex) {
    // For a number seen before, emplace inserts nothing and returns the existing position.
    // Membership 5, 2, 5 yields two groups: vertices 0 and 2, then vertex 1.
    const auto [found, is_new] = position.emplace(membership[vertex], communities.size());
    if (is_new) communities.emplace_back();
    communities[found->second].push_back(graph.entity_ids[vertex]);
  }
  return communities;
}

std::vector<Community> run_leiden_with_mega_check(const WeightedGraph& graph, double resolution,
                                                  std::optional<std::vector<std::int64_t>> seed,
                                                  const EntityContentMap& content, const LeidenOptions& options) {
  // At most four runs, at 1, 1.5, 2.25 and 3.375 times the given resolution; the last result is
  // returned even if one community is still too large.
  for (int rerun = 0;; ++rerun) {
    auto communities = partition_to_communities(graph, membership_of(graph, resolution, seed, options));
    // Small groups go before the check, so shares are measured against the content of the
    // remaining communities only.
    std::erase_if(communities, [](const Community& community) { return community.size() < MIN_COMMUNITY_SIZE; });
    if (communities.empty() || !has_mega_thread(communities, content)) return communities;
    if (rerun == MEGA_THREAD_MAX_RETRIES) {
      communities_logger()->warn("Mega-thread persists after max retries, returning as-is");
      return communities;
    }
    resolution *= MEGA_THREAD_RESOLUTION_BUMP;
    communities_logger()->info("Mega-thread detected (attempt {}), re-running at resolution {:.4f}", rerun + 1, resolution);
    // The seed would start the rerun from the grouping that has just led to the oversized
    // community.
    seed.reset();
  }
}

void save_partition(Connection& connection, const std::vector<Community>& communities) {
  if (communities.empty()) return;
  nlohmann::json ids = nlohmann::json::array();
  nlohmann::json membership = nlohmann::json::array();
  // Writes two parallel arrays, which load_previous_partition requires to be equally long.
  // Entities of dropped small groups are not in them and therefore start alone in the next seeded
  // run.
  for (std::size_t index = 0; index < communities.size(); ++index)
    for (const auto& entity : communities[index]) {
      ids.push_back(entity);
      membership.push_back(index);
    }
  const nlohmann::json partition = {{"entity_ids", std::move(ids)}, {"membership", std::move(membership)}};
  // With the replace handler, an id with invalid UTF-8 is written with replacement characters
  // instead of making dump throw.
  set_state_value(connection, LEIDEN_PARTITION_KEY, partition.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

LeidenResult detect_communities(Connection& connection, LeidenStart start, const LeidenOptions& options) {
  auto built = build_cooccurrence_graph(connection);
  const auto& graph = built.graph;
  if (graph.vertex_count() < MIN_COMMUNITY_SIZE) {
    communities_logger()->debug("Graph too small ({} vertices), skipping Leiden", graph.vertex_count());
    // The hubs found while building the graph are still handed back, although no community was
    // detected.
    return {{}, std::move(built.hub_entities)};
  }
  const double resolution = compute_adaptive_resolution(graph);
  auto seed = start == LeidenStart::saved_partition ? load_previous_partition(connection, graph) : std::nullopt;
  auto communities =
      run_leiden_with_mega_check(graph, resolution, std::move(seed), get_entity_content_map(connection), options);
  return {std::move(communities), std::move(built.hub_entities)};
}

LeidenResult run_leiden(Connection& connection, const LeidenOptions& options) {
  auto result = detect_communities(connection, LeidenStart::saved_partition, options);
  save_partition(connection, result.communities);
  return result;
}

}  // namespace zoral::kg
