// Filling the person interaction index from older data (note mentions, event attendees) and
// back-filling the rows' content summaries. Both run on start-up threads with their own
// connection and commit once per batch of 100 rows, so the write lock is held briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "database/connection.hpp"

namespace zoral::services::people {

// Receives (phase, rows processed so far, total): "note_mentions", "event_participants",
// "context_summary_backfill".
using PopulationProgress = std::function<void(const std::string& phase, std::int64_t current, std::int64_t total)>;

// Whether settings `person_interactions_populated` holds exactly `true`.
bool is_populated(database::Connection& connection);

// Adds the rows of every note mention and event attendee; existing rows are kept once, so a run
// that stopped half-way can simply run again. Never throws: a failure answers status "failed"
// with its error and leaves the populated flag unset. Pages by rowid, so rows written meanwhile
// can neither be skipped nor taken twice.
nlohmann::ordered_json run_full_population(database::Connection& connection, const PopulationProgress& progress = {});

// Fills context_summary wherever the row's item yields one; answers how many rows were filled.
// Each row is looked at once per run, so rows that can never be filled do not stop the others.
std::int64_t run_context_summary_backfill(database::Connection& connection, const PopulationProgress& progress = {});

}  // namespace zoral::services::people
