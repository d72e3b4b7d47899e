// Scoring and budget filling of the context briefing; counts characters in code points.
#include "mcp/context_package.hpp"

#include <algorithm>
#include <cmath>

#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::mcp {
namespace {

// Turns search hits into a briefing in three steps. hit_candidates scores the hits, fill_budget
// takes them from the highest score down while the token budget lasts, and compose_context prints
// the chosen items under their type headings. Scores decide both which items get in and their
// order within a heading. Token counts are estimates from text length, and the fill measures items
// in the form of item_text, not in the final layout. Nothing is kept between calls.
constexpr double kDefaultWeight = 0.5;
constexpr double kMissingRelevance = 0.5;
constexpr std::size_t kDefaultExcerptLimit = 300;
// The second, shorter length fill_budget tries when an item does not fit at its type's limit.
constexpr std::size_t kShortExcerpt = 150;
constexpr std::int64_t kLeastBudget = 1000;
constexpr std::int64_t kMostBudget = 8000;
constexpr std::int64_t kDefaultBudget = 4000;

struct Section {
  std::string_view type;
  std::string_view heading;
};

// The order here is the order of the reply. compose_context prints only items whose type is
// listed, so a new type needs a row here to appear.
constexpr std::array<Section, 7> kSections = {{{"note", "Notes"},
                                               {"read", "Articles"},
                                               {"find", "Finds"},
                                               {"task", "Tasks"},
                                               {"digest", "Digests"},
                                               {"event", "Events"},
                                               {"person", "People"}}};

// Null means an unlisted type, and the callers then use their own defaults. The pointer leads into
// a constant table, so it stays valid.
const TypeWeight* weight_of(std::string_view type) {
  const auto found = std::find_if(TYPE_WEIGHTS.begin(), TYPE_WEIGHTS.end(), [&](const auto& w) { return w.type == type; });
  return found == TYPE_WEIGHTS.end() ? nullptr : &*found;
}

std::size_t excerpt_limit(std::string_view type) {
  const TypeWeight* weight = weight_of(type);
  return weight ? weight->excerpt_limit : kDefaultExcerptLimit;
}

// At most `limit` characters: a longer text is cut back to before its last blank among them (when
// there is one) and ends with "...".
std::string shorten(const std::string& text, std::size_t limit) {
  if (utils::code_point_length(text) <= limit) return text;
  // "alpha beta gamma" with limit 12 is first cut to "alpha beta g", then to "alpha beta...". The
  // dots come on top of the limit: a text without blanks ends up three characters over it.
  std::string cut(utils::truncate_code_points(text, limit));
  if (const auto blank = cut.rfind(' '); blank != std::string::npos) cut.resize(blank);
  return cut + "...";
}

std::string item_text(const Excerpt& excerpt, const std::string& text) {
  return "**" + excerpt.title + "** (" + excerpt.date + ")\n" + text + "\n";
}

}  // namespace

double type_weight(std::string_view type) {
  const TypeWeight* weight = weight_of(type);
  return weight ? weight->weight : kDefaultWeight;
}

const RecencyProfile& recency_profile(std::string_view name) {
  const auto found =
      std::find_if(RECENCY_CONFIGS.begin(), RECENCY_CONFIGS.end(), [&](const auto& p) { return p.name == name; });
  // Index 1 is "balanced", so reordering RECENCY_CONFIGS would change the default.
  return found == RECENCY_CONFIGS.end() ? RECENCY_CONFIGS[1] : *found;
}

double recency_multiplier(const std::optional<std::string>& time, const RecencyProfile& profile, LocalTime now) {
  if (!time) return profile.floor;
  // "2024-05-17T09:30:00+02:00" becomes "2024-05-17 09:30:00": fractions and offset are dropped,
  // and the written clock time is compared with `now`.
  std::string text = time->substr(0, 19);
  std::replace(text.begin(), text.end(), 'T', ' ');
  const auto parsed = utils::parse_datetime(text);
  if (!parsed) return profile.floor;
  const auto days = std::chrono::floor<std::chrono::days>(now - parsed->local).count();
  // 0.693 is about ln 2, so the value halves every half_life_days. With "recent" (14 days, floor
  // 0.3), 14 days give about 0.5, while 28 days would give 0.25 and are raised to 0.3.
  return std::max(profile.floor, std::exp(-0.693 * static_cast<double>(days) / profile.half_life_days));
}

