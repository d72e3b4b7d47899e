// Retrieval's signals, candidates and ranking, the content look-ups and the side panel. Table and
// column names come only from the fixed tables below; every outside value is a bound parameter.
#include "services/search/related.hpp"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "ai/proxy_client.hpp"
#include "extractor/text_util.hpp"
#include "kg/constants.hpp"
#include "kg/search_expansion.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "models/stored_row.hpp"
#include "services/index/fts_query.hpp"
#include "services/search/text.hpp"
#include "services/search/vectors.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/outside_json.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

using database::Params;
using kg::ContentKey;

auto related_logger() { return log::get("zoral.search.related"); }

// Lengths in characters go through first_characters; kEmbeddedQueryLength caps how much of a query
// text is sent out, and kOwnTextWords caps words, not characters.
constexpr std::size_t kSnippetLength = 200;
constexpr std::size_t kTextLength = 500;
constexpr std::size_t kEmbeddedQueryLength = 2000;
constexpr std::size_t kEntityNamesInQuery = 5;
constexpr std::size_t kOwnTextWords = 30;
// The limit holds for each index on its own, so the three full-text indexes together add at most
// 45 rows.
constexpr std::int64_t kFtsRowsPerIndex = 15;
constexpr std::size_t kSidebarResults = 8;
constexpr std::int64_t kCrossThreadConnections = 5;

namespace types = models::content_types;

// The full-text indexes in the order they are asked: each type's index, table and title, with the
// text column read beside the title.
struct FtsSource {
  const models::ContentType* type;
  std::string_view text;
};
// The order matters for ties: candidates keep the order they were first found, and equal scores
// are later shown in that order, so a note comes before a read with the same score.
constexpr std::array<FtsSource, 3> kFtsSources = {{{&types::note, "text"}, {&types::read, "summary"}, {&types::find, "summary"}}};

// The text of each type that has one: its title, then the column read after it.
struct TextSource {
  const models::ContentType* type;
  std::string_view second;
  std::string_view name() const { return type->name; }
};
constexpr std::array<TextSource, 5> kTextSources = {{{&types::note, "text"},
                                                     {&types::read, "summary"},
                                                     {&types::find, "summary"},
                                                     {&types::task, "description"},
                                                     {&types::digest, "content"}}};

// The types that can be a related item, for the check that it is still there; a person's note is
// its person's row.
struct ItemTable {
  // The type's name as the graph tables spell it. It is kept apart from type->name because
  // "person_note" is looked up in the table of another content type, the person.
  std::string_view type_name;
  const models::ContentType* type;
  std::string_view name() const { return type_name; }
};
constexpr std::array<ItemTable, 7> kItemTables = {{{types::note.name, &types::note},
                                                   {types::read.name, &types::read},
                                                   {types::find.name, &types::find},
                                                   {types::task.name, &types::task},
                                                   {"person_note", &types::person},
                                                   {types::event.name, &types::event},
                                                   {types::digest.name, &types::digest}}};

// Works on both tables through their entries' name(). The pointer leads into a table of static
// lifetime, so callers may keep it; nullptr means the type is not listed, and each caller decides
// what that means.
template <typename Table>
const auto* find_type(const Table& table, std::string_view type) {
  const auto found = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.name() == type; });
  return found == table.end() ? nullptr : &*found;
}

// A REAL column that may have been written as an integer; nothing for NULL.
std::optional<double> real_value(const database::Value& value) {
  // A sum or ratio stored as 1 instead of 1.0 must count the same, so both number kinds are
  // accepted. Text and blobs give nothing, just as NULL does.
  if (value.is_int()) return static_cast<double>(value.as_int());
  if (value.is_double()) return value.as_double();
  return std::nullopt;
}

// A cut text's markup removed: an unfinished tag at its end, then every tag, then blanks at the ends.
std::string without_cut_markup(std::string text) {
  if (text.find('<') == std::string::npos) return text;
  const auto last_open = text.rfind('<');
  // Only the last "<" can belong to a tag that the cut left open. "Plan <b>new</b> <a hre" first
  // becomes "Plan <b>new</b> " and then "Plan new"; without this step the tail "<a hre" could stay
  // visible.
  if (text.find('>', last_open) == std::string::npos) text.erase(last_open);
  return utils::trim(utils::remove_tags(text));
}

// Markup turned into blanks, white space collapsed, ends trimmed.
std::string plain_text(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  return utils::collapse_spaces(extractor::tags_to_spaces(text));
}

