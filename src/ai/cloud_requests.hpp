// The arguments of the cloud operations that take more than a few plain values, member by
// member in the order they are sent. Plain records: the operations in proxy_client.hpp apply
// the caps and the omission rules.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zoral::ai {

// Bodies and replies keep their members' order: the cloud service and the signed bodies see
// exactly what was built.
using CloudJson = nlohmann::ordered_json;

inline constexpr int kDefaultEmbeddingDimensions = 768;

// enrich_content. `features` drawn from "title", "summary", "tags", "folder"; empty asks for
// summary and tags. `content_text` is sent with its first 50,000 characters.
struct EnrichmentRequest {
  std::string content_type;  // "note", "read" or "find"
  std::string content_text;
  std::optional<std::string> content_title;
  std::vector<std::string> existing_tags;
  std::vector<std::string> all_user_tags;
  std::vector<std::string> existing_folders;
  std::vector<std::string> features;
};

// summarize_person_interactions. `interactions` is a list of interaction records (an empty
// list when none); dates are ISO texts.
struct PersonInteractionsRequest {
  std::string person_name;
  std::optional<std::string> person_email;
  std::optional<std::string> person_company;
  std::optional<std::string> person_role;
  CloudJson interactions = CloudJson::array();
  int interaction_count = 0;
  std::optional<std::string> first_interaction_date;
  std::optional<std::string> last_interaction_date;
};

// One item of summarize_entity_context; the snippet is sent with its first 200 characters.
struct EntityContentItem {
  std::string content_type;
  std::optional<std::string> title;
  std::string snippet;
  std::optional<std::string> date;
};

struct ThreadEntity {
  std::string name;
  std::string type;
  int mention_count = 0;
};

// name_thread.
struct ThreadNamingRequest {
  std::vector<ThreadEntity> top_entities;
  std::vector<std::string> recent_summaries;
  std::string time_range_start;
  std::string time_range_end;
  std::vector<std::string> content_types;
  std::optional<std::string> previous_name;
};

// plan_search_query: the query's first 500 characters; the context's first 30 folders, 30 tags
// and 20 people.
struct SearchPlanRequest {
  std::string query;
  std::vector<std::string> folders;
  std::vector<std::string> tags;
  std::vector<std::string> people;
  std::string current_date;  // YYYY-MM-DD, empty when none
  bool has_calendar = false;
};

// synthesize_search_results_v2: the query's first 500 characters and the first 15 results; the
// three contexts are sent only when given and not empty (null, "", [] and {} count as empty).
struct SynthesisRequest {
  std::string query;
  CloudJson results = CloudJson::array();
  CloudJson synthesis_guidance = nullptr;
  CloudJson session_context = nullptr;
  CloudJson kg_context = nullptr;
};

struct MeetingAttendee {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// process_meeting_transcript. Absent texts are sent as null; `deepgram_request_id` only when
// given and not empty.
struct MeetingTranscriptRequest {
  std::string transcript;
  double audio_duration_seconds = 0;
  CloudJson diarization_data = nullptr;  // a mapping or null
  std::vector<MeetingAttendee> attendees;
  std::optional<std::string> meeting_title;
  std::optional<std::string> deepgram_request_id;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> user_notes;
  std::optional<std::string> user_timezone;
};

}  // namespace zoral::ai
