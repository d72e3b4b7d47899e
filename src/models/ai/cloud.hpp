// Records of the AI routes that speak to the cloud service for the desktop shell: the speech
// credential and transcript bodies, the notification dismissal, and the usage meter's reply.
// Parsing and shaping only; no database or network access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::ai {

// "voice_note" or "meeting": the cloud service hands out speech credentials for these two only;
// anything else would come back as its 422.
const TextRule& voice_purpose_rule();

struct VoiceAuthRequest {
  std::string purpose = "voice_note";

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("purpose", &VoiceAuthRequest::purpose, voice_purpose_rule());
  }
  static VoiceAuthRequest parse(const http::Json& body);
};

struct VoiceProcessRequest {
  std::string transcript;
  double audio_duration_seconds = 0;
  std::optional<std::string> deepgram_request_id;
  bool cleanup_requested = true;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("transcript", &VoiceProcessRequest::transcript);
    in.required("audio_duration_seconds", &VoiceProcessRequest::audio_duration_seconds, duration_seconds_rule());
    in.optional("deepgram_request_id", &VoiceProcessRequest::deepgram_request_id);
    in.optional("cleanup_requested", &VoiceProcessRequest::cleanup_requested);
  }
  static VoiceProcessRequest parse(const http::Json& body);
};

// The key trimmed at both ends; empty after trimming, or longer than 100 characters, is a 422
// "Invalid notification key".
const TextRule& notification_key_rule();

struct NotificationDismissRequest {
  std::string notification_key;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("notification_key", &NotificationDismissRequest::notification_key, notification_key_rule());
  }
  static NotificationDismissRequest parse(const http::Json& body);
};

// The AIUsage reply built from the cloud meter: the members it names, in its order, each at its
// default when the meter lacks it. Throws std::invalid_argument naming a member of a type the
// record refuses.
nlohmann::ordered_json ai_usage(const nlohmann::ordered_json& meter);
// AIUsage with every member at its default and `error` set.
nlohmann::ordered_json default_ai_usage(const std::string& error);

}  // namespace zoral::models::ai
