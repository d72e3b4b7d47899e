// What the fake cloud service answers, endpoint by endpoint, once a request's signature and body
// checked out. Each endpoint is one row of the table at the end: method, path, body schema and
// handler. Answers are derived from the request (and the state), so tests can rely on them.
#include <algorithm>
#include <cctype>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_cloud_text.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;
using MT = MemberType;
using namespace fake_text;

// A fixed clock: replies must not depend on when a test runs.
constexpr const char* kFakeNow = "2026-01-01T09:00:00Z";
// One hour after kFakeNow, so expiry and next-run times in the replies are later than the fake's
// "now" and the same on every run.
constexpr const char* kFakeLater = "2026-01-01T10:00:00Z";

// Json is the ordered variant of nlohmann's type, so members stay in the order in which a handler
// writes them.
http::Response reply(const Json& body, int status = 200) { return http::Response::json_ordered(body, status); }
// Error answers carry their message under "detail". voice_auth is the exception: its quota refusal
// puts an object there instead of a text.
http::Response detail(int status, std::string text) { return reply({{"detail", std::move(text)}}, status); }

// A missing member and one that is not a string both give an empty string, so handlers can pass a
// nullable member such as event_title without checking it first.
std::string text_of(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Lenient like text_of: a missing member or one that is not an array gives an empty list, and
// entries that are not strings are left out.
std::vector<std::string> texts_of(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& item : *found)
    if (item.is_string()) list.push_back(item.get<std::string>());
  return list;
}

// The separator goes in only once something has been written, so empty items at the front leave no
// trace: "", "a", "b" with ", " gives "a, b". An empty item further on still gets its separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII. The change is made byte by byte.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// " Addresses: a@x.org, b@y.org" for the addresses a request holds, so restoring them shows.
std::string quoted_addresses(const Json& body) {
  const auto addresses = addresses_in(body);
  // The leading space and the closing full stop let callers append the result straight after a
  // sentence; without addresses nothing at all is added.
  return addresses.empty() ? "" : " Addresses: " + joined(addresses, ", ") + ".";
}

// The language-model meter: one request, the request's words in, the reply's words out.
Json metered(FakeCloudState& state, const Json& request, Json answer) {
  // The answer is taken by value and handed back, so handlers can wrap it as reply(metered(...)).
  // It must be complete by then: a member added afterwards would be missing from the output count.
  state.usage.requests_count += 1;
  state.usage.input_tokens += static_cast<std::int64_t>(words(all_text(request)).size());
  state.usage.output_tokens += static_cast<std::int64_t>(words(all_text(answer)).size());
  return answer;
}

std::string issue_id(FakeCloudState& state, std::string_view prefix) {
  // All prefixes and link_code share this one counter, so a number is not used twice within one
  // state, but the ids of one kind can have gaps. With the counter at 4, the next action is
  // "act_5" and a suggestion after it "sug_6".
  return std::string(prefix) + std::to_string(++state.issued_ids);
}

// Where in `list` the record whose `key` member is `value` stands.
std::optional<std::size_t> record_index(const Json& list, std::string_view key, const std::string& value) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // An entry that is not an object yields its own end iterator, so the next line skips it just
    // like an object without the key.
    const auto found = list[i].is_object() ? list[i].find(key) : list[i].end();
    // This compares JSON values, so a record whose id is the number 5 does not match the text "5".
    // The first match wins.
    if (found != list[i].end() && *found == value) return i;
  }
  return std::nullopt;
}

// Removes the records whose `key` is among `ids`; answers how many went.
std::size_t remove_records(Json& list, std::string_view key, const std::vector<std::string>& ids) {
  std::size_t removed = 0;
  for (const auto& id : ids) {
    // The position is looked up afresh for each id because an erase shifts the records behind it.
    // Each id removes at most one record, and an unknown id is passed over without being counted.
    if (const auto index = record_index(list, key, id)) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*index));
      ++removed;
    }
  }
  return removed;
}

// ---- AI content ----

bool asked(const Json& body, const FakeCloudState& state, std::string_view feature) {
  const auto features = texts_of(body, "features");
  // The state's enrich_every_feature switch overrides the request: with it set, every feature
  // counts as asked for, even when the list is empty or missing.
  return state.enrich_every_feature || std::find(features.begin(), features.end(), feature) != features.end();
}

