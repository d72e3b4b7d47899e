// Smart search's running road: the local parse of the words, the multi-dimensional search, the
// graph context and the synthesis. The cloud is called only while AI is switched on for smart
// search and the caller did not ask for local results; its failures never fail the search.
#include "services/search/smart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ai/proxy_client.hpp"
#include "log/log.hpp"
#include "services/search/dimensions.hpp"
#include "services/search/query_plan.hpp"
#include "services/search/search.hpp"
#include "services/search/text.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::search {
namespace {

using models::search::DateRange;
using models::search::ParsedSearchIntent;
using models::search::SearchEntityType;
using models::search::SearchResultItem;
using std::chrono::days;
using std::chrono::sys_days;

// Turns a free-text question into a filtered search and dresses the page with graph neighbours and
// a written summary. smart_search builds one SmartSearchRun per request, tries the plan and the
// cloud intent where allowed, and otherwise falls back to parse_intent_local; that last road runs
// through answer_intent, which calls search_intent, graph_context, add_synthesis and finish in
// this order. The order counts: the summary must see only the prior turns, and finish adds the
// current one to the session. The small helpers build date ranges, the JSON sent to the cloud and
// name lists from the database.
auto smart_logger() { return log::get("zoral.search"); }

// Goes through a day count, so month and year ends are crossed correctly: the first of March minus
// one day is the last of February, in leap years too.
Day plus_days(Day day, int count) { return Day{sys_days{day} + days{count}}; }

DateRange closed(Day after, Day before) { return {day_text(after), day_text(before)}; }

DateRange from_day(Day after) { return {day_text(after), std::nullopt}; }

// iso_encoding runs from 1 for Monday to 7 for Sunday, so Wednesday steps back 2 days and Monday
// none. The cast comes before the minus sign because the encoding is unsigned and would wrap.
Day monday_of(Day today) {
  const std::chrono::weekday weekday{sys_days{today}};
  return plus_days(today, -static_cast<int>(weekday.iso_encoding() - 1));
}

Day first_of_month(Day day) { return Day{day.year(), day.month(), std::chrono::day{1}}; }

// The day before the first of this month lies in the previous one, whatever its length: from the
// middle of March it is the last of February, which then leads to the first of February.
DateRange last_month(Day today) {
  const Day first = first_of_month(today);
  const Day last_day_before = plus_days(first, -1);
  return closed(first_of_month(last_day_before), last_day_before);
}

constexpr std::size_t kSynthesisItems = 15;
constexpr std::size_t kSynthesisPreviewLength = 200;
constexpr std::size_t kTurnResults = 10;
constexpr std::size_t kKgRelatedItems = 5;
constexpr std::size_t kKgSimilarItems = 3;

// Where `phrase` stands in `text` as a whole word (or words) from `from` on; npos when nowhere.
std::size_t find_word(std::string_view text, std::string_view phrase, std::size_t from = 0) {
  // A hit inside a longer word is passed over by one byte and the search goes on: "note" in "notes
  // note" is refused at 0 and found at 6.
  for (auto at = text.find(phrase, from); at != std::string_view::npos; at = text.find(phrase, at + 1))
    if (utils::is_word_boundary(text, at) && utils::is_word_boundary(text, at + phrase.size())) return at;
  return std::string_view::npos;
}

// Each whole-word occurrence becomes one space, so the words on either side do not run together.
// The variable kept marks the end of the last match; it stays 0 when nothing matched, and the text
// is then left as it is.
void blank_out_word(std::string& text, std::string_view phrase) {
  std::string blanked;
  std::size_t kept = 0;
  for (auto at = find_word(text, phrase); at != std::string::npos; at = find_word(text, phrase, at + phrase.size())) {
    blanked.append(text, kept, at - kept).push_back(' ');
    kept = at + phrase.size();
  }
  if (kept == 0) return;
  text = blanked.append(text, kept, std::string::npos);
}

// The order of the table decides, not the order in the text, and one pattern at most is used:
// "yesterday or today" takes today, and yesterday stays behind as a search term. Removing the
// phrase keeps it from being searched as words.
void read_date_range(std::string& text, Day today, ParsedSearchIntent& intent) {
  for (const auto& pattern : DATE_PATTERNS) {
    if (find_word(text, pattern.phrase) == std::string::npos) continue;
    intent.date_range = pattern.range(today);
    blank_out_word(text, pattern.phrase);
    return;
  }
}

// Several types can be found in one query, but each gives up only its first matching keyword:
// "notes journal" yields the note type once, and journal remains as a search term.
void read_types(std::string& text, ParsedSearchIntent& intent) {
  for (const auto& [type, keywords] : TYPE_KEYWORDS) {
    const auto keyword = std::find_if(keywords.begin(), keywords.end(),
                                      [&](std::string_view word) { return find_word(text, word) != std::string::npos; });
    if (keyword == keywords.end()) continue;
    intent.types.push_back(type);
    blank_out_word(text, *keyword);
  }
}

std::vector<std::string> type_texts(const std::vector<SearchEntityType>& types) {
  std::vector<std::string> texts;
  for (const auto type : types) texts.emplace_back(models::search::to_string(type));
  return texts;
}

bool intent_has_filters(const ParsedSearchIntent& intent) {
  return !intent.types.empty() || !intent.folders.empty() || intent.date_range.after || intent.date_range.before;
}

// The first folder of each name, compared in Unicode lower case.
std::vector<std::string> folder_ids_named(database::Connection& connection, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const auto& name : names)
    if (const auto row = connection.query_one(
            "SELECT id FROM folders WHERE lower_unicode(name) = lower_unicode(?) ORDER BY rowid LIMIT 1", {name}))
      ids.push_back((*row)["id"].as_text());
  return ids;
}

