// What the knowledge graph's developer routes read and force: the runner's state, the health of
// its facilities, entities, threads, the co-occurrence graph, embeddings, the mega-thread check,
// feedback, budget and processing state, and the manual phases. Reads every graph table; the
// phases write through the graph's own steps, those that detect under the community-pass lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "models/kg/debug.hpp"

namespace zoral::services::graph {

using DebugJson = nlohmann::ordered_json;

inline constexpr std::size_t PHASE_ENTITY_ITEMS = 50;
inline constexpr std::size_t PHASE_EMBEDDING_ITEMS = 20;

DebugJson debug_runner_state(database::Connection& connection);
DebugJson debug_health(database::Connection& connection);
DebugJson debug_entities(database::Connection& connection, const models::kg::DebugEntityPage& page);
// Nothing when the entity does not exist.
std::optional<DebugJson> debug_entity_detail(database::Connection& connection, const std::string& entity_id);
DebugJson debug_threads(database::Connection& connection, const models::kg::DebugThreadsQuery& query);
// Nothing when the thread does not exist.
std::optional<DebugJson> debug_thread_detail(database::Connection& connection, const std::string& thread_id);
DebugJson debug_cooccurrence_graph(database::Connection& connection, const models::kg::CooccurrenceQuery& query);
DebugJson debug_content_entities(database::Connection& connection, const models::kg::ContentItemKey& item);
// Nothing when the item has no stored vector to compare by.
std::optional<DebugJson> debug_similar_embeddings(database::Connection& connection,
                                                  const models::kg::ContentItemKey& item, std::size_t top_k);
DebugJson debug_mega_thread_check(database::Connection& connection);
DebugJson debug_feedback_log(database::Connection& connection, std::int64_t limit);
DebugJson debug_budget(database::Connection& connection, std::int64_t days);
DebugJson debug_processing_state(database::Connection& connection);

// Embeds the item again from scratch: every chunk is sent, and the stored chunks are replaced
// only when the new vectors arrived (a failing cloud leaves them as they were).
DebugJson debug_trigger_reembed(database::Connection& connection, const models::kg::ContentItemKey& item);
// Runs "entities" (the runner's entity step, the user's own people left unlinked, one
// transaction per item), "embeddings" or "leiden" once; the marks stay. Nothing for another phase.
std::optional<DebugJson> debug_trigger_phase(database::Connection& connection, const std::string& phase);
// One unseeded community run at the requested resolution (or the adaptive one), applied to threads.
DebugJson debug_leiden_rerun(database::Connection& connection, const models::kg::LeidenRerunRequest& request);

}  // namespace zoral::services::graph
