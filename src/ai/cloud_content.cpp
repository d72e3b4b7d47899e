// The cloud operations for AI content: enrichment, person, event and entity summaries,
// embeddings, thread names, the smart-search steps, the search health check and the usage meter.
// Each builds its body and hands it to one of the three call kinds of proxy_client.cpp.
#include "ai/cloud_body.hpp"
#include "ai/proxy_client.hpp"

namespace zoral::ai {
namespace {

using namespace std::chrono_literals;

// Turns typed requests into JSON bodies, capping long texts and lists on the way, and pairs each
// body with a fixed operation description. Enrichment, entity summaries, embeddings and thread
// names go through the plain call, while person and event summaries take the anonymised one. The
// search steps and the health check return an optional, so their callers must cope with no answer,
// and the usage meter has a default to fall back on.
constexpr std::size_t kContentTextChars = 50'000;
// Counted in code points, not bytes, as are the other text caps here, so a text with many
// non-ASCII letters may take up far more bytes than the number suggests.
constexpr std::size_t kSnippetChars = 200;
constexpr std::size_t kEmbeddedTexts = 100;
constexpr std::size_t kQueryChars = 500;
constexpr std::size_t kSynthesisResults = 10;
constexpr std::size_t kSynthesisV2Results = 15;
constexpr std::size_t kPlanFolders = 30;
constexpr std::size_t kPlanTags = 30;
constexpr std::size_t kPlanPeople = 20;

constexpr const char* kAiConnection = "Could not connect to AI service";

// These descriptions are constants because their paths carry no id; one object serves every call
// to its endpoint.
const CloudOperation kEnrich{"POST", "/api/enrich", 60s, "Enrichment failed", kAiConnection};
const CloudOperation kPersonSummary{"POST", "/api/summarize-person-interactions", 60s,
                                    "Person interaction summary failed", kAiConnection};
const CloudOperation kEventSummary{"POST", "/api/summarize-event-context", 60s, "Event context summary failed",
                                   kAiConnection};
const CloudOperation kEntitySummary{"POST", "/api/kg/summarize-entity", 30s, "Entity context summary failed",
                                    kAiConnection};
const CloudOperation kEmbed{"POST", "/api/embed", 60s, "Embedding generation failed",
                            "Could not connect to embedding service"};
const CloudOperation kNameThread{"POST", "/api/kg/name-thread", 15s, "Thread naming failed",
                                 "Could not connect to KG service"};
const CloudOperation kParseIntent{"POST", "/api/search/parse-intent", 15s, "Parse intent failed", ""};
const CloudOperation kSynthesize{"POST", "/api/search/synthesize", 30s, "Synthesize results failed", ""};
const CloudOperation kPlanQuery{"POST", "/api/search/plan-query", 20s, "Query planning failed", ""};
const CloudOperation kSynthesizeV2{"POST", "/api/search/synthesize-v2", 30s, "Synthesize v2 failed", ""};
// The status list repeats the usual 200 because the members are filled by position and the false
// after it could not be reached otherwise.
const CloudOperation kSearchHealth{"GET", "/api/search/health", 5s, "Search health check failed", "", {200}, false};
const CloudOperation kUsage{"GET", "/api/usage", 10s, "Usage fetch failed", ""};

// An empty list means the default pair, so a caller cannot use it to ask for no features at all.
CloudJson features_or_default(const std::vector<std::string>& features) {
  if (features.empty()) return CloudJson::array({"summary", "tags"});
  return CloudJson(features);
}

// The snippet is capped per item, but the number of items is not: 300 items give 300 entries, each
// with at most 200 characters of snippet. A missing title or date is sent as null, so each entry
// has the same four members.
CloudJson entity_items(const std::vector<EntityContentItem>& items) {
  CloudJson list = CloudJson::array();
  for (const auto& item : items)
    list.push_back({{"content_type", item.content_type},
                    {"title", cloud_body::text_or_null(item.title)},
                    {"snippet", cloud_body::first_chars(item.snippet, kSnippetChars)},
                    {"date", cloud_body::text_or_null(item.date)}});
  return list;
}

CloudJson thread_entities(const std::vector<ThreadEntity>& entities) {
  CloudJson list = CloudJson::array();
  for (const auto& entity : entities)
    list.push_back({{"name", entity.name}, {"type", entity.type}, {"mention_count", entity.mention_count}});
  return list;
}

}  // namespace

// Only the content text is capped; the title, tags and folders travel whole. A text of 60,000
// characters loses its last 10,000 without any sign of it in the body.
CloudJson ProxyClient::enrich_content(const EnrichmentRequest& request) {
  const CloudJson body = {{"content_type", request.content_type},
                          {"content_text", cloud_body::first_chars(request.content_text, kContentTextChars)},
                          {"content_title", cloud_body::text_or_null(request.content_title)},
                          {"existing_tags", request.existing_tags},
                          {"all_user_tags", request.all_user_tags},
                          {"existing_folders", request.existing_folders},
                          {"features", features_or_default(request.features)}};
  return call(kEnrich, body);
}

// The body may hold e-mail addresses, both in person_email and inside the interactions, which is
// why it takes the anonymised call.
CloudJson ProxyClient::summarize_person_interactions(const PersonInteractionsRequest& request) {
  const CloudJson body = {{"person_name", request.person_name},
                          {"person_email", cloud_body::text_or_null(request.person_email)},
                          {"person_company", cloud_body::text_or_null(request.person_company)},
                          {"person_role", cloud_body::text_or_null(request.person_role)},
                          {"interactions", request.interactions.is_array() ? request.interactions : CloudJson::array()},
                          {"interaction_count", request.interaction_count},
                          {"first_interaction_date", cloud_body::text_or_null(request.first_interaction_date)},
                          {"last_interaction_date", cloud_body::text_or_null(request.last_interaction_date)}};
  return call_anonymised(kPersonSummary, body);
}

// The context is passed on whole, with no cap and no check of its shape, so its size is up to the
// caller.
CloudJson ProxyClient::summarize_event_context(const CloudJson& event_context) {
  return call_anonymised(kEventSummary, event_context);
}

CloudJson ProxyClient::summarize_entity_context(const std::string& entity_name, const std::string& entity_type,
                                                const std::vector<EntityContentItem>& content_items,
                                                const CloudJson& further_members) {
  CloudJson body = {
      {"entity_name", entity_name}, {"entity_type", entity_type}, {"content_items", entity_items(content_items)}};
  // Copied in last, so a further member with the name of a built one wins: a "content_items" here
  // replaces the list above, along with its snippet caps. Anything but an object is ignored.
  if (further_members.is_object())
    for (auto member = further_members.begin(); member != further_members.end(); ++member)
      body[member.key()] = member.value();
  return call(kEntitySummary, body);
}

// Texts past the hundredth are dropped, not sent in a second request: of 130 texts only the first
// 100 go out. A caller with more has to split them, and must not expect one embedding per text it
// passed.
CloudJson ProxyClient::embed_texts(const std::vector<std::string>& texts, int dimensions) {
  return call(kEmbed, CloudJson{{"texts", cloud_body::first_items(texts, kEmbeddedTexts)}, {"dimensions", dimensions}});
}

CloudJson ProxyClient::name_thread(const ThreadNamingRequest& request) {
  // A thread without an earlier name still sends previous_name, as null, and the entities are sent
  // in the caller's order without a cap.
  const CloudJson body = {{"top_entities", thread_entities(request.top_entities)},
                          {"recent_summaries", request.recent_summaries},
                          {"time_range", {{"start", request.time_range_start}, {"end", request.time_range_end}}},
                          {"content_types", request.content_types},
                          {"previous_name", cloud_body::text_or_null(request.previous_name)}};
  return call(kNameThread, body);
}

// Only the query is shortened here; folders and tags go out in full, whereas plan_search_query
// caps its lists.
std::optional<CloudJson> ProxyClient::parse_search_intent(const std::string& query,
                                                          const std::vector<std::string>& folders,
                                                          const std::vector<std::string>& tags,
                                                          const std::string& current_date) {
  const CloudJson body = {{"query", cloud_body::first_chars(query, kQueryChars)},
                          {"folders", folders},
                          {"tags", tags},
                          {"current_date", current_date}};
  return call_or_nothing(kParseIntent, body);
}

// The count is sent apart from the results because the list is cut: with 40 hits the body holds
// the first 10 and a result_count of 40. Results that are not a list go out as an empty one.
std::optional<CloudJson> ProxyClient::synthesize_search_results(const std::string& query, const CloudJson& results,
                                                                int result_count, const CloudJson& session_context) {
  CloudJson body = {{"query", cloud_body::first_chars(query, kQueryChars)},
                    {"results", cloud_body::first_items(results, kSynthesisResults)},
                    {"result_count", result_count}};
  cloud_body::add_when_given(body, "session_context", session_context);
  return call_or_nothing(kSynthesize, body);
}

// Each list keeps its first entries, so the caller's order decides what the planner gets to see:
// of 50 folders the last 20 are left out. The entries most likely to matter belong at the front.
std::optional<CloudJson> ProxyClient::plan_search_query(const SearchPlanRequest& request) {
  const CloudJson body = {{"query", cloud_body::first_chars(request.query, kQueryChars)},
                          {"context",
                           {{"folders", cloud_body::first_items(request.folders, kPlanFolders)},
                            {"tags", cloud_body::first_items(request.tags, kPlanTags)},
                            {"people", cloud_body::first_items(request.people, kPlanPeople)},
                            {"current_date", request.current_date},
                            {"has_calendar", request.has_calendar}}}};
  return call_or_nothing(kPlanQuery, body);
}

// Takes up to 15 results where the older step takes 10, and sends no total, so the service cannot
// tell from this body that results were cut.
std::optional<CloudJson> ProxyClient::synthesize_search_results_v2(const SynthesisRequest& request) {
  CloudJson body = {{"query", cloud_body::first_chars(request.query, kQueryChars)},
                    {"results", cloud_body::first_items(request.results, kSynthesisV2Results)}};
  // These three are left out when null or empty, so the body holds between two and five members.
  cloud_body::add_when_given(body, "synthesis_guidance", request.synthesis_guidance);
  cloud_body::add_when_given(body, "session_context", request.session_context);
  cloud_body::add_when_given(body, "kg_context", request.kg_context);
  return call_or_nothing(kSynthesizeV2, body);
}

std::optional<CloudJson> ProxyClient::get_search_health() { return call_or_nothing(kSearchHealth); }

CloudJson ProxyClient::get_usage() {
  // The default has an error member beside its zero, which lets a reader tell it from an account
  // that has really used nothing. Code that looks only at percentage_used would miss the
  // difference.
  return call_or_default(kUsage, std::nullopt, {{"percentage_used", 0}, {"error", "Failed to fetch usage"}});
}

}  // namespace zoral::ai