// The query text's vector from the cloud embedding endpoint; nothing while the AI master switch
// is off (no query text leaves the machine then) or when the reply holds no usable vector. A failing
// call raises, which ends the embedding signal.
std::optional<std::vector<float>> embed_query_text(database::Connection& connection, const std::string& text) {
  if (!settings::is_feature_enabled(settings::get_ai_settings(connection), "ai_enabled")) return std::nullopt;
  const auto reply = zoral::ai::get_proxy_client().embed_texts({text});
  const auto embeddings = reply.find("embeddings");
  // The checks run in this order because end() must not be dereferenced and front() needs a
  // non-empty array.
  if (embeddings == reply.end() || !embeddings->is_array() || embeddings->empty()) return std::nullopt;
  const auto& vector = embeddings->front();
  if (!vector.is_array()) return std::nullopt;
  std::vector<float> probe;
  probe.reserve(vector.size());
  for (const auto& component : vector) {
    const auto number = utils::checked_number<float>(component);
    // One component that is no usable float discards the whole vector: leaving it out would shift
    // all later components to the wrong dimension.
    if (!number) return std::nullopt;
    probe.push_back(*number);
  }
  return probe;
}

// What the signals look for: the text (empty: no query) and its full-text match expression.
struct QueryText {
  std::string text;
  // May be empty while text is not. The full-text signal is then skipped, but the embedding signal
  // and the feedback still run, since those depend on text.
  std::string match;
};

// What a new result leaves to be looked up once the ranking has kept it, so that only the items
// shown pay for those look-ups.
enum class Deferred { nothing, title, title_and_snippet };

ContentKey key_of(const RetrievalResult& result) { return {result.content_type, result.content_id}; }

// Keeps the order and length of the results; it takes a span so that a window of the ranked list
// can be passed without copying it.
std::vector<ContentKey> keys_of(std::span<const RetrievalResult> results) {
  std::vector<ContentKey> keys;
  keys.reserve(results.size());
  for (const auto& result : results) keys.push_back(key_of(result));
  return keys;
}

// The found items, in the order they were first found.
class Candidates {
 public:
  // Adds `contribution` to the item's result, creating it with `make_new` when the item is new;
  // the new result's `deferred` fields are filled by fill_deferred.
  template <typename MakeNew>
  RetrievalResult& add(const ContentKey& key, double contribution, std::string_view signal, MakeNew make_new,
                       Deferred deferred = Deferred::nothing) {
    // results_.size() is the position a new result is about to take. For a known key try_emplace
    // changes nothing and entry holds the old position, so one look-up serves both cases.
    const auto [entry, is_new] = index_.try_emplace(key, results_.size());
    if (is_new) {
      results_.push_back(make_new());
      // The key is written after make_new, so a maker may return an empty RetrievalResult and
      // still end up under the right type and id.
      results_.back().content_type = key.type;
      results_.back().content_id = key.id;
      // Recorded only on creation. An item first found by the full-text signal already has its
      // title and snippet, and a later signal that finds it again does not mark it for a look-up.
      if (deferred != Deferred::nothing) deferred_.emplace(key, deferred);
    }
    // The returned reference points into results_, which the next add may reallocate, so callers
    // must finish with it before adding another item.
    RetrievalResult& result = results_[entry->second];
    // Contributions add up over signals: a full-text 0.30 and an embedding 0.32 give 0.62, so an
    // item found in several ways rises above one found in a single way.
    result.score += contribution;
    // The entity graph can add to the same item more than once, through shared entities and
    // through each shared thread, yet its signal is listed once.
    if (std::find(result.match_signals.begin(), result.match_signals.end(), signal) == result.match_signals.end())
      result.match_signals.emplace_back(signal);
    return result;
  }

  std::vector<ContentKey> keys() const { return keys_of(results_); }
  RetrievalResult* find(const ContentKey& key) {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &results_[found->second];
  }
  // Handed out by reference so that the ranking can move the list away. After that the positions
  // in index_ no longer lead to results, so add, find and keys must not be used; fill_deferred
  // still works because it reads only deferred_.
  std::vector<RetrievalResult>& results() { return results_; }

