// Search records: type and sort vocabularies, markup clean-up of hit texts, and the JSON of
// hits, answers and their decorations. Pure conversions.
#include "models/search/search.hpp"

#include <algorithm>

#include "models/base.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::search {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kTypeNames = {"note", "read", "find", "person", "event", "digest"};
constexpr std::array<std::string_view, 3> kSortNames = {"relevance", "date_desc", "date_asc"};

template <class Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto found = std::find(names.begin(), names.end(), text);
  if (found == names.end()) return std::nullopt;
  return static_cast<Enum>(found - names.begin());
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

Json optional_time(const std::optional<utils::DateTime>& value) { return datetime_json(value); }

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view to_string(SearchEntityType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::optional<SearchEntityType> parse_search_entity_type(std::string_view text) {
  return parse_name<SearchEntityType>(kTypeNames, text);
}

std::string_view to_string(SearchSort sort) { return kSortNames[static_cast<std::size_t>(sort)]; }

std::optional<SearchSort> parse_search_sort(std::string_view text) { return parse_name<SearchSort>(kSortNames, text); }

std::optional<utils::DateTime> parse_search_time(std::string_view text) {
  if (auto value = utils::parse_datetime(text)) return value;
  if (!utils::iso_date(text)) return std::nullopt;
  return utils::parse_datetime(std::string(text) + "T00:00:00");
}

std::string strip_markup(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  // A "<" after the last ">" opens a tag that truncation cut off.
  const auto last_close = text.rfind('>');
  const auto dangling = text.find('<', last_close == std::string_view::npos ? 0 : last_close);
  if (dangling != std::string_view::npos) text = text.substr(0, dangling);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto open = text.find('<', pos);
    const auto close = open == std::string_view::npos ? open : text.find('>', open);
    if (close == std::string_view::npos) {
      kept.append(text.substr(pos));
      break;
    }
    kept.append(text.substr(pos, open - pos));
    pos = close + 1;
  }
  return std::string(trim_blanks(kept));
}

SearchResultItem SearchResultItem::make(SearchEntityType type, std::string id, std::optional<std::string> title,
                                        std::string_view preview) {
  SearchResultItem item;
  item.type = type;
  item.id = std::move(id);
  if (title) item.title = strip_markup(*title);
  item.preview = strip_markup(preview);
  return item;
}

std::optional<std::string> SearchResultItem::timestamp_text() const {
  if (!timestamp) return std::nullopt;
  return format_datetime(*timestamp);
}

Json SearchResultItem::to_json() const {
  return Json{{"type", to_string(type)},
              {"id", id},
              {"title", optional_value(title)},
              {"preview", preview},
              {"highlight", optional_value(highlight)},
              {"timestamp", optional_time(timestamp)},
              {"folder_id", optional_value(folder_id)},
              {"folder_name", optional_value(folder_name)},
              {"tags", tags},
              {"ai_summary", optional_value(ai_summary)},
              {"url", optional_value(url)},
              {"source_domain", optional_value(source_domain)},
              {"event_start_time", optional_time(event_start_time)},
              {"event_end_time", optional_time(event_end_time)},
              {"event_status", optional_value(event_status)},
              {"linked_notes_count", linked_notes_count},
              {"meeting_type", optional_value(meeting_type)},
              {"calendar_color", optional_value(calendar_color)},
              {"match_source", optional_value(match_source)},
              {"match_sources", match_sources},
              {"relevance_score", optional_value(relevance_score)},
              {"bm25_score", optional_value(bm25_score)},
              {"thread_names", thread_names}};
}

Json AppliedFilters::to_json() const {
  return Json{
      {"terms", terms},
      {"types", types},
      {"date_range", {{"after", optional_value(date_range.after)}, {"before", optional_value(date_range.before)}}},
      {"folders", folders},
      {"sort", sort}};
}

Json RelatedContentItem::to_json() const {
  return Json{{"type", type}, {"id", id}, {"title", title}, {"shared_count", shared_count}, {"provenance", provenance}};
}

Json SimilarContentItem::to_json() const {
  return Json{{"type", type}, {"id", id}, {"title", title}, {"similarity", similarity}, {"provenance", provenance}};
}

Json SearchResponse::to_json() const {
  // Each item is built once; its group holds a copy, which costs less than building it again.
  Json items = records_json(results);
  Json grouped = Json::object();
  for (std::size_t i = 0; i < results.size(); ++i) {
    Json& group = grouped[std::string(to_string(results[i].type))];
    if (group.is_null()) group = Json::array();
    group.push_back(items[i]);
  }
  Json reply{{"query", query},
              {"results", std::move(items)},
              {"grouped", std::move(grouped)},
              {"total", total},
              {"limit", limit},
              {"offset", offset},
              {"summary", optional_value(summary)},
              {"key_results", key_results},
              {"smart_search_enabled", smart_search_enabled},
              {"smart_search_used", smart_search_used},
              {"parsed_by", parsed_by},
              {"confidence", confidence},
              {"applied_filters", applied_filters.to_json()},
              {"session_id", optional_value(session_id)},
              {"session_turn", session_turn},
              {"is_continuation", is_continuation},
              {"related_content", records_json(related_content)},
              {"similar_content", records_json(similar_content)}};
  if (cloud_unavailable) reply["cloud_unavailable"] = true;
  return reply;
}

}  // namespace zoral::models::search
