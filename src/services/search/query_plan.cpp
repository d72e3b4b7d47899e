// The query-plan and cloud-intent road of smart search. Every plan is checked against the fixed
// sets before anything runs; each operation owns its SQL, with ids and terms as bound values.
// Every failure falls back: a failed step to an empty output, a failed plan to the intent road.
#include "services/search/query_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "ai/proxy_client.hpp"
#include "database/like.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/index/fts_query.hpp"
#include "services/people/person_interactions.hpp"
#include "services/search/dimensions.hpp"
#include "services/search/excerpts.hpp"
#include "services/search/keyword.hpp"
#include "services/search/scoring.hpp"
#include "services/search/text.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::search {
namespace {

using models::search::DateRange;
using models::search::ParsedSearchIntent;
using models::search::SearchEntityType;
using models::search::SearchResultItem;
using Json = nlohmann::ordered_json;

auto query_plan_logger() { return log::get("zoral.search"); }

// spec_from_json refuses a step type outside this list. run_step tests for each name but "filter"
// and sends what is left to filter_of, so a name added here without a branch there would run as a
// filter.
constexpr std::array<std::string_view, 8> kOperations = {"fts_search",     "folder_match", "tag_match", "person_lookup",
                                                         "linked_content", "domain_match", "union",     "filter"};
// The operations read these differently: pattern_for gives "contains" and "any" the same pattern,
// while fts_search tells only "any" apart from the rest.
constexpr std::array<std::string_view, 4> kMatchTypes = {"exact", "contains", "prefix", "any"};
// The first two steer person_lookup, the last two linked_content. A scope is not checked against
// the step's operation: linked_content finds nothing under one of the first two, and person_lookup
// ignores the last two.
constexpr std::array<std::string_view, 4> kScopes = {"event_participants", "note_mentions", "notes_linked_to_events",
                                                     "events_linked_to_notes"};
constexpr std::array<std::string_view, 3> kConfidences = {"high", "medium", "low"};
// Handed to each search_dimension call, and there is one call per term and type: a folder match
// with 2 terms over 3 types makes 6 calls with this number. The step as a whole is cut by
// kMaxStepResults.
constexpr std::int64_t kOperationRows = 50;
// Cuts the previews that linked_content builds itself; the other operations take theirs from the
// functions they call.
constexpr std::size_t kQueryPlanPreviewLength = 200;

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Ends the parse at the first bad member. get_query_plan_from_proxy and parse_intent_smart catch
// the exception and answer nothing, so one bad step rejects the whole plan. The readers below use
// their iterator right after the check and depend on this not returning.
[[noreturn]] void malformed(const std::string& what) { throw std::invalid_argument("Malformed cloud reply: " + what); }

std::string text_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) malformed(fmt::format("'{}' must be text", key));
  return found->get<std::string>();
}

// A missing key and a null both give nothing, an empty string counts as a value, and any other
// type throws.
std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) malformed(fmt::format("'{}' must be text", key));
  return found->get<std::string>();
}

// A missing or null list is an empty one. Exactly `max` elements pass and one more throws, before
// any element is copied.
std::vector<std::string> text_list(const Json& object, std::string_view key, std::size_t max) {
  std::vector<std::string> list;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return list;
  if (!found->is_array() || found->size() > max) malformed(fmt::format("'{}' must be a list of at most {}", key, max));
  for (const auto& element : *found) {
    if (!element.is_string()) malformed(fmt::format("'{}' must hold texts", key));
    list.push_back(element.get<std::string>());
  }
  return list;
}

// An empty mapping gives a range with both bounds unset, which is not the same as no range. The
// bounds are checked here for being text; whether they name a day is tested later, in step_dates.
std::optional<DateRange> date_range_member(const Json& object) {
  const auto found = object.find("date_range");
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_object()) malformed("'date_range' must be a mapping");
  return DateRange{optional_text(*found, "after"), optional_text(*found, "before")};
}

