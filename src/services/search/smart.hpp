// Smart search: a query in everyday words read into dates, types, folders and terms without any
// AI, searched in every dimension, given knowledge-graph context and, when AI may be used, a
// short written answer from the cloud service over the hits. Remembers turns per search session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/search/search.hpp"
#include "services/search/cloud_pause.hpp"
#include "services/search/sessions.hpp"

namespace zoral::services::search {

// The cloud's query plans and intent parse; switched off as shipped (see query_plan.hpp).
inline constexpr bool USE_PROXY_QUERY_EXPANSION = false;

using Day = std::chrono::year_month_day;
using DayClock = std::function<Day()>;
// Today's local date, and a day as YYYY-MM-DD.
Day local_today();
std::string day_text(Day day);

struct DatePattern {
  std::string_view phrase;
  models::search::DateRange (*range)(Day today);
};
extern const std::array<DatePattern, 10> DATE_PATTERNS;

struct TypeKeywords {
  models::search::SearchEntityType type;
  std::vector<std::string_view> keywords;
};
extern const std::array<TypeKeywords, 5> TYPE_KEYWORDS;

extern const std::array<std::string_view, 118> NOISE_WORDS;
bool is_noise_word(std::string_view lower_word);

// Dates, types and folders read from the words, the rest as terms. Needs no connection, never fails.
models::search::ParsedSearchIntent parse_intent_local(std::string_view query, const std::vector<std::string>& folders,
                                                      Day today = local_today());

struct SmartSearchRequest {
  std::string query;
  std::int64_t limit = 20;
  std::int64_t offset = 0;
  std::vector<std::string> folders;  // folder names
  std::vector<std::string> tags;     // AI tag names
  std::vector<std::string> people;   // person names
  bool local_only = false;
  models::search::SearchSort sort_by = models::search::SearchSort::relevance;
  bool use_query_planning = true;
  std::function<void(std::int64_t step, std::int64_t steps, const std::string& description)> progress;
  std::optional<std::string> session_id;
};

// What a call may be given instead of the process's own: tests set a clock, a store and the road.
struct SmartSearchOptions {
  DayClock today = local_today;
  SessionStore* sessions = nullptr;  // null: the process-wide store
  bool use_proxy_query_expansion = USE_PROXY_QUERY_EXPANSION;
  CloudPause* cloud_pause = nullptr;  // null: the process-wide pause
};

// The reply carries related_content and similar_content from the graph look-ups it ran, so the
// route does not run them again. A local-only search reads everything in one snapshot.
models::search::SearchResponse smart_search(database::Connection& connection, const SmartSearchRequest& request,
                                            const SmartSearchOptions& options = {});

// One smart search under way: the AI switch and the session as read at its start, and the steps
// both roads share. The switched-off road of query_plan.hpp drives it too.
struct SmartSearchRun {
  SmartSearchRun(database::Connection& connection, const SmartSearchRequest& request, const SmartSearchOptions& options);

  database::Connection& connection;
  const SmartSearchRequest& request;
  bool ai_setting_on = true;  // ai_enabled and smart_search_enabled (a missing row counts as on)
  bool use_ai = false;        // the setting, and the caller did not ask for local results only
  std::shared_ptr<SearchSession> session;
  bool is_continuation = false;
  CloudPause& pause;

  // {prior_turns: the last turns} when the session holds any; null otherwise.
  nlohmann::ordered_json session_context() const;
  // The search of the intent with `terms`; when it finds nothing and `retry_range` is given,
  // once more within that range. Then the graph context, the synthesis, the turn and the reply.
  models::search::SearchResponse answer_intent(const models::search::ParsedSearchIntent& intent,
                                               const std::vector<std::string>& terms,
                                               const std::optional<models::search::DateRange>& retry_range) const;
  // The summary and key results of the cloud's answer over the page, when AI may be used. While
  // the cloud is paused after a time-out no call is made, and the reply says cloud_unavailable.
  void add_synthesis(models::search::SearchResponse& response, const nlohmann::ordered_json& guidance,
                     const nlohmann::ordered_json& kg_context) const;
  // The caller's fields of the reply, and the turn recorded in the session.
  void finish(models::search::SearchResponse& response, const SearchTurn& turn) const;

 private:
  models::search::SearchResponse search_intent(const models::search::ParsedSearchIntent& intent,
                                               const std::vector<std::string>& terms,
                                               const std::optional<models::search::DateRange>& retry_range) const;
};

// The turn a search records: the first results of its page with their titles ("Untitled" for none).
SearchTurn make_turn(const std::string& query, std::vector<std::string> terms, std::vector<std::string> types,
                     models::search::DateRange range, const models::search::SearchResponse& response);

// What the search route gives smart search to read the words against: the names of the live
// folders, and up to 50 AI tag names, newest first. A failing read gives an empty list.
std::vector<std::string> smart_search_folder_names(database::Connection& connection);
std::vector<std::string> smart_search_tag_names(database::Connection& connection);

// The search route's smart search: `request` given the folder names and, unless it is local-only
// (only the cloud's reading of the words takes tag names), the AI tag names; then smart_search and
// the thread badges of its page.
models::search::SearchResponse smart_search_with_names(database::Connection& connection, SmartSearchRequest request);

struct SynthesisResult {
  std::optional<std::string> summary;
  std::vector<nlohmann::ordered_json> key_results;  // {ref_number, content_type, content_id, title}
  nlohmann::ordered_json suggested_followups = nlohmann::ordered_json::array();
};

// The cloud's written answer over the best 15 results; nothing without results, on an empty reply
// or on any failure of the client (a warning).
std::optional<SynthesisResult> synthesize_results_v2(const std::string& query,
                                                     const std::vector<models::search::SearchResultItem>& results,
                                                     const nlohmann::ordered_json& synthesis_guidance,
                                                     const nlohmann::ordered_json& session_context,
                                                     const nlohmann::ordered_json& kg_context);

// The synthesis item of each result, numbered from 1.
nlohmann::ordered_json synthesis_items(const std::vector<models::search::SearchResultItem>& results);

}  // namespace zoral::services::search