// The user's own tags that the text uses come first, then the text's most frequent words.
std::vector<std::string> suggested_tags(const std::string& text, const std::vector<std::string>& user_tags) {
  // Tags are compared in lower case with whole words of the text but returned in the user's own
  // spelling. Matching user tags are not capped: five matches give five tags. The limit of three
  // applies only to the frequent words that fill up the list, so one match leaves room for two of
  // them.
  const auto text_words = words(text);
  std::vector<std::string> tags;
  for (const auto& tag : user_tags)
    if (std::find(text_words.begin(), text_words.end(), lower(tag)) != text_words.end()) tags.push_back(tag);
  for (auto& word : frequent_words(text, 3, tags))
    if (tags.size() < 3) tags.push_back(word);
  return tags;
}

// Matches substrings, not whole words: a folder "Art" is found in "start". The first match in the
// request's order wins, and without a match the answer is JSON null. Empty folder names are
// skipped because an empty string is found in every text.
Json folder_named_in(const std::string& text, const std::vector<std::string>& folders) {
  const std::string lowered = lower(text);
  for (const auto& folder : folders)
    if (!folder.empty() && lowered.find(lower(folder)) != std::string::npos) return folder;
  return nullptr;
}

// A feature that was not asked for leaves its members out of the answer altogether. A folder that
// was asked for but not found is present as null, so clients can tell the two cases apart.
http::Response enrich(const FakeCall& call) {
  const std::string text = text_of(call.body, "content_text");
  Json answer = Json::object();
  if (asked(call.body, call.state, "title")) answer["title"] = first_words(text, 6);
  if (asked(call.body, call.state, "summary")) {
    answer["summary_short"] = first_sentences(text, 1);
    answer["summary_long"] = first_sentences(text, 3);
  }
  if (asked(call.body, call.state, "tags")) {
    const auto tags = suggested_tags(text, texts_of(call.body, "all_user_tags"));
    answer["suggested_tags"] = tags;
    answer["hidden_tags"] = frequent_words(text, 5, tags);
  }
  if (asked(call.body, call.state, "folder"))
    answer["folder_suggestion"] = folder_named_in(text, texts_of(call.body, "existing_folders"));
  // Counts the words of content_text alone, while metered counts the text of the whole request, so
  // this figure and the rise in usage can differ.
  answer["tokens_used"] = words(text).size();
  return reply(metered(call.state, call.body, std::move(answer)));
}

http::Response summarize_person(const FakeCall& call) {
  // The summary counts the entries of this list, but interaction_pattern repeats the client's
  // interaction_count. A request with 3 entries and a count of 12 gets "has 3 interactions" and
  // "12 interactions recorded".
  const Json& interactions = call.body["interactions"];
  const std::string name = text_of(call.body, "person_name");
  Json answer = {
      {"relationship_summary",
       name + " has " + std::to_string(interactions.size()) + " interactions." + quoted_addresses(call.body)},
      {"key_topics", frequent_words(all_text(interactions), 5)},
      {"last_meaningful_interaction", call.body.value("last_interaction_date", Json())},
      {"interaction_pattern", std::to_string(call.body.value("interaction_count", 0)) + " interactions recorded"}};
  return reply(metered(call.state, call.body, std::move(answer)));
}

http::Response summarize_event(const FakeCall& call) {
  const std::string title = text_of(call.body, "event_title");
  Json briefs = Json::array();
  for (const auto& attendee : call.body["attendees"]) {
    // An attendee may be a plain string or a structured record; for a record, its collected text
    // stands in for the name. The attendee itself is echoed unchanged, so a caller can match each
    // brief to its person.
    const std::string who = attendee.is_string() ? attendee.get<std::string>() : all_text(attendee);
    briefs.push_back({{"attendee", attendee}, {"brief", "Meets about " + title + ": " + who}});
  }
  // value() returns a new object, and binding it to a const reference keeps it alive until the
  // function ends. The null default makes a missing meeting and an explicit null both end in a
  // null recap.
  const Json& previous = call.body.value("previous_meeting", Json());
  Json answer = {
      {"event_brief", "Brief for " + title + "." + quoted_addresses(call.body)},
      {"per_participant_briefs", briefs},
      {"previous_meeting_recap", previous.is_null() ? Json() : Json("Last time: " + all_text(previous))},
      {"notes_digest", std::to_string(call.body.value("linked_notes", Json::array()).size()) + " linked notes"}};
  return reply(metered(call.state, call.body, std::move(answer)));
}

http::Response summarize_entity(const FakeCall& call) {
  const std::string name = text_of(call.body, "entity_name");
  const Json& items = call.body["content_items"];
  Json answer = {{"relationship_summary", name + " (" + text_of(call.body, "entity_type") + ") appears in " +
                                              std::to_string(items.size()) + " items."},
                 {"key_topics", frequent_words(all_text(items), 5)},
                 {"interaction_pattern", "Mentioned " + std::to_string(items.size()) + " times"},
                 {"tokens_used", words(all_text(items)).size()}};
  return reply(metered(call.state, call.body, std::move(answer)));
}

