// Granola access: the token rules, the status and listing over the cache, and the import's
// fetch with its two roads. Every call reads the files again; nothing is kept between calls.
#include "integrations/granola/access.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "integrations/granola/api.hpp"
#include "integrations/granola/files.hpp"
#include "integrations/granola/prosemirror.hpp"
#include "log/log.hpp"

namespace zoral::integrations::granola {
namespace {

using models::integrations::GranolaAuthStatus;
using models::integrations::GranolaDateRange;
using models::integrations::GranolaMeetingItem;
using models::integrations::GranolaStatusResponse;
using nlohmann::json;

auto access_logger() { return log::get("zoral.integrations.granola"); }

// A token is refreshed this long before its end.
constexpr double kRefreshMarginSeconds = 300;

std::optional<std::string> non_empty_text(const json& object, const char* key) {
  auto text = json_text(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct TokenTimes {
  double obtained_at = 0;  // seconds since the epoch; 0 when unknown
  double expires_in = 3600;
};

TokenTimes token_times(const json& tokens) {
  TokenTimes times;
  if (const json& obtained = json_member(tokens, "obtained_at"); obtained.is_number()) times.obtained_at = obtained.get<double>();
  if (times.obtained_at > 1e12) times.obtained_at /= 1000;  // written in milliseconds
  if (const json& expires = json_member(tokens, "expires_in"); expires.is_number()) times.expires_in = expires.get<double>();
  return times;
}

std::optional<std::string> refreshed_token(const json& tokens) {
  access_logger()->info("Granola token expired, attempting refresh...");
  const auto refresh = non_empty_text(tokens, "refresh_token");
  const auto reply = refresh ? refresh_granola_token(*refresh) : std::nullopt;
  auto access = reply ? non_empty_text(*reply, "access_token") : std::nullopt;
  if (!access) {
    access_logger()->warn("Token refresh failed");
    return std::nullopt;
  }
  json merged = tokens;
  merged.update(*reply);
  merged["obtained_at"] = now_seconds();
  save_credentials(tokens, merged);
  return access;
}

bool cache_exists() {
  std::error_code error;
  return std::filesystem::exists(get_cache_path(), error);
}

const json& documents_of(const json& state) { return json_member(state, "documents"); }

GranolaDateRange date_range_of(const json& documents) {
  std::optional<utils::DateTime> oldest, newest;
  for (const auto& [id, document] : documents.items()) {
    const auto created = parse_granola_time(json_member(document, "created_at"));
    if (!created) continue;
    const auto instant = utils::to_instant(*created);
    if (!oldest || instant < utils::to_instant(*oldest)) oldest = created;
    if (!newest || instant > utils::to_instant(*newest)) newest = created;
  }
  const auto iso = [](const std::optional<utils::DateTime>& time) -> std::optional<std::string> {
    if (!time) return std::nullopt;
    return utils::format_iso(*time);
  };
  return {iso(oldest), iso(newest)};
}

bool within(const std::optional<utils::DateTime>& created, const std::optional<utils::DateTime>& from,
            const std::optional<utils::DateTime>& until) {
  if (!created) return true;  // a meeting whose time does not parse stays in
  const auto instant = utils::to_instant(*created);
  return (!from || instant >= utils::to_instant(*from)) && (!until || instant <= utils::to_instant(*until));
}

GranolaMeetingItem listed_meeting(const std::string& id, const json& document) {
  const json& attendees = attendee_list(document);
  const json& starred = json_member(document, "is_starred");
  return {id,
          meeting_title(document),
          json_text(document, "created_at"),
          json_text(document, "updated_at"),
          attendees.is_array() ? static_cast<std::int64_t>(attendees.size()) : 0,
          starred.is_boolean() && starred.get<bool>()};
}

// The API's documents among `ids`, by id, read page by page.
std::map<std::string, json> api_documents(const std::string& token, const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::map<std::string, json> found;
  std::set<std::string> seen;
  for (int offset = 0;; offset += kDocumentPageSize) {
    auto page = fetch_documents_from_api(token, kDocumentPageSize, offset);
    if (!page) {
      if (offset == 0) access_logger()->warn("Failed to fetch documents from Granola API");
      break;
    }
    bool new_documents = false;
    for (auto& document : *page) {
      const auto id = non_empty_text(document, "id");
      if (!id || !seen.insert(*id).second) continue;
      new_documents = true;
      if (wanted.contains(*id)) found.emplace(*id, std::move(document));
    }
    // A page that is short, or that repeats what came before (offset not honoured), is the last.
    if (found.size() == wanted.size() || page->size() < static_cast<std::size_t>(kDocumentPageSize) || !new_documents)
      break;
  }
  return found;
}

GranolaMeeting api_meeting(const std::string& token, const std::string& id, const json& document,
                           bool include_transcripts, const FetchOptions& options) {
  std::string notes = prosemirror_to_html(json_member(json_member(document, "last_viewed_panel"), "content"));
  std::vector<GranolaTranscriptSegment> segments;
  if (include_transcripts) {
    std::this_thread::sleep_for(options.transcript_pause);
    segments = transcript_segments(fetch_transcript_from_api(token, id).value_or(json::array()));
  }
  auto meeting = build_meeting(document, std::move(notes), std::move(segments));
  meeting.id = id;
  return meeting;
}

const json& cached_notes(const json& document) {
  const json& notes = json_member(document, "notes");
  if (notes.is_object() && !notes.empty() && json_member(notes, "type") == "doc") return notes;
  return json_member(json_member(document, "last_viewed_panel"), "content");
}

GranolaMeeting cached_meeting(const json& state, const std::string& id, const json& document, bool include_transcripts) {
  std::vector<GranolaTranscriptSegment> segments;
  if (include_transcripts) segments = transcript_segments(json_member(json_member(state, "transcripts"), id.c_str()));
  auto meeting = build_meeting(document, prosemirror_to_html(cached_notes(document)), std::move(segments));
  meeting.id = id;
  return meeting;
}

// The cache's state, read on first use by the import; an empty state when there is none or it
// cannot be read.
class LazyCache {
 public:
  const json& state() {
    if (!loaded_) {
      loaded_ = true;
      try {
        if (cache_exists()) state_ = load_cache_state();
      } catch (const std::exception& error) {
        access_logger()->error("Failed to fetch Granola meetings from cache: {}", error.what());
      }
    }
    return state_;
  }
  const json* document(const std::string& id) {
    const json& documents = documents_of(state());
    if (!documents.is_object()) return nullptr;
    const auto found = documents.find(id);
    return found != documents.end() && found->is_object() ? &*found : nullptr;
  }

 private:
  bool loaded_ = false;
  json state_ = json::object();
};

}  // namespace

std::optional<std::string> get_granola_token() {
  const auto tokens = read_credentials();
  if (!tokens) return std::nullopt;
  auto access = non_empty_text(*tokens, "access_token");
  if (!access) return std::nullopt;
  const auto times = token_times(*tokens);
  if (times.obtained_at != 0 && times.expires_in != 0 &&
      now_seconds() > times.obtained_at + times.expires_in - kRefreshMarginSeconds)
    return refreshed_token(*tokens);
  return access;
}

GranolaAuthStatus check_auth_status() {
  const auto tokens = read_credentials();
  if (!tokens || !non_empty_text(*tokens, "access_token")) return {false, false, true};
  const auto times = token_times(*tokens);
  if (now_seconds() > times.obtained_at + times.expires_in) return {false, true, true};
  return {true, false, false};
}

GranolaStatusResponse check_granola_installed() {
  if (!cache_exists()) return {false, std::nullopt, 0, GranolaDateRange{}, GranolaAuthStatus{}, std::nullopt};
  const std::string path = get_cache_path().string();
  try {
    const json state = load_cache_state();
    const json& documents = documents_of(state);
    if (!documents.is_object()) return {true, path, 0, GranolaDateRange{}, check_auth_status(), std::nullopt};
    return {true, path, static_cast<std::int64_t>(documents.size()), date_range_of(documents), check_auth_status(),
            std::nullopt};
  } catch (const std::exception& error) {
    access_logger()->error("Failed to check Granola installation: {}", error.what());
    return {true, path, 0, GranolaDateRange{}, check_auth_status(), error.what()};
  }
}

std::vector<GranolaMeetingItem> list_meetings(const std::optional<utils::DateTime>& from,
                                              const std::optional<utils::DateTime>& until, bool include_ignored) {
  if (!cache_exists()) return {};
  try {
    const json state = load_cache_state();
    const json& documents = documents_of(state);
    std::vector<GranolaMeetingItem> meetings;
    if (!documents.is_object()) return meetings;
    for (const auto& [id, document] : documents.items()) {
      if (!document.is_object()) continue;
      if (!include_ignored && json_member(document, "is_ignored") == true) continue;
      if (!within(parse_granola_time(json_member(document, "created_at")), from, until)) continue;
      meetings.push_back(listed_meeting(id, document));
    }
    std::stable_sort(meetings.begin(), meetings.end(), [](const auto& a, const auto& b) {
      return a.created_at.has_value() && (!b.created_at || *a.created_at > *b.created_at);
    });
    return meetings;
  } catch (const std::exception& error) {
    access_logger()->error("Failed to list Granola meetings: {}", error.what());
    return {};
  }
}

FetchedMeetings fetch_meetings_for_import(const std::vector<std::string>& ids, bool include_transcripts,
                                          const FetchOptions& options) {
  FetchedMeetings fetched;
  if (ids.empty()) return fetched;
  std::map<std::string, json> from_api;
  const auto token = get_granola_token();
  if (token) {
    access_logger()->info("Using Granola API to fetch meeting content");
    from_api = api_documents(*token, ids);
  } else {
    access_logger()->warn("No Granola API token, using cache (content may be empty)");
  }
  LazyCache cache;
  for (const auto& id : ids) {
    if (const auto found = from_api.find(id); found != from_api.end()) {
      fetched.meetings.push_back(api_meeting(*token, id, found->second, include_transcripts, options));
      continue;
    }
    if (token) access_logger()->info("Document {} not found in API response", id);
    if (const json* document = cache.document(id))
      fetched.meetings.push_back(cached_meeting(cache.state(), id, *document, include_transcripts));
    else
      fetched.missing_ids.push_back(id);
  }
  return fetched;
}

}  // namespace zoral::integrations::granola