  // Looks up what `shown` (results taken from this set) were created without.
  void fill_deferred(database::Connection& connection, std::vector<RetrievalResult>& shown) const {
    // Works on the shown copies, matched by key, and not on results_, which has been moved from by
    // then. An item without an entry in deferred_ was created complete.
    for (auto& result : shown) {
      const auto found = deferred_.find(key_of(result));
      if (found == deferred_.end()) continue;
      result.title = _get_content_title(connection, result.content_type, result.content_id);
      if (found->second == Deferred::title_and_snippet)
        result.snippet = _get_content_snippet(connection, result.content_type, result.content_id);
    }
  }

 private:
  std::vector<RetrievalResult> results_;
  std::map<ContentKey, std::size_t> index_;
  std::map<ContentKey, Deferred> deferred_;
};

// Names "Ann" and "Budget" give the text "Ann" OR "Budget", each in its quotes. This query arises
// only with a reference, whose stored embedding is used instead, so here the text mainly serves to
// mark that there is a query.
QueryText entity_names_query(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "\"" : " OR \"") + name + '"';
  return {text, index::build_fts5_phrases_query(names)};
}

// The item's own text as a query: its distinct words (at most 30) matched as any of them, since an
// AND of every word would find only the item itself.
QueryText own_text_query(const std::string& text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  const std::string plain = plain_text(text);
  for (std::size_t pos = 0; pos < plain.size() && words.size() < kOwnTextWords;) {
    const auto start = plain.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    // At the last word find returns npos, the largest value, and min turns it into the end of the
    // text.
    const auto end = std::min(plain.find(' ', start), plain.size());
    std::string word = plain.substr(start, end - start);
    // Lower case is used only to spot duplicates; the word itself keeps its first spelling.
    // "Budget plan budget" gives "Budget" and "plan", and the repeat does not use up one of the 30
    // places.
    if (seen.insert(utils::lower_text(word)).second) words.push_back(std::move(word));
    pos = end;
  }
  return {text, index::build_fts5_or_query(words)};
}

// Step 1: the given text, or else the names of the item's strongest entity links, or else its own text.
QueryText query_text_for(database::Connection& connection, const std::optional<std::string>& given,
                         const std::optional<ContentKey>& reference) {
  // A given text wins over the reference, even when it is empty. An empty one switches off the
  // full-text and embedding signals as well as the feedback, and leaves only the graph signal if
  // there is a reference.
  if (given) return {*given, index::build_fts5_query(*given)};
  if (!reference) return {};
  std::vector<std::string> names;
  // At most five names, the most confident links first. A link whose entity row is gone is dropped
  // by the join and takes no place.
  for (const auto& row : connection.query(
           "SELECT e.name AS name FROM kg_content_entities ce JOIN kg_entities e ON e.id = ce.entity_id"
           " WHERE ce.content_type = ? AND ce.content_id = ? ORDER BY ce.confidence DESC LIMIT ?",
           {reference->type, reference->id, static_cast<std::int64_t>(kEntityNamesInQuery)}))
    names.push_back(row["name"].as_text());
  if (!names.empty()) return entity_names_query(names);
  const auto text = _get_content_text(connection, reference->type, reference->id);
  // A reference of a type without text, or one that is deleted, ends up with an empty query, so
  // only the graph signal can find anything for it.
  return text ? own_text_query(*text) : QueryText{};
}

// bm25 ranks are negative, and a better match lies further below zero. The size m of the rank is
// squeezed into m / (m + 1), so the result stays below the signal's weight of 0.4 however strong
// the match: rank -3 gives 0.4 * 3 / 4 = 0.3. A missing or zero rank still counts as a weak hit,
// with 0.12.
double fts_contribution(const std::optional<double>& rank) {
  if (!rank || *rank == 0) return 0.4 * 0.3;
  const double magnitude = std::fabs(*rank);
  return 0.4 * magnitude / (magnitude + 1);
}