double score_for_synthesis(const SearchResultItem& item) {
  return item.bm25_score ? *item.bm25_score : item.relevance_score.value_or(0);
}

nlohmann::ordered_json synthesis_item(const SearchResultItem& result, std::size_t ref_number) {
  nlohmann::ordered_json item = {{"ref_number", ref_number},
                                 {"type", models::search::to_string(result.type)},
                                 {"content_id", result.id},
                                 {"title", result.title && !result.title->empty() ? *result.title : "Untitled"}};
  // A stored summary goes out in full; only the preview that stands in for it is cut to 200
  // characters.
  item["preview"] = result.ai_summary && !result.ai_summary->empty()
                        ? *result.ai_summary
                        : first_characters(result.preview, kSynthesisPreviewLength);
  if (auto time = result.timestamp_text()) item["timestamp"] = *time;
  if (result.folder_name) item["folder_name"] = *result.folder_name;
  if (!result.tags.empty())
    item["tags"] = std::vector<std::string>(result.tags.begin(), result.tags.begin() + std::min<std::size_t>(5, result.tags.size()));
  if (result.type == SearchEntityType::event && result.event_start_time)
    item["event_time"] = utils::format_iso(*result.event_start_time);
  return item;
}

// Resolves the numbers in the reply against the items that were sent, where ref_number 3 is
// items[2]. Elements that are not integers or lie outside 1 to the item count are dropped, so no
// index can leave the array; the order of the reply and its repeats are kept.
std::vector<nlohmann::ordered_json> key_results_of(const nlohmann::ordered_json& reply,
                                                   const nlohmann::ordered_json& items) {
  std::vector<nlohmann::ordered_json> key_results;
  const auto found = reply.find("key_results");
  if (found == reply.end() || !found->is_array()) return key_results;
  for (const auto& element : *found) {
    if (!element.is_number_integer()) continue;
    const auto number = element.get<std::int64_t>();
    if (number < 1 || number > static_cast<std::int64_t>(items.size())) continue;
    const auto& item = items[static_cast<std::size_t>(number - 1)];
    key_results.push_back({{"ref_number", number},
                           {"content_type", item["type"]},
                           {"content_id", item["content_id"]},
                           {"title", item["title"]}});
  }
  return key_results;
}

nlohmann::ordered_json kg_context_of(const GraphExpansion& expansion) {
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  if (!expansion.related.empty()) {
    // This reference must not outlive its block: ordered_json keeps its keys in a vector, and
    // adding similar_items can move the array it points to.
    auto& related = context["related_items"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < std::min(kKgRelatedItems, expansion.related.size()); ++i)
      related.push_back({{"title", expansion.related[i].title},
                         {"type", expansion.related[i].type},
                         {"shared_count", expansion.related[i].shared_count}});
  }
  if (!expansion.similar.empty()) {
    // Similarities are rounded to two decimals: 0.8765 is sent as 0.88.
    auto& similar = context["similar_items"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < std::min(kKgSimilarItems, expansion.similar.size()); ++i)
      similar.push_back({{"title", expansion.similar[i].title},
                         {"type", expansion.similar[i].type},
                         {"similarity", std::round(expansion.similar[i].similarity * 100) / 100}});
  }
  return context;
}

