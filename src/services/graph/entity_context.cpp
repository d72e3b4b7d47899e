// The entity-context panel, the summary on request and the pre-cache pass (see entity_context.hpp).
#include "services/graph/entity_context.hpp"

#include <algorithm>
#include <span>
#include <set>

#include "extractor/text_util.hpp"
#include "kg/communities.hpp"
#include "kg/live_items.hpp"
#include "kg/lookups.hpp"
#include "kg/search_expansion.hpp"
#include "kg/state.hpp"
#include "kg/thread_naming.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/search/related.hpp"
#include "services/search/text.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace zoral::services::graph {
namespace {

using database::Connection;
using Ordered = nlohmann::ordered_json;

auto entity_context_logger() { return log::get("zoral.kg"); }

constexpr std::size_t kSnippetCharacters = 200;
// Stands in for a missing title in what is sent for a summary; the panel reports a missing title
// as null instead.
constexpr const char* kUntitled = "Untitled";

// Prefers the stored snippet and looks one up when it is null or empty. Markup in notes is turned
// into spaces and collapsed before the cut, so that tags do not use up the kSnippetCharacters of
// the result.
std::string item_snippet(Connection& connection, const std::string& content_type, const std::string& content_id,
                         const std::optional<std::string>& stored) {
  std::string snippet =
      stored && !stored->empty() ? *stored : search::_get_content_snippet(connection, content_type, content_id);
  if (content_type == models::content_types::note.name) snippet = utils::collapse_spaces(extractor::tags_to_spaces(snippet));
  return search::first_characters(snippet, kSnippetCharacters);
}

// The entity's active threads, highest membership weight first, at most SUMMARY_THREADS.
std::vector<database::Row> active_threads(Connection& connection, const std::string& entity_id) {
  return connection.query(
      "SELECT t.id, t.name FROM kg_thread_entities te JOIN kg_threads t ON t.id = te.thread_id"
      " WHERE te.entity_id = ? AND t.status = 'active' ORDER BY te.weight DESC LIMIT ?",
      {entity_id, static_cast<std::int64_t>(SUMMARY_THREADS)});
}

// The entity's latest `limit` associations by content date, newest first.
std::vector<database::Row> latest_associations(Connection& connection, const std::string& entity_id,
                                               std::size_t limit) {
  // The live-item condition is spliced in as SQL text between the two placeholders, so it must
  // bring none of its own or the bound values would shift. It filters before the LIMIT, so dead
  // items do not take up places among the `limit` rows.
  return connection.query("SELECT content_type, content_id, content_date, context_snippet FROM kg_content_entities"
                          " WHERE entity_id = ? AND " +
                              kg::live_item_condition("content_type", "content_id") +
                              " ORDER BY content_date DESC LIMIT ?",
                          {entity_id, static_cast<std::int64_t>(limit)});
}

// The map is sorted by type and Ordered keeps insertion order, so equal counts give the same text
// each time.
Ordered counts_json(const std::map<std::string, std::int64_t>& counts) {
  Ordered object = Ordered::object();
  for (const auto& [type, count] : counts) object[type] = count;
  return object;
}

// The stored or replied key topics as a list: anything but a list of them is none.
Ordered topics_list(const zoral::ai::CloudJson& topics) {
  return topics.is_array() ? Ordered(topics) : Ordered::array();
}

// Brings a reply into the one shape used for both the cache and the answer. A missing or mistyped
// field falls back: the summary to an empty string, the topics to an empty list, the pattern to
// null. The reply itself must be a JSON object, since value() throws on other types.
Ordered summary_json(const zoral::ai::CloudJson& reply) {
  const auto summary = reply.find("relationship_summary");
  const auto pattern = reply.find("interaction_pattern");
  return {{"relationship_summary", summary != reply.end() && summary->is_string() ? Ordered(*summary) : Ordered("")},
          {"key_topics", topics_list(reply.value("key_topics", zoral::ai::CloudJson()))},
          {"interaction_pattern", pattern != reply.end() && pattern->is_string() ? Ordered(*pattern) : Ordered()}};
}

// The summary cached for the present community run; null when there is none or it cannot be read.
Ordered cached_summary(Connection& connection, const std::string& entity_id) {
  try {
    const auto run_id = kg::state_value(connection, kg::LEIDEN_LAST_RUN_KEY);
    // Without a recorded community run there is nothing a cached row could belong to, so the table
    // is not asked.
    if (run_id.empty()) return nullptr;
    // The run id is part of the lookup, so a row written under an earlier run is ignored, although
    // it stays in the table until upsert_entity_context overwrites it.
    const auto row = connection.query_one(
        "SELECT relationship_summary, key_topics, interaction_pattern FROM kg_entity_context_cache"
        " WHERE entity_id = ? AND leiden_run_id = ?",
        {entity_id, run_id});
    if (!row) return nullptr;
    // Parsing with exceptions switched off turns unreadable text into a discarded value. That is
    // not an array, so topics_list makes it an empty list and the rest of the summary is still
    // used.
    const auto topics = zoral::ai::CloudJson::parse(row->text("key_topics").value_or(""), nullptr, false);
    return {{"relationship_summary", row->text("relationship_summary").value_or("")},
            {"key_topics", topics_list(topics)},
            {"interaction_pattern", utils::json_or_null(row->text("interaction_pattern"))}};
  } catch (const std::exception& error) {
    entity_context_logger()->debug("Entity context cache lookup failed for {}: {}", entity_id, error.what());
    return nullptr;
  }
}

// The common head of the panel and of the summary reply, so the two begin with the same fields.
Ordered entity_json(const ContextEntity& entity) {
  return {{"entity_id", entity.id},
          {"name", entity.name},
          {"entity_type", entity.entity_type},
          {"mention_count", entity.mention_count},
          {"zoral_person_id", utils::json_or_null(entity.zoral_person_id)}};
}

Ordered listed_item(const std::string& content_type, const std::string& content_id,
                    const std::optional<std::string>& title, const std::optional<std::string>& date) {
  return {{"content_type", content_type},
          {"content_id", content_id},
          {"title", utils::json_or_null(title)},
          {"date", utils::json_or_null(date)}};
}

// The cache write of a summary on request: its failure leaves the reply as it is.
void cache_on_request(Connection& connection, const std::string& entity_id, const zoral::ai::CloudJson& reply,
                      const SummarySource& source) {
  try {
    database::Transaction transaction(connection);
    // The row is stamped with the run recorded now, which is what cached_summary compares with;
    // once a later run is recorded, the row no longer matches.
    upsert_entity_context(connection, entity_id, reply, source.counts_by_type,
                          kg::state_value(connection, kg::LEIDEN_LAST_RUN_KEY));
    transaction.commit();
  } catch (const std::exception& error) {
    entity_context_logger()->debug("Entity context cache write failed for {}: {}", entity_id, error.what());
  }
}

// Mirrors the layout of get_entity_context, with the fresh reply placed under cached_summary. The
// counts cover all the items gathered for the summary, while the list shows at most the first
// CONTEXT_VIEW_ITEMS of them.
Ordered on_request_reply(const ContextEntity& entity, const SummarySource& source, const zoral::ai::CloudJson& reply) {
  Ordered answer = entity_json(entity);
  answer["content_count_by_type"] = counts_json(source.counts_by_type);
  Ordered items = Ordered::array();
  // span::first must not be asked for more elements than there are, hence the smaller of the two
  // numbers.
  const auto shown = std::min(source.items.size(), CONTEXT_VIEW_ITEMS);
  for (const auto& sent : std::span(source.items).first(shown))
    items.push_back(listed_item(sent.item.content_type, sent.content_id, sent.item.title, sent.item.date));
  answer["content_items"] = std::move(items);
  Ordered threads = Ordered::array();
  // The summary source keeps thread names without ids, so the id is left blank here.
  for (const auto& name : source.thread_names) threads.push_back({{"id", ""}, {"name", name}});
  answer["threads"] = std::move(threads);
  answer["cached_summary"] = summary_json(reply);
  return answer;
}

// An entity with its number of distinct associated items, which pre_cache_one passes on as the
// total content count.
struct Candidate {
  ContextEntity entity;
  std::int64_t items = 0;
};

// The most connected non-person entities, at most PRE_CACHE_CANDIDATES.
std::vector<Candidate> pre_cache_candidates(Connection& connection) {
  std::vector<Candidate> candidates;
  // The inner DISTINCT counts an item once even if several association rows link it to the entity.
  // This count does not check whether items are live, so a candidate can still turn out to have
  // nothing to send.
  for (const auto& row : connection.query(
           "SELECT e.id, e.name, e.entity_type, e.mention_count, e.zoral_person_id, COUNT(*) AS items"
           " FROM kg_entities e"
           " JOIN (SELECT DISTINCT entity_id, content_type, content_id FROM kg_content_entities) ce"
           " ON ce.entity_id = e.id"
           " WHERE e.entity_type != 'person' GROUP BY e.id HAVING items >= ? ORDER BY items DESC, e.id LIMIT ?",
           {PRE_CACHE_MIN_ITEMS, static_cast<std::int64_t>(PRE_CACHE_CANDIDATES)}))
    candidates.push_back({{row["id"].as_text(), row.text("name").value_or(""), row.text("entity_type").value_or(""),
                           row["mention_count"].as_optional_int().value_or(0), row.text("zoral_person_id")},
                          row["items"].as_int()});
  return candidates;
}

// Leaves out the candidates already cached under `run_id`. A cache that cannot be read leaves none,
// so a pass never summarises what it cannot tell apart from what is cached.
void drop_cached(Connection& connection, const std::string& run_id, std::vector<Candidate>& candidates) {
  std::set<std::string> cached;
  try {
    for (const auto& row :
         connection.query("SELECT entity_id FROM kg_entity_context_cache WHERE leiden_run_id = ?", {run_id}))
      cached.insert(row["entity_id"].as_text());
  } catch (const std::exception& error) {
    entity_context_logger()->debug("Entity context cache unreadable: {}", error.what());
    candidates.clear();
    return;
  }
  std::erase_if(candidates, [&](const Candidate& candidate) { return cached.contains(candidate.entity.id); });
}

// Background work needs both budget under its own label and permission to use the cloud. The pass
// asks again before each candidate, because every summary uses tokens and the setting may change
// meanwhile.
bool may_call_cloud(Connection& connection) {
  return kg::has_budget(connection, "background") && kg::is_cloud_allowed(connection);
}

// Summarises one candidate and commits its row: false when it has no items to send.
bool pre_cache_one(Connection& connection, const Candidate& candidate, const std::string& run_id) {
  const auto source = gather_summary_source(connection, candidate.entity.id);
  // The candidate count includes items that are no longer live, but the gathered ones are live, so
  // this can be empty. Leaving here avoids a cloud call without content.
  if (source.items.empty()) return false;
  // The request is made before the transaction opens, so no transaction stays open while waiting
  // for the reply. The usage and the cache row are then committed together.
  const auto reply = request_entity_summary(zoral::ai::get_proxy_client(), candidate.entity, source, candidate.items);
  database::Transaction transaction(connection);
  kg::record_usage(connection, kg::naming_tokens_used(reply), "entity_context");
  upsert_entity_context(connection, candidate.entity.id, reply, source.counts_by_type, run_id);
  transaction.commit();
  return true;
}

}  // namespace