// Members are checked against the fixed sets while they are read, and later code counts on it:
// listed_types dereferences each parsed content type without a test of its own.
QuerySpec spec_from_json(const Json& query) {
  if (!query.is_object()) malformed("a step's 'query' must be a mapping");
  QuerySpec query_spec;
  query_spec.type = text_member(query, "type");
  if (!is_one_of(kOperations, query_spec.type)) malformed("unknown operation '" + query_spec.type + "'");
  query_spec.match_terms = text_list(query, "match_terms", kMaxPlanTerms);
  // A missing or empty match type keeps the default of QuerySpec. The check that follows runs on
  // that default too, so the default has to be one of kMatchTypes.
  if (auto match_type = optional_text(query, "match_type"); match_type && !match_type->empty()) query_spec.match_type = *match_type;
  if (!is_one_of(kMatchTypes, query_spec.match_type)) malformed("unknown match type '" + query_spec.match_type + "'");
  query_spec.content_types = text_list(query, "content_types", models::search::kSearchEntityTypes.size());
  for (const auto& type : query_spec.content_types)
    if (!models::search::parse_search_entity_type(type)) malformed("unknown content type '" + type + "'");
  query_spec.scope = optional_text(query, "scope");
  if (query_spec.scope && !is_one_of(kScopes, *query_spec.scope)) malformed("unknown scope '" + *query_spec.scope + "'");
  query_spec.source_refs = text_list(query, "source_refs", kMaxPlanTerms);
  // Plain ids are already bounded by kMaxPlanTerms, but an entry with "$" stands for a whole step
  // output of up to kMaxStepResults items. Counting these apart bounds what resolve and referenced
  // collect, and with it the number of values linked_content binds.
  const auto references = std::count_if(query_spec.source_refs.begin(), query_spec.source_refs.end(),
                                        [](const std::string& ref) { return ref.starts_with('$'); });
  if (static_cast<std::size_t>(references) > kMaxStepReferences)
    malformed(fmt::format("a step may reference at most {} step outputs", kMaxStepReferences));
  query_spec.date_range = date_range_member(query);
  // A missing or null member keeps the default of QuerySpec; the text "true" is no boolean and
  // throws.
  if (const auto dedupe = query.find("dedupe"); dedupe != query.end() && !dedupe->is_null()) {
    if (!dedupe->is_boolean()) malformed("'dedupe' must be a boolean");
    query_spec.dedupe = dedupe->get<bool>();
  }
  query_spec.rank_by = optional_text(query, "rank_by");
  return query_spec;
}

// The plan filters' range when they hold one with any key, else the step's; bounds must be days.
DateRange step_dates(const QuerySpec& query_spec, const Json& filters) {
  DateRange range;
  // The two ranges are not merged. When the plan's filters hold just an "after" of 2024-05-01 and
  // the step a "before" of 2024-06-30, the result has the "after" alone. A filter range whose keys
  // are all null is not empty either, so it replaces the step's range with no bounds.
  if (const auto found = filters.find("date_range"); found != filters.end() && found->is_object() && !found->empty())
    range = {optional_text(*found, "after"), optional_text(*found, "before")};
  else if (query_spec.date_range)
    range = *query_spec.date_range;
  // Throwing makes the whole step fail with an empty output; searching on without the bound would
  // give hits from outside the range that was asked for. A bound that passes is kept as written.
  for (auto* bound : {&range.after, &range.before})
    if (*bound && !utils::iso_date(**bound)) throw std::invalid_argument("Invalid date bound '" + **bound + "'");
  return range;
}

// Keeps the plan's order and repeats. An empty `defaults` lets a caller see that the step named no
// types: filter_of then lets all types through, and linked_content does not take the step for a
// note search on that ground.
std::vector<SearchEntityType> listed_types(const QuerySpec& query_spec, std::vector<SearchEntityType> defaults) {
  if (query_spec.content_types.empty()) return defaults;
  std::vector<SearchEntityType> types;
  for (const auto& text : query_spec.content_types) types.push_back(*models::search::parse_search_entity_type(text));
  return types;
}

