// The entity-context panel of one entity: its latest items, threads and cached AI summary; the
// summary made on request; and the pre-cache pass that summarises the most connected entities
// after each community run. Both summary paths share one way of gathering what is sent and one
// upsert of kg_entity_context_cache. Reads the graph's and the content tables; spends the AI budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/cloud_requests.hpp"
#include "ai/proxy_client.hpp"
#include "database/connection.hpp"

namespace zoral::services::graph {

inline constexpr std::size_t CONTEXT_VIEW_ITEMS = 20;    // items the panel lists
inline constexpr std::size_t SUMMARY_ITEMS = 30;         // items sent for one summary
inline constexpr std::size_t SUMMARY_THREADS = 5;        // thread names sent and listed
inline constexpr std::size_t PRE_CACHE_CANDIDATES = 20;  // entities one pass may summarise
inline constexpr std::int64_t PRE_CACHE_MIN_ITEMS = 3;   // distinct items a candidate needs

// The entity as the panel names it.
struct ContextEntity {
  std::string id;
  std::string name;
  std::string entity_type;
  std::int64_t mention_count = 0;
  std::optional<std::string> zoral_person_id;
};

// One item sent for summarising, with the id the reply lists it by.
struct SummaryItem {
  std::string content_id;
  zoral::ai::EntityContentItem item;
};

// What one summary call is built from: the entity's latest items (newest first), their count per
// content type and the names of its active threads (highest membership weight first).
struct SummarySource {
  std::vector<SummaryItem> items;
  std::map<std::string, std::int64_t> counts_by_type;
  std::vector<std::string> thread_names;
};

std::optional<ContextEntity> find_context_entity(database::Connection& connection, const std::string& entity_id);

// The entity's latest `limit` associations as summary items: the association's snippet or else
// the item's short text, notes as plain text, cut to 200 characters; untitled items "Untitled".
SummarySource gather_summary_source(database::Connection& connection, const std::string& entity_id,
                                    std::size_t limit = SUMMARY_ITEMS);

// Asks the cloud service for the entity's summary; throws the cloud error family.
zoral::ai::CloudJson request_entity_summary(zoral::ai::ProxyClient& client, const ContextEntity& entity,
                                            const SummarySource& source, std::int64_t total_content_count);

// Replaces the entity's cache row with the reply under `run_id`; no commit.
void upsert_entity_context(database::Connection& connection, const std::string& entity_id,
                           const zoral::ai::CloudJson& reply, const std::map<std::string, std::int64_t>& counts_by_type,
                           const std::string& run_id);

// The panel (no cloud call): the entity, its 20 latest items with titles, their count per type,
// its active threads and the summary cached for the present community run (else null).
// Nothing when the entity does not exist.
std::optional<nlohmann::ordered_json> get_entity_context(database::Connection& connection,
                                                         const std::string& entity_id);

// Why a summary on request was not asked for.
class SummaryRefused : public std::runtime_error {
 public:
  enum class Reason { entity_not_found, no_items, cloud_off, budget_spent };
  SummaryRefused(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// A fresh summary of the entity on the user's request, gated by the interactive budget and the
// graph's cloud switch, its tokens counted; cached under the present leiden_last_run (a failed
// cache write is ignored). Throws SummaryRefused, or the cloud error family (logged unless it
// is a usage-limit refusal).
nlohmann::ordered_json summarize_entity_on_request(database::Connection& connection, zoral::ai::ProxyClient& client,
                                                   const std::string& entity_id);

// One pre-cache pass on a connection from `factory`: the up to 20 non-person entities with the
// most distinct items (at least 3) not yet cached for the present community run, summarised
// while the background budget lasts and the graph may call the cloud; each row committed as it
// comes. The first cloud failure ends the pass; any other failure skips that entity. Answers
// the number of entities summarised.
std::size_t _pre_cache_entity_contexts(const database::ConnectionFactory& factory);

}  // namespace zoral::services::graph