// Null columns are given defaults here, an empty string for name and type and 0 for the mentions,
// so later steps need not check them. The person id stays optional.
std::optional<ContextEntity> find_context_entity(Connection& connection, const std::string& entity_id) {
  const auto row = connection.query_one(
      "SELECT id, name, entity_type, mention_count, zoral_person_id FROM kg_entities WHERE id = ?", {entity_id});
  if (!row) return std::nullopt;
  return ContextEntity{(*row)["id"].as_text(), row->text("name").value_or(""), row->text("entity_type").value_or(""),
                       (*row)["mention_count"].as_optional_int().value_or(0), row->text("zoral_person_id")};
}

// Collects what a summary is made from: the newest live items with title and snippet, their counts
// by type and the names of the active threads. The counts cover these items alone, not everything
// linked to the entity.
SummarySource gather_summary_source(Connection& connection, const std::string& entity_id, std::size_t limit) {
  SummarySource source;
  for (const auto& row : latest_associations(connection, entity_id, limit)) {
    const auto& type = row["content_type"].as_text();
    const auto& id = row["content_id"].as_text();
    ++source.counts_by_type[type];
    // The content id is kept beside the item rather than in it: request_entity_summary sends the
    // item, and on_request_reply needs the id to list it.
    source.items.push_back(
        {id,
         {type, kg::get_graph_title(connection, type, id).value_or(kUntitled),
          item_snippet(connection, type, id, row.text("context_snippet")), row.text("content_date")}});
  }
  for (const auto& row : active_threads(connection, entity_id))
    source.thread_names.push_back(row.text("name").value_or(""));
  return source;
}