bool listed(const std::vector<SearchEntityType>& types, SearchEntityType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Keeps the sources distinct in the order first added, which union_of needs when it folds two
// copies of a hit into one.
void add_source(SearchResultItem& item, const std::string& source) {
  if (std::find(item.match_sources.begin(), item.match_sources.end(), source) == item.match_sources.end())
    item.match_sources.push_back(source);
}

// The relevance of a hit found by a single operation other than the full-text search.
void score_single_source(SearchResultItem& item, const std::string& source) {
  // Replaces the sources the item had. The score is computed from item.timestamp, so callers must
  // set the time before they call this.
  item.match_sources = {source};
  item.relevance_score = calculate_hybrid_score(std::nullopt, item.timestamp, 1);
}

// The term is lowered for every match type. An exact term goes back without wildcards, and
// dimension_match passes a flag beside it that says so; the two must agree.
std::string pattern_for(const std::string& term, const std::string& match_type) {
  const auto lowered = utils::lower_text(term);
  if (match_type == "exact") return lowered;
  if (match_type == "prefix") return database::like_prefix_wildcards(lowered);
  return database::like_contains_wildcards(lowered);
}

std::optional<utils::DateTime> time_of(const std::optional<std::string>& text) {
  return text ? models::search::parse_search_time(*text) : std::nullopt;
}

// Ten characters is the length of YYYY-MM-DD, so filter_of can compare days as text. An item
// without a timestamp text gives an empty string.
std::string day_of(const SearchResultItem& item) { return item.timestamp_text().value_or("").substr(0, 10); }

bool has_calendar(database::Connection& connection) {
  // A failed statement, such as one on a table that is not there, counts as no calendar. The
  // answer is only a hint in the planning request, so it must not stop the search.
  try {
    return connection
        .query_one("SELECT 1 FROM integrations WHERE provider = 'google_calendar' AND status = 'active' LIMIT 1")
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The local parse's terms, or the query's own words that are no noise and longer than one character.
std::vector<std::string> local_terms(const std::string& query, Day today) {
  auto terms = parse_intent_local(query, {}, today).terms;
  if (!terms.empty()) return terms;
  // Reached when the local parse finds no terms. Length is counted in code points, so a single
  // accented letter of two bytes is dropped like any other single letter. The list can still end
  // up empty, which plan_too_narrow handles.
  for (const auto& word : utils::word_runs(utils::lower_text(query)))
    if (utils::code_point_length(word) > 1 && !is_noise_word(word)) terms.emplace_back(word);
  return terms;
}

// Whether a local search finds more than three times what the plan found: the plan is too narrow.
bool plan_too_narrow(const SmartSearchRun& run, std::int64_t plan_total, Day today) {
  auto terms = local_terms(run.request.query, today);
  // Without terms there is nothing to compare with, so the plan's answer stands.
  if (terms.empty()) return false;
  // The first five terms are enough for the comparison. The minimum matters because resize would
  // fill a shorter list up to five with empty texts.
  terms.resize(std::min<std::size_t>(terms.size(), 5));
  models::search::SearchQuery query;
  query.query = fmt::format("{}", fmt::join(terms, " "));
  const auto local = multi_dimensional_search(run.connection, query, terms);
  // With a local total of 12 the quotient is 4: a plan that found 4 stands, one that found 3 falls
  // back. The division drops the remainder, so a local total of 1 or 2 gives 0 and even a plan
  // without hits stands.
  if (local.total == 0 || plan_total >= local.total / 3) return false;
  query_plan_logger()->info("[SmartSearch] V2 too restrictive: {} vs local {}, falling back", plan_total, local.total);
  return true;
}

// The lenient counterpart of text_list: a member that is no list gives an empty one, and elements
// that are no text are skipped, so nothing is rejected for them.
std::vector<std::string> json_texts(const Json& reply, std::string_view key) {
  std::vector<std::string> texts;
  if (const auto found = reply.find(key); found != reply.end() && found->is_array())
    for (const auto& element : *found)
      if (element.is_string()) texts.push_back(element.get<std::string>());
  return texts;
}

// The bound of the retry: the wider of the two, or the local one when only it exists.
std::optional<std::string> wider(const std::optional<std::string>& cloud, const std::optional<std::string>& local,
                                 bool earlier) {
  // Days written as YYYY-MM-DD sort as text in calendar order. For the start, a cloud day of
  // 2024-03-10 and a local one of 2024-03-01 give 2024-03-01; for the end, the later day wins.
  // Without a local bound the cloud's is kept.
  if (cloud && local) return earlier ? std::min(*cloud, *local) : std::max(*cloud, *local);
  return local ? local : cloud;
}

}  // namespace

bool needs_ai_parsing(std::string_view query) {
  const std::string trimmed = utils::trim(query);
  // A text in quotes is searched as it stands. The size test keeps a lone quote from counting as
  // both the opening and the closing one.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') return false;
  const std::string lowered = utils::lower_text(trimmed);
  // Found anywhere in the text, not just at its start, so "what did i read" counts whatever its
  // length or first word.
  for (const std::string_view phrase : {"did i", "show me", "all about", "do we have", "what about", "tell me about",
                                        "anything about", "everything about"})
    if (lowered.find(phrase) != std::string::npos) return true;
  std::vector<std::string> words;
  // Splits at ASCII white space. For the last word find_first_of answers npos, which the minimum
  // turns into the text's size, so `at` reaches the end and the loop stops.
  for (std::size_t at = 0; at < lowered.size();) {
    const auto start = lowered.find_first_not_of(" \t\r\n\f\v", at);
    if (start == std::string::npos) break;
    const auto end = std::min(lowered.find_first_of(" \t\r\n\f\v", start), lowered.size());
    words.push_back(lowered.substr(start, end - start));
    at = end;
  }
  // Tested against the first word alone: "when launch" is a question, while "launch when" is left
  // to the word count below.
  constexpr std::array<std::string_view, 11> kQuestionWords = {"how",  "who",  "why",  "give",  "list", "show",
                                                               "tell", "what", "when", "where", "which"};
  if (!words.empty() && is_one_of(kQuestionWords, words.front())) return true;
  // Four words or more go to the service: "budget review notes" stays local, "budget review notes
  // march" does not.
  return words.size() > 3;
}

// Steps are read strictly, as they decide what runs, while a wrong type in `filters` or
// `progress_steps` is passed over. A reply without "query_plan" gives a plan with no steps, which
// answer_with_plan treats as no plan.
QueryPlan plan_from_json(const Json& reply, const std::string& query) {
  if (!reply.is_object()) malformed("the reply must be a mapping");
  QueryPlan plan;
  plan.understanding = optional_text(reply, "understanding").value_or(query);
  const auto steps = reply.find("query_plan");
  if (steps != reply.end() && !steps->is_null()) {
    if (!steps->is_array() || steps->size() > kMaxPlanSteps)
      malformed(fmt::format("'query_plan' must be a list of at most {} steps", kMaxPlanSteps));
    for (const auto& element : *steps) {
      if (!element.is_object()) malformed("a step must be a mapping");
      // The number has to be an integer but need not be unique or in order: steps run in list
      // order, and the number serves progress reports, the log and error texts.
      const auto number = element.find("step");
      if (number == element.end() || !number->is_number_integer()) malformed("'step' must be an integer");
      const auto query_member = element.find("query");
      if (query_member == element.end()) malformed("a step needs 'query'");
      plan.query_plan.push_back({number->get<std::int64_t>(), text_member(element, "description"),
                                 spec_from_json(*query_member), text_member(element, "output")});
    }
  }
  if (const auto filters = reply.find("filters"); filters != reply.end() && filters->is_object()) plan.filters = *filters;
  plan.progress_steps = json_texts(reply, "progress_steps");
  // Taken over as any JSON value and handed unread to add_synthesis by answer_with_plan.
  if (const auto guidance = reply.find("synthesis_guidance"); guidance != reply.end()) plan.synthesis_guidance = *guidance;
  return plan;
}

std::optional<QueryPlan> get_query_plan_from_proxy(const std::string& query, const std::vector<std::string>& folders,
                                                   const std::vector<std::string>& tags,
                                                   const std::vector<std::string>& people,
                                                   const std::string& current_date, bool calendar) {
  // The call and the reading of its reply share one try, so a service that cannot be reached and a
  // malformed plan look the same to the caller: no plan, and the other road is taken.
  try {
    const auto reply = zoral::ai::get_proxy_client().plan_search_query({query, folders, tags, people, current_date, calendar});
    if (!reply) {
      query_plan_logger()->info("[QueryPlan] Proxy returned no plan");
      return std::nullopt;
    }
    return plan_from_json(*reply, query);
  } catch (const std::exception& error) {
    query_plan_logger()->warn("Query planning from proxy failed: {}", error.what());
    return std::nullopt;
  }
}

std::optional<ParsedSearchIntent> parse_intent_smart(const std::string& query, const std::vector<std::string>& folders,
                                                     const std::vector<std::string>& tags,
                                                     const std::string& current_date) {
  // The lists are read leniently and unknown type names are dropped, but a "date_range" that is
  // neither null nor a mapping throws, and the whole intent is lost with it.
  try {
    const auto reply = zoral::ai::get_proxy_client().parse_search_intent(query, folders, tags, current_date);
    if (!reply || !reply->is_object()) return std::nullopt;
    ParsedSearchIntent intent;
    intent.terms = json_texts(*reply, "terms");
    intent.expanded_terms = json_texts(*reply, "expanded_terms");
    for (const auto& type : json_texts(*reply, "types"))
      if (const auto parsed = models::search::parse_search_entity_type(type)) intent.types.push_back(*parsed);
    if (auto range = date_range_member(*reply)) intent.date_range = *range;
    intent.folders = json_texts(*reply, "folders");
    // Anything but one of the three levels (the service may send a number) counts as medium.
    const auto confidence = reply->value("confidence", Json());
    // The type test must come first, since get<std::string> throws on anything but text. A missing
    // member reads as null here and so takes the same way as a number.
    const bool level = confidence.is_string() && is_one_of(kConfidences, confidence.get<std::string>());
    intent.confidence = level ? confidence.get<std::string>() : "medium";
    intent.parsed_by = "smart";
    // The corrections are only logged. The replace handler swaps invalid UTF-8 for a replacement
    // character; the default one would throw, and the catch below would then discard a usable
    // intent over a log line.
    if (const auto typos = reply->find("typo_corrections"); typos != reply->end() && !typos->empty())
      query_plan_logger()->info("[SmartSearch] Typo corrections: {}", typos->dump(-1, ' ', false, Json::error_handler_t::replace));
    return intent;
  } catch (const std::exception& error) {
    query_plan_logger()->warn("Smart intent parsing failed: {}", error.what());
    return std::nullopt;
  }
}

// Runs the steps in list order and keeps each result in step_outputs_ under the step's output
// name, so a reference can reach only what an earlier step has stored. A name used twice holds the
// later result.
std::vector<SearchResultItem> QueryExecutor::execute(const QueryPlan& plan, const PlanProgress& progress) {
  const auto steps = static_cast<std::int64_t>(plan.query_plan.size());
  for (const auto& step : plan.query_plan) {
    if (progress) progress(step.step, steps, step.description);
    query_plan_logger()->info("Executing step {}/{}: {}", step.step, steps, step.description);
    // A copy, because the plan is const and the references are about to be replaced by ids.
    QuerySpec query_spec = step.query;
    // The other operations need plain ids: with hits a and b stored under "s1", the references
    // "$s1" and "c" become a, b, c. Union and filter keep the names because they work on the whole
    // items, which they fetch through referenced.
    if (query_spec.type != "union" && query_spec.type != "filter") query_spec.source_refs = resolve(query_spec.source_refs);
    try {
      auto results = run_step(query_spec, plan.filters);
      // Cut before it is stored, so later steps that refer to this output are bounded too. The
      // hits that stay are the first ones in the order the operation gave.
      if (results.size() > kMaxStepResults) results.erase(results.begin() + kMaxStepResults, results.end());
      step_outputs_[step.output] = std::move(results);
    } catch (const std::exception& error) {
      query_plan_logger()->warn("Step {} failed: {}", step.step, error.what());
      errors_.push_back(fmt::format("Step {}: {}", step.step, error.what()));
      // The entry is written even on failure, so an earlier output of the same name is not
      // mistaken for this step's.
      step_outputs_[step.output] = {};
    }
  }
  // back() below needs at least one step.
  if (plan.query_plan.empty()) return {};
  // The plan's answer is the last step's output alone; hits of earlier steps count only when a
  // later step refers to them.
  const auto last = step_outputs_.find(plan.query_plan.back().output);
  return last == step_outputs_.end() ? std::vector<SearchResultItem>{} : last->second;
}

// An entry without "$" is taken as an id itself, and a name no step has stored adds nothing. The
// items' types are lost and repeated ids stay.
std::vector<std::string> QueryExecutor::resolve(const std::vector<std::string>& refs) const {
  std::vector<std::string> ids;
  for (const auto& ref : refs) {
    if (!ref.starts_with('$')) {
      ids.push_back(ref);
      continue;
    }
    if (const auto found = step_outputs_.find(ref.substr(1)); found != step_outputs_.end())
      for (const auto& item : found->second) ids.push_back(item.id);
  }
  return ids;
}

// Gives copies, since union_of and filter_of move the items on while step_outputs_ must stay whole
// for later steps. A plain id is skipped because there is no item behind it to copy.
std::vector<SearchResultItem> QueryExecutor::referenced(const std::vector<std::string>& refs) const {
  std::vector<SearchResultItem> items;
  for (const auto& ref : refs) {
    if (!ref.starts_with('$')) {
      query_plan_logger()->info("Skipping source reference '{}' that names no step output", ref);
      continue;
    }
    if (const auto found = step_outputs_.find(ref.substr(1)); found != step_outputs_.end())
      items.insert(items.end(), found->second.begin(), found->second.end());
  }
  return items;
}

// Only the text search and the person lookup receive the plan's filters; the other operations do
// not apply the plan-wide date range.
std::vector<SearchResultItem> QueryExecutor::run_step(const QuerySpec& query_spec, const Json& filters) {
  if (query_spec.type == "fts_search") return fts_search(query_spec, filters);
  if (query_spec.type == "person_lookup") return person_lookup(query_spec, filters);
  if (query_spec.type == "folder_match" || query_spec.type == "tag_match" || query_spec.type == "domain_match")
    return dimension_match(query_spec);
  if (query_spec.type == "linked_content") return linked_content(query_spec);
  if (query_spec.type == "union") return union_of(query_spec);
  return filter_of(query_spec);
}

std::vector<SearchResultItem> QueryExecutor::fts_search(const QuerySpec& query_spec, const Json& filters) {
  const auto dates = step_dates(query_spec, filters);
  const std::string joined = fmt::format("{}", fmt::join(query_spec.match_terms, " "));
  // "any" builds an OR expression from the separate terms. The other match types all go through
  // the joined text, so "exact", "prefix" and "contains" give the same expression here.
  const std::string expression = query_spec.match_type == "any" ? index::build_fts5_or_query(query_spec.match_terms)
                                                                 : index::build_fts5_query(joined);
  const auto types = listed_types(query_spec, {SearchEntityType::note, SearchEntityType::read, SearchEntityType::find,
                                         SearchEntityType::event});
  models::search::SearchQuery query;
  query.query = joined;
  query.after = dates.after;
  query.before = dates.before;
  for (const auto type : types)
    if (type != SearchEntityType::digest) query.types.push_back(type);
  const std::set<std::string> ids(query_spec.source_refs.begin(), query_spec.source_refs.end());
  const bool filtered = !query_spec.source_refs.empty();
  std::vector<SearchResultItem> results;
  // The fixed list sets the order of the results whatever order the plan names, and searches a
  // type once even if the plan lists it twice. People and digests are not searched by this
  // operation.
  for (const auto type : {SearchEntityType::note, SearchEntityType::read, SearchEntityType::find, SearchEntityType::event}) {
    if (!listed(types, type)) continue;
    for (auto& hit : search_entity_type(connection_, type, query, expression)) {
      // The ids narrow the hits already read for the type, at most kHitsPerType of them.
      if (filtered && !ids.contains(hit.id)) continue;
      add_source(hit, filtered ? "content_filtered" : "content");
      results.push_back(std::move(hit));
    }
  }
  // Runs after the id filter, so hits dropped there cost no highlighting.
  finish_highlights(results, joined);
  return results;
}

std::vector<SearchResultItem> QueryExecutor::person_lookup(const QuerySpec& query_spec, const Json& filters) {
  const auto dates = step_dates(query_spec, filters);
  // Shared by all terms, so an item found under two names, or through two interactions of one
  // person, is listed once, as first found.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<SearchResultItem> results;
  for (const auto& term : query_spec.match_terms) {
    people::PersonSearch search;
    search.person_name = term;
    // A scope that belongs to this operation sets both the interaction and the content types; the
    // step's own content types count only without one.
    if (query_spec.scope == "event_participants") {
      search.interaction_types = std::vector<std::string>{"participant", "organizer"};
      search.content_types = std::vector<std::string>{std::string(models::content_types::event.name)};
    } else if (query_spec.scope == "note_mentions") {
      search.interaction_types = std::vector<std::string>{"mention"};
      search.content_types = std::vector<std::string>{std::string(models::content_types::note.name)};
    } else if (!query_spec.content_types.empty()) {
      search.content_types = query_spec.content_types;
    }
    search.date_after = dates.after;
    search.date_before = dates.before;
    // One try per term: when a lookup fails, the hits already added stay and the next name is
    // still searched. An unknown content type thrown below ends its term in the same way.
    try {
      for (const auto& interaction : people::search_by_person(connection_, search)) {
        // A content type that is missing or no text counts as a note.
        const std::string type_text = interaction.value("content_type", Json()).is_string()
                                          ? interaction["content_type"].get<std::string>()
                                          : std::string(models::content_types::note.name);
        const std::string id = interaction["content_id"].is_string() ? interaction["content_id"].get<std::string>() : "";
        // The key holds the type as well as the id, so a note and an event with the same id both
        // stay.
        if (!seen.insert({type_text, id}).second) continue;
        const auto type = models::search::parse_search_entity_type(type_text);
        if (!type) throw std::invalid_argument("'" + type_text + "' is no search content type");
        auto item = SearchResultItem::make(*type, id, interaction["content_title"].is_string()
                                                          ? interaction["content_title"].get<std::string>()
                                                          : std::string(),
                                           interaction["content_preview"].is_string()
                                               ? interaction["content_preview"].get<std::string>()
                                               : std::string());
        // The interaction's own date comes first, and the content's timestamp is used only when
        // that is no text. The break follows the first text found, even if it does not parse as a
        // time.
        for (const char* time_key : {"interaction_date", "content_timestamp"}) {
          if (!interaction[time_key].is_string()) continue;
          item.timestamp = time_of(interaction[time_key].get<std::string>());
          break;
        }
        score_single_source(item, "person");
        results.push_back(std::move(item));
      }
    } catch (const std::exception& error) {
      query_plan_logger()->warn("Person lookup failed for '{}': {}", term, error.what());
    }
  }
  return results;
}

std::vector<SearchResultItem> QueryExecutor::dimension_match(const QuerySpec& query_spec) {
  const auto dimension = query_spec.type == "folder_match" ? Dimension::folder
                         : query_spec.type == "tag_match"  ? Dimension::tag
                                                     : Dimension::domain;
  // A domain match searches reads whatever content types the step lists; folders and tags default
  // to notes, reads and finds.
  const auto types = dimension == Dimension::domain
                         ? std::vector<SearchEntityType>{SearchEntityType::read}
                         : listed_types(query_spec, {SearchEntityType::note, SearchEntityType::read, SearchEntityType::find});
  std::vector<SearchResultItem> results;
  // Each term is searched by itself in each type, and repeats are not removed here: a hit two
  // terms find is listed twice until a union with `dedupe` folds the copies.
  for (const auto& term : query_spec.match_terms) {
    const DimensionMatch match{pattern_for(term, query_spec.match_type), query_spec.match_type == "exact", kOperationRows, {}, {}};
    for (const auto type : types)
      for (auto& item : search_dimension(connection_, dimension, type, match)) {
        // Relies on search_dimension setting match_source on each item it returns.
        score_single_source(item, *item.match_source);
        results.push_back(std::move(item));
      }
  }
  return results;
}

std::vector<SearchResultItem> QueryExecutor::linked_content(const QuerySpec& query_spec) {
  std::vector<SearchResultItem> results;
  // No ids, as when the step referred to found nothing, means no links, and no statement is built.
  if (query_spec.source_refs.empty()) return results;
  // The ids are bound and only their placeholders go into the SQL text, so the two counts must
  // match. Whichever of the two statements below runs uses both.
  database::Params params(query_spec.source_refs.begin(), query_spec.source_refs.end());
  const auto ids = database::placeholders(query_spec.source_refs.size());
  // Without a scope the step has to list notes among its content types. When neither this nor the
  // event scope applies, the result is empty.
  const bool notes = query_spec.scope == "notes_linked_to_events" ||
                     (!query_spec.scope && listed(listed_types(query_spec, {}), SearchEntityType::note));
  if (notes) {
    // The excerpt is looked up by rowid, which is why the statement selects it next to the id. The
    // folder join is a LEFT one so that notes without a folder stay in.
    NoteExcerpts note_excerpts(connection_);
    for (const auto& row : connection_.query(
             fmt::format("SELECT n.id, n.rowid AS note_rowid, n.title, n.timestamp, n.folder_id, f.name AS folder_name FROM notes AS n"
                         " LEFT JOIN folders AS f ON f.id = n.folder_id WHERE n.is_deleted = 0"
                         " AND n.linked_event_id IN ({}) ORDER BY {} DESC",
                         ids, utils::stored_instant_sql("n.timestamp", utils::Offsetless::local)),
             params)) {
      auto item = SearchResultItem::make(SearchEntityType::note, row["id"].as_text(), row.text("title"),
                                         first_characters(note_excerpts.of(row["note_rowid"].as_int()), kQueryPlanPreviewLength));
      item.timestamp = time_of(row.text("timestamp"));
      item.folder_id = row.text("folder_id");
      item.folder_name = row.text("folder_name");
      score_single_source(item, "linked");
      results.push_back(std::move(item));
    }
  } else if (query_spec.scope == "events_linked_to_notes") {
    // The calendar is joined on its connection as well as its id, so an event gets the colour from
    // its own connection's calendar, and the LEFT join keeps events whose calendar has no row. The
    // statement sets no order.
    for (const auto& row : connection_.query(
             fmt::format("SELECT e.id, e.title, e.description, e.start_time, e.meeting_type, cal.color AS calendar_color"
                         " FROM google_calendar_events AS e LEFT JOIN google_calendars AS cal"
                         " ON cal.id = e.calendar_id AND cal.connection_id = e.connection_id"
                         " WHERE e.id IN (SELECT linked_event_id FROM notes WHERE id IN ({}))"
                         " AND e.status IS NOT NULL AND e.status <> 'cancelled'",
                         ids),
             params)) {
      auto item = SearchResultItem::make(SearchEntityType::event, row["id"].as_text(), row.text("title"),
                                         first_characters(row.text("description").value_or(""), kQueryPlanPreviewLength));
      item.timestamp = time_of(row.text("start_time"));
      // The start doubles as the event's timestamp, so scoring and date order go by when it
      // begins.
      item.event_start_time = item.timestamp;
      item.meeting_type = row.text("meeting_type");
      item.calendar_color = row.text("calendar_color");
      score_single_source(item, "linked");
      results.push_back(std::move(item));
    }
  }
  return results;
}

std::vector<SearchResultItem> QueryExecutor::union_of(const QuerySpec& query_spec) const {
  std::vector<SearchResultItem> results;
  // Holds each item's index in `results`, since a pointer or reference would break when the vector
  // grows.
  std::map<std::pair<SearchEntityType, std::string>, std::size_t> taken;
  for (auto& item : referenced(query_spec.source_refs)) {
    if (query_spec.dedupe) {
      // results.size() is the index the item takes if it is new, which holds because the push_back
      // below follows at once. If the key is there already, the first copy keeps its place and
      // score and gains the sources: one hit found as "content" and as "person" ends up with both.
      const auto [found, is_new] = taken.try_emplace({item.type, item.id}, results.size());
      if (!is_new) {
        for (const auto& source : item.match_sources) add_source(results[found->second], source);
        continue;
      }
    }
    results.push_back(std::move(item));
  }
  // The sort is stable, so equal scores keep the order of the references, and a missing score
  // counts as 0. `rank_by` is not checked when the plan is read; any other value leaves the
  // reference order as it is.
  if (query_spec.rank_by == "relevance")
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
      return a.relevance_score.value_or(0) > b.relevance_score.value_or(0);
    });
  else if (query_spec.rank_by == "date")
    results = sort_results(std::move(results), models::search::SearchSort::date_desc);
  return results;
}

