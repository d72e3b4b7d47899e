// The one door to the graph library (igraph): its error handler installed once, every return
// code turned into GraphLibraryError, and one process-wide mutex around every call, because the
// library keeps process-wide state (error stack, random generator) and is built without thread
// safety. Holds no graph between calls: each call builds the library's graph from WeightedGraph.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zoral::kg {

// A refusal or failure of the graph library (bad input included); the process goes on.
class GraphLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An undirected weighted graph. Vertex i stands for entity_ids[i]; edge j joins the vertices
// endpoints[2j] and endpoints[2j + 1] and weighs weights[j]. Parallel edges are allowed.
struct WeightedGraph {
  std::vector<std::string> entity_ids;
  std::vector<std::int64_t> endpoints;
  std::vector<double> weights;

  std::size_t vertex_count() const { return entity_ids.size(); }
  std::size_t edge_count() const { return weights.size(); }
};

struct LeidenParameters {
  double resolution = 1.0;
  // One community number per vertex, each in 0..n-1; absent: every vertex starts alone.
  std::optional<std::vector<std::int64_t>> initial_membership;
  // Seeds the library's random generator first (tests and benchmarks); absent: left as it is.
  std::optional<std::uint64_t> rng_seed;
};

// Leiden under the constant Potts model with the edge weights, unit vertex weights,
// randomness 0.01 and 2 iterations: one community number per vertex.
std::vector<std::int64_t> leiden_membership(const WeightedGraph& graph, const LeidenParameters& parameters);

// The weighted modularity (resolution 1) of a partition given as one community number per vertex.
double weighted_modularity(const WeightedGraph& graph, const std::vector<std::int64_t>& membership);

// The library's version text, e.g. "0.10.2".
std::string graph_library_version();

}  // namespace zoral::kg