http::Response embed(const FakeCall& call) {
  const auto dimensions = call.body.value("dimensions", 768);
  // Checked before anything is counted, so a refused request leaves the meter alone. It also
  // ensures that the cast to size_t below never sees a negative number, which would turn into a
  // huge vector length.
  if (dimensions < 1 || dimensions > 4096) return detail(422, "dimensions must be between 1 and 4096");
  Json embeddings = Json::array();
  std::size_t tokens = 0;
  for (const auto& text : call.body["texts"]) {
    // get_ref gives access to the stored string without a copy and throws if the element is not a
    // string, so this relies on the endpoint's row declaring "texts" as a list of texts.
    const auto& words_of = text.get_ref<const std::string&>();
    embeddings.push_back(hashed_embedding(words_of, static_cast<std::size_t>(dimensions)));
    tokens += words(words_of).size();
  }
  // Counted by hand instead of through metered: the answer holds vectors rather than words, so
  // output_tokens stays as it is and only the words of the texts count as input.
  call.state.usage.requests_count += 1;
  call.state.usage.input_tokens += static_cast<std::int64_t>(tokens);
  return reply({{"embeddings", std::move(embeddings)}, {"tokens_used", tokens}});
}

http::Response name_thread(const FakeCall& call) {
  std::vector<std::string> names;
  // Takes the first three entities that have a string name; others are skipped without using up a
  // place. Ann, a nameless entry, Bob, Cy and Dee give "Ann & Bob & Cy".
  for (const auto& entity : call.body["top_entities"])
    if (names.size() < 3 && entity.is_object() && entity.value("name", Json()).is_string())
      names.push_back(entity["name"].get<std::string>());
  const std::string name = names.empty() ? "Untitled thread" : joined(names, " & ");
  const Json& range = call.body["time_range"];
  Json answer = {
      {"name", name},
      {"description", "About " + name + " from " + range.value("start", "") + " to " + range.value("end", "")},
      {"trajectory", call.body["previous_name"].is_null() ? "emerging" : "continuing"},
      {"tokens_used", words(all_text(call.body)).size()}};
  return reply(metered(call.state, call.body, std::move(answer)));
}

// ---- Smart search ----

std::vector<std::string> query_terms(const Json& body) { return frequent_words(text_of(body, "query"), 20); }

// The names among `names` that the query mentions.
std::vector<std::string> named_in_query(const Json& body, const std::vector<std::string>& names) {
  // Names are matched as substrings regardless of case, so a tag "art" counts as mentioned in
  // "start". The result keeps the order and spelling of the given list, and empty names are
  // skipped because they would match any query.
  const std::string query = lower(text_of(body, "query"));
  std::vector<std::string> named;
  for (const auto& name : names)
    if (!name.empty() && query.find(lower(name)) != std::string::npos) named.push_back(name);
  return named;
}

std::vector<std::string> content_types_named(const Json& body) {
  std::vector<std::string> types;
  const auto query_words = words(text_of(body, "query"));
  // The result follows this fixed order, not the order in the query: "events notes" gives note,
  // then event. Only a plain "s" is accepted as plural, so "persons" finds person but "people"
  // does not.
  for (const std::string type : {"note", "read", "find", "task", "person", "event"}) {
    const bool named = std::any_of(query_words.begin(), query_words.end(),
                                   [&](const std::string& word) { return word == type || word == type + "s"; });
    if (named) types.push_back(type);
  }
  return types;
}

// The folders found are reported twice, as bare names and as matches with a fixed confidence. Like
// the other search handlers, this one does not go through metered, so searching leaves the usage
// figures unchanged.
http::Response parse_intent(const FakeCall& call) {
  const auto folders = named_in_query(call.body, texts_of(call.body, "folders"));
  Json matches = Json::array();
  for (const auto& folder : folders) matches.push_back({{"name", folder}, {"confidence", 0.9}});
  return reply({{"terms", query_terms(call.body)},
                {"expanded_terms", Json::array()},
                {"typo_corrections", Json::object()},
                {"types", content_types_named(call.body)},
                {"date_range", nullptr},
                {"folders", folders},
                {"folder_matches", matches},
                {"tags", named_in_query(call.body, texts_of(call.body, "tags"))},
                {"tag_expansions", Json::object()},
                {"sort", "relevance"},
                {"confidence", 0.8}});
}