std::vector<SearchResultItem> QueryExecutor::filter_of(const QuerySpec& query_spec) const {
  const auto types = listed_types(query_spec, {});
  std::vector<SearchResultItem> results;
  for (auto& item : referenced(query_spec.source_refs)) {
    if (!types.empty() && !listed(types, item.type)) continue;
    // An item without a timestamp passes the date filter. The range used is the step's own.
    if (item.timestamp && query_spec.date_range) {
      const auto day = day_of(item);
      // Both bounds include their day: with a "before" of 2024-05-31 an item of that day stays,
      // whatever its hour, and one of 2024-06-01 goes.
      if (query_spec.date_range->after && day < *query_spec.date_range->after) continue;
      if (query_spec.date_range->before && day > *query_spec.date_range->before) continue;
    }
    results.push_back(std::move(item));
  }
  return results;
}

std::vector<SearchResultItem> execute_query_plan(database::Connection& connection, const QueryPlan& plan,
                                                 const PlanProgress& progress) {
  // A fresh executor per plan, so no plan can refer to another's outputs. The step errors it
  // collected go away with it.
  return QueryExecutor(connection).execute(plan, progress);
}

models::search::SearchResponse execute_with_query_plan(database::Connection& connection, const QueryPlan& plan,
                                                       std::int64_t limit, std::int64_t offset,
                                                       models::search::SearchSort sort_by, const PlanProgress& progress) {
  // The request's sort is applied to the last step's output, after any ranking the plan asked for.
  auto results = sort_results(execute_query_plan(connection, plan, progress), sort_by);
  models::search::SearchResponse response;
  // Counted before the page is cut and the hits are moved away: 45 hits with offset 40 and limit
  // 20 give a total of 45 and a page of 5.
  response.total = static_cast<std::int64_t>(results.size());
  response.results = page_of(std::move(results), offset, limit);
  // Reports the plan's own filters, not the types the steps searched. A date bound that is no text
  // throws here, and answer_with_plan then falls back.
  response.applied_filters.types = json_texts(plan.filters, "types");
  if (const auto range = plan.filters.find("date_range"); range != plan.filters.end() && range->is_object())
    response.applied_filters.date_range = {optional_text(*range, "after"), optional_text(*range, "before")};
  response.applied_filters.sort = std::string(models::search::to_string(sort_by));
  return response;
}

