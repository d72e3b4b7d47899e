// AI enrichment of notes, reads and finds: which kinds to ask the cloud service for, the item's
// text with the user's tag and folder vocabulary, and the reply stored as applied results or
// pending suggestions; and the application of one accepted suggestion. Touches the content
// tables' enrichment columns, ai_suggestions, ai_summaries, ai_tags, tags and folders, the
// full-text indexes and the cloud service.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::services::ai {

// A result mapping of an enrichment, keys in their documented order: a skip ({skipped, reason}),
// an error ({error}, with access_denied or usage_limit for those refusals) or
// {success, suggestions_created, auto_applied, tokens_used}.
using EnrichmentResult = nlohmann::ordered_json;

// Notes longer than this (characters, markup included) and without a title are asked for one.
inline constexpr std::size_t kTitleMinTextLength = 500;

// Blocking; commits their own writes. Cloud failures come back as error mappings; a failure
// while storing raises, and nothing of that store is committed.
// The cloud service is reached through zoral::ai::get_proxy_client().
EnrichmentResult enrich_note(database::Connection& connection, const std::string& note_id);
EnrichmentResult enrich_read(database::Connection& connection, const std::string& read_id);
EnrichmentResult enrich_find(database::Connection& connection, const std::string& find_id);

// A stored suggestion value that should be JSON (a summary object, a list of tag names) and is not.
class InvalidSuggestionValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Applies one suggestion to its item and commits; the suggestion row is the caller's. A text
// `value` of a summary or tags suggestion is parsed (InvalidSuggestionValue when it is not the
// JSON expected); an object or list is used as it is. Unknown kinds do nothing; an entity type
// other than note, read or find raises std::invalid_argument.
void apply_suggestion(database::Connection& connection, std::string_view entity_type, const std::string& entity_id,
                      std::string_view suggestion_type, const nlohmann::json& value);

}  // namespace zoral::services::ai