http::Response synthesize(const FakeCall& call) {
  const Json& results = call.body["results"];
  // The first three results are referred to by their id. One without an id is referred to by its
  // zero-based position, so an object with id "a" followed by a plain string gives "a" and 1.
  Json key_results = Json::array();
  for (std::size_t i = 0; i < results.size() && i < 3; ++i)
    key_results.push_back(results[i].is_object() ? results[i].value("id", Json(i)) : Json(i));
  return reply({{"summary", std::to_string(call.body.value("result_count", 0)) + " results about " +
                                joined(query_terms(call.body), " ")},
                {"key_results", key_results}});
}

http::Response plan_query(const FakeCall& call) {
  const std::string terms = joined(query_terms(call.body), " ");
  const Json& context = call.body["context"];
  // Unlike in parse_intent, the known names sit inside the request's "context" object, so the
  // lists are read from there while the query still comes from the top level of the body.
  const auto in_context = [&](std::string_view key) { return named_in_query(call.body, texts_of(context, key)); };
  return reply(
      {{"understanding", "Looking for " + terms},
       {"query_plan",
        Json::array({{{"step", 1}, {"description", "Search for " + terms}, {"query", terms}, {"output", "results"}}})},
       {"filters",
        {{"folders", in_context("folders")}, {"tags", in_context("tags")}, {"people", in_context("people")}}},
       {"progress_steps", Json::array({"Searching for " + terms})},
       {"synthesis_guidance", "Summarise what the results say about " + terms}});
}

http::Response synthesize_v2(const FakeCall& call) {
  const auto terms = query_terms(call.body);
  Json references = Json::array();
  // References here are one-based positions, whatever ids the results have: five results give 1,
  // 2, 3 and an empty list gives none. synthesize answers with ids instead, so the two forms
  // cannot be swapped.
  for (std::size_t i = 1; i <= call.body["results"].size() && i <= 3; ++i) references.push_back(i);
  Json followups = Json::array();
  // One follow-up for each of the first two query terms; a query without terms gets an empty list.
  for (std::size_t i = 0; i < terms.size() && i < 2; ++i) followups.push_back("More about " + terms[i]);
  return reply({{"summary", "What your items say about " + joined(terms, " ")},
                {"key_results", references},
                {"suggested_followups", followups}});
}

http::Response search_health(const FakeCall&) { return reply({{"status", "healthy"}}); }

http::Response usage(const FakeCall& call) {
  const auto& meter = call.state.usage;
  // A limit of zero or less reads as fully used, which also avoids a division by zero. Starting
  // from 100.0 keeps the arithmetic in floating point: 1 request out of 8 gives 12.5. The result
  // is not capped, so going over the limit shows more than 100.
  const double percentage = meter.daily_request_limit > 0
                                ? 100.0 * static_cast<double>(meter.requests_count) / meter.daily_request_limit
                                : 100.0;
  const auto& speech = call.state.speech;
  // The same rule as for requests. Since voice_available needs less than 100, a speech limit of
  // zero reports voice as unavailable.
  const double voice = speech.limit_seconds > 0 ? 100.0 * speech.used_seconds / speech.limit_seconds : 100.0;
  // The first ten characters of the fixed timestamp are its date, "2026-01-01".
  return reply({{"date", std::string(kFakeNow).substr(0, 10)},
                {"requests_count", meter.requests_count},
                {"input_tokens", meter.input_tokens},
                {"output_tokens", meter.output_tokens},
                {"percentage_used", percentage},
                {"limits", {{"daily_requests", meter.daily_request_limit}, {"voice_seconds", speech.limit_seconds}}},
                {"llm_percentage_used", percentage},
                {"voice_percentage_used", voice},
                {"voice_available", voice < 100.0},
                {"resets_at", speech.resets_at}});
}

// ---- Speech and meetings ----

double remaining_seconds(const FakeCloudState& state) {
  // Usage can run past the limit because the processing handlers add whole recordings, so the
  // difference is held at zero: 620 seconds used out of 600 leaves 0, not -20.
  return std::max(0.0, state.speech.limit_seconds - state.speech.used_seconds);
}

Json quota(const FakeCloudState& state) {
  return {{"used_seconds", state.speech.used_seconds},
          {"limit_seconds", state.speech.limit_seconds},
          {"remaining_seconds", remaining_seconds(state)},
          {"resets_at", state.speech.resets_at}};
}