// The graph look-ups of the page; a failure is a warning and leaves both lists empty.
GraphExpansion graph_context(database::Connection& connection, const std::vector<SearchResultItem>& page) {
  try {
    return expand_graph(connection, page);
  } catch (const std::exception& error) {
    smart_logger()->warn("[SmartSearch] KG expansion failed (non-fatal): {}", error.what());
    return {};
  }
}

// The `name` column of every row; an empty list when the read fails (such as a missing table).
std::vector<std::string> names_or_none(database::Connection& connection, std::string_view sql) {
  try {
    std::vector<std::string> names;
    for (const auto& row : connection.query(sql))
      if (auto name = row.text("name")) names.push_back(std::move(*name));
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

// One read snapshot for the whole of a local-only search, which makes no cloud call that the
// snapshot would be held across; nothing for any other search. Inside an open snapshot (the
// route's, around the names and the badges too) it does nothing.
std::optional<database::ReadTransaction> local_search_snapshot(database::Connection& connection,
                                                               const SmartSearchRequest& request) {
  if (!request.local_only) return std::nullopt;
  return std::optional<database::ReadTransaction>(std::in_place, connection);
}

}  // namespace

// result_ids and result_titles grow in step, so the same index names the same hit, and an untitled
// one gets a filler instead of a gap. The count is the total of the search, while at most 10 hits
// of the page are kept. The timestamp is left for add_turn to set.
SearchTurn make_turn(const std::string& query, std::vector<std::string> terms, std::vector<std::string> types,
                   DateRange range, const models::search::SearchResponse& response) {
  SearchTurn turn{query, std::move(terms), std::move(types), std::move(range), response.total, {}, {}, {}};
  for (std::size_t i = 0; i < std::min(kTurnResults, response.results.size()); ++i) {
    const auto& result = response.results[i];
    turn.result_ids.emplace_back(std::string(models::search::to_string(result.type)), result.id);
    turn.result_titles.push_back(result.title && !result.title->empty() ? *result.title : "Untitled");
  }
  return turn;
}

std::string day_text(Day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

Day local_today() {
  return Day{std::chrono::floor<days>(utils::now_with_timezone().local)};
}

// Earlier rows win. On a Wednesday the 15th, "this week" runs from Monday the 13th to the 15th,
// while "last week" covers the 8th to the 15th, counted back from today. The last two rows give an
// empty range: their phrase is taken out of the words without setting a filter.
const std::array<DatePattern, 10> DATE_PATTERNS = {{
    {"today", [](Day t) { return closed(t, t); }},
    {"yesterday", [](Day t) { return closed(plus_days(t, -1), plus_days(t, -1)); }},
    {"this week", [](Day t) { return closed(monday_of(t), t); }},
    {"last week", [](Day t) { return closed(plus_days(t, -7), t); }},
    {"this month", [](Day t) { return closed(first_of_month(t), t); }},
    {"last month", last_month},
    {"recent", [](Day t) { return from_day(plus_days(t, -7)); }},
    {"recently", [](Day t) { return from_day(plus_days(t, -7)); }},
    {"so far", [](Day) { return DateRange{}; }},
    {"ever", [](Day) { return DateRange{}; }},
}};

// Keywords must be in lower case, since they are looked up in text already lowered. They are
// matched before the text is cut into words, which is how entries with punctuation such as "1:1"
// can be found as they stand.
const std::array<TypeKeywords, 5> TYPE_KEYWORDS = {{
    {SearchEntityType::note, {"note", "notes", "journal", "diary", "entry", "entries", "wrote", "write", "written"}},
    {SearchEntityType::read,
     {"read", "reads", "article", "articles", "bookmark", "bookmarks", "saved", "link", "links"}},
    {SearchEntityType::find, {"find", "finds", "discovery", "discoveries", "interesting"}},
    {SearchEntityType::person, {"person", "people", "contact", "contacts", "someone"}},
    {SearchEntityType::event,
     {"event", "events", "meeting", "meetings", "calendar", "appointment", "appointments", "call", "calls", "sync",
      "syncs", "standup", "standups", "1:1", "one-on-one"}},
}};

// The count is part of the type: a new word needs a higher number, and a number set too high would
// add empty entries.
const std::array<std::string_view, 118> NOISE_WORDS = {
    "a",       "i",       "am",      "an",       "as",         "at",      "be",       "by",      "do",
    "he",      "in",      "is",      "it",       "me",         "my",      "no",       "of",      "on",
    "or",      "so",      "to",      "we",       "all",        "and",     "are",      "but",     "can",
    "did",     "few",     "for",     "get",      "had",        "has",     "her",      "him",     "his",
    "how",     "its",     "may",     "nor",      "not",        "now",     "our",      "own",     "she",
    "the",     "too",     "was",     "who",      "why",        "you",     "also",     "been",    "does",
    "each",    "find",    "from",    "give",     "have",       "here",    "into",     "just",    "look",
    "more",    "most",    "must",    "need",     "once",       "only",    "same",     "show",    "some",
    "such",    "tell",    "than",    "that",     "them",       "then",    "they",     "this",    "very",
    "were",    "what",    "when",    "whom",     "will",       "with",    "your",     "about",   "above",
    "after",   "again",   "below",   "could",    "might",      "other",   "shall",    "their",   "there",
    "these",   "those",   "under",   "where",    "which",      "would",   "before",   "during",  "please",
    "search",  "should",  "between", "further",  "looking",    "nothing", "through",  "anything", "something",
    "everything"};

bool is_noise_word(std::string_view lower_word) {
  return std::find(NOISE_WORDS.begin(), NOISE_WORDS.end(), lower_word) != NOISE_WORDS.end();
}

// Each step works on what the one before left. On a Wednesday, "notes about budget this week"
// first gives up "this week" for the range Monday to Wednesday, then "notes" for the note type;
// about is a noise word, so budget is the only term and the confidence is medium.
ParsedSearchIntent parse_intent_local(std::string_view query, const std::vector<std::string>& folders, Day today) {
  ParsedSearchIntent intent;
  std::string text = utils::lower_text(query);
  read_date_range(text, today, intent);
  read_types(text, intent);
  // Folder names are not blanked out, so their words can become terms too: with a folder Work,
  // "work budget" gives that folder and both words. The name is stored as the caller spelled it,
  // not lowered.
  for (const auto& folder : folders)
    if (const auto name = utils::lower_text(folder); !name.empty() && find_word(text, name) != std::string::npos)
      intent.folders.push_back(folder);
  for (const auto run : utils::word_runs(text))
    if (utils::code_point_length(run) > 1 && !is_noise_word(run)) intent.terms.emplace_back(run);
  intent.confidence = intent_has_filters(intent) ? "medium" : "low";
  return intent;
}

std::vector<std::string> smart_search_folder_names(database::Connection& connection) {
  return names_or_none(connection, "SELECT name FROM folders WHERE is_deleted = 0 AND name <> '' ORDER BY rowid");
}

std::vector<std::string> smart_search_tag_names(database::Connection& connection) {
  return names_or_none(connection,
                       "SELECT tag AS name FROM ai_tags WHERE tag <> '' GROUP BY tag ORDER BY max(created_at) DESC LIMIT 50");
}

models::search::SearchResponse smart_search_with_names(database::Connection& connection, SmartSearchRequest request) {
  const auto snapshot = local_search_snapshot(connection, request);
  request.folders = smart_search_folder_names(connection);
  if (!request.local_only) request.tags = smart_search_tag_names(connection);
  auto response = smart_search(connection, request);
  add_thread_badges(connection, response.results);
  return response;
}

// Sorts pointers, so the page itself keeps its order while the cloud gets the best hits first.
// bm25_score counts before relevance_score, and a hit with neither counts 0; equal scores keep
// page order. A ref_number is therefore a place in this sorted list, not on the page.
nlohmann::ordered_json synthesis_items(const std::vector<SearchResultItem>& results) {
  std::vector<const SearchResultItem*> ordered;
  for (const auto& result : results) ordered.push_back(&result);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return score_for_synthesis(*a) > score_for_synthesis(*b);
  });
  auto items = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < std::min(kSynthesisItems, ordered.size()); ++i)
    items.push_back(synthesis_item(*ordered[i], i + 1));
  return items;
}

