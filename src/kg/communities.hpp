// Community detection: whether enough has changed since the last community pass, and the Leiden
// run over the weighted entity graph, seeded with the previous partition and repeated at a higher
// resolution while one community holds too much of the content. Reads the graph's inputs and the
// content tables' change times; writes the saved partition in kg_processing_state (no commit).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "kg/graph.hpp"

namespace zoral::kg {

inline constexpr std::array<std::pair<std::string_view, double>, 6> LEIDEN_CONTENT_WEIGHTS = {
    {{"note", 1.0}, {"task", 0.7}, {"event", 0.3}, {"read", 0.2}, {"find", 0.15}, {"digest", 0.1}}};
inline constexpr double LEIDEN_TRIGGER_THRESHOLD = 3.0;
inline constexpr std::size_t MIN_COMMUNITY_SIZE = 3;
inline constexpr double MEGA_THREAD_THRESHOLD = 0.4;
inline constexpr double MEGA_THREAD_RESOLUTION_BUMP = 1.5;
inline constexpr int MEGA_THREAD_MAX_RETRIES = 3;

inline constexpr std::string_view LEIDEN_LAST_RUN_KEY = "leiden_last_run";
inline constexpr std::string_view LEIDEN_PARTITION_KEY = "leiden_previous_partition";

using Community = std::vector<std::string>;  // entity ids

struct LeidenResult {
  std::vector<Community> communities;
  std::unordered_set<std::string> hub_entities;
};

struct LeidenOptions {
  std::optional<std::uint64_t> rng_seed;  // tests and benchmarks; the runner leaves it unset
};

// Never run: at least 3 co-occurrence edges. Else the weighted count of notes, reads, finds,
// tasks and events changed after the last run (compared as instants) reaches 3.0.
bool should_run_leiden(database::Connection& connection);

// Builds the graph, detects its communities (each of at least 3 entities) and saves the partition
// in the open transaction, if any; fewer than 3 vertices: nothing detected, nothing saved.
LeidenResult run_leiden(database::Connection& connection, const LeidenOptions& options = {});

// Whether detection starts from the saved partition or from every entity alone.
enum class LeidenStart { saved_partition, unseeded };
// The detection of run_leiden without saving anything: reads only.
LeidenResult detect_communities(database::Connection& connection, LeidenStart start, const LeidenOptions& options = {});

// The steps of run_leiden, for the developer routes and tests.

// The saved partition as a start membership for `graph`: saved entities in their saved
// community, each new one alone, renumbered 0..k-1 by first appearance in vertex order.
// Nothing when no partition is saved or it cannot be read.
std::optional<std::vector<std::int64_t>> load_previous_partition(database::Connection& connection,
                                                                 const WeightedGraph& graph);
// Vertices grouped by community number, groups in the order of their first vertex.
std::vector<Community> partition_to_communities(const WeightedGraph& graph, const std::vector<std::int64_t>& membership);
// Leiden, small communities dropped, repeated unseeded at 1.5 times the resolution (up to 3
// times) while one community holds more than 0.4 of the communities' content.
std::vector<Community> run_leiden_with_mega_check(const WeightedGraph& graph, double resolution,
                                                  std::optional<std::vector<std::int64_t>> seed,
                                                  const EntityContentMap& content, const LeidenOptions& options = {});
// The result as the saved partition (an empty result keeps the saved one); no commit.
void save_partition(database::Connection& connection, const std::vector<Community>& communities);

}  // namespace zoral::kg
