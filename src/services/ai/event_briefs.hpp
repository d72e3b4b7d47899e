// Event briefs: what the system knows about a calendar event and its people (attendees, their
// person summaries and knowledge-graph threads and topics, the previous meeting of a series,
// linked notes, related content), sent to the cloud service for a brief that is kept per event.
// Owns the text columns of event_summaries; reads events, meetings, people, contacts, person
// summaries, notes and the knowledge graph's tables, and asks related-content retrieval.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"

namespace zoral::services::ai {

// The request body of a brief, keys in order: event_title, event_date, event_time, is_past,
// attendees, participant_summaries, previous_meeting, linked_notes, related_content. Nothing when
// no event has that id. A missing meetings or knowledge-graph table leaves its part out.
std::optional<nlohmann::ordered_json> assemble_event_context(
    database::Connection& connection, const std::string& event_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Generates the brief now: {success, status} with summary_id when completed, error when failed.
// Statuses: ai_disabled, already_generating, event_not_found, no_attendees, failed, completed.
nlohmann::ordered_json enrich_event(database::Connection& connection, const std::string& event_id,
                                    zoral::ai::ProxyClient& client = zoral::ai::get_proxy_client());

// {event_id, summary (the stored brief of a completed row, else null), status ("none" without a
// row), can_generate (the event has a non-empty attendee list)}.
nlohmann::ordered_json get_event_summary(database::Connection& connection, const std::string& event_id);

}  // namespace zoral::services::ai