void add_fts_signal(database::Connection& connection, const std::string& match,
                    const std::optional<ContentKey>& reference, Candidates& candidates) {
  // An empty MATCH expression is a syntax error in FTS5, so no index is asked at all.
  if (match.empty()) return;
  for (const auto& source : kFtsSources) {
    // The index is joined to its table by rowid, the only link between the two here. Ascending
    // rank puts the best matches first, so the limit cuts off the weakest ones.
    const auto sql = fmt::format(
        "SELECT c.id AS id, c.{title} AS title, c.{text} AS text, bm25({index}) AS rank FROM {index}"
        " JOIN {table} c ON c.rowid = {index}.rowid WHERE {index} MATCH ? AND c.is_deleted = 0 ORDER BY rank LIMIT ?",
        fmt::arg("title", source.type->title_column), fmt::arg("text", source.text),
        fmt::arg("index", source.type->fts_index), fmt::arg("table", source.type->table));
    std::vector<database::Row> rows;
    // The try stands inside the loop so that an index that is missing or rejects the expression
    // costs only its own hits; the remaining indexes are still asked.
    try {
      rows = connection.query(sql, {match, kFtsRowsPerIndex});
    } catch (const SQLite::Exception& e) {
      related_logger()->debug("Full-text signal skipped {}: {}", source.type->fts_index, e.what());
      continue;
    }
    for (const auto& row : rows) {
      const ContentKey key{std::string(source.type->name), row["id"].as_text()};
      // Without a reference the optional is empty and equals no key, so nothing is left out. With
      // one, the item must not be listed as related to itself.
      if (key == reference) continue;
      candidates.add(key, fts_contribution(real_value(row["rank"])), kSignalFts, [&] {
        RetrievalResult result;
        auto title = row["title"].as_optional_text();
        if (title && title->find('<') != std::string::npos) title = without_cut_markup(*title);
        result.title = std::move(title);
        // The text is cut first and cleaned afterwards, so the cut can fall inside a tag, which is
        // the case without_cut_markup handles. The snippet can therefore be shorter than 200
        // characters.
        result.snippet = without_cut_markup(first_characters(row["text"].as_optional_text().value_or(""), kSnippetLength));
        return result;
      });
    }
  }
}

std::vector<VectorHit> embedding_hits(database::Connection& connection, const std::string& text,
                                      const std::optional<std::string>& content_id,
                                      const std::optional<ContentKey>& reference, std::size_t top_k) {
  // With a reference the search starts from the item's stored embedding, so no text goes to the
  // cloud endpoint. In both branches twice top_k hits are asked for, which leaves spare ones for
  // those that the threshold or the stored check drops later.
  if (reference) return find_similar_by_stored_embedding(connection, reference->type, reference->id, 2 * top_k);
  const auto probe = embed_query_text(connection, first_characters(text, kEmbeddedQueryLength));
  if (!probe || probe->empty()) return {};
  return find_similar_numpy(connection, *probe, std::nullopt, 2 * top_k, content_id);
}

void add_embedding_signal(database::Connection& connection, const std::string& text,
                          const std::optional<std::string>& content_id, const std::optional<ContentKey>& reference,
                          std::size_t top_k, Candidates& candidates) {
  // The vector search is an extra: whatever it throws, from the network or from the database, ends
  // this signal alone, and the full-text candidates found before it stay.
  try {
    for (const auto& hit : embedding_hits(connection, text, content_id, reference, top_k)) {
      const ContentKey key{hit.content_type, hit.content_id};
      if (key == reference) continue;
      const std::string chunk_snippet = first_characters(hit.chunk_text.value_or(""), kSnippetLength);
      // Set by the maker, which add calls only for a new item; this is how the code after the call
      // learns whether the snippet is already the chunk's.
      bool is_new = false;
      // A similarity of 0.8 adds 0.32. Negative similarities count as zero, so a poor vector match
      // cannot pull down a score that another signal has earned.
      auto& result = candidates.add(
          key, 0.4 * std::max(0.0, hit.similarity), kSignalEmbedding,
          [&] {
            is_new = true;
            RetrievalResult created;
            created.snippet = chunk_snippet;
            return created;
          },
          Deferred::title);
      // For an item that another signal or an earlier hit created, the chunk's beginning replaces
      // the snippet when the whole chunk is longer in bytes than the snippet. An empty or short
      // snippet from the full-text row is thereby filled out.
      if (!is_new && result.snippet.size() < hit.chunk_text.value_or("").size()) result.snippet = chunk_snippet;
    }
  } catch (const std::exception& e) {
    related_logger()->debug("Embedding signal error: {}", e.what());
  }
}

