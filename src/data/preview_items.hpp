// The onboarding sample content: eight reads, one find and one welcome note, spread over two
// centuries of dates so that a new timeline shows how far back it reaches. Data only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zoral::data {

inline constexpr std::string_view PREVIEW_SOURCE = "onboarding_preview";

struct PreviewRead {
  std::string_view url, title, summary, domain, date_added;
  std::optional<std::string_view> og_image;
};

struct PreviewFind {
  std::string_view url, name, description, category, status, domain, date_added, og_image;
};

struct PreviewNote {
  std::string_view title, date, type;
};

extern const std::array<PreviewRead, 8> PREVIEW_READS;
extern const std::array<PreviewFind, 1> PREVIEW_FINDS;
extern const std::array<PreviewNote, 1> PREVIEW_NOTES;

// Where the welcome note's Markdown lives, and what it says when the file is missing.
inline constexpr std::string_view kWelcomeNotePath = "ref_docs/placeholder/meet_zoral.md";
extern const std::string_view kWelcomeNoteFallback;

}  // namespace zoral::data