http::Response voice_auth(const FakeCall& call) {
  const std::string purpose = text_of(call.body, "purpose");
  if (purpose != "voice_note" && purpose != "meeting") return detail(422, "purpose must be voice_note or meeting");
  // The quota is checked before a key is issued, so a refusal uses up no id. Exactly zero seconds
  // left already refuses; any positive remainder, however small, is enough for a key.
  if (remaining_seconds(call.state) <= 0)
    return reply({{"detail", {{"message", "Speech quota used up"}, {"resets_at", call.state.speech.resets_at}}}}, 402);
  Json answer = {{"api_key", issue_id(call.state, "fake-speech-key-")},
                 {"expires_at", kFakeLater},
                 {"remaining_seconds", remaining_seconds(call.state)},
                 {"quota_limit_seconds", call.state.speech.limit_seconds}};
  // Added for meetings only; an answer for a voice note lacks the member rather than holding null.
  if (purpose == "meeting") answer["deepgram_config"] = {{"diarize", true}, {"punctuate", true}, {"model", "fake"}};
  return reply(answer);
}

std::string cleaned(const std::string& transcript) {
  // The limit is the number of characters, which is never smaller than the number of words, so no
  // word is cut off.
  std::string text = first_words(transcript, transcript.size());
  // The check for empty text must come first, as there is no first character to change. The cast
  // to unsigned char is needed for the same reason as in lower(). "call Bob" becomes "Call Bob".
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

http::Response voice_process(const FakeCall& call) {
  const bool cleanup = call.body.value("cleanup_requested", true);
  const std::string transcript = text_of(call.body, "transcript");
  // Added before the reply is built, so remaining_seconds already includes this recording. The
  // recording is accepted even when it exceeds the quota: with 590 of 600 seconds used, a
  // 30-second one is processed, leaves 0, and makes the next voice_auth answer 402.
  call.state.speech.used_seconds += call.body["audio_duration_seconds"].get<double>();
  return reply({{"cleaned_text", cleanup ? cleaned(transcript) : transcript},
                {"cleanup_applied", cleanup},
                {"cleanup_disabled_reason", cleanup ? Json() : Json("not requested")},
                {"remaining_seconds", remaining_seconds(call.state)},
                {"usage_recorded", true}});
}

http::Response voice_config(const FakeCall& call) {
  return reply({{"features",
                 {{"voice_notes_enabled", true},
                  {"cleanup_enabled", true},
                  {"cleanup_model", "fake-cleanup"},
                  {"max_recording_duration_seconds", 600}}},
                {"quota", quota(call.state)}});
}

http::Response meeting_config(const FakeCall& call) {
  return reply({{"features",
                 {{"meetings_enabled", true},
                  {"diarization_enabled", true},
                  {"suggestion_extraction_enabled", true},
                  {"max_recording_duration_seconds", 7200}}},
                {"quota", quota(call.state)}});
}

// A task suggestion for each sentence that says "todo".
Json meeting_suggestions(const std::string& transcript, FakeCloudState& state) {
  Json suggestions = Json::array();
  std::size_t start = 0;
  while (start < transcript.size()) {
    const std::string sentence = first_sentences(std::string_view(transcript).substr(start), 1);
    const auto sentence_words = words(sentence);
    if (std::find(sentence_words.begin(), sentence_words.end(), "todo") != sentence_words.end())
      suggestions.push_back({{"id", issue_id(state, "sug_")}, {"type", "task"}, {"text", sentence}});
    const std::size_t next = transcript.find_first_of(".!?", start);
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return suggestions;
}

http::Response meeting_process(const FakeCall& call) {
  const std::string transcript = text_of(call.body, "transcript");
  Json speakers = Json::array();
  Json mapping = Json::object();
  int speaker = 0;
  for (const auto& attendee : call.body["attendees"]) {
    // Labels count from zero in attendee order, so two attendees become "Speaker 0" and "Speaker
    // 1". The same label goes into the list and the mapping, which keeps the two in step.
    const std::string label = "Speaker " + std::to_string(speaker++);
    speakers.push_back(label);
    mapping[label] = attendee;
  }
  // Meetings draw on the same speech seconds as voice notes, so a long meeting can use up the
  // quota for both.
  call.state.speech.used_seconds += call.body["audio_duration_seconds"].get<double>();
  const Json& title = call.body["meeting_title"];
  Json answer = {{"summary",
                  {{"executive_summary", first_sentences(transcript, 1) + quoted_addresses(call.body)},
                   {"detailed_minutes", first_sentences(transcript, 3)}}},
                 {"suggested_title", title.is_string() ? title.get<std::string>() : first_words(transcript, 5)},
                 {"speakers", speakers},
                 {"speaker_mapping", mapping},
                 {"suggestions", meeting_suggestions(transcript, call.state)}};
  return reply(metered(call.state, call.body, std::move(answer)));
}

http::Response suggestion_respond(const FakeCall& call) {
  const std::string action = text_of(call.body, "action");
  if (action != "accept" && action != "reject") return detail(422, "action must be accept or reject");
  // A rule counts as created only when the suggestion is accepted and the member is present; its
  // value is not looked at, so even null counts. The suggestion_id is not compared with the ids
  // that meeting_process issued.
  return reply({{"success", true}, {"rule_created", action == "accept" && call.body.contains("auto_apply_rule")}});
}

// ---- Notifications, devices and inbox ----

http::Response notifications(const FakeCall& call) { return reply({{"notifications", call.state.notifications}}); }

http::Response dismiss_notification(const FakeCall& call) {
  const std::string key = text_of(call.body, "notification_key");
  // Dismissing deletes the record, so a second dismissal of the same key gets a 404.
  if (remove_records(call.state.notifications, "notification_key", {key}) == 0)
    return detail(404, "Notification not found");
  return reply({{"success", true}});
}

http::Response link_code(const FakeCall& call) {
  // The remainder lies between 0 and 899999, so the code always has six digits. Counter value 1
  // gives 107919 and 2 gives 115838. Since 7919 and 900000 share no factor, codes repeat only
  // after 900000 steps of the counter.
  const std::string code = std::to_string(100000 + (++call.state.issued_ids * 7919) % 900000);
  return reply({{"code", code},
                {"expires_at", kFakeLater},
                {"expires_in_seconds", 600},
                {"device_type", text_of(call.body, "device_type")}});
}

http::Response devices(const FakeCall& call) {
  return reply({{"devices", call.state.devices}, {"count", call.state.devices.size()}});
}

http::Response unlink_device(const FakeCall& call) {
  // The record is removed from the list that devices() reports, so the device is gone from the
  // next listing and unlinking it again gives a 404.
  if (remove_records(call.state.devices, "device_id", {text_of(call.body, "device_id")}) == 0)
    return detail(404, "Device not found");
  return reply({{"success", true}});
}

http::Response pending_count(const FakeCall& call) {
  // Counts everything not yet confirmed: reading items through pending_items does not lower it,
  // only confirm_sync does.
  const auto count = call.state.inbox.size();
  return reply({{"pending_count", count}, {"has_items", count > 0}});
}

std::optional<int> page_limit(const ReceivedRequest& request) {
  const auto text = request.query_value("limit");
  const auto is_digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  // The length check keeps std::stoi within range, and the digit check rules out signs and spaces,
  // so stoi cannot throw here. A missing limit is refused too, as there is no default. "007"
  // passes as 7, while "0500" fails for its four characters.
  if (!text || text->empty() || text->size() > 3 || !std::all_of(text->begin(), text->end(), is_digit))
    return std::nullopt;
  const int limit = std::stoi(*text);
  return limit >= 1 && limit <= 500 ? std::optional(limit) : std::nullopt;
}

// Pages of the inbox, oldest first; a page's cursor is its last item's id.
http::Response pending_items(const FakeCall& call) {
  const auto limit = page_limit(call.request);
  if (!limit) return detail(422, "limit must be a whole number from 1 to 500");
  const Json& inbox = call.state.inbox;
  std::size_t start = 0;
  if (const auto after = call.request.query_value("after")) {
    const auto index = record_index(inbox, "id", *after);
    if (!index) return detail(422, "Unknown cursor");
    // Starts just after the cursor's item. A cursor works only while that item is in the inbox;
    // once confirm_sync has removed it, the same cursor gets a 422.
    start = *index + 1;
  }
  Json items = Json::array();
  for (std::size_t i = start; i < inbox.size() && items.size() < static_cast<std::size_t>(*limit); ++i)
    items.push_back(inbox[i]);
  // Compares the end of this page with the end of the inbox. With 5 items, limit 2 and a cursor on
  // the second, start is 2, and 2 + 2 < 5 says there is more; the page after that starts at 4,
  // holds one item and says there is not.
  const bool more = start + items.size() < inbox.size();
  return reply({{"items", items},
                {"count", items.size()},
                {"has_more", more},
                {"cursor", items.empty() ? Json() : items.back()["id"]}});
}

http::Response confirm_sync(const FakeCall& call) {
  // Unknown ids are not an error, so confirming the same items twice succeeds and answers 0 the
  // second time.
  return reply({{"confirmed", remove_records(call.state.inbox, "id", texts_of(call.body, "item_ids"))}});
}

// ---- Actions and digests ----

http::Response create_action(const FakeCall& call) {
  // The id is issued here, and the loop below skips any "id" the client sent, so a client cannot
  // pick or overwrite it.
  Json action = {{"id", issue_id(call.state, "act_")}};
  for (auto member = call.body.begin(); member != call.body.end(); ++member)
    if (member.key() != "id") action[member.key()] = member.value();
  // Set after the client's members are copied, so these three values win over whatever the request
  // said about them.
  action["active"] = true;
  action["status"] = "active";
  action["next_run_at"] = kFakeLater;
  call.state.actions.push_back(action);
  return reply(action, 201);
}

http::Response list_actions(const FakeCall& call) {
  return reply({{"actions", call.state.actions}, {"count", call.state.actions.size()}});
}

// Runs `change` on the action the path names; 404 when there is none.
template <class Change>
http::Response with_action(const FakeCall& call, Change change) {
  // `change` receives a reference to the stored record, not a copy, so what it edits stays in the
  // state for later requests. It must not keep that reference, because adding or removing actions
  // can move the records.
  const auto index = record_index(call.state.actions, "id", call.id);
  if (!index) return detail(404, "Action not found");
  return change(call.state.actions[*index]);
}

http::Response update_action(const FakeCall& call) {
  return with_action(call, [&](Json& action) {
    // Merges the body into the record: members not sent keep their value, and a null is stored as
    // null rather than removing the member. The id is protected because later requests find the
    // action by it.
    for (auto member = call.body.begin(); member != call.body.end(); ++member)
      if (member.key() != "id") action[member.key()] = member.value();
    return reply(action);
  });
}

http::Response delete_action(const FakeCall& call) {
  if (remove_records(call.state.actions, "id", {call.id}) == 0) return detail(404, "Action not found");
  return http::Response::no_content();
}

http::Response toggle_action(const FakeCall& call) {
  return with_action(call, [&](Json& action) {
    // A record without "active" counts as active, so its first toggle pauses it. active and status
    // are changed together to keep them in agreement.
    const bool active = !action.value("active", true);
    action["active"] = active;
    action["status"] = active ? "active" : "paused";
    return reply(action);
  });
}

http::Response parse_topic(const FakeCall& call) {
  const std::string text = text_of(call.body, "user_text");
  // The topic and query come from the text, but the schedule is "daily" whatever the user wrote,
  // and used_kg_context only tells whether the member was sent.
  Json answer = {{"topic", first_words(text, 5)},
                 {"search_query", joined(frequent_words(text, 5), " ")},
                 {"schedule", "daily"},
                 {"used_kg_context", call.body.contains("kg_context")}};
  return reply(metered(call.state, call.body, std::move(answer)));
}

http::Response action_context(const FakeCall& call) {
  // with_action serves only for its 404 check here; the record stays untouched. The whole body is
  // stored under the action's id and replaces any context sent earlier.
  return with_action(call, [&](Json&) {
    call.state.action_contexts[call.id] = call.body;
    return reply({{"success", true}, {"action_id", call.id}});
  });
}

http::Response activity(const FakeCall& call) {
  // Keeps only the latest report; each call replaces the one before.
  call.state.activity = call.body;
  return reply({{"success", true}});
}

http::Response pending_digests(const FakeCall& call) {
  return reply({{"digests", call.state.pending_digests}, {"count", call.state.pending_digests.size()}});
}

http::Response confirm_digests(const FakeCall& call) {
  // Digests stay pending until confirmed here; listing them removes nothing, and ids not found
  // simply do not count.
  return reply({{"confirmed", remove_records(call.state.pending_digests, "id", texts_of(call.body, "digest_ids"))}});
}

http::Response mark_digest(std::vector<std::string>& marked, const FakeCall& call) {
  // The caller chooses which of the state's lists is extended, the one for read or the one for
  // promoted digests. The id is not checked against the pending digests, and repeated calls are
  // recorded again, so the list shows each call in order.
  marked.push_back(call.id);
  return reply({{"success", true}, {"digest_id", call.id}});
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Several handlers index body members directly, so a row's schema has to name what
// its handler reads that way; change the two together. Handlers of paths with {id} read that part
// from call.id.
const std::vector<FakeEndpoint>& fake_cloud_endpoints() {
  static const std::vector<FakeEndpoint> endpoints = {
      {"POST",
       "/api/telemetry",
       {},
       [](const FakeCall&) {
         return reply({{"status", "ok"}});
       }},
      // AI content
      {"POST",
       "/api/enrich",
       {{"content_type", MT::text},
        {"content_text", MT::text, 50'000},
        {"content_title", MT::text_or_null},
        {"existing_tags", MT::texts},
        {"all_user_tags", MT::texts},
        {"existing_folders", MT::texts},
        {"features", MT::texts, 4}},
       enrich},
      {"POST",
       "/api/summarize-person-interactions",
       {{"person_name", MT::text},
        {"person_email", MT::text_or_null},
        {"person_company", MT::text_or_null},
        {"person_role", MT::text_or_null},
        {"interactions", MT::list},
        {"interaction_count", MT::integer},
        {"first_interaction_date", MT::text_or_null},
        {"last_interaction_date", MT::text_or_null}},
       summarize_person},
      {"POST",
       "/api/summarize-event-context",
       {{"event_title", MT::text_or_null}, {"attendees", MT::list}, {"linked_notes", MT::list, 0, false}},
       summarize_event},
      {"POST",
       "/api/kg/summarize-entity",
       {{"entity_name", MT::text}, {"entity_type", MT::text}, {"content_items", MT::list}},
       summarize_entity},
      {"POST", "/api/embed", {{"texts", MT::texts, 100}, {"dimensions", MT::integer}}, embed},
      {"POST",
       "/api/kg/name-thread",
       {{"top_entities", MT::list},
        {"recent_summaries", MT::texts},
        {"time_range", MT::object},
        {"content_types", MT::texts},
        {"previous_name", MT::text_or_null}},
       name_thread},
      // Smart search
      {"POST",
       "/api/search/parse-intent",
       {{"query", MT::text, 500}, {"folders", MT::texts}, {"tags", MT::texts}, {"current_date", MT::text}},
       parse_intent},
      {"POST",
       "/api/search/synthesize",
       {{"query", MT::text, 500}, {"results", MT::list, 10}, {"result_count", MT::integer}},
       synthesize},
      {"POST", "/api/search/plan-query", {{"query", MT::text, 500}, {"context", MT::object}}, plan_query},
      {"POST", "/api/search/synthesize-v2", {{"query", MT::text, 500}, {"results", MT::list, 15}}, synthesize_v2},
      {"GET", "/api/search/health", {}, search_health, false, true},
      {"GET", "/api/usage", {}, usage},
      // Speech and meetings
      {"POST", "/api/voice/auth", {{"purpose", MT::text}}, voice_auth},
      {"POST",
       "/api/voice/process",
       {{"transcript", MT::text, 100'000},
        {"audio_duration_seconds", MT::number},
        {"cleanup_requested", MT::boolean},
        {"deepgram_request_id", MT::text, 0, false}},
       voice_process},
      {"GET", "/api/voice/config", {}, voice_config},
      {"POST",
       "/api/meetings/process",
       {{"transcript", MT::text, 200'000},
        {"audio_duration_seconds", MT::number},
        {"diarization_data", MT::object_or_null},
        {"meeting_context", MT::object},
        {"attendees", MT::list},
        {"meeting_title", MT::text_or_null},
        {"deepgram_request_id", MT::text, 0, false}},
       meeting_process},
      {"POST",
       "/api/meetings/suggestions/respond",
       {{"suggestion_id", MT::text}, {"action", MT::text}, {"auto_apply_rule", MT::any, 0, false}},
       suggestion_respond},
      {"GET", "/api/meetings/config", {}, meeting_config},
      // Notifications, devices and inbox
      {"GET", "/api/notifications", {}, notifications},
      {"POST", "/api/notifications/dismiss", {{"notification_key", MT::text, 100}}, dismiss_notification},
      {"POST", "/api/devices/link-code", {{"device_type", MT::text}}, link_code},
      {"GET", "/api/devices", {}, devices},
      {"POST", "/api/devices/unlink", {{"device_id", MT::text}}, unlink_device},
      {"GET", "/api/sync/pending/count", {}, pending_count},
      {"GET", "/api/sync/pending", {}, pending_items},
      {"POST", "/api/sync/confirm", {{"item_ids", MT::texts}}, confirm_sync},
      // Actions and digests
      {"POST", "/api/actions/parse-topic", {{"user_text", MT::text}, {"kg_context", MT::any, 0, false}}, parse_topic},
      {"POST", "/api/actions/activity", {}, activity},
      {"POST", "/api/actions", {}, create_action},
      {"GET", "/api/actions", {}, list_actions},
      {"PUT", "/api/actions/{id}", {}, update_action},
      {"DELETE", "/api/actions/{id}", {}, delete_action},
      {"PATCH", "/api/actions/{id}/toggle", {}, toggle_action, true},
      {"POST", "/api/actions/{id}/context", {{"kg_context", MT::any}, {"context_summary", MT::any}}, action_context},
      {"GET", "/api/digests/pending", {}, pending_digests},
      {"POST", "/api/digests/confirm", {{"digest_ids", MT::texts}}, confirm_digests},
      {"POST",
       "/api/digests/{id}/read",
       {},
       [](const FakeCall& call) { return mark_digest(call.state.read_digests, call); },
       true},
      {"POST",
       "/api/digests/{id}/promote",
       {},
       [](const FakeCall& call) { return mark_digest(call.state.promoted_digests, call); },
       true},
  };
  return endpoints;
}

}  // namespace zoral::test
