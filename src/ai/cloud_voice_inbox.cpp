// The cloud operations for voice notes, recorded meetings, the service's notifications, linked
// browser-extension devices and the inbox those devices fill. Each builds its body and hands it
// to one of the three call kinds of proxy_client.cpp.
#include <algorithm>

#include "ai/cloud_body.hpp"
#include "ai/proxy_client.hpp"
#include "http/url.hpp"

namespace zoral::ai {
namespace {

using namespace std::chrono_literals;

// Pairs constant descriptions of endpoints with thin methods that build a body and choose how
// failure reaches the caller. Those using call raise typed errors; those using call_or_default
// hand back a fixed value when the request or its reply fails. The meeting transcript alone goes
// through call_anonymised, which alters the body before sending and restores the reply. The
// operations are shared constants, so a method that needs a different path works on its own copy.
constexpr std::size_t kVoiceTranscriptChars = 100'000;
constexpr std::size_t kMeetingTranscriptChars = 200'000;
constexpr int kMaxPendingItems = 500;

constexpr const char* kVoiceConnection = "Could not connect to voice service";
constexpr const char* kSyncConnection = "Could not connect to sync service";

// A non-empty quota_text is what makes raise_failure report status 402 as a used-up quota with its
// reset time; without one, 402 falls through to the general status mapping. The two operations
// made here share a path and differ only in their texts.
CloudOperation speech_credentials(std::string failure_text, std::string quota_text) {
  return {"POST", "/api/voice/auth",    15s, std::move(failure_text), kVoiceConnection, {200},
          true,   std::move(quota_text)};
}

const CloudOperation kVoiceAuth = speech_credentials("Voice auth failed", "Voice quota exceeded");
const CloudOperation kMeetingVoiceAuth = speech_credentials("Meeting voice auth failed", "Meeting quota exceeded");
const CloudOperation kVoiceProcess{"POST", "/api/voice/process", 30s, "Voice processing failed", kVoiceConnection};
// Used with call_or_default, which does not pass through send_raising, so its connection text
// never reaches an error; an operation used with call does show it.
const CloudOperation kVoiceConfig{"GET", "/api/voice/config", 10s, "Voice config fetch failed", ""};
const CloudOperation kMeetingProcess{"POST", "/api/meetings/process", 120s, "Meeting processing failed",
                                     "Could not connect to meeting service"};
const CloudOperation kSuggestionRespond{"POST", "/api/meetings/suggestions/respond", 15s, "Suggestion response failed",
                                        "Could not connect to service"};
const CloudOperation kMeetingConfig{"GET", "/api/meetings/config", 10s, "Meeting config fetch failed", ""};
const CloudOperation kNotifications{"GET", "/api/notifications", 10s, "Notifications fetch failed", ""};
const CloudOperation kDismissNotification{"POST", "/api/notifications/dismiss", 10s, "Notification dismiss failed",
                                          "Could not connect to server"};
const CloudOperation kLinkCode{"POST", "/api/devices/link-code", 15s, "Link code generation failed", kSyncConnection};
const CloudOperation kListDevices{"GET", "/api/devices", 10s, "Device list fetch failed", ""};
const CloudOperation kUnlinkDevice{"POST", "/api/devices/unlink", 10s, "Device unlink failed", kSyncConnection};
const CloudOperation kPendingCount{"GET", "/api/sync/pending/count", 10s, "Pending count fetch failed", ""};
const CloudOperation kPendingItems{"GET", "/api/sync/pending", 30s, "Failed to get pending items", kSyncConnection};
const CloudOperation kConfirmSync{"POST", "/api/sync/confirm", 15s, "Sync confirmation failed", kSyncConnection};

// The fallback of the two configuration reads: everything off, no quota.
CloudJson config_fallback(CloudJson features) {
  // The error text stands when the service answered with a failing status or an unusable reply;
  // when no reply came, call_or_default overwrites this member with the transport error. Removing
  // the member would hide that reason from the caller.
  return {{"features", std::move(features)},
          {"quota", {{"used_seconds", 0}, {"limit_seconds", 0}, {"remaining_seconds", 0}, {"resets_at", ""}}},
          {"error", "Failed to fetch config"}};
}

CloudJson attendee_list(const std::vector<MeetingAttendee>& attendees) {
  // Starting from an explicit array makes a meeting without attendees send []; a default CloudJson
  // would stay null if the loop never ran.
  CloudJson list = CloudJson::array();
  for (const auto& attendee : attendees)
    list.push_back(
        {{"email", cloud_body::text_or_null(attendee.email)}, {"name", cloud_body::text_or_null(attendee.name)}});
  return list;
}

}  // namespace

CloudJson ProxyClient::get_voice_auth(const std::string& purpose) {
  return call(kVoiceAuth, CloudJson{{"purpose", purpose}});
}

CloudJson ProxyClient::process_voice_transcript(const std::string& transcript, double audio_duration_seconds,
                                                const std::optional<std::string>& deepgram_request_id,
                                                bool cleanup_requested) {
  CloudJson body = {{"transcript", cloud_body::first_chars(transcript, kVoiceTranscriptChars)},
                    {"audio_duration_seconds", audio_duration_seconds},
                    {"cleanup_requested", cleanup_requested}};
  // Left out when absent, unlike the meeting texts below, which are sent as null.
  cloud_body::add_when_given(body, "deepgram_request_id", cloud_body::text_or_null(deepgram_request_id));
  return call(kVoiceProcess, body);
}

CloudJson default_voice_config() {
  return config_fallback({{"voice_notes_enabled", false},
                          {"cleanup_enabled", false},
                          {"cleanup_model", "unknown"},
                          {"max_recording_duration_seconds", 600}});
}

CloudJson ProxyClient::get_voice_config() {
  return call_or_default(kVoiceConfig, std::nullopt, default_voice_config());
}

// Uses the same endpoint as get_voice_auth with a fixed purpose, but its own operation, so that a
// 402 names the meeting quota.
CloudJson ProxyClient::get_meeting_voice_auth() { return call(kMeetingVoiceAuth, CloudJson{{"purpose", "meeting"}}); }

CloudJson ProxyClient::process_meeting_transcript(const MeetingTranscriptRequest& request) {
  // Built once because the body carries it twice, inside meeting_context and at the top level; the
  // title is doubled in the same way, so a change to either must reach both places.
  const CloudJson attendees = attendee_list(request.attendees);
  CloudJson body = {{"transcript", cloud_body::first_chars(request.transcript, kMeetingTranscriptChars)},
                    {"audio_duration_seconds", request.audio_duration_seconds},
                    {"diarization_data", request.diarization_data},
                    {"meeting_context",
                     {{"title", cloud_body::text_or_null(request.meeting_title)},
                      {"attendees", attendees},
                      {"scheduled_start", cloud_body::text_or_null(request.started_at)},
                      {"scheduled_end", cloud_body::text_or_null(request.ended_at)},
                      {"user_notes", cloud_body::text_or_null(request.user_notes)},
                      {"timezone", cloud_body::text_or_null(request.user_timezone)}}},
                    {"attendees", attendees},
                    {"meeting_title", cloud_body::text_or_null(request.meeting_title)}};
  cloud_body::add_when_given(body, "deepgram_request_id", cloud_body::text_or_null(request.deepgram_request_id));
  // The whole body, the id added above included, is handed to the anonymiser, and the reply is
  // restored before it is returned.
  return call_anonymised(kMeetingProcess, body);
}

CloudJson ProxyClient::respond_to_meeting_suggestion(const std::string& suggestion_id, const std::string& action,
                                                     const CloudJson& auto_apply_rule) {
  CloudJson body = {{"suggestion_id", suggestion_id}, {"action", action}};
  cloud_body::add_when_given(body, "auto_apply_rule", auto_apply_rule);
  return call(kSuggestionRespond, body);
}

CloudJson ProxyClient::get_meeting_config() {
  return call_or_default(kMeetingConfig, std::nullopt,
                         config_fallback({{"meetings_enabled", false},
                                          {"diarization_enabled", false},
                                          {"suggestion_extraction_enabled", false},
                                          {"max_recording_duration_seconds", 7200}}));
}

CloudJson ProxyClient::get_notifications() {
  // This fallback has no error member, so call_or_default has nowhere to put a transport error:
  // the caller sees an empty list, and only the log tells a failure from no notifications.
  return call_or_default(kNotifications, std::nullopt, {{"notifications", CloudJson::array()}});
}

CloudJson ProxyClient::dismiss_notification(const std::string& notification_key) {
  return call(kDismissNotification, CloudJson{{"notification_key", notification_key}});
}

CloudJson ProxyClient::generate_link_code(const std::string& device_type) {
  return call(kLinkCode, CloudJson{{"device_type", device_type}});
}

CloudJson ProxyClient::list_devices() {
  return call_or_default(kListDevices, std::nullopt, {{"devices", CloudJson::array()}, {"count", 0}});
}

CloudJson ProxyClient::unlink_device(const std::string& device_id) {
  return call(kUnlinkDevice, CloudJson{{"device_id", device_id}});
}

CloudJson ProxyClient::get_pending_count() {
  return call_or_default(kPendingCount, std::nullopt, {{"pending_count", 0}, {"has_items", false}});
}

CloudJson ProxyClient::get_pending_items(int limit, const std::optional<std::string>& cursor) {
  // The shared constant stays untouched, and the path must be complete before the call because
  // signed_request signs it with its query string.
  CloudOperation page = kPendingItems;
  // A limit of 2000 asks for 500; 20 stays 20.
  page.path += "?limit=" + std::to_string(std::min(limit, kMaxPendingItems));
  // Encoding keeps a cursor such as a&b from being read as a further parameter: it is sent as
  // a%26b.
  if (cursor) page.path += "&after=" + http::percent_encode(*cursor);
  return call(page);
}

CloudJson ProxyClient::confirm_sync(const std::vector<std::string>& item_ids) {
  return call(kConfirmSync, CloudJson{{"item_ids", item_ids}});
}

}  // namespace zoral::ai