zoral::ai::CloudJson request_entity_summary(zoral::ai::ProxyClient& client, const ContextEntity& entity,
                                            const SummarySource& source, std::int64_t total_content_count) {
  std::vector<zoral::ai::EntityContentItem> items;
  items.reserve(source.items.size());
  for (const auto& sent : source.items) items.push_back(sent.item);
  // The total may exceed the sum of the counts by type, which cover just the items sent: with 80
  // associated items and 30 gathered, the total says 80 and the counts add up to 30.
  const zoral::ai::CloudJson further = {{"thread_names", source.thread_names},
                                        {"total_content_count", total_content_count},
                                        {"content_count_by_type", source.counts_by_type}};
  return client.summarize_entity_context(entity.name, entity.entity_type, items, further);
}

// Opens no transaction of its own; both callers here wrap it in one and commit. The conflict on
// entity_id keeps one row per entity, so a summary from a new run replaces the old one. Insert and
// update share the numbered parameters and therefore write the same values.
void upsert_entity_context(Connection& connection, const std::string& entity_id, const zoral::ai::CloudJson& reply,
                           const std::map<std::string, std::int64_t>& counts_by_type, const std::string& run_id) {
  const auto summary = summary_json(reply);
  connection.execute(
      "INSERT INTO kg_entity_context_cache (entity_id, relationship_summary, key_topics, interaction_pattern,"
      " content_type_breakdown, leiden_run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
      " ON CONFLICT (entity_id) DO UPDATE SET relationship_summary = ?2, key_topics = ?3,"
      " interaction_pattern = ?4, content_type_breakdown = ?5, leiden_run_id = ?6, updated_at = CURRENT_TIMESTAMP",
      {entity_id, summary["relationship_summary"].get<std::string>(), utils::dump_spaced_ascii(summary["key_topics"]),
       summary["interaction_pattern"].is_string() ? database::Value(summary["interaction_pattern"].get<std::string>())
                                                  : database::Value(),
       utils::dump_spaced_ascii(counts_json(counts_by_type)), run_id});
}