std::optional<models::search::SearchResponse> answer_with_plan(const SmartSearchRun& run, Day today) {
  const auto& request = run.request;
  const auto plan = get_query_plan_from_proxy(request.query, request.folders, request.tags, request.people,
                                              day_text(today), has_calendar(run.connection));
  // A plan without steps would answer no hits, so it is treated like a failed one.
  if (!plan || plan->query_plan.empty()) {
    query_plan_logger()->info("[SmartSearch] Query planning failed, falling back to legacy flow");
    return std::nullopt;
  }
  try {
    auto response = execute_with_query_plan(run.connection, *plan, request.limit, request.offset, request.sort_by,
                                            request.progress);
    // Compared before the synthesis, so no summary is made for an answer that is thrown away.
    if (plan_too_narrow(run, response.total, today)) return std::nullopt;
    run.add_synthesis(response, plan->synthesis_guidance, nullptr);
    response.smart_search_used = true;
    response.parsed_by = "smart";
    response.confidence = "high";
    const auto& filters = response.applied_filters;
    // Built once the synthesis and the result fields are in the response, so that the turn is made
    // from the finished answer.
    const auto turn = make_turn(request.query, {}, filters.types, filters.date_range, response);
    run.finish(response, turn);
    return response;
  } catch (const std::exception& error) {
    // A failed operation has already become an empty output in the executor, so what arrives here
    // comes from around it, such as the local comparison or the synthesis. An empty answer sends
    // the caller down the other road.
    query_plan_logger()->error("[SmartSearch] V2 execution failed: {}", error.what());
    query_plan_logger()->info("[SmartSearch] Falling back to legacy flow after V2 error");
    return std::nullopt;
  }
}