// Scores other items by the share of the reference's distinct entities they hold. With four
// entities on the reference, an item sharing three gets 0.3 * 3 / 4 = 0.225. entity_count is the
// divisor and must be above zero, which add_graph_signal checks before calling.
void add_shared_entities(database::Connection& connection, const ContentKey& reference, std::int64_t entity_count,
                         std::size_t top_k, Candidates& candidates) {
  for (const auto& row : connection.query(
           "SELECT content_type, content_id, COUNT(DISTINCT entity_id) AS shared FROM kg_content_entities"
           " WHERE entity_id IN (SELECT entity_id FROM kg_content_entities WHERE content_type = ?1 AND content_id = ?2)"
           " AND NOT (content_type = ?1 AND content_id = ?2)"
           " GROUP BY content_type, content_id ORDER BY shared DESC LIMIT ?3",
           {reference.type, reference.id, static_cast<std::int64_t>(2 * top_k)})) {
    const ContentKey key{row["content_type"].as_text(), row["content_id"].as_text()};
    const double share = std::min(static_cast<double>(row["shared"].as_int()) / static_cast<double>(entity_count), 1.0);
    // The graph tables hold only keys, so a new item starts empty, and its title and snippet are
    // looked up if it is shown.
    candidates.add(key, 0.3 * share, kSignalEntityGraph, [] { return RetrievalResult{}; }, Deferred::title_and_snippet);
  }
}

// The other items of each of the reference's threads, at most top_k a thread: threads in the order
// the reference joined them, each thread's items in the order they joined it.
void add_shared_threads(database::Connection& connection, const ContentKey& reference, std::size_t top_k,
                        Candidates& candidates) {
  // The row number is counted separately in each thread, so one large thread cannot use up the
  // places of the others. The reference itself is removed before counting and takes no place.
  for (const auto& row : connection.query(
           "SELECT content_type, content_id, relevance_score FROM ("
           " SELECT tc.content_type AS content_type, tc.content_id AS content_id, tc.relevance_score AS relevance_score,"
           " mine.rowid AS thread_order, tc.rowid AS item_order,"
           " ROW_NUMBER() OVER (PARTITION BY tc.thread_id ORDER BY tc.rowid) AS place"
           " FROM kg_thread_content mine JOIN kg_thread_content tc ON tc.thread_id = mine.thread_id"
           " WHERE mine.content_type = ?1 AND mine.content_id = ?2 AND NOT (tc.content_type = ?1 AND tc.content_id = ?2))"
           " WHERE place <= ?3 ORDER BY thread_order, item_order",
           {reference.type, reference.id, static_cast<std::int64_t>(top_k)})) {
    const ContentKey key{row["content_type"].as_text(), row["content_id"].as_text()};
    const double relevance = real_value(row["relevance_score"]).value_or(0);
    // Each shared thread adds its own part: relevances 0.5 and 0.8 in two threads give 0.10 + 0.16
    // = 0.26. The floor of 0.1 makes a missing or very low relevance still worth 0.02.
    candidates.add(key, 0.2 * std::max(relevance, 0.1), kSignalEntityGraph, [] { return RetrievalResult{}; },
                   Deferred::title_and_snippet);
  }
}

void add_graph_signal(database::Connection& connection, const ContentKey& reference, std::size_t top_k,
                      Candidates& candidates) {
  const auto count = connection.query_one(
      "SELECT COUNT(DISTINCT entity_id) AS n FROM kg_content_entities WHERE content_type = ? AND content_id = ?",
      {reference.type, reference.id});
  // COUNT without GROUP BY yields one row even when nothing matches, so count holds a value here.
  const std::int64_t entity_count = (*count)["n"].as_int();
  // Besides keeping zero out of the division, this ends the whole graph signal: an item without
  // entities gets no candidates from its threads either.
  if (entity_count == 0) return;
  add_shared_entities(connection, reference, entity_count, top_k, candidates);
  add_shared_threads(connection, reference, top_k, candidates);
}

// The items among `keys` that are still stored; types without a known table count as stored.
std::set<ContentKey> stored_items(database::Connection& connection, const std::vector<ContentKey>& keys) {
  // Grouping by type lets one query check all ids of a type, instead of one query for each item. A
  // type enters the map together with an id, so no id list is empty.
  std::map<std::string, std::vector<std::string>> ids_by_type;
  for (const auto& key : keys) ids_by_type[key.type].push_back(key.id);
  std::set<ContentKey> stored;
  for (const auto& [type, ids] : ids_by_type) {
    // The key keeps the type under which the item was found, so a "person_note" is checked against
    // the person table but is stored in the set as "person_note".
    const auto* table = find_type(kItemTables, type);
    if (!table) {
      for (const auto& id : ids) stored.insert({type, id});
      continue;
    }
    // Types without soft deletion have no is_deleted condition; for them the presence of the row
    // is all that counts.
    const auto sql = fmt::format("SELECT id FROM {} WHERE id IN ({}){}", table->type->table,
                                 database::placeholders(ids.size()), table->type->soft_delete ? " AND is_deleted = 0" : "");
    for (const auto& row : connection.query(sql, Params(ids.begin(), ids.end()))) stored.insert({type, row["id"].as_text()});
  }
  return stored;
}

