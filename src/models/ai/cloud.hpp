// Records of the AI routes that speak to the cloud service for the desktop shell: the speech
// credential and transcript bodies, the notification dismissal, and the usage meter's reply.
// Parsing and shaping only; no database or network access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace zoral::models::ai {

struct VoiceAuthRequest {
  std::string purpose = "voice_note";
  static VoiceAuthRequest parse(const http::Json& body);
};

struct VoiceProcessRequest {
  std::string transcript;
  double audio_duration_seconds = 0;
  std::optional<std::string> deepgram_request_id;
  bool cleanup_requested = true;
  static VoiceProcessRequest parse(const http::Json& body);
};

// The key trimmed at both ends; empty after trimming, or longer than 100 characters, is a 422
// "Invalid notification key".
struct NotificationDismissRequest {
  std::string notification_key;
  static NotificationDismissRequest parse(const http::Json& body);
};

// The AIUsage reply built from the cloud meter: the members it names, in its order, each at its
// default when the meter lacks it. Throws std::invalid_argument naming a member of a type the
// record refuses.
nlohmann::ordered_json ai_usage(const nlohmann::ordered_json& meter);
// AIUsage with every member at its default and `error` set.
nlohmann::ordered_json default_ai_usage(const std::string& error);

}  // namespace zoral::models::ai