// Builds the panel from stored data without calling the cloud: without a cached summary for the
// present run, cached_summary is null. The counts by type cover the listed items, at most
// CONTEXT_VIEW_ITEMS.
std::optional<Ordered> get_entity_context(Connection& connection, const std::string& entity_id) {
  const auto entity = find_context_entity(connection, entity_id);
  if (!entity) return std::nullopt;
  Ordered answer = entity_json(*entity);
  std::map<std::string, std::int64_t> counts;
  Ordered items = Ordered::array();
  for (const auto& row : latest_associations(connection, entity_id, CONTEXT_VIEW_ITEMS)) {
    const auto& type = row["content_type"].as_text();
    const auto& id = row["content_id"].as_text();
    ++counts[type];
    items.push_back(listed_item(type, id, kg::get_graph_title(connection, type, id), row.text("content_date")));
  }
  answer["content_count_by_type"] = counts_json(counts);
  answer["content_items"] = std::move(items);
  Ordered threads = Ordered::array();
  for (const auto& row : active_threads(connection, entity_id))
    threads.push_back({{"id", row["id"].as_text()}, {"name", utils::json_or_null(row.text("name"))}});
  answer["threads"] = std::move(threads);
  answer["cached_summary"] = cached_summary(connection, entity_id);
  return answer;
}