// Names each shown item's active threads, in the order it joined them.
void add_thread_names(database::Connection& connection, std::vector<RetrievalResult>& shown) {
  if (shown.empty()) return;
  // The pointers lead into shown, so the vector must not grow or shrink until the loop below is
  // done. Candidates holds each key once, so no two results compete for an entry.
  std::map<ContentKey, RetrievalResult*> by_key;
  for (auto& result : shown) by_key.emplace(key_of(result), &result);
  Params params;
  // content_keys_select receives params along with the keys, so the SQL has to be built before the
  // query is run with them.
  const auto sql = fmt::format(
      "SELECT tc.content_type AS content_type, tc.content_id AS content_id, t.name AS name FROM kg_thread_content tc"
      " JOIN kg_threads t ON t.id = tc.thread_id WHERE t.status = 'active'"
      " AND (tc.content_type, tc.content_id) IN ({}) ORDER BY tc.rowid",
      kg::content_keys_select(keys_of(shown), params));
  for (const auto& row : connection.query(sql, params)) {
    const auto found = by_key.find({row["content_type"].as_text(), row["content_id"].as_text()});
    if (found != by_key.end()) found->second->thread_names.push_back(row["name"].as_text());
  }
}

// Has to run before the ranking, so that a lowered score counts both for the threshold and for the
// order.
void apply_feedback(database::Connection& connection, Candidates& candidates) {
  const auto keys = candidates.keys();
  if (keys.empty()) return;
  Params params;
  // If an item has several adjustments, the smallest multiplier applies, not their product.
  const auto sql = fmt::format(
      "SELECT content_type, content_id, MIN(weight_multiplier) AS multiplier FROM kg_feedback_adjustments"
      " WHERE (content_type, content_id) IN ({}) GROUP BY content_type, content_id",
      kg::content_keys_select(keys, params));
  for (const auto& row : connection.query(sql, params)) {
    const auto multiplier = real_value(row["multiplier"]);
    auto* result = candidates.find({row["content_type"].as_text(), row["content_id"].as_text()});
    // Only multipliers below 1 are used, so feedback can demote an item but never raise it: 0.4
    // with a multiplier of 0.5 becomes 0.2. NULL leaves the score as it is.
    if (result && multiplier && *multiplier < 1.0) result->score *= *multiplier;
  }
}

// The results that reach the surface's threshold, best first; equal scores keep the order found.
std::vector<RetrievalResult> ranked(std::vector<RetrievalResult> results, std::string_view surface) {
  const double threshold = kg::retrieval_score_threshold(surface);
  // A score equal to the threshold stays. The list is filtered before sorting, so the sort handles
  // only what can still be shown.
  std::erase_if(results, [&](const auto& result) { return result.score < threshold; });
  // The stable sort is what keeps tied items in the order the signals found them; a plain sort
  // could shuffle them.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return results;
}

// The first top_k of `ranked` whose items are still stored (a deleted item or one never stored is
// never shown). Only the top pays for the check: it is asked a window at a time, each twice the
// places still open, so an item dropped there is refilled from below.
std::vector<RetrievalResult> first_stored(database::Connection& connection, std::vector<RetrievalResult> ranked,
                                          std::size_t top_k) {
  std::vector<RetrievalResult> shown;
  for (std::size_t from = 0; from < ranked.size() && shown.size() < top_k;) {
    // With top_k 8 the first window holds up to 16 results. If only 6 of them are still stored,
    // the next window holds up to 4. Inside the loop at least one place is open and one result is
    // left, so a window is never empty and the loop ends.
    const auto window = std::span(ranked).subspan(from, std::min(ranked.size() - from, 2 * (top_k - shown.size())));
    const auto stored = stored_items(connection, keys_of(window));
    for (auto& result : window)
      if (shown.size() < top_k && stored.contains(key_of(result))) shown.push_back(std::move(result));
    // The whole window counts as done, also the stored results beyond top_k: they are passed over
    // only once the places are full, and then the loop stops.
    from += window.size();
  }
  return shown;
}

