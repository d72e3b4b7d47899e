// What the knowledge-graph routes show of the graph: the activation and progress status, the
// threads with their content, entities and connections, and the entities with their aliases,
// items, threads, co-occurring entities and person. Reads the graph's tables, the state keys,
// the budget and the people; only the activation check may write (its latch).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/stored_row.hpp"

namespace zoral::kg {

// {tokens_used, tokens_budget, calls_count, remaining} of today's budget.
nlohmann::ordered_json budget_today_json(database::Connection& connection);

// Activation (which may set the latch), counts, the state keys and today's budget.
nlohmann::ordered_json get_status(database::Connection& connection);

// Threads whose status equals `status`, latest activity first, at most `limit`; each row holds the
// summary columns as stored.
std::vector<models::StoredRow> list_threads(database::Connection& connection, const std::string& status, std::int64_t limit);

// Pairs of active or dormant threads sharing entities, strength at least 0.1: {connections: [...]}.
nlohmann::ordered_json get_thread_connections(database::Connection& connection);

// The thread with its content (titled) and member entities; nothing when it does not exist.
std::optional<nlohmann::ordered_json> get_thread_detail(database::Connection& connection, const std::string& thread_id);

// Entities of `entity_type` (every type when nothing), most mentioned first, at most `limit`; each
// row holds the summary columns as stored.
std::vector<models::StoredRow> list_entities(database::Connection& connection,
                                             const std::optional<std::string>& entity_type, std::int64_t limit);

// The entity with aliases, latest items, threads, co-occurring entities and, for a live person,
// the person's profile; nothing when it does not exist.
std::optional<nlohmann::ordered_json> get_entity_detail(database::Connection& connection, const std::string& entity_id);
// The detail of the person's entity; nothing when the person has none.
std::optional<nlohmann::ordered_json> get_person_entity_detail(database::Connection& connection,
                                                               const std::string& person_id);

}  // namespace zoral::kg