std::optional<models::search::SearchResponse> answer_with_cloud_intent(const SmartSearchRun& run, Day today) {
  const auto& request = run.request;
  const auto intent = parse_intent_smart(request.query, request.folders, request.tags, day_text(today));
  if (!intent) return std::nullopt;
  auto terms = intent->terms;
  // Lowered copies serve the comparison only; the terms keep their spelling. With "Budget" as a
  // term and "budget" and "finance" as expanded ones, the list becomes "Budget", "finance", so the
  // query's own terms stay in front.
  std::set<std::string> lowered;
  for (const auto& term : terms) lowered.insert(utils::lower_text(term));
  for (const auto& term : intent->expanded_terms)
    if (lowered.insert(utils::lower_text(term)).second) terms.push_back(term);
  // The local parse is used here for its dates alone; terms and types come from the cloud's
  // intent.
  const auto local = parse_intent_local(request.query, request.folders, today).date_range;
  const auto& own = intent->date_range;
  std::optional<DateRange> retry;
  // Equal ranges leave `retry` empty, as a second search would use the same dates. When they
  // differ, each bound is widened by itself: the earlier start and the later end.
  if (local.after != own.after || local.before != own.before)
    retry = DateRange{wider(own.after, local.after, true), wider(own.before, local.before, false)};
  return run.answer_intent(*intent, terms, retry);
}

}  // namespace zoral::services::search
