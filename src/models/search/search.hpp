// The search records: the searchable types, one search request, one hit, one answer and the
// records that decorate it, with their JSON. Pure conversions; no database access.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/timezone.hpp"

namespace zoral::models::search {

// In the order `search` visits the types when none are requested.
enum class SearchEntityType { note, read, find, person, event, digest };
inline constexpr std::array<SearchEntityType, 6> kSearchEntityTypes = {
    SearchEntityType::note,   SearchEntityType::read,  SearchEntityType::find,
    SearchEntityType::person, SearchEntityType::event, SearchEntityType::digest};

std::string_view to_string(SearchEntityType type);
// Exactly one of the six type values (letter case as given), or nothing.
std::optional<SearchEntityType> parse_search_entity_type(std::string_view text);

enum class SearchSort { relevance, date_desc, date_asc };
std::string_view to_string(SearchSort sort);
std::optional<SearchSort> parse_search_sort(std::string_view text);

inline constexpr double kDefaultRecencyWeight = 0.15;

struct SearchQuery {
  std::string query;                    // free text, filters already removed
  std::vector<SearchEntityType> types;  // empty: every type
  std::vector<std::string> folder_ids;
  std::optional<std::string> after;   // YYYY-MM-DD, inclusive
  std::optional<std::string> before;  // YYYY-MM-DD, inclusive
  std::int64_t limit = 20;            // 1 to 100
  std::int64_t offset = 0;
  SearchSort sort_by = SearchSort::relevance;
  double recency_weight = kDefaultRecencyWeight;  // 0.0 to 0.5
};

// A stored time as hits carry it: ISO 8601 with "T" or a blank, fraction and offset optional,
// or a bare date (midnight); nothing when the text is none of these.
std::optional<utils::DateTime> parse_search_time(std::string_view text);

// Title and preview text as a hit shows it: a tag cut off at the end is dropped, every other
// tag removed, white space trimmed. Text without "<" is answered unchanged.
std::string strip_markup(std::string_view text);

struct SearchResultItem {
  SearchEntityType type = SearchEntityType::note;
  std::string id;
  std::optional<std::string> title;
  std::string preview;
  std::optional<std::string> highlight;
  std::optional<utils::DateTime> timestamp;
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;
  std::vector<std::string> tags;
  std::optional<std::string> ai_summary;
  std::optional<std::string> url;
  std::optional<std::string> source_domain;
  std::optional<utils::DateTime> event_start_time;
  std::optional<utils::DateTime> event_end_time;
  std::optional<std::string> event_status;  // past, happening, upcoming
  std::int64_t linked_notes_count = 0;
  std::optional<std::string> meeting_type;
  std::optional<std::string> calendar_color;
  std::optional<std::string> match_source;
  std::vector<std::string> match_sources;
  std::optional<double> relevance_score;
  std::optional<double> bm25_score;
  std::vector<std::string> thread_names;

  // Every hit is built here, so its title and preview are always cleaned of markup.
  static SearchResultItem make(SearchEntityType type, std::string id, std::optional<std::string> title,
                               std::string_view preview);

  // The ISO 8601 text of `timestamp` (the date sorts compare it as text); nothing without one.
  std::optional<std::string> timestamp_text() const;
  nlohmann::ordered_json to_json() const;
};

struct DateRange {
  std::optional<std::string> after;
  std::optional<std::string> before;
};

// What smart search reads out of a query typed in everyday words. The local parse fills the
// first six fields; the cloud parse also the lists after them.
struct ParsedSearchIntent {
  std::vector<std::string> terms;  // lower case, in query order, repeats included
  std::vector<SearchEntityType> types;
  DateRange date_range;
  std::vector<std::string> folders;  // spelled as in the caller's list
  std::string confidence = "low";    // high, medium or low
  std::string parsed_by = "local";   // smart or local
  std::string sort = "relevance";
  std::vector<std::string> expanded_terms;
  std::vector<std::pair<std::string, std::string>> typo_corrections;
  std::vector<std::string> folder_matches;
  std::vector<std::string> tags;
  std::vector<std::string> tag_expansions;
};

struct AppliedFilters {
  std::vector<std::string> terms;
  std::vector<std::string> types;
  DateRange date_range;
  std::vector<std::string> folders;
  std::string sort = "relevance";

  nlohmann::ordered_json to_json() const;
};

struct RelatedContentItem {
  std::string type;
  std::string id;
  std::string title;
  std::int64_t shared_count = 0;
  std::string provenance = "entity";

  nlohmann::ordered_json to_json() const;
};

struct SimilarContentItem {
  std::string type;
  std::string id;
  std::string title;
  double similarity = 0;
  std::string provenance = "similarity";

  nlohmann::ordered_json to_json() const;
};

struct SearchResponse {
  std::string query;
  std::vector<SearchResultItem> results;  // the page; its JSON also carries them grouped by type
  std::int64_t total = 0;
  std::int64_t limit = 20;
  std::int64_t offset = 0;
  std::optional<std::string> summary;
  std::vector<nlohmann::ordered_json> key_results;
  bool smart_search_enabled = false;
  bool smart_search_used = false;
  std::string parsed_by = "local";
  std::string confidence = "low";
  AppliedFilters applied_filters;
  std::optional<std::string> session_id;
  std::int64_t session_turn = 0;
  bool is_continuation = false;
  std::vector<RelatedContentItem> related_content;
  std::vector<SimilarContentItem> similar_content;
  // Smart search answered from its local path because the cloud service did not answer in time;
  // the reply carries the member only when true.
  bool cloud_unavailable = false;

  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::search