std::int64_t estimate_tokens(std::string_view text) {
  // Ten characters count as 2 tokens. The least of 1 means that no item is free.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(utils::code_point_length(text) / 4));
}

std::int64_t context_budget(std::optional<std::int64_t> max_tokens) {
  return std::clamp(max_tokens.value_or(kDefaultBudget), kLeastBudget, kMostBudget);
}

std::vector<ContextCandidate> hit_candidates(const std::vector<models::search::SearchResultItem>& hits,
                                             const RecencyProfile& profile, LocalTime now) {
  std::vector<ContextCandidate> candidates;
  for (const auto& hit : hits) {
    const std::string type(models::search::to_string(hit.type));
    // A zero score is treated like a missing one, since it would make the whole product zero. A
    // note of relevance 0.9, 14 days old under "recent", scores about 0.9 x 1.0 x 0.5 = 0.45.
    const double relevance = hit.relevance_score && *hit.relevance_score != 0 ? *hit.relevance_score : kMissingRelevance;
    const auto time = hit.timestamp_text();
    candidates.push_back({relevance * type_weight(type) * recency_multiplier(time, profile, now), type, hit.id, time});
  }
  return candidates;
}

ContextPackage fill_budget(std::vector<ContextCandidate> candidates, const std::string& topic, std::int64_t budget,
                           const ExcerptFetch& fetch) {
  // The sort must be stable, so that hits of equal score keep the order of the search.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  ContextPackage package;
  package.tokens = estimate_tokens("# Context: " + topic + "\n\n");
  for (const auto& candidate : candidates) {
    // Excerpts are fetched one at a time inside the loop, so candidates after the end of the fill
    // are never read.
    const Excerpt excerpt = fetch(candidate);
    if (excerpt.title.empty() && excerpt.text.empty()) continue;
    const std::string text = shorten(excerpt.text, excerpt_limit(candidate.type));
    std::string chosen = text;
    std::int64_t cost = estimate_tokens(item_text(excerpt, text));
    // With 900 of 1000 tokens used, a 500-character excerpt with a 20-character title and a
    // 10-character date makes 539 characters, or 134 tokens, and does not fit. Its short form has
    // at most 153 characters, which makes 48 tokens and a total of 948.
    if (package.tokens + cost > budget) {
      chosen = shorten(text, kShortExcerpt);
      cost = estimate_tokens(item_text(excerpt, chosen));
      // Stops instead of trying the next one, so a smaller item of lower score cannot take the
      // place of a better one.
      if (package.tokens + cost > budget) break;
    }
    package.tokens += cost;
    package.items.push_back({candidate.type, candidate.id, excerpt.title, chosen, excerpt.date});
  }
  return package;
}

std::string compose_context(const std::string& topic, const ContextPackage& package, std::size_t consulted) {
  if (package.items.empty()) return "No relevant content found for '" + topic + "'.";
  std::vector<std::string> dates;
  for (const auto& item : package.items)
    if (!item.date.empty()) dates.push_back(item.date);
  // Comparing as text finds the earliest and latest day because YYYY-MM-DD sorts by date. With no
  // dates both iterators are the end, so the next line must test for empty before it reads them.
  const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
  const std::string range = dates.empty() ? "" : " | Date range: " + *first + " to " + *last;

  std::string out = "# Context: " + topic + "\n\n*" + std::to_string(package.items.size()) + " items included (from " +
                    std::to_string(consulted) + " consulted) | ~" + std::to_string(package.tokens) + " tokens" + range +
                    "*\n\n";
  for (const auto& section : kSections) {
    const auto count = std::count_if(package.items.begin(), package.items.end(),
                                     [&](const auto& item) { return item.type == section.type; });
    if (count == 0) continue;
    out += "\n## " + std::string(section.heading) + " (" + std::to_string(count) + ")\n\n";
    // Scans the whole package again for each heading, which keeps the items of a section in score
    // order.
    for (const auto& item : package.items) {
      if (item.type != section.type) continue;
      out += "### " + item.title + "\n*" + item.date + "* | ID: `" + item.id + "`\n";
      // An item with a title alone gets no empty excerpt line.
      if (!item.excerpt.empty()) out += item.excerpt + "\n";
      out += "\n";
    }
  }
  return out + "---\nUse `get_note`, `get_read`, or `get_find` with an ID to get full content. Use "
               "`get_related_content` to explore connections.";
}

}  // namespace zoral::mcp
