// The knowledge-graph context of a calendar event: for each attendee known as a person, the active
// threads and co-occurring topics of their entity, and the stored items related to the event's
// title and attendee names. Reads the database only, calls no outside service, never fails.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace zoral::services::integrations {

inline constexpr int kAttendeeThreadCap = 5;
inline constexpr int kAttendeeTopicCap = 8;
inline constexpr std::size_t kEventRelatedCap = 8;
inline constexpr std::size_t kQueryAttendeeNames = 5;

// {kg_active, attendee_context: {person id: {threads, topics}}, related_content: [...]}.
nlohmann::ordered_json get_event_kg_context(database::Connection& connection, const std::string& event_id);

}  // namespace zoral::services::integrations
