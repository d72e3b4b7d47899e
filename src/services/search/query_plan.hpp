// Smart search's second road, switched off by USE_PROXY_QUERY_EXPANSION: the cloud service writes
// a multi-step query plan that runs here against the database, or parses the query into a richer
// intent. A plan is outside input: only its fixed operations run, every id and term a bound value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/search/search.hpp"
#include "services/search/smart.hpp"

namespace zoral::services::search {

// Limits of a plan from the cloud; a plan over them is no plan. A step may name at most
// kMaxStepReferences earlier outputs ("$" references), and keeps at most kMaxStepResults results:
// without both, steps that join earlier outputs multiply their sizes from step to step.
inline constexpr std::size_t kMaxPlanSteps = 10;
inline constexpr std::size_t kMaxPlanTerms = 20;
inline constexpr std::size_t kMaxStepReferences = 5;
inline constexpr std::size_t kMaxStepResults = 1000;

struct QuerySpec {
  std::string type;  // fts_search, folder_match, tag_match, person_lookup, linked_content, domain_match, union, filter
  std::vector<std::string> match_terms;
  std::string match_type = "contains";  // exact, contains, prefix or any
  std::vector<std::string> content_types;
  std::optional<std::string> scope;
  std::vector<std::string> source_refs;  // "$" + an earlier output, or a content id
  std::optional<models::search::DateRange> date_range;
  bool dedupe = true;
  std::optional<std::string> rank_by;
};

struct QueryStep {
  std::int64_t step = 0;
  std::string description;
  QuerySpec query;
  std::string output;
};

struct QueryPlan {
  std::string understanding;
  std::vector<QueryStep> query_plan;
  nlohmann::ordered_json filters = nlohmann::ordered_json::object();
  std::vector<std::string> progress_steps;
  nlohmann::ordered_json synthesis_guidance = nullptr;
};

using PlanProgress = std::function<void(std::int64_t step, std::int64_t steps, const std::string& description)>;

// Whether the query reads as natural language rather than keywords.
bool needs_ai_parsing(std::string_view query);

// The plan in the cloud's reply; throws std::invalid_argument for anything outside the fixed
// operations, content types, scopes and match types, or over the limits.
QueryPlan plan_from_json(const nlohmann::ordered_json& reply, const std::string& query);

std::optional<QueryPlan> get_query_plan_from_proxy(const std::string& query, const std::vector<std::string>& folders,
                                                   const std::vector<std::string>& tags,
                                                   const std::vector<std::string>& people,
                                                   const std::string& current_date, bool has_calendar);

// The cloud's parse of the query, or nothing when it gives none.
std::optional<models::search::ParsedSearchIntent> parse_intent_smart(const std::string& query,
                                                                     const std::vector<std::string>& folders,
                                                                     const std::vector<std::string>& tags,
                                                                     const std::string& current_date);

// Runs a plan's steps in order, each step's results stored under its output name.
class QueryExecutor {
 public:
  explicit QueryExecutor(database::Connection& connection) : connection_(connection) {}

  // The results stored under the last step's output; a failing step leaves its output empty, and
  // a step's output holds its first kMaxStepResults results.
  std::vector<models::search::SearchResultItem> execute(const QueryPlan& plan, const PlanProgress& progress = {});
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<models::search::SearchResultItem> run_step(const QuerySpec& query_spec, const nlohmann::ordered_json& filters);
  std::vector<std::string> resolve(const std::vector<std::string>& refs) const;
  std::vector<models::search::SearchResultItem> referenced(const std::vector<std::string>& refs) const;

  std::vector<models::search::SearchResultItem> fts_search(const QuerySpec& query_spec, const nlohmann::ordered_json& filters);
  std::vector<models::search::SearchResultItem> person_lookup(const QuerySpec& query_spec,
                                                              const nlohmann::ordered_json& filters);
  std::vector<models::search::SearchResultItem> dimension_match(const QuerySpec& query_spec);
  std::vector<models::search::SearchResultItem> linked_content(const QuerySpec& query_spec);
  std::vector<models::search::SearchResultItem> union_of(const QuerySpec& query_spec) const;
  std::vector<models::search::SearchResultItem> filter_of(const QuerySpec& query_spec) const;

  database::Connection& connection_;
  std::map<std::string, std::vector<models::search::SearchResultItem>> step_outputs_;
  std::vector<std::string> errors_;
};

std::vector<models::search::SearchResultItem> execute_query_plan(database::Connection& connection,
                                                                 const QueryPlan& plan,
                                                                 const PlanProgress& progress = {});

models::search::SearchResponse execute_with_query_plan(database::Connection& connection, const QueryPlan& plan,
                                                       std::int64_t limit = 20, std::int64_t offset = 0,
                                                       models::search::SearchSort sort_by =
                                                           models::search::SearchSort::relevance,
                                                       const PlanProgress& progress = {});

// The two ways of the road inside smart_search; nothing sends the search on to the next way.
std::optional<models::search::SearchResponse> answer_with_plan(const SmartSearchRun& run, Day today);
std::optional<models::search::SearchResponse> answer_with_cloud_intent(const SmartSearchRun& run, Day today);

}  // namespace zoral::services::search
