// The generation state shared by person summaries and event briefs: one row per subject that
// moves generating -> completed | failed. Claiming a row is one conditional upsert, so of two
// requests that arrive together exactly one generates; a row left generating by a process that
// died is failed at start-up, and one older than the abandon age may be claimed again.
// Owns the status and updated_at writes of person_summaries and event_summaries.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::services::ai {

// A table of generated summaries and the column naming its subject; only the two below exist.
struct GenerationTable {
  std::string_view table;
  std::string_view key_column;
  std::string_view logger_name;
};

inline constexpr GenerationTable kPersonSummaries{"person_summaries", "person_id", "zoral.services.person_summary"};
inline constexpr GenerationTable kEventSummaries{"event_summaries", "event_id", "zoral.services.event_summary"};

// A generating row older than this was left by a generation that can no longer be running: the
// cloud call that it waits on times out after 60 s.
inline constexpr std::string_view kAbandonedAfter = "-10 minutes";

// True while the subject's row is generating and not yet abandoned.
bool is_generating(database::Connection& connection, const GenerationTable& table, const std::string& key);

// Marks the subject's row generating (a new row with a fresh id, or an existing one with its
// updated_at renewed and every text kept) unless another generation holds it; commits. Answers
// the row's id, or nothing when the row is taken.
std::optional<std::string> claim_generation(database::Connection& connection, const GenerationTable& table,
                                            const std::string& key);

// Runs `generate` on a claimed row (it receives the row's id, calls the cloud service and stores
// the result with status completed). A cloud failure is logged, sets the row failed and answers
// {success: false, status: "failed", error}; any other failure sets it failed and propagates.
// Success answers {success: true, status: "completed", summary_id}.
nlohmann::ordered_json run_claimed_generation(database::Connection& connection, const GenerationTable& table,
                                              const std::string& key, const std::string& row_id,
                                              const std::function<void()>& generate);

// {success: false, status}: the answers that end a request before anything is generated.
nlohmann::ordered_json generation_outcome(std::string_view status);

// A member of a cloud reply, read as absent when it has another type.
std::optional<std::string> reply_text(const nlohmann::ordered_json& reply, std::string_view key);
nlohmann::ordered_json reply_list(const nlohmann::ordered_json& reply, std::string_view key);  // [] unless a list

// At start-up: every row still generating was left by a process that ended mid-way; answers how
// many rows of both tables were set failed. A table not created yet has none.
int fail_interrupted_generations(database::Connection& connection);

}  // namespace zoral::services::ai