Ordered summarize_entity_on_request(Connection& connection, zoral::ai::ProxyClient& client,
                                    const std::string& entity_id) {
  using Reason = SummaryRefused::Reason;
  const auto entity = find_context_entity(connection, entity_id);
  // The checks run in a fixed order and the first that fails decides the reason. All of them come
  // before the request, so a refused call sends nothing and uses no tokens.
  if (!entity) throw SummaryRefused(Reason::entity_not_found, "Entity not found");
  const auto source = gather_summary_source(connection, entity_id);
  if (source.items.empty()) throw SummaryRefused(Reason::no_items, "No content items for this entity");
  if (!kg::is_cloud_allowed(connection))
    throw SummaryRefused(Reason::cloud_off, "AI features of the knowledge graph are switched off");
  if (!kg::has_budget(connection, "interactive")) throw SummaryRefused(Reason::budget_spent, "AI usage limit reached");
  zoral::ai::CloudJson reply;
  try {
    reply = request_entity_summary(client, *entity, source, kg::count_entity_items(connection, entity_id));
  } catch (const zoral::ai::ProxyUsageLimitError&) {
    throw;
  } catch (const zoral::ai::ProxyError& error) {
    entity_context_logger()->error("Failed to generate entity context summary for {}: {}", entity_id, error.what());
    throw;
  }
  // Recorded before the cache write and apart from its transaction, so the tokens stay counted
  // even when caching fails.
  kg::record_usage(connection, kg::naming_tokens_used(reply), "entity_summary");
  cache_on_request(connection, entity_id, reply, source);
  return on_request_reply(*entity, source, reply);
}

// Works on a connection of its own from the factory and returns the number of summaries stored.
// Candidates cached under the present run are dropped, so a pass that ended early is continued by
// the next one instead of being repeated.
std::size_t _pre_cache_entity_contexts(const database::ConnectionFactory& factory) {
  auto connection = factory();
  if (!may_call_cloud(*connection)) return 0;
  const auto run_id = kg::state_value(*connection, kg::LEIDEN_LAST_RUN_KEY);
  if (run_id.empty()) return 0;
  auto candidates = pre_cache_candidates(*connection);
  // The candidates were already cut to PRE_CACHE_CANDIDATES, and dropping the cached ones does not
  // bring in others from further down the ranking.
  drop_cached(*connection, run_id, candidates);
  std::size_t summarised = 0;
  for (const auto& candidate : candidates) {
    if (!may_call_cloud(*connection)) break;
    try {
      if (pre_cache_one(*connection, candidate, run_id)) ++summarised;
    } catch (const zoral::ai::ProxyError& error) {
      entity_context_logger()->debug("Entity context pre-cache ended at {}: {}", candidate.entity.id, error.what());
      break;
    } catch (const std::exception& error) {
      entity_context_logger()->debug("Entity context pre-cache skipped {}: {}", candidate.entity.id, error.what());
    }
  }
  return summarised;
}

}  // namespace zoral::services::graph
