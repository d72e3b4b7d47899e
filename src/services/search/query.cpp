// Parsing of the search box's text into a SearchQuery.
#include "services/search/query.hpp"

#include <algorithm>
#include <cctype>

#include "models/base.hpp"
#include "services/index/fts_query.hpp"
#include "services/search/scoring.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::search {
namespace {

// YYYY-MM-DD, or YYYYMMDD written the same way, when it names a real day.
std::optional<std::string> filter_date(std::string_view value) {
  // Eight digits are rewritten with dashes and then pass the same check as the long form, so
  // "20240305" is tested as "2024-03-05". The lambda takes unsigned char because isdigit is
  // undefined for negative values.
  if (value.size() == 8 && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
    return utils::iso_date(std::string(value.substr(0, 4)) + "-" + std::string(value.substr(4, 2)) + "-" +
                            std::string(value.substr(6, 2)));
  return utils::iso_date(value);
}

// Applies the token when it is a filter; false when it belongs to the free text.
bool apply_filter(std::string_view token, models::search::SearchQuery& query) {
  const std::string lowered = utils::lower_ascii(token);
  // The prefix is matched in the lowered copy but the value is cut from the token itself, so
  // "Folder:AbC" gives "AbC" with its case kept. This relies on lowering not changing the byte
  // length.
  const auto value_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!std::string_view(lowered).starts_with(prefix)) return std::nullopt;
    return token.substr(prefix.size());
  };
  if (const auto value = value_after("type:")) {
    if (auto type = models::search::parse_search_entity_type(utils::lower_ascii(*value))) add_search_type(query, *type);
  } else if (const auto value = value_after("folder:")) {
    if (!value->empty()) add_search_folder(query, *value);
  } else if (const auto value = value_after("after:")) {
    // A later valid day replaces an earlier one; a value that is no day leaves the earlier bound
    // in place.
    if (auto day = filter_date(*value)) query.after = day;
  } else if (const auto value = value_after("before:")) {
    if (auto day = filter_date(*value)) query.before = day;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void add_search_type(models::search::SearchQuery& query, models::search::SearchEntityType type) {
  if (std::find(query.types.begin(), query.types.end(), type) == query.types.end()) query.types.push_back(type);
}

bool add_search_folder(models::search::SearchQuery& query, std::string_view folder_id) {
  auto& folders = query.folder_ids;
  // Tested before the limit, so naming a folder again in a full list still answers true.
  if (std::find(folders.begin(), folders.end(), folder_id) != folders.end()) return true;
  if (folders.size() >= kMaxSearchFolders) return false;
  folders.emplace_back(folder_id);
  return true;
}

models::search::SearchQuery parse_query_string(std::string_view raw) {
  models::search::SearchQuery query;
  // Read from the raw text, before the filters are taken out of it.
  query.recency_weight = detect_recency_intent(raw);
  for (const auto& token : index::split_query_tokens(raw)) {
    if (apply_filter(token, query)) continue;
    // The blank goes in only once there is text before it, so a query made of filters alone leaves
    // the free text empty.
    if (!query.query.empty()) query.query += ' ';
    query.query += token;
  }
  return query;
}

}  // namespace zoral::services::search