std::optional<SynthesisResult> synthesize_results_v2(const std::string& query,
                                                     const std::vector<SearchResultItem>& results,
                                                     const nlohmann::ordered_json& synthesis_guidance,
                                                     const nlohmann::ordered_json& session_context,
                                                     const nlohmann::ordered_json& kg_context) {
  if (results.empty()) return std::nullopt;
  try {
    const auto items = synthesis_items(results);
    const auto reply = zoral::ai::get_proxy_client().synthesize_search_results_v2(
        {query, items, synthesis_guidance, session_context, kg_context});
    if (!reply || reply->empty()) return std::nullopt;
    SynthesisResult result;
    // A part that is missing or of another type is skipped, and the rest of the reply is still
    // used.
    if (const auto summary = reply->find("summary"); summary != reply->end() && summary->is_string())
      result.summary = summary->get<std::string>();
    result.key_results = key_results_of(*reply, items);
    if (const auto followups = reply->find("suggested_followups"); followups != reply->end() && followups->is_array())
      result.suggested_followups = *followups;
    return result;
  } catch (const zoral::ai::ProxyUnreachableError&) {
    return std::nullopt;  // the cloud client says once that the cloud cannot be reached
  } catch (const std::exception& error) {
    smart_logger()->warn("Synthesis V2 failed: {}", error.what());
    return std::nullopt;
  }
}

