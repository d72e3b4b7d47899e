// The search route's service: keyword hits, then their thread badges and the graph expansion of
// the page. Both are decorations: their failures are swallowed so that the hits are always answered.
#include "services/search/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "database/schema_errors.hpp"
#include "kg/search_expansion.hpp"
#include "services/search/keyword.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

// Gathers a page of keyword hits and enriches it from the knowledge graph, all inside one read
// snapshot. search_with_graph runs the keyword search first, because both later steps read the
// hits it put into the response and write their findings back into the same object. Hits and graph
// rows meet through a ContentKey made of type text and id. expand_graph lets database errors
// through to its caller, while the two add functions catch them.
constexpr std::size_t kEntityExpansionKeys = 5;
constexpr std::size_t kSimilarityExpansionKeys = 3;
constexpr std::int64_t kLeastSharedEntities = 2;
constexpr std::size_t kThreadLookupBatch = 50;

kg::ContentKey key_of(const models::search::SearchResultItem& item) {
  return {std::string(models::search::to_string(item.type)), item.id};
}

// Takes fewer keys when the page is short: 2 hits with a count of 5 give both, and the end
// iterator never passes the last key.
std::vector<kg::ContentKey> first_keys(const std::vector<kg::ContentKey>& keys, std::size_t count) {
  return {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(count, keys.size()))};
}

}  // namespace

GraphExpansion expand_graph(database::Connection& connection, const std::vector<models::search::SearchResultItem>& page,
                            std::int64_t related_limit) {
  GraphExpansion expansion;
  if (page.empty() || !kg::check_kg_tables(connection)) return expansion;
  std::vector<kg::ContentKey> keys;
  for (const auto& item : page) keys.push_back(key_of(item));
  std::set<kg::ContentKey> existing(keys.begin(), keys.end());
  const auto related = kg::expand_via_entities(connection, first_keys(keys, kEntityExpansionKeys), existing,
                                               related_limit, kLeastSharedEntities, true);
  // Must run before the similarity look-up, which gets this set as its exclusions: an item already
  // listed as related is then not listed again as similar. The type is lowered the same way as in
  // the answer below.
  for (const auto& item : related) existing.insert({utils::lower_ascii(item.type), item.id});
  const auto similar =
      kg::expand_via_similarity(connection, first_keys(keys, kSimilarityExpansionKeys), existing, kGraphExpansionItems);
  // Both expansions answer live items only: soft-deleted ones need no second look here.
  for (const auto& item : related)
    expansion.related.push_back({utils::lower_ascii(item.type), item.id, item.title, item.shared_count});
  for (const auto& item : similar)
    expansion.similar.push_back({utils::lower_ascii(item.type), item.id, item.title, item.similarity});
  return expansion;
}

models::search::SearchResponse search_with_graph(database::Connection& connection,
                                                 const models::search::SearchQuery& query) {
  const database::ReadTransaction snapshot(connection);
  auto response = search(connection, query);
  add_thread_badges(connection, response.results);
  add_graph_expansion(connection, response);
  return response;
}

void add_thread_badges(database::Connection& connection, std::vector<models::search::SearchResultItem>& results) {
  if (results.empty()) return;
  try {
    if (!database::has_table(connection, "kg_thread_content")) return;
    std::map<kg::ContentKey, std::vector<std::string>> names;
    // With 120 hits the batches start at 0, 50 and 100, the last one holding 20 keys.
    for (std::size_t first = 0; first < results.size(); first += kThreadLookupBatch) {
      std::vector<kg::ContentKey> keys;
      for (std::size_t i = first; i < std::min(results.size(), first + kThreadLookupBatch); ++i)
        keys.push_back(key_of(results[i]));
      database::Params params;
      const auto sql = fmt::format(
          "SELECT tc.content_type, tc.content_id, t.name FROM kg_thread_content AS tc"
          " JOIN kg_threads AS t ON t.id = tc.thread_id"
          " WHERE t.status = 'active' AND (tc.content_type, tc.content_id) IN ({})",
          kg::content_keys_select(keys, params));
      // A hit in several active threads gets one row for each, hence a list per key; a null name
      // becomes an empty text.
      for (const auto& row : connection.query(sql, params))
        names[{row["content_type"].as_text(), row["content_id"].as_text()}].push_back(
            row["name"].as_optional_text().value_or(""));
    }
    // Names are handed out only after the last batch was read, so a failure halfway leaves each
    // hit without badges instead of some with and some without.
    for (auto& item : results)
      if (const auto found = names.find(key_of(item)); found != names.end()) item.thread_names = found->second;
  } catch (const std::exception&) {
    // Badges are a decoration; the hits are answered without them.
  }
}

void add_graph_expansion(database::Connection& connection, models::search::SearchResponse& response) {
  if (response.results.empty()) return;
  try {
    // Both lists are assigned only once expand_graph has returned, so a throw there changes
    // neither.
    auto expansion = expand_graph(connection, response.results);
    response.related_content = std::move(expansion.related);
    response.similar_content = std::move(expansion.similar);
  } catch (const std::exception&) {
    // The expansion is a decoration; the hits are answered without it.
  }
}

}  // namespace zoral::services::search
