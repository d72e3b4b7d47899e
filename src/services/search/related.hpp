// Related-content retrieval: stored items related to a text or to one item, found by full text,
// embedding vectors and the knowledge graph's shared entities and threads, demoted by the user's
// dismissals and cut at the asking surface's threshold; and the knowledge-graph side panel of an
// item. Reads the content tables, the full-text indexes and the kg_* tables; writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace zoral::services::search {

inline constexpr std::string_view kSignalFts = "fts";
inline constexpr std::string_view kSignalEmbedding = "embedding";
inline constexpr std::string_view kSignalEntityGraph = "entity_graph";

struct RetrievalResult {
  std::string content_type;
  std::string content_id;
  std::optional<std::string> title;  // markup removed
  std::string snippet;               // at most 200 characters
  double score = 0;                  // sum of the signals' contributions, after demotion (may exceed 1)
  std::vector<std::string> match_signals;  // in the order the signals first found the item
  std::vector<std::string> thread_names;   // active threads holding the item
};

// At most `top_k` live items related to `query_text` or, when both `content_type` and `content_id`
// are given, to that item; best first, only those whose score reaches the surface's threshold.
// A text query (no item) costs one embedding call to the cloud service unless AI is switched off.
std::vector<RetrievalResult> retrieve_related_content(database::Connection& connection,
                                                      const std::optional<std::string>& query_text = std::nullopt,
                                                      const std::optional<std::string>& content_type = std::nullopt,
                                                      const std::optional<std::string>& content_id = std::nullopt,
                                                      std::size_t top_k = 10, std::string_view surface = "sidebar");

// The side panel of one item: {threads, entities, related_content, cross_thread_connections}.
nlohmann::ordered_json get_content_context(database::Connection& connection, const std::string& content_type,
                                           const std::string& content_id);

// The side panel's form of one result: every field, the score rounded to three places.
nlohmann::ordered_json retrieval_result_json(const RetrievalResult& result);

// The item's title by id alone (deleted items too), markup removed; nothing when empty or unknown.
std::optional<std::string> _get_content_title(database::Connection& connection, const std::string& content_type,
                                              const std::string& content_id);
// The live item's two text fields (title and body) joined by a blank, at most 500 characters;
// nothing for a type without text fields, a missing or deleted row, or two empty fields.
std::optional<std::string> _get_content_text(database::Connection& connection, const std::string& content_type,
                                             const std::string& content_id);
// The item's chunk-0 text, or else its text with markup turned into blanks; at most 200 characters.
std::string _get_content_snippet(database::Connection& connection, const std::string& content_type,
                                 const std::string& content_id);

}  // namespace zoral::services::search