nlohmann::ordered_json rows_json(const std::vector<database::Row>& rows) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(models::StoredRow{row}.to_json());
  return list;
}

// The item's own threads include dormant ones, unlike thread_names and the cross-thread
// connections, which take active threads only. The most intense thread comes first.
std::vector<database::Row> context_threads(database::Connection& connection, const std::string& type,
                                           const std::string& id) {
  return connection.query(
      "SELECT t.id AS id, t.name AS name, t.description AS description, t.status AS status,"
      " t.content_count AS content_count, t.entity_count AS entity_count, t.first_activity_at AS first_activity_at,"
      " t.last_activity_at AS last_activity_at, t.intensity_score AS intensity_score"
      " FROM kg_thread_content tc JOIN kg_threads t ON t.id = tc.thread_id"
      " WHERE tc.content_type = ? AND tc.content_id = ? AND t.status IN ('active', 'dormant')"
      " ORDER BY t.intensity_score DESC",
      {type, id});
}

// Equal confidence is settled by how often the entity is mentioned overall.
std::vector<database::Row> context_entities(database::Connection& connection, const std::string& type,
                                            const std::string& id) {
  return connection.query(
      "SELECT e.id AS id, e.name AS name, e.entity_type AS entity_type, e.mention_count AS mention_count,"
      " ce.relationship AS relationship, ce.confidence AS confidence, ce.context_snippet AS context_snippet"
      " FROM kg_content_entities ce JOIN kg_entities e ON e.id = ce.entity_id"
      " WHERE ce.content_type = ? AND ce.content_id = ? ORDER BY ce.confidence DESC, e.mention_count DESC",
      {type, id});
}

// Active threads outside the item's own that hold one of its entities: one row per (thread, entity).
std::vector<database::Row> cross_thread_connections(database::Connection& connection, const std::string& type,
                                                    const std::string& id) {
  // The limit of five counts pairs, not threads: a thread that shares two entities with the item
  // takes two places. Grouping folds repeated links of the same pair into one row, ordered by the
  // earliest link of the item and then of the thread.
  return connection.query(
      "SELECT t.id AS thread_id, t.name AS thread_name, e.name AS via_entity, e.entity_type AS entity_type"
      " FROM kg_content_entities ce JOIN kg_thread_entities te ON te.entity_id = ce.entity_id"
      " JOIN kg_threads t ON t.id = te.thread_id JOIN kg_entities e ON e.id = ce.entity_id"
      " WHERE ce.content_type = ?1 AND ce.content_id = ?2 AND t.status = 'active'"
      " AND t.id NOT IN (SELECT thread_id FROM kg_thread_content WHERE content_type = ?1 AND content_id = ?2)"
      " GROUP BY t.id, e.id ORDER BY min(ce.rowid), min(te.rowid) LIMIT ?3",
      {type, id, kCrossThreadConnections});
}

bool has_thread(database::Connection& connection, const std::string& type, const std::string& id) {
  return connection
      .query_one("SELECT 1 FROM kg_thread_content WHERE content_type = ? AND content_id = ? LIMIT 1", {type, id})
      .has_value();
}

}  // namespace

// Collects candidates from the signals, then ranks, checks, and fills in details only for what is
// left. Full text runs first because its rows bring title and snippet, which saves look-ups later.
// Thread names and deferred fields come last, as they cost queries for each shown item. The result
// can hold fewer than top_k items, or none.
std::vector<RetrievalResult> retrieve_related_content(database::Connection& connection,
                                                      const std::optional<std::string>& query_text,
                                                      const std::optional<std::string>& content_type,
                                                      const std::optional<std::string>& content_id, std::size_t top_k,
                                                      std::string_view surface) {
  std::optional<ContentKey> reference;
  // Type and id make a reference only together. A content_id alone starts no graph signal and is
  // just passed on to the vector search.
  if (content_type && content_id) reference = ContentKey{*content_type, *content_id};
  const QueryText query = query_text_for(connection, query_text, reference);
  Candidates candidates;
  if (!query.text.empty()) {
    add_fts_signal(connection, query.match, reference, candidates);
    add_embedding_signal(connection, query.text, content_id, reference, top_k, candidates);
  }
  if (reference) add_graph_signal(connection, *reference, top_k, candidates);
  // Without a query only the graph signal ran; dismissals then demote nothing.
  if (!query.text.empty()) apply_feedback(connection, candidates);
  // This moves the results out of candidates, so the feedback, which finds results through their
  // positions, has to be finished by now.
  auto shown = first_stored(connection, ranked(std::move(candidates.results()), surface), top_k);
  add_thread_names(connection, shown);
  candidates.fill_deferred(connection, shown);
  return shown;
}

