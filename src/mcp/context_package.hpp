// The briefing of `get_context`: type weights, recency profiles, token estimates, the greedy
// fill of a token budget with excerpts and the grouped reply. Pure: the excerpts come from the
// caller's fetch function and "now" is a parameter.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/search/search.hpp"

namespace zoral::mcp {

struct TypeWeight {
  std::string_view type;
  double weight;
  std::size_t excerpt_limit;  // characters
};

inline constexpr std::array<TypeWeight, 7> TYPE_WEIGHTS = {{{"note", 1.0, 500},
                                                            {"read", 0.8, 300},
                                                            {"find", 0.7, 250},
                                                            {"task", 0.6, 200},
                                                            {"digest", 0.5, 400},
                                                            {"event", 0.4, 200},
                                                            {"person", 0.3, 150}}};

// 0.5 for a type not listed.
double type_weight(std::string_view type);

struct RecencyProfile {
  std::string_view name;
  double half_life_days;
  double floor;
};

inline constexpr std::array<RecencyProfile, 3> RECENCY_CONFIGS = {
    {{"recent", 14, 0.3}, {"balanced", 90, 0.5}, {"archival", 365, 0.8}}};

// The profile of that name; "balanced" for any other.
const RecencyProfile& recency_profile(std::string_view name);

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// max(floor, e^(-0.693 x days / half-life)) for the whole days from `time` (its first 19
// characters as a local date and time, "T" or a blank between) to `now`; the floor for no time or
// one that does not parse.
double recency_multiplier(const std::optional<std::string>& time, const RecencyProfile& profile, LocalTime now);

// Characters / 4, rounded down, at least 1.
std::int64_t estimate_tokens(std::string_view text);

// `max_tokens` (4000 when absent) clamped to 1000 ... 8000.
std::int64_t context_budget(std::optional<std::int64_t> max_tokens);

struct ContextCandidate {
  double score = 0;
  std::string type;
  std::string id;
  std::optional<std::string> time;
};

struct Excerpt {
  std::string title;
  std::string text;
  std::string date;
};

struct SelectedItem {
  std::string type;
  std::string id;
  std::string title;
  std::string excerpt;
  std::string date;
};

struct ContextPackage {
  std::vector<SelectedItem> items;
  std::int64_t tokens = 0;
};

using ExcerptFetch = std::function<Excerpt(const ContextCandidate&)>;

// Each hit as a candidate, in hit order: (its relevance, 0.5 when missing or zero) x its type's
// weight x the recency multiplier of its time.
std::vector<ContextCandidate> hit_candidates(const std::vector<models::search::SearchResultItem>& hits,
                                             const RecencyProfile& profile, LocalTime now);

// Candidates highest score first (ties keep their order), each excerpt cut to its type's limit,
// taken whole or in short form while the budget allows; the first that fits in neither form ends
// the fill. Items without title and text are skipped.
ContextPackage fill_budget(std::vector<ContextCandidate> candidates, const std::string& topic, std::int64_t budget,
                           const ExcerptFetch& fetch);

// The reply: header, counts, then the items grouped by type, then the hint line.
std::string compose_context(const std::string& topic, const ContextPackage& package, std::size_t consulted);

}  // namespace zoral::mcp