SmartSearchRun::SmartSearchRun(database::Connection& connection, const SmartSearchRequest& request,
                               const SmartSearchOptions& options)
    : connection(connection), request(request), pause(options.cloud_pause ? *options.cloud_pause : cloud_pause()) {
  // The two flags differ: a local-only request leaves ai_setting_on as the settings give it, which
  // finish reports, and turns off use_ai alone, which gates the cloud.
  ai_setting_on = settings::is_feature_enabled(settings::get_ai_settings(connection), "smart_search_enabled");
  use_ai = ai_setting_on && !request.local_only;
  if (request.session_id) {
    auto& store = options.sessions ? *options.sessions : session_store();
    auto [found, created] = store.get_or_create(*request.session_id);
    session = std::move(found);
    // Read now, before finish records this request as a turn. A session that was found but has no
    // turn yet is not a continuation.
    is_continuation = !created && session->is_continuation();
  }
}

nlohmann::ordered_json SmartSearchRun::session_context() const {
  // Null and not an empty list when there is nothing to tell. Must be read before finish, or the
  // current question would count among its own prior turns.
  if (!session || session->turn_count() == 0) return nullptr;
  return {{"prior_turns", session->get_context_for_llm()}};
}

void SmartSearchRun::finish(models::search::SearchResponse& response, const SearchTurn& turn) const {
  response.query = request.query;
  response.limit = request.limit;
  response.offset = request.offset;
  response.smart_search_enabled = ai_setting_on;
  response.session_id = request.session_id;
  if (session) {
    // The turn is added before counting, so the first answer of a session reports 1. Since a
    // session keeps 20 turns, the number stays at 20 once it gets there.
    session->add_turn(turn);
    response.session_turn = session->turn_count();
  }
  response.is_continuation = is_continuation;
}

void SmartSearchRun::add_synthesis(models::search::SearchResponse& response, const nlohmann::ordered_json& guidance,
                                   const nlohmann::ordered_json& kg_context) const {
  if (!use_ai || response.results.empty() || utils::trim(request.query).empty()) return;
  const auto& client = zoral::ai::get_proxy_client();
  if (client.waits_to_reach_cloud()) {
    response.cloud_unavailable = true;
    return;
  }
  // Once a road other than local is chosen, pause.finish must follow. It does so after a failed
  // call too, since synthesize_results_v2 catches the exception and returns an empty answer.
  const auto road = pause.choose();
  if (road == CloudPause::Road::local) {
    response.cloud_unavailable = true;
    return;
  }
  // An empty synthesis does not tell why it failed, so a time-out is recognised by the counter: 4
  // before and 5 after means one happened. Other failures only leave the summary out and do not
  // mark the cloud as unavailable.
  const auto time_outs_before = client.time_outs();
  auto synthesis = synthesize_results_v2(request.query, response.results, guidance, session_context(), kg_context);
  const bool timed_out = client.time_outs() != time_outs_before;
  pause.finish(road, timed_out);
  response.cloud_unavailable = timed_out;
  if (synthesis) {
    response.summary = std::move(synthesis->summary);
    response.key_results = std::move(synthesis->key_results);
  }
}

