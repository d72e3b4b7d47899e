// The graph library behind one mutex (see graph_library.hpp): small owners of the library's
// objects, the return-code check, and the calls the knowledge graph makes.
#include "kg/graph_library.hpp"

#include <igraph.h>

#include <cfloat>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"

namespace zoral::kg {
namespace {

static_assert(sizeof(igraph_integer_t) == sizeof(std::int64_t), "vertex numbers pass to the library uncopied");
static_assert(sizeof(igraph_real_t) == sizeof(double), "weights pass to the library uncopied");

constexpr igraph_real_t kLeidenBeta = 0.01;
constexpr igraph_integer_t kLeidenIterations = 2;

void log_library_warning(const char* reason, const char* file, int line) {
  log::get("zoral.kg")->debug("Graph library warning: {} ({}:{})", reason, file, line);
}

// Held for every call into the library. The default error handler aborts the process; the
// ignoring one frees what the failed call had allocated and lets the return code speak.
std::unique_lock<std::mutex> lock_library() {
  static std::mutex library_mutex;
  static std::once_flag handlers_installed;
  std::unique_lock lock(library_mutex);
  std::call_once(handlers_installed, [] {
    igraph_set_error_handler(igraph_error_handler_ignore);
    igraph_set_warning_handler(log_library_warning);
  });
  return lock;
}

void check(igraph_error_t code, std::string_view step) {
  if (code != IGRAPH_SUCCESS) throw GraphLibraryError(fmt::format("{} failed: {}", step, igraph_strerror(code)));
}

// The library's graph for `graph`, destroyed with its owner. Refuses what the library would not:
// an edge end past the last vertex (the library grows the graph to fit it) and weights that are
// negative or not finite. The checks run in the library's own optimised loops.
class LibraryGraph {
 public:
  explicit LibraryGraph(const WeightedGraph& graph) {
    if (graph.endpoints.size() != 2 * graph.edge_count())
      throw GraphLibraryError("Graph has " + std::to_string(graph.endpoints.size()) + " edge ends for " +
                              std::to_string(graph.edge_count()) + " weights");
    const auto vertices = static_cast<igraph_integer_t>(graph.vertex_count());
    igraph_vector_int_t ends{};  // filled in by the view; zeroed so the compiler sees it set
    igraph_vector_int_view(&ends, graph.endpoints.data(), static_cast<igraph_integer_t>(graph.endpoints.size()));
    if (!igraph_vector_int_isininterval(&ends, 0, vertices - 1))
      throw GraphLibraryError("Graph has an edge end outside its " + std::to_string(vertices) + " vertices");
    igraph_vector_view(&weights_, graph.weights.data(), static_cast<igraph_integer_t>(graph.weights.size()));
    if (igraph_vector_is_any_nan(&weights_) || !igraph_vector_isininterval(&weights_, 0.0, DBL_MAX))
      throw GraphLibraryError("Graph has a negative or non-finite edge weight");
    check(igraph_create(&graph_, &ends, vertices, IGRAPH_UNDIRECTED), "Building the graph");
  }
  ~LibraryGraph() { igraph_destroy(&graph_); }
  LibraryGraph(const LibraryGraph&) = delete;
  LibraryGraph& operator=(const LibraryGraph&) = delete;

  const igraph_t* graph() const { return &graph_; }
  const igraph_vector_t* weights() const { return &weights_; }

 private:
  igraph_t graph_;
  igraph_vector_t weights_{};  // a view of the caller's weights
};

// A vector of vertex numbers owned here, filled from `values`.
class Membership {
 public:
  explicit Membership(const std::vector<std::int64_t>& values) {
    check(igraph_vector_int_init_array(&vector_, values.data(), static_cast<igraph_integer_t>(values.size())),
          "Allocating the membership");
  }
  ~Membership() { igraph_vector_int_destroy(&vector_); }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  igraph_vector_int_t* get() { return &vector_; }
  std::vector<std::int64_t> values() const {
    const auto* begin = VECTOR(vector_);
    return {begin, begin + igraph_vector_int_size(&vector_)};
  }

 private:
  igraph_vector_int_t vector_;
};

}  // namespace

std::vector<std::int64_t> leiden_membership(const WeightedGraph& graph, const LeidenParameters& parameters) {
  const auto& start = parameters.initial_membership;
  if (start && start->size() != graph.vertex_count())
    throw GraphLibraryError("Initial membership has " + std::to_string(start->size()) + " entries for " +
                            std::to_string(graph.vertex_count()) + " vertices");
  const auto lock = lock_library();
  LibraryGraph library_graph(graph);
  Membership membership(start.value_or(std::vector<std::int64_t>(graph.vertex_count(), 0)));
  if (parameters.rng_seed) check(igraph_rng_seed(igraph_rng_default(), *parameters.rng_seed), "Seeding the generator");
  igraph_integer_t clusters = 0;
  igraph_real_t quality = 0;
  check(igraph_community_leiden(library_graph.graph(), library_graph.weights(), nullptr, parameters.resolution,
                                kLeidenBeta, start.has_value(), kLeidenIterations, membership.get(), &clusters,
                                &quality),
        "Leiden community detection");
  return membership.values();
}

double weighted_modularity(const WeightedGraph& graph, const std::vector<std::int64_t>& membership) {
  if (membership.size() != graph.vertex_count())
    throw GraphLibraryError("Membership has " + std::to_string(membership.size()) + " entries for " +
                            std::to_string(graph.vertex_count()) + " vertices");
  const auto lock = lock_library();
  LibraryGraph library_graph(graph);
  Membership values(membership);
  igraph_real_t modularity = 0;
  check(igraph_modularity(library_graph.graph(), values.get(), library_graph.weights(), 1.0, IGRAPH_UNDIRECTED,
                          &modularity),
        "Computing the modularity");
  return modularity;
}

std::string graph_library_version() {
  const auto lock = lock_library();
  const char* text = nullptr;
  igraph_version(&text, nullptr, nullptr, nullptr);
  return text ? text : "";
}

}  // namespace zoral::kg
