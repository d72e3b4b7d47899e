// The knowledge graph's switches and counters: the activation latch, the two polling marks,
// the daily AI budget and the one answer to whether the graph may call the cloud service.
// Touches kg_processing_state and kg_api_budget; reads the content tables' counts and the settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "kg/records.hpp"

namespace zoral::kg {

// The value of one kg_processing_state key; empty when unset or missing.
std::string state_value(database::Connection& connection, std::string_view key);
// Updates the key's existing row (a missing row stays missing); no commit.
void set_state_value(database::Connection& connection, std::string_view key, std::string_view value);

// The live items the activation threshold counts (notes, reads, finds and tasks not deleted;
// every calendar event).
struct ActivationCounts {
  std::int64_t notes = 0;
  std::int64_t reads = 0;
  std::int64_t finds = 0;
  std::int64_t tasks = 0;
  std::int64_t events = 0;
};
ActivationCounts activation_counts(database::Connection& connection);

// True once the latch holds "true"; else the threshold is checked (unless a kg_enabled setting
// reads "false") and the latch set and committed when it is met.
bool is_kg_activated(database::Connection& connection);

// Whether the embedding, naming and pre-cache steps may call the cloud service now: never while
// ai_enabled is false or either store's kg_enabled reads "false". Local extraction does not ask.
bool is_cloud_allowed(database::Connection& connection);

// A polling mark: the compared instant of the last item processed and the key that breaks ties
// at that instant. An empty time means "from the start".
struct PollMark {
  std::string time;
  std::string content_type;
  std::string content_id;
};

inline constexpr std::string_view CONTENT_HWM_KEY = "content_hwm";
inline constexpr std::string_view ENRICHMENT_HWM_KEY = "enrichment_hwm";

PollMark get_mark(database::Connection& connection, std::string_view key);
std::string get_content_hwm(database::Connection& connection);
std::string get_enrichment_hwm(database::Connection& connection);
// Store the item as the mark (its time, with its key beside it) and commit, only while the mark
// still is `polled_from`, the mark the items were polled after: a reset meanwhile wins. Answers
// whether the mark moved; a missing row stays missing.
bool advance_content_hwm(database::Connection& connection, const ContentItem& last, const PollMark& polled_from);
bool advance_enrichment_hwm(database::Connection& connection, const ContentItem& last, const PollMark& polled_from);

// The state key by which a reset asks the next community pass to re-derive person-note links.
inline constexpr std::string_view PERSON_NOTES_RELINK_KEY = "person_notes_relink";
// Asks for the relink (inserting the key's row when needed); no commit.
void request_person_notes_relink(database::Connection& connection);

// usage_type "interactive" may spend up to the cap; any other type up to the background limit.
bool has_budget(database::Connection& connection, std::string_view usage_type = "background");
// Adds one call of `call_type` (a fixed internal name) to today's row and its breakdown; commits.
void record_usage(database::Connection& connection, std::int64_t tokens, std::string_view call_type);

struct TodayUsage {
  std::int64_t tokens_used = 0;
  std::int64_t tokens_budget = 0;
  std::int64_t calls_count = 0;
  std::int64_t remaining = 0;
};
TodayUsage get_today_usage(database::Connection& connection);

}  // namespace zoral::kg
