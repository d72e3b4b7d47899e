// The moods service: dated mood entries, listed by day or range. Moods stay on this device:
// nothing here pushes, indexes or enriches. Owns the SQL of the moods table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/content/mood.hpp"

namespace zoral::services::content {

inline constexpr std::int64_t kDefaultMoodLimit = 50;

// Stores the mood for the given day and moment, defaulting both to the current local moment
// (with its offset); commits and answers the stored row.
models::content::Mood create_mood(database::Connection& connection, const models::content::MoodCreate& mood);
std::optional<models::content::Mood> get_mood(database::Connection& connection, const std::string& mood_id);
// Newest timestamp first, at most `limit`.
std::vector<models::content::Mood> list_moods(database::Connection& connection,
                                              const models::content::MoodFilter& filter,
                                              std::int64_t limit = kDefaultMoodLimit);
// True when a row was removed.
bool delete_mood(database::Connection& connection, const std::string& mood_id);
// The mood of `day` whose timestamp sorts last.
std::optional<models::content::Mood> get_latest_mood_for_date(database::Connection& connection, const std::string& day);

}  // namespace zoral::services::content