models::search::SearchResponse SmartSearchRun::search_intent(const ParsedSearchIntent& intent,
                                                             const std::vector<std::string>& terms,
                                                             const std::optional<DateRange>& retry_range) const {
  models::search::SearchQuery query;
  const std::string joined = fmt::format("{}", fmt::join(intent.terms, " "));
  // Three cases: terms are joined and searched; filters without terms search with an empty query;
  // with neither, the raw text is used, so "what was that", all noise words, is still searched as
  // written.
  query.query = !intent.terms.empty() ? joined : intent_has_filters(intent) ? "" : request.query;
  query.types = intent.types;
  query.after = intent.date_range.after;
  query.before = intent.date_range.before;
  query.limit = request.limit;
  query.offset = request.offset;
  query.sort_by = request.sort_by;
  // Folders filter only when no words are searched. With a folder Other, the query "other" leaves
  // no term, as that is a noise word, and so filters by the folder; "work budget" with a folder
  // Work searches both words without it.
  if (!intent.folders.empty() && query.query.empty()) query.folder_ids = folder_ids_named(connection, intent.folders);
  const std::optional<std::vector<std::string>> term_list =
      terms.empty() ? std::nullopt : std::optional<std::vector<std::string>>(terms);
  auto response = multi_dimensional_search(connection, query, term_list);
  // The total and not the page is tested, so an offset past the last hit does not start a second
  // search. The retry runs at most once and swaps only the dates in the query; the intent keeps
  // its range, which is what applied_filters shows.
  if (response.total == 0 && retry_range && !terms.empty()) {
    query.after = retry_range->after;
    query.before = retry_range->before;
    response = multi_dimensional_search(connection, query, term_list);
  }
  return response;
}

models::search::SearchResponse SmartSearchRun::answer_intent(const ParsedSearchIntent& intent,
                                                             const std::vector<std::string>& terms,
                                                             const std::optional<DateRange>& retry_range) const {
  smart_logger()->info("[SmartSearch] Intent: terms={}, types={}, folders={}", fmt::join(intent.terms, " "),
                 fmt::join(type_texts(intent.types), " "), fmt::join(intent.folders, ", "));
  auto response = search_intent(intent, terms, retry_range);
  smart_logger()->info("[SmartSearch] Found {} results", response.total);
  const auto expansion = response.results.empty() ? GraphExpansion{} : graph_context(connection, response.results);
  add_synthesis(response, nullptr, kg_context_of(expansion));
  response.related_content = expansion.related;
  response.similar_content = expansion.similar;
  response.smart_search_used = intent.parsed_by == "smart";
  response.parsed_by = intent.parsed_by;
  response.confidence = intent.confidence;
  response.applied_filters = {intent.terms, type_texts(intent.types), intent.date_range, intent.folders,
                              std::string(models::search::to_string(applied_order(request.sort_by)))};
  finish(response, make_turn(request.query, intent.terms, type_texts(intent.types), intent.date_range, response));
  return response;
}

models::search::SearchResponse smart_search(database::Connection& connection, const SmartSearchRequest& request,
                                            const SmartSearchOptions& options) {
  const auto snapshot = local_search_snapshot(connection, request);
  const SmartSearchRun run(connection, request, options);
  const Day today = options.today();
  // use_ai is false for a local-only request, so the snapshot opened above is never held across a
  // cloud road. A road that gives no answer falls through to the next: the plan first, then the
  // cloud intent, then the local parse, which needs no cloud and passes no second date range to
  // retry with.
  if (options.use_proxy_query_expansion && run.use_ai && needs_ai_parsing(request.query)) {
    if (request.use_query_planning)
      if (auto response = answer_with_plan(run, today)) return std::move(*response);
    if (auto response = answer_with_cloud_intent(run, today)) return std::move(*response);
  }
  auto intent = parse_intent_local(request.query, request.folders, today);
  return run.answer_intent(intent, intent.terms, std::nullopt);
}

}  // namespace zoral::services::search
