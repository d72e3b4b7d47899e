// The search records: the searchable types, one search request, one hit, one answer and the
// records that decorate it, with their JSON. Pure conversions; no database access.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/reply_fields.hpp"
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
  template <class Fields>
  void fields(Fields& out) const {
    out("type", to_string(type))("id", id)("title", title)("preview", preview)("highlight", highlight);
    out("timestamp", timestamp)("folder_id", folder_id)("folder_name", folder_name)("tags", tags);
    out("ai_summary", ai_summary)("url", url)("source_domain", source_domain);
    out("event_start_time", event_start_time)("event_end_time", event_end_time)("event_status", event_status);
    out("linked_notes_count", linked_notes_count)("meeting_type", meeting_type)("calendar_color", calendar_color);
    out("match_source", match_source)("match_sources", match_sources)("relevance_score", relevance_score);
    out("bm25_score", bm25_score)("thread_names", thread_names);
  }
  nlohmann::ordered_json to_json() const;
};

// The hits of a page under their type's name, each type in the order it first appears on the
// page, each group in page order. A view: it refers to the page and copies nothing.
struct ResultsByType {
  const std::vector<SearchResultItem>& results;

  template <class Fields>
  void fields(Fields& out) const {
    std::vector<SearchEntityType> seen;
    for (const auto& item : results) {
      if (std::find(seen.begin(), seen.end(), item.type) != seen.end()) continue;
      seen.push_back(item.type);
      out.named(to_string(item.type), of_type(item.type));
    }
  }

 private:
  std::vector<std::reference_wrapper<const SearchResultItem>> of_type(SearchEntityType type) const;
};

struct DateRange {
  std::optional<std::string> after;
  std::optional<std::string> before;

  template <class Fields>
  void fields(Fields& out) const {
    out("after", after)("before", before);
  }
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

  template <class Fields>
  void fields(Fields& out) const {
    out("terms", terms)("types", types)("date_range", date_range)("folders", folders)("sort", sort);
  }
  nlohmann::ordered_json to_json() const;
};

struct RelatedContentItem {
  std::string type;
  std::string id;
  std::string title;
  std::int64_t shared_count = 0;
  std::string provenance = "entity";

  template <class Fields>
  void fields(Fields& out) const {
    out("type", type)("id", id)("title", title)("shared_count", shared_count)("provenance", provenance);
  }
  nlohmann::ordered_json to_json() const;
};

struct SimilarContentItem {
  std::string type;
  std::string id;
  std::string title;
  double similarity = 0;
  std::string provenance = "similarity";

  template <class Fields>
  void fields(Fields& out) const {
    out("type", type)("id", id)("title", title)("similarity", similarity)("provenance", provenance);
  }
  nlohmann::ordered_json to_json() const;
};

// Lists its fields (models/reply_fields.hpp): the route writes its reply straight into text.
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

  template <class Fields>
  void fields(Fields& out) const {
    out("query", query)("results", results)("grouped", ResultsByType{results})("total", total)("limit", limit);
    out("offset", offset)("summary", summary)("key_results", key_results);
    out("smart_search_enabled", smart_search_enabled)("smart_search_used", smart_search_used);
    out("parsed_by", parsed_by)("confidence", confidence)("applied_filters", applied_filters);
    out("session_id", session_id)("session_turn", session_turn)("is_continuation", is_continuation);
    out("related_content", related_content)("similar_content", similar_content);
    if (cloud_unavailable) out("cloud_unavailable", true);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::search
