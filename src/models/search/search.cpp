// Search records: type and sort vocabularies, markup clean-up of hit texts, and the JSON of
// hits, answers and their decorations (their trees from the field lists of search.hpp). Pure
// conversions.
#include "models/search/search.hpp"

#include <algorithm>

#include "models/base.hpp"
#include "models/content_types.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::search {
namespace {

using Json = nlohmann::ordered_json;

// In SearchEntityType's order.
constexpr std::array<std::string_view, 6> kTypeNames = {content_types::note.name,   content_types::read.name,
                                                        content_types::find.name,   content_types::person.name,
                                                        content_types::event.name,  content_types::digest.name};
// In SearchSort's order, because both conversions use the position in the list as the enumerator's
// value.
constexpr std::array<std::string_view, 3> kSortNames = {"relevance", "date_desc", "date_asc"};

// Works only for enums whose values count up from 0 in the order of `names`: the index found is
// cast straight to the enum. "date_asc" sits at index 2 and so becomes SearchSort::date_asc. The
// comparison is exact, so "Date_asc" gives nothing.
template <class Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto found = std::find(names.begin(), names.end(), text);
  if (found == names.end()) return std::nullopt;
  return static_cast<Enum>(found - names.begin());
}

// The result is a view into `text` and lives no longer than the characters behind it.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  // Text of blanks alone ends here; substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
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
  // Only a bare date may get the midnight suffix: "2024-03-05" is parsed again as
  // "2024-03-05T00:00:00", while other unreadable text ends here as nothing.
  if (!utils::iso_date(text)) return std::nullopt;
  return utils::parse_datetime(std::string(text) + "T00:00:00");
}

std::string strip_markup(std::string_view text) {
  // This early return also skips the trimming, so " a " keeps its blanks.
  if (text.find('<') == std::string_view::npos) return std::string(text);
  // A "<" after the last ">" opens a tag that truncation cut off.
  const auto last_close = text.rfind('>');
  // With no ">" at all the search starts at 0. In "Hi <b>you</b> <a hr" it starts at the ">" of
  // "</b>" and finds the "<" of "<a hr", so the text is cut to "Hi <b>you</b> ".
  const auto dangling = text.find('<', last_close == std::string_view::npos ? 0 : last_close);
  if (dangling != std::string_view::npos) text = text.substr(0, dangling);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto open = text.find('<', pos);
    // After the cut above, each remaining "<" has a ">" behind it. `close` is therefore npos only
    // when no tag is left, and the rest is kept whole.
    const auto close = open == std::string_view::npos ? open : text.find('>', open);
    if (close == std::string_view::npos) {
      kept.append(text.substr(pos));
      break;
    }
    kept.append(text.substr(pos, open - pos));
    pos = close + 1;
  }
  // Trimming comes last because removed tags can expose blanks: "<p> Hi </p>" leaves " Hi ", then
  // "Hi". The view is copied into a new string before `kept` goes away.
  return std::string(trim_blanks(kept));
}

// Sets these four fields and leaves the others at their defaults for the caller to fill. A missing
// title stays missing, while a title made only of tags becomes an empty string.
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

Json SearchResultItem::to_json() const { return record_tree(*this); }

// The references point into `results`, so the page must outlive the group and must not be resized
// while the group is in use.
std::vector<std::reference_wrapper<const SearchResultItem>> ResultsByType::of_type(SearchEntityType type) const {
  std::vector<std::reference_wrapper<const SearchResultItem>> group;
  for (const auto& item : results)
    if (item.type == type) group.emplace_back(item);
  return group;
}

Json AppliedFilters::to_json() const { return record_tree(*this); }

Json RelatedContentItem::to_json() const { return record_tree(*this); }

Json SimilarContentItem::to_json() const { return record_tree(*this); }

Json SearchResponse::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::search
