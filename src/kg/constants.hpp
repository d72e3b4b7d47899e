// Constants of the knowledge graph that other packages rely on: when an entity is a hub, the
// least stored similarity and the least related-content score each surface shows, and the webmail
// domains that name no organisation. Pure values.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace zoral::kg {

// An entity linked to more than this share of all linked content items is a hub ...
inline constexpr double HUB_ENTITY_THRESHOLD = 0.3;
// ... and to at least this many of them.
inline constexpr int HUB_ENTITY_MIN_ABSOLUTE = 15;

inline constexpr std::array<std::pair<std::string_view, double>, 4> SIMILARITY_DISPLAY_THRESHOLDS = {
    {{"sidebar", 0.3}, {"search", 0.35}, {"ask", 0.3}, {"meeting", 0.35}}};

// The surface's entry of SIMILARITY_DISPLAY_THRESHOLDS, or nothing.
constexpr std::optional<double> similarity_display_threshold(std::string_view surface) {
  for (const auto& [name, threshold] : SIMILARITY_DISPLAY_THRESHOLDS)
    if (name == surface) return threshold;
  return std::nullopt;
}

// Free consumer webmail domains (lower case): an address there says nothing about where its
// owner works, so people are grouped by their company instead.
inline constexpr std::array<std::string_view, 24> GENERIC_EMAIL_DOMAINS = {
    "gmail.com",    "googlemail.com", "yahoo.com",  "yahoo.co.uk",   "yahoo.fr", "ymail.com",
    "hotmail.com",  "hotmail.co.uk",  "hotmail.fr", "outlook.com",   "live.com", "msn.com",
    "aol.com",      "icloud.com",     "me.com",     "mac.com",       "gmx.com",  "gmx.de",
    "protonmail.com", "proton.me",    "web.de",     "mail.com",      "yandex.ru", "zoho.com"};

// Whether `domain` (already lower case) is one of GENERIC_EMAIL_DOMAINS.
constexpr bool is_generic_email_domain(std::string_view domain) {
  for (const auto generic : GENERIC_EMAIL_DOMAINS)
    if (generic == domain) return true;
  return false;
}

inline constexpr std::array<std::pair<std::string_view, double>, 4> RETRIEVAL_SCORE_THRESHOLDS = {
    {{"sidebar", 0.3}, {"search", 0.3}, {"ask", 0.25}, {"meeting", 0.3}}};

// The surface's entry of RETRIEVAL_SCORE_THRESHOLDS; 0.3 for any other surface.
constexpr double retrieval_score_threshold(std::string_view surface) {
  for (const auto& [name, threshold] : RETRIEVAL_SCORE_THRESHOLDS)
    if (name == surface) return threshold;
  return 0.3;
}

}  // namespace zoral::kg
