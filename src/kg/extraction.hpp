// Entity extraction: the raw entities of one content item from what the store already holds
// about it (tags, AI tags and folder, person interactions, structured fields). Calls no AI and
// reads no free text. Reads the content tables, tags, ai_tags, ai_suggestions, person_interactions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "kg/records.hpp"

namespace zoral::kg {

using Extractor = std::vector<RawEntity> (*)(database::Connection&, const std::string& item_id);

std::vector<RawEntity> extract_note_entities(database::Connection& connection, const std::string& note_id);
std::vector<RawEntity> extract_read_entities(database::Connection& connection, const std::string& read_id);
std::vector<RawEntity> extract_find_entities(database::Connection& connection, const std::string& find_id);
std::vector<RawEntity> extract_task_entities(database::Connection& connection, const std::string& task_id);
std::vector<RawEntity> extract_event_entities(database::Connection& connection, const std::string& event_id);
std::vector<RawEntity> extract_digest_entities(database::Connection& connection, const std::string& digest_id);

inline constexpr std::array<std::pair<std::string_view, Extractor>, 6> EXTRACTORS = {{
    {"note", extract_note_entities},
    {"read", extract_read_entities},
    {"find", extract_find_entities},
    {"task", extract_task_entities},
    {"event", extract_event_entities},
    {"digest", extract_digest_entities},
}};

// The item's raw entities in extraction order; an unknown type logs a warning and yields none.
std::vector<RawEntity> extract_entities(database::Connection& connection, std::string_view content_type,
                                        const std::string& content_id);

// The company a link names: the source domain when given, else the URL's host (with any port),
// without a leading "www."; nothing for a skipped platform or when there is no domain.
std::optional<RawEntity> company_from_domain(std::string_view url, std::string_view source_domain);

}  // namespace zoral::kg
