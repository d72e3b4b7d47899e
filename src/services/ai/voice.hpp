// Voice notes' transcripts: sent to the cloud service for clean-up and usage accounting, once
// more after a pause, and kept as a note with the raw transcript when both attempts fail, handed
// to the transcript retry so the cleaned text replaces it later. Writes notes through the notes
// service; touches the network through the cloud client.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "models/ai/cloud.hpp"

namespace zoral::services::ai {

inline constexpr std::chrono::milliseconds kVoiceRetryPause = std::chrono::seconds(5);

// What happens between the two attempts: the worker thread sleeps kVoiceRetryPause.
using VoiceRetryPause = std::function<void()>;
void sleep_voice_retry_pause();

// Neither attempt succeeded and no note could be stored: the message is the last cloud error's.
class VoiceNoteNotKept : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cloud reply of the first attempt that succeeds; after two cloud failures the fallback
// {cleaned_text, cleanup_applied: false, cleanup_pending: true, note_id, message}. Once the
// note exists the fallback is the answer, even when queuing it for clean-up fails (logged and
// reported), so a retry by the shell never stores the note twice.
nlohmann::ordered_json process_voice_note(const models::ai::VoiceProcessRequest& request,
                                          zoral::ai::ProxyClient& client = zoral::ai::get_proxy_client(),
                                          const VoiceRetryPause& pause = sleep_voice_retry_pause,
                                          const database::ConnectionFactory& connect = database::get_connection);

}  // namespace zoral::services::ai