// The score is rounded to three decimals for output only, so 0.52361 is written as 0.524; ranking
// and threshold have already used the full value. An item without a title gets null and keeps the
// key.
nlohmann::ordered_json retrieval_result_json(const RetrievalResult& result) {
  return {{"content_type", result.content_type},
          {"content_id", result.content_id},
          {"title", result.title ? nlohmann::ordered_json(*result.title) : nlohmann::ordered_json(nullptr)},
          {"snippet", result.snippet},
          {"score", std::round(result.score * 1000) / 1000},
          {"match_signals", result.match_signals},
          {"thread_names", result.thread_names}};
}

nlohmann::ordered_json get_content_context(database::Connection& connection, const std::string& content_type,
                                           const std::string& content_id) {
  const auto entities = context_entities(connection, content_type, content_id);
  auto related = nlohmann::ordered_json::array();
  // No query text is passed, so the search builds one from the item's entity names or its own
  // text, with the item as the reference.
  for (const auto& result : retrieve_related_content(connection, std::nullopt, content_type, content_id,
                                                     kSidebarResults, "sidebar"))
    related.push_back(retrieval_result_json(result));
  // Reuses the entities read above to save a query when there are none. An item that belongs to no
  // thread gets an empty list of connections, even if active threads hold one of its entities.
  const bool has_connections = !entities.empty() && has_thread(connection, content_type, content_id);
  return {{"threads", rows_json(context_threads(connection, content_type, content_id))},
          {"entities", rows_json(entities)},
          {"related_content", std::move(related)},
          {"cross_thread_connections",
           has_connections ? rows_json(cross_thread_connections(connection, content_type, content_id))
                           : nlohmann::ordered_json::array()}};
}

std::optional<std::string> _get_content_title(database::Connection& connection, const std::string& content_type,
                                              const std::string& content_id) {
  return kg::get_title(connection, content_type, content_id);
}

std::optional<std::string> _get_content_text(database::Connection& connection, const std::string& content_type,
                                             const std::string& content_id) {
  // A type outside the table, such as a calendar event, has no text here and gives nothing, the
  // same answer as for a deleted or unknown id.
  const auto* source = find_type(kTextSources, content_type);
  if (!source) return std::nullopt;
  const auto sql = fmt::format("SELECT {} AS first, {} AS second FROM {} WHERE id = ?{}", source->type->title_column,
                               source->second, source->type->table, source->type->soft_delete ? " AND is_deleted = 0" : "");
  const auto row = connection.query_one(sql, {content_id});
  if (!row) return std::nullopt;
  std::string text;
  // Title and second column are joined by one blank, and an empty or NULL column is skipped
  // without leaving a blank. The title "Budget" with no text gives "Budget", and two empty columns
  // give nothing rather than an empty string.
  for (const auto* column : {"first", "second"}) {
    const auto value = (*row)[column].as_optional_text();
    if (!value || value->empty()) continue;
    if (!text.empty()) text += ' ';
    text += *value;
  }
  if (text.empty()) return std::nullopt;
  return first_characters(text, kTextLength);
}

std::string _get_content_snippet(database::Connection& connection, const std::string& content_type,
                                 const std::string& content_id) {
  // The first embedded chunk is preferred. It also covers types that have no entry in
  // kTextSources, which would otherwise get an empty snippet.
  const auto chunk = connection.query_one(
      "SELECT chunk_text FROM kg_embeddings WHERE content_type = ? AND content_id = ? AND chunk_index = 0",
      {content_type, content_id});
  if (chunk) {
    const auto text = (*chunk)["chunk_text"].as_optional_text();
    if (text && !text->empty()) return first_characters(*text, kSnippetLength);
  }
  // Reached when there is no first chunk or its text is empty. The text arrives cut to 500
  // characters, and its markup is removed before the cut to 200, so tags do not use up the
  // snippet's length.
  const auto text = _get_content_text(connection, content_type, content_id);
  return text ? first_characters(plain_text(*text), kSnippetLength) : std::string();
}

}  // namespace zoral::services::search
